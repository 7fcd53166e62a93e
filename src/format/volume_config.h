// The volume model: eight data stripes and one to three parity stripes,
// each a label, a path and a read-write flag; data stripes carry a
// capacity, parity stripes the BCH code that protects the stored files.
// Every module that works on a volume takes it from here; the parser that
// fills it from the configuration file is cli/config.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "bch/code_table.h"

inline constexpr int kDataStripes = 8;
inline constexpr int kMaxParityStripes = 3;
inline constexpr std::size_t kMaxLabelLen = 63;
inline constexpr std::size_t kMaxPathLen = 1023;

struct stripe_entry {
  std::string label;           // 1..63 characters, no control byte, unique
  std::string path;            // 1..1023 characters
  int writable = 0;            // 1 for "rw", 0 for "ro"
  std::uint64_t capacity = 0;  // configured size in bytes, never 0
};

struct parity_entry {
  std::string label;              // 1..63 characters, no control byte, unique
  std::string path;               // 1..1023 characters
  int writable = 0;               // 1 for "rw", 0 for "ro"
  std::uint16_t poly_id = 0;      // as written on the line
  int error_level = 0;            // 0..7 as written
  const bch_code* code = nullptr; // row of the code table for poly_id
};

struct volume_config {
  stripe_entry stripes[kDataStripes];   // data stripe k = k-th stripe line
  int stripe_count = 0;
  parity_entry parities[kMaxParityStripes];  // parity stripe p = p-th parity line
  int parity_count = 0;
  const bch_code* code = nullptr;  // the code all parity lines agree on
  int t = 0;                       // its t
  // The path as typed, cut to 1023 characters: what messages name
  // (configuration errors show its control bytes as printable() does).
  std::string config_path;
  // The same path whole, however long: the file itself (its lock, its
  // identity among the volume's files).
  std::string config_file;
};
