// Reading the volume configuration (format/volume_config.h holds the model
// it fills).
//
// File format, one entry per line (blank lines and lines whose first
// non-blank character is '#' are ignored, whatever their length):
//   stripe:<label>:<file>:<rw|ro>:<size>          size: digits, K/M/G, B
//   parity:<label>:<file>:<rw|ro>:<poly>:<error_level>
// A line ends at a line feed; carriage returns just before it belong to the
// line end. An entry line holds at most 4095 characters, the file at most
// 1 MiB, and no byte of it may be NUL.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "format/volume_config.h"

inline constexpr std::size_t kMaxEntryLineLen = 4095;      // line end not counted
inline constexpr std::size_t kMaxConfigSize = 1u << 20;   // bytes of the whole file

// The outcome of reading a configuration: success, or the first problem and
// the physical line it is on (0 for the checks of the whole set, which name
// no line). message is what config_error prints after "line N: ".
struct config_status {
  int line = 0;
  std::string message;  // empty on success
  bool ok() const { return message.empty(); }
};

// Reads a configuration from its bytes, handed over in pieces of any size
// (the result does not depend on where they are cut), and checks each line
// as soon as its line feed arrives. Holds one entry line at most, whatever
// it is fed, and never ends the process.
class config_parser {
 public:
  // Fills cfg, whose entries are cleared first (its config_path is kept).
  explicit config_parser(volume_config& cfg);

  // The next bytes. false once a problem has been found: the bytes after it
  // are never looked at, so a reader can stop there.
  bool feed(std::span<const char> bytes);

  // The end of the bytes: the last line if no line feed ended it, then the
  // checks of the whole set. The first problem, or success.
  config_status finish();

 private:
  enum class line_kind { blank, comment, entry };

  bool take(char c);
  bool add(char c);
  void end_line();
  bool fail(const char* message);

  volume_config& cfg_;
  config_status status_;
  int line_ = 1;              // the physical line being read
  std::size_t size_ = 0;      // bytes taken so far
  line_kind kind_ = line_kind::blank;  // blank until its first non-blank character
  std::size_t len_ = 0;       // characters of the line so far, crs_ not counted
  std::size_t crs_ = 0;       // carriage returns just taken: part of the line
                              // end if a line feed or the end follows
  std::string entry_;         // an entry line from its first non-blank character
};

// The whole configuration in one piece.
config_status parse_config(std::span<const char> bytes, volume_config& cfg);

// "<program>: <config_path>: <message>\n" on stderr, then exit(1).
[[noreturn]] void config_error(const volume_config& cfg, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

// Fills cfg from the file at path. Returns 0 when the whole file is valid;
// -1 (after printing "cannot open config ...") when it cannot be opened.
// Every other problem ends the process through config_error (status 1).
// Reads the file as it comes, never more than one line ahead of the checks,
// so an endless source (/dev/zero, a pipe that keeps writing) ends at its
// first NUL byte, its first entry line too long, or at 1 MiB.
int load_config(volume_config& cfg, const char* path);

// The same reading, with the verdict returned instead of printed: 0 when
// the file is valid; -1 when it cannot be opened (message: "cannot open
// config PATH: ERROR") or a signal cut the reading short (message empty);
// 1 for any other problem (message: "PATH: line N: PROBLEM", or "PATH:
// PROBLEM" for the checks of the whole set). Never ends the process.
int read_config(volume_config& cfg, const char* path, std::string& message);

// The number fields of a line, exposed for tests. A size is digits (as the
// standard unsigned conversion reads them), then an optional K/M/G in any
// case and an optional B after it; non-zero, no overflow. A poly id is
// hexadecimal with an optional 0x, at most 0xffff.
bool parse_stripe_size(const char* field, std::uint64_t& bytes);
bool parse_poly_id(const char* field, std::uint16_t& id);
