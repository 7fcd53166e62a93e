// The eight data stripe files of a volume, opened once per run, and one
// file's span read back from them.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "format/volume_config.h"
#include "format/planes.h"
#include "io/file.h"

class data_stripes {
 public:
  // Opens every data stripe of cfg for reading (for reading and writing
  // with writable set). A stripe that cannot be opened is remembered as
  // such, with the error; nothing is printed.
  void open(const volume_config& cfg, bool writable = false);

  bool is_open(int k) const { return static_cast<bool>(fd_[k]); }
  int fd(int k) const { return fd_[k].get(); }
  int open_errno(int k) const { return errno_[k]; }
  // The file's size when it was opened, or -1 when it could not be.
  std::int64_t size(int k) const { return size_[k]; }

  // True when stripe k is open and long enough to hold [off, off + len).
  // A negative off, or an end that does not fit in an offset, never is.
  bool holds(int k, std::int64_t off, std::uint64_t len) const;

  // Reads [off, off + buf.size()) of stripe k into buf. 0, or -1 when the
  // stripe is dead for that range: not open, too short, or a read error
  // (errno set; 0 when the file ended early).
  int read(int k, std::int64_t off, std::span<std::uint8_t> buf) const;

  // The stripes dead for a file from the start: not open, or too short for
  // its span [off, off + len) (every stripe, for a negative off; an empty
  // span is held by every open stripe).
  std::array<bool, kDataStripes> dead_for(std::int64_t off, std::uint64_t len) const;

 private:
  std::array<unique_fd, kDataStripes> fd_;
  std::array<int, kDataStripes> errno_{};
  std::array<std::int64_t, kDataStripes> size_{};
};

// Reads one file's span [stripe_off, stripe_off + stripe_len) from the eight
// data stripes. A stripe that is not open, whose file is too short for a
// non-empty span, or whose read fails, is dead: its plane is left empty and
// its number goes into dead (ascending). The shortness is known from the
// file size before any buffer is allocated, so a damaged record's absurd
// stripe_len never turns into a huge allocation. An empty span reads
// nothing: then only a stripe that is not open is dead. A negative
// stripe_off, or one whose span end overflows, is dead. Returns the dead
// count (0..8); dead[count..7] are -1. Large spans are read from the eight
// stripes at the same time. With read_errno, entry k is the error of a read
// that failed on stripe k (0 where the stripe is missing or too short), so
// a caller can tell a damaged volume from one it could not read just now.
int load_file_planes(const data_stripes& stripes, std::int64_t stripe_off, std::uint64_t stripe_len,
                     plane_set& planes, std::array<int, 8>& dead, std::array<int, 8>* read_errno = nullptr);
