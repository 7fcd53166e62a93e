#include "format/stripes.h"

#include <fcntl.h>

#include <cerrno>
#include <limits>

#include "io/workers.h"

namespace {

// Spans shorter than this are read one stripe after the other: handing
// them to threads would cost more than it saves.
constexpr std::uint64_t kParallelLoadBytes = 1 << 20;

}  // namespace

void data_stripes::open(const volume_config& cfg, bool writable) {
  for (int k = 0; k < kDataStripes; ++k) {
    fd_[k] = open_fd(cfg.stripes[k].path, writable ? O_RDWR : O_RDONLY);
    errno_[k] = fd_[k] ? 0 : errno;
    size_[k] = fd_[k] ? fd_size(fd_[k].get()) : -1;
  }
}

bool data_stripes::holds(int k, std::int64_t off, std::uint64_t len) const {
  if (!is_open(k) || off < 0 || size_[k] < 0) return false;
  constexpr auto kMaxOff = std::numeric_limits<std::int64_t>::max();
  if (len > static_cast<std::uint64_t>(kMaxOff - off)) return false;
  return off + static_cast<std::int64_t>(len) <= size_[k];
}

int data_stripes::read(int k, std::int64_t off, std::span<std::uint8_t> buf) const {
  if (!holds(k, off, buf.size())) {
    errno = 0;
    return -1;
  }
  // The file may still have shrunk since it was opened.
  return read_exact_at(fd_[k].get(), static_cast<std::uint64_t>(off), buf);
}

int load_file_planes(const data_stripes& stripes, std::int64_t stripe_off, std::uint64_t stripe_len,
                     plane_set& planes, std::array<int, 8>& dead, std::array<int, 8>* read_errno) {
  // The eight stripes usually sit on eight disks: a large span is read
  // from all of them at the same time. Each read fills only its own plane
  // and flag.
  std::array<bool, kDataStripes> failed{};
  std::array<int, kDataStripes> err{};
  const auto load = [&](std::uint64_t k) {
    planes[k].clear();
    planes[k].shrink_to_fit();
    const int s = static_cast<int>(k);
    if (!stripes.is_open(s) || stripe_off < 0) {
      failed[k] = true;
      return;
    }
    if (stripe_len == 0) return;
    // Sized only once the file is known to hold that many bytes.
    if (!stripes.holds(s, stripe_off, stripe_len)) {
      failed[k] = true;
      return;
    }
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(stripe_len));
    if (stripes.read(s, stripe_off, buf) != 0) {
      failed[k] = true;
      err[k] = errno;
      return;
    }
    planes[k] = std::move(buf);
  };
  if (stripe_len >= kParallelLoadBytes) {
    parallel_for(kDataStripes, load);
  } else {
    for (std::uint64_t k = 0; k < kDataStripes; ++k) load(k);
  }
  if (read_errno) *read_errno = err;
  dead.fill(-1);
  int count = 0;
  for (int k = 0; k < kDataStripes; ++k)
    if (failed[k]) dead[count++] = k;
  return count;
}

std::array<bool, kDataStripes> data_stripes::dead_for(std::int64_t off, std::uint64_t len) const {
  std::array<bool, kDataStripes> dead{};
  for (int k = 0; k < kDataStripes; ++k) dead[k] = !is_open(k) || off < 0 || (len != 0 && !holds(k, off, len));
  return dead;
}
