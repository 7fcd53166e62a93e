// The volume configuration: eight data stripes and one to three parity
// stripes, each a label, a path and a read-write flag; data stripes carry a
// capacity, parity stripes the BCH code that protects the stored files.
//
// File format, one entry per line (blank lines and lines starting with '#'
// are ignored):
//   stripe:<label>:<file>:<rw|ro>:<size>          size: digits, K/M/G, B
//   parity:<label>:<file>:<rw|ro>:<poly>:<error_level>
#pragma once

#include <cstdint>
#include <string>

#include "bch/code_table.h"

inline constexpr int kDataStripes = 8;
inline constexpr int kMaxParityStripes = 3;
inline constexpr std::size_t kMaxLabelLen = 63;
inline constexpr std::size_t kMaxPathLen = 1023;

struct stripe_entry {
  std::string label;           // 1..63 characters, unique in the volume
  std::string path;            // 1..1023 characters
  int writable = 0;            // 1 for "rw", 0 for "ro"
  std::uint64_t capacity = 0;  // configured size in bytes, never 0
};

struct parity_entry {
  std::string label;              // 1..63 characters, unique in the volume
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
  std::string config_path;         // as typed, at most 1023 characters
};

// Fills cfg from the file at path. Returns 0 when the whole file is valid;
// -1 (after printing "cannot open config ...") when it cannot be opened.
// Every other problem ends the process through config_error (status 1).
int load_config(volume_config& cfg, const char* path);

// The number fields of a line, exposed for tests. A size is digits (as the
// standard unsigned conversion reads them), then an optional K/M/G in any
// case and an optional B after it; non-zero, no overflow. A poly id is
// hexadecimal with an optional 0x, at most 0xffff.
bool parse_stripe_size(const char* field, std::uint64_t& bytes);
bool parse_poly_id(const char* field, std::uint16_t& id);
