// Streaming one stored file back out of the volume: each chunk's span read
// from the data stripes (and from the parity rows where stripes are dead),
// the dead stripes recomputed, the planes turned back into bytes and every
// BCH block corrected, then the bytes digested in order and handed to a
// sink in order. Memory is a few chunks whatever the file's size. What it
// finds is a value; the commands word it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>

#include "format/volume.h"
#include "pipeline/span_pass.h"

enum class stream_outcome {
  ok,                 // every block decoded and the digest matched
  too_many_dead,      // more dead data stripes than parity stripes
  cannot_rebuild,     // fewer usable parity rows than dead stripes
  bch_unreadable,     // the record's BCH bytes could not be read
  bch_uncorrectable,  // a block had too many bit errors
  sha_mismatch,       // the bytes do not match the record's digest
  sink_failed,        // the sink refused a chunk (sink_errno says why)
  interrupted,        // a signal asked the run to stop before the outcome was known
};

struct stream_result {
  stream_outcome outcome = stream_outcome::ok;
  int dead = 0;             // data stripes dead for the file (rebuilt from parity when ok)
  unsigned from_rows = 0;   // when ok, bit k: some of stripe k's bytes came from the parity rows
  long long corrected = 0;  // bits the BCH decoder flipped
  int sink_errno = 0;       // the error a refused chunk left
  bool without_bch = false;  // a salvage whose BCH bytes could not be read
  std::uint64_t failed_chunk = 0;  // bch_uncorrectable: the first chunk whose blocks did not all decode
  std::size_t failed_block = heal_inputs::kNoBlock;  // and through the slow path, its block that failed
  // Entry k: the error of a read of data stripe k that failed part-way
  // (the stripe was then taken as dead), 0 where none did.
  std::array<int, kDataStripes> read_errno{};
  // Bit k: plane k was taken as dead (solved from the rows) from the start
  // again after a read of it failed part-way.
  unsigned read_dead = 0;
};

// Receives the file's verified-so-far bytes chunk by chunk, in order (its
// offset in the file, its bytes, and its planes as corrected). 0, or -1
// with errno set to stop.
using chunk_sink = pass_sink;

// What the file's own record and its stripes supply.
struct stream_source {
  const opened_volume* vol = nullptr;  // opened with its data stripes
  const file_record* rec = nullptr;    // the record the bytes are proved against
  int rec_stripe = -1;                 // the parity stripe whose record it is (its BCH bytes are read there)
  // Each parity stripe's record that lends its row (same lengths, payload
  // on disk), or nullptr.
  std::array<const file_record*, 3> rows{};
  // A hypothesis over the whole span: plane k read from stripe source[k]
  // (two stripes exchanged), and stripes taken as dead although they hold
  // the span (erased: solved from the rows).
  std::array<std::uint8_t, kDataStripes> source{0, 1, 2, 3, 4, 5, 6, 7};
  std::array<bool, kDataStripes> erased{};
  bool chunk_digests = false;  // each chunk's SHA-256 for the sink (pass_chunk::sha256)
  // A salvage (span_pass::salvage), through the slow path: blocks that do
  // not decode are handed on as they lie, dead stripes beyond the rows are
  // zeros, and BCH bytes that cannot be read leave every block undecoded;
  // the outcome is ok or sha_mismatch unless a sink or a signal stops it.
  bool salvage = false;
  // Only this chunk (span_pass::probe_chunk): ok when its blocks all
  // decode; the digest is not known.
  std::uint64_t probe_chunk = span_pass::kNoProbe;
  std::size_t probe_block = heal_inputs::kNoBlock;  // span_pass::probe_block
  bool located_first = false;                        // span_pass::located_first
};

// Streams the file, as retrieval has always decided it: dead stripes are
// those missing or too short for the span, and a read that fails part-way
// marks its stripe dead (or its row unavailable) and starts the file again,
// so the outcome is the one a whole-file read would give. The lowest
// usable rows rebuild the dead stripes. Chunks reach the sink before the
// digest is known: a sink that must not keep unverified bytes keeps them
// aside until the outcome is ok. With no sink, the bytes are only checked.
//
// With heal, a block that does not decode goes to the slow path (heal.h)
// with every row and every other copy's BCH bytes in src; dead then counts
// every stripe whose bytes came from the rows anywhere in the file.
stream_result stream_file(const stream_source& src, const chunk_sink& sink, bool heal = false);
