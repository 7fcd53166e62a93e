// The list command: prints the volume's index as the commands see it (the
// parity stripe choose_index picks), one line per stored file and a total.
// It reads only record headers and names; no data stripe is opened and no
// stored data is verified. Where the index cache vouches that every copy
// holds the same records, only the first copy is read.
#include <cstdint>
#include <cstdio>

#include "format/volume_config.h"
#include "ui/report.h"
#include "commands/commands.h"
#include "commands/guard.h"
#include "commands/hints.h"
#include "commands/status.h"
#include "format/index_cache.h"
#include "format/volume.h"
#include "io/interrupt.h"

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
  for (const file_record& r : index.records) {
    // A reader that stopped reading holds each line up: a signal ends the
    // listing there.
    if (interrupted()) return kExitInterrupted;
    std::printf("  %-24s %10llu bytes  poly 0x%04x t=%-2d  stripe_off %lld  stripe_len %llu\n",
                printable(r.name).c_str(), static_cast<unsigned long long>(r.size), static_cast<unsigned>(r.poly_id),
                static_cast<int>(r.t), static_cast<long long>(r.stripe_off),
                static_cast<unsigned long long>(r.stripe_len));
    total += r.size;
  }
  std::printf("%zu file(s), %llu bytes total\n", index.count(),
              static_cast<unsigned long long>(total));
  hint_after_list(vol);
  return kExitOk;
}
