// -init: creates every writable stripe and parity file of a new volume
// empty (or empties it with --force). Directories, read-only files and free
// space are all tested before the first file is touched.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bch/code_table.h"
#include "format/volume_config.h"
#include "format/derived.h"
#include "ui/report.h"
#include "commands/commands.h"
#include "commands/guard.h"
#include "format/record_writer.h"
#include "format/volume.h"
#include "commands/status.h"
#include "io/file.h"
#include "io/files.h"

namespace {

constexpr std::uint64_t kFreeSpaceBlock = 4096;

struct entry_view {
  const char* kind;  // "stripe" or "parity"
  const std::string* label;
  const std::string* path;
  int writable;
};

// Phases 1 and 2: the parent directory exists and is writable for a
// writable entry; a read-only entry's file is readable.
bool check_entry_dirs(const entry_view& e, bool data) {
  const std::string dir = parent_dir(*e.path);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "%s: %s %s: parent directory %s missing\n", program_name(), e.kind,
                 printable(*e.label).c_str(), printable(dir).c_str());
    return false;
  }
  if (e.writable && ::access(dir.c_str(), W_OK) != 0) {
    std::fprintf(stderr, "%s: %s %s: directory %s not writable\n", program_name(), e.kind,
                 printable(*e.label).c_str(), printable(dir).c_str());
    return false;
  }
  if (!e.writable && ::access(e.path->c_str(), R_OK) != 0) {
    std::fprintf(stderr, "%s: %s %s: read-only file %s does not exist%s\n", program_name(),
                 e.kind, printable(*e.label).c_str(), printable(*e.path).c_str(),
                 data ? " (cannot create a read-only stripe)" : "");
    return false;
  }
  return true;
}

struct space_group {
  dev_t device;
  std::string dir;     // parent directory of the group's first stripe
  std::uint64_t need;  // sum of capacities, saturating at 2^64 - 1
};

// Phase 3: the writable data stripes on each file system must fit in the
// space the caller may still allocate there.
bool check_free_space(const volume_config& cfg) {
  std::vector<space_group> groups;
  for (const stripe_entry& s : cfg.stripes) {
    if (!s.writable) continue;
    const std::string dir = parent_dir(s.path);
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) continue;  // checked in phase 1
    space_group* g = nullptr;
    for (space_group& candidate : groups)
      if (candidate.device == st.st_dev) g = &candidate;
    if (!g) g = &groups.emplace_back(space_group{st.st_dev, dir, 0});
    // A wrapped sum would let an impossible volume pass.
    g->need = s.capacity > UINT64_MAX - g->need ? UINT64_MAX : g->need + s.capacity;
  }
  for (const space_group& g : groups) {
    struct statvfs vfs;
    if (::statvfs(g.dir.c_str(), &vfs) != 0) {
      std::fprintf(stderr, "%s: cannot stat filesystem %s: %s\n", program_name(), printable(g.dir).c_str(),
                   std::strerror(errno));
      return false;
    }
    const unsigned __int128 avail = static_cast<unsigned __int128>(vfs.f_bavail) * vfs.f_frsize;
    std::uint64_t free_bytes = avail > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(avail);
    free_bytes -= free_bytes % kFreeSpaceBlock;
    if (free_bytes < g.need) {
      std::fprintf(stderr, "%s: filesystem %s has %llu bytes free, needs %llu for the configured stripe sizes\n",
                   program_name(), printable(g.dir).c_str(), static_cast<unsigned long long>(free_bytes),
                   static_cast<unsigned long long>(g.need));
      return false;
    }
  }
  return true;
}

// Phases 4 and 5 for one writable entry: refuses an existing file without
// --force, else creates or empties it. Returns "created"/"replaced", or
// nullptr after printing the failure (with exists set for the refusal).
const char* create_empty(const entry_view& e, bool force, bool& exists) {
  const std::int64_t size = file_size(*e.path);
  exists = size >= 0 && !force;
  if (exists) {
    std::fprintf(stderr, "%s: %s %s: %s already exists (%lld bytes); refusing to overwrite (use --force)\n",
                 program_name(), e.kind, printable(*e.label).c_str(), printable(*e.path).c_str(),
                 static_cast<long long>(size));
    return nullptr;
  }
  // Flushed, and its directory too: a volume reported initialised is one
  // a power cut does not take back.
  unique_fd f = open_fd(*e.path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!f || sync_data(f.get()) != 0 || close_fd(f) != 0 ||
      sync_dir(parent_dir(final_link_target(*e.path))) != 0) {
    std::fprintf(stderr, "%s: cannot create %s: %s\n", program_name(), printable(*e.path).c_str(),
                 std::strerror(errno));
    return nullptr;
  }
  return size >= 0 ? "replaced" : "created";
}

}  // namespace

int cmd_init(const volume_config& cfg, command_args args) {
  const bool force = args.size() == 1 && std::strcmp(args[0], "--force") == 0;
  if (!args.empty() && !force) {
    std::fprintf(stderr, "%s: -init takes no further arguments\n", program_name());
    return kExitUsage;
  }
  const volume_lock lock = lock_volume(cfg, lock_mode::exclusive);
  if (lock.interrupted()) return kExitInterrupted;

  std::vector<entry_view> data, parity;
  for (const stripe_entry& s : cfg.stripes) data.push_back({"stripe", &s.label, &s.path, s.writable});
  for (int p = 0; p < cfg.parity_count; ++p) {
    const parity_entry& e = cfg.parities[p];
    parity.push_back({"parity", &e.label, &e.path, e.writable});
  }

  for (const entry_view& e : data)
    if (!check_entry_dirs(e, true)) return kExitFailed;
  for (const entry_view& e : parity)
    if (!check_entry_dirs(e, false)) return kExitFailed;
  if (!check_free_space(cfg)) return kExitFailed;

  // Someone who lost one stripe and reaches for -init would, following its
  // own "use --force", empty the whole volume. Counted before anything is
  // created, so the files counted are the ones there were.
  std::size_t stored = 0;
  if (!force) {
    opened_volume vol;
    open_volume(cfg, vol, false);
    if (vol.have_index) stored = vol.index().count();
  }
  bool exists = false;
  const auto refused = [&] {
    if (exists && stored > 0)
      std::fprintf(stderr, "%s: the volume holds %llu stored file(s); to restore a lost stripe, run -rebuild instead\n",
                   program_name(), static_cast<unsigned long long>(stored));
    return static_cast<int>(kExitFailed);
  };

  for (int k = 0; k < kDataStripes; ++k) {
    const entry_view& e = data[k];
    if (!e.writable) {
      std::printf("stripe %s: %s (read-only, verified)\n", printable(*e.label).c_str(), printable(*e.path).c_str());
      continue;
    }
    const char* how = create_empty(e, force, exists);
    if (!how) return refused();
    std::printf("stripe %s: %s (%s, capacity %llu bytes)\n", printable(*e.label).c_str(), printable(*e.path).c_str(), how,
                static_cast<unsigned long long>(cfg.stripes[k].capacity));
  }
  for (int p = 0; p < cfg.parity_count; ++p) {
    const entry_view& e = parity[p];
    if (!e.writable) {
      std::printf("parity %s: %s (read-only, verified)\n", printable(*e.label).c_str(), printable(*e.path).c_str());
      continue;
    }
    const char* how = create_empty(e, force, exists);
    if (!how) return refused();
    std::printf("parity %s: %s (%s, poly 0x%04x t=%d)\n", printable(*e.label).c_str(), printable(*e.path).c_str(), how,
                cfg.parities[p].poly_id, cfg.parities[p].code->t);
  }
  // What earlier runs derived from the stripes now replaced would describe
  // a volume that is gone.
  for (const derived_kind& d : derived_kinds())
    if (const std::string derived = derived_file_path(cfg, d.suffix); !derived.empty() && file_size(derived) >= 0)
      remove_path(derived);
  // So does what a killed write from a stream left beside a parity stripe.
  for (int p = 0; p < cfg.parity_count; ++p)
    if (const std::string bch = pending_bch_path(cfg.parities[p].path); file_size(bch) >= 0) remove_path(bch);
  std::printf("volume initialized: 8 data stripes, %d parity stripe(s), poly 0x%04x t=%d\n",
              cfg.parity_count, cfg.code->poly_id, cfg.t);
  return kExitOk;
}
