// The list command: prints the volume's index as the commands see it (the
// parity stripe choose_index picks), one line per stored file and a total.
// It reads only record headers and names; no data stripe is opened and no
// stored data is verified. Where the index cache vouches that every copy
// holds the same records, only the first copy is read.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "format/volume_config.h"
#include "ui/report.h"
#include "commands/commands.h"
#include "commands/guard.h"
#include "commands/hints.h"
#include "commands/status.h"
#include "format/index_cache.h"
#include "format/volume.h"
#include "io/interrupt.h"

namespace {

// The room a pipe has left (its size less what it holds), or -1 for
// standard output that is no pipe.
long pipe_room(int fd) {
  struct stat st;
  int queued = 0;
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return -1;
  const int size = ::fcntl(fd, F_GETPIPE_SZ);
  if (size <= 0 || ::ioctl(fd, FIONREAD, &queued) != 0) return -1;
  return size - queued;
}

// How much of the whole lines in rest to write at once: all of them, or
// into a pipe only the lines its room takes (at least one), so that a
// reader that stops finds the pipe full as it would line by line (a pipe
// takes a write only where the pages it fills are free).
std::size_t piece_of(std::string_view rest) {
  const long room = pipe_room(STDOUT_FILENO);
  if (room < 0 || static_cast<std::size_t>(room) >= rest.size()) return rest.size();
  std::size_t end = rest.rfind('\n', room > 0 ? static_cast<std::size_t>(room) - 1 : 0);
  if (end == std::string_view::npos || static_cast<long>(end) >= room) end = rest.find('\n');
  return end == std::string_view::npos ? rest.size() : end + 1;
}

// Writes block (whole lines) to standard output past stdio's buffer,
// emptied first: a few writes where stdio would make one a line. What a
// failed write leaves is handed to stdio, which meets the same error and
// reports it as for any output; a signal drops it.
void put_block(const std::string& block) {
  std::fflush(stdout);
  std::size_t done = 0;
  while (done < block.size()) {
    const std::size_t piece = piece_of(std::string_view(block).substr(done));
    const ssize_t n = ::write(STDOUT_FILENO, block.data() + done, piece);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR && !interrupted()) continue;
    break;
  }
  if (done < block.size() && !interrupted()) std::fwrite(block.data() + done, 1, block.size() - done, stdout);
}

}  // namespace

int cmd_list(const volume_config& cfg, command_args) {
  const volume_lock lock = lock_volume(cfg, lock_mode::shared);
  if (lock.interrupted()) return kExitInterrupted;
  opened_volume vol;
  // The index cache spares the scans of the other copies only; the hints
  // for a person at a terminal judge every copy, so they read them all.
  if (hints_wanted() || !open_volume_from_cache(cfg, vol)) {
    open_volume(cfg, vol, false);
    build_index_cache(vol);
  }
  const volume_index& index = vol.index();
  const int p = vol.index_pos;
  if (!vol.have_index) {
    std::fprintf(stderr,
                 "%s: no readable parity stripe; cannot list (index lives in the parity "
                 "stripes)\n",
                 program_name());
    hint_after_list(vol);
    return kExitUnrecovered;
  }
  std::printf("index from parity stripe %d (%s): %zu file(s)\n", p,
              printable(cfg.parities[p].label).c_str(), index.count());
  if (index.ends_in_bad_record) {
    // Flushed first so that on a terminal the warning shows under the header.
    std::fflush(stdout);
    std::fprintf(stderr, "%s: warning: index ends in a bad record\n", program_name());
  }
  std::uint64_t total = 0;
  // The lines go out some tens of kilobytes at a time: a write per line
  // would cost more than the rest of a listing of a million files.
  constexpr std::size_t kBlock = 64 * 1024;
  std::string block;
  block.reserve(kBlock + 512);
  for (const file_record& r : index.records) {
    // A reader that stopped reading holds a block up: a signal ends the
    // listing there, after whole lines.
    if (interrupted()) return kExitInterrupted;
    char line[2048];  // a name of 255 bytes each shown as \xNN fits
    const int n = std::snprintf(line, sizeof line,
                                "  %-24s %10llu bytes  poly 0x%04x t=%-2d  stripe_off %lld  stripe_len %llu\n",
                                printable(r.name).c_str(), static_cast<unsigned long long>(r.size),
                                static_cast<unsigned>(r.poly_id), static_cast<int>(r.t),
                                static_cast<long long>(r.stripe_off), static_cast<unsigned long long>(r.stripe_len));
    if (n > 0) block.append(line, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1));
    total += r.size;
    if (block.size() >= kBlock) {
      put_block(block);
      block.clear();
    }
  }
  put_block(block);
  if (interrupted()) return kExitInterrupted;
  std::printf("%zu file(s), %llu bytes total\n", index.count(),
              static_cast<unsigned long long>(total));
  hint_after_list(vol);
  return kExitOk;
}
