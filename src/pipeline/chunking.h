// How a stored file is cut into chunks for streaming. A chunk is a whole
// number of BCH blocks and of 8-byte groups (a multiple of lcm(K, 8) bytes
// of the file), so every kernel sees whole units and a chunk's planes,
// rows and BCH bytes land at offsets computed from its index alone.
#pragma once

#include <cstdint>
#include <memory>

#include "bch/code_table.h"

// The chunks of one file of size bytes under one code.
struct chunk_plan {
  std::uint64_t size = 0;   // file bytes
  std::uint64_t bytes = 0;  // file bytes per chunk (the last may be shorter), a multiple of lcm(K, 8)
  std::uint64_t count = 0;  // chunks (0 for an empty file)
  std::uint64_t k = 0;      // data bytes per BCH block
  std::uint64_t e = 0;      // ECC bytes per block

  std::uint64_t offset(std::uint64_t i) const { return i * bytes; }
  std::uint64_t length(std::uint64_t i) const { return i + 1 < count ? bytes : size - i * bytes; }
  // The chunk's share of each plane (and of each parity row).
  std::uint64_t plane_offset(std::uint64_t i) const { return offset(i) / 8; }
  std::uint64_t plane_length(std::uint64_t i) const { return (length(i) + 7) / 8; }
  // The chunk's BCH bytes among the file's.
  std::uint64_t bch_offset(std::uint64_t i) const { return offset(i) / k * e; }
  std::uint64_t bch_length(std::uint64_t i) const { return (length(i) + k - 1) / k * e; }
};

// The plan for a file of size bytes: chunks of about 2 MiB (at least one
// lcm(K, 8) unit, so about 4 MiB for the codes with the largest K).
chunk_plan plan_chunks(std::uint64_t size, const bch_code& code);

// How many chunks may be in flight with workers threads: enough that the
// serial stages never wait for a slot, few enough that the slots' memory
// stays bounded (fewer for the largest chunks).
unsigned chunk_slots(const chunk_plan& plan, unsigned workers);

// A test-only setting: chunks of target bytes (rounded to whole units, at
// least one) instead of the default; 0 restores it.
void set_chunk_target(std::uint64_t target);

// A slot's buffer: allocated once per run and never zero-filled (every byte
// a stage reads it has written first).
struct chunk_buffer {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::uint64_t size = 0;
  void allocate(std::uint64_t n) {
    bytes = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(n == 0 ? 1 : n));
    size = n;
  }
  std::uint8_t* data() const { return bytes.get(); }
};
