#include "format/volume.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <limits>

#include "format/derived.h"
#include "format/index_cache.h"
#include "io/files.h"
#include "io/workers.h"

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// keep is how many leading records of the chosen copy stay in use. With 5 records and keep 3, a
// trimmed index of the first 3 is built and index() returns it; with keep 5 the stripe's own copy
// serves directly and trimmed is emptied.
void choose(opened_volume& vol) {
  index_copy copies[kMaxParityStripes];
  for (int p = 0; p < vol.cfg->parity_count; ++p)
    // A scan cut short by a read error is not the end of that index: such a
    // copy is as unusable for the choice as a stripe that cannot be opened.
    copies[p] = index_copy{vol.parity_fd[p] && vol.own[p].read_errno == 0, &vol.own[p], vol.parity_size[p]};
  std::size_t keep = 0;
  vol.have_index = choose_index_of(copies, vol.cfg->parity_count, vol.index_pos, keep) == 0;
  vol.use_trimmed = vol.have_index && keep < vol.own[vol.index_pos].count();
  vol.trimmed = vol.use_trimmed ? index_keeping(vol.own[vol.index_pos], keep) : volume_index{};
}

const volume_index kNoIndex;

void open_parity(opened_volume& vol) {
  const volume_config& cfg = *vol.cfg;
  for (int p = 0; p < cfg.parity_count; ++p) {
    vol.parity_fd[p] = open_fd(cfg.parities[p].path, O_RDONLY);
    vol.parity_errno[p] = vol.parity_fd[p] ? 0 : errno;
    vol.parity_size[p] = vol.parity_fd[p] ? fd_size(vol.parity_fd[p].get()) : -1;
    vol.own[p] = volume_index{};
    vol.scanned[p] = false;
  }
  vol.from_cache = false;
}

// A stale cache is worth a scan of every copy only where a new one can be
// written beside the configuration.
bool cache_can_be_written(const volume_config& cfg) {
  const std::string path = derived_file_path(cfg, kIndexCacheSuffix);
  return !path.empty() && ::access(parent_dir(path).c_str(), W_OK) == 0;
}

}  // namespace

const volume_index& opened_volume::index() const {
  if (!have_index) return kNoIndex;
  return use_trimmed ? trimmed : own[index_pos];
}

void scan_own(opened_volume& vol, int p) {
  if (vol.scanned[p]) return;
  if (vol.parity_fd[p]) scan_index_fd(vol.parity_fd[p].get(), vol.own[p]);
  vol.scanned[p] = true;
}

int parity_read_error(const opened_volume& vol, int p) {
  if (!vol.parity_fd[p]) return vol.parity_errno[p] == ENOENT || vol.parity_errno[p] == ENOTDIR ? 0 : vol.parity_errno[p];
  struct stat st;
  if (::fstat(vol.parity_fd[p].get(), &st) == 0 && S_ISDIR(st.st_mode)) return EISDIR;
  return vol.own[p].read_errno;
}

namespace {

void scan_every_copy(opened_volume& vol) {
  // The copies usually sit on different disks; each scan fills only its own.
  parallel_for(static_cast<std::uint64_t>(vol.cfg->parity_count),
               [&](std::uint64_t p) { scan_own(vol, static_cast<int>(p)); });
}

}  // namespace

void rescan_parity(opened_volume& vol) {
  open_parity(vol);
  scan_every_copy(vol);
  choose(vol);
}

void open_volume_for_lookup(const volume_config& cfg, opened_volume& vol, bool data) {
  vol.cfg = &cfg;
  open_parity(vol);
  vol.have_index = false;
  vol.use_trimmed = false;
  vol.trimmed = volume_index{};
  if (data) vol.data.open(cfg);
}

void open_volume_for_name(const volume_config& cfg, opened_volume& vol, const char* name) {
  open_volume_for_lookup(cfg, vol);
  index_cache cache;
  std::vector<file_record> found;
  index_cache::answer a = index_cache::answer::doubt;
  if (cache.open_fresh(vol, false)) a = cache.lookup(vol, name, found);
  // Stale, damaged or unsure: rebuilt from a scan of every copy, which
  // writes none for a volume whose copies are not all whole and alike (and
  // removes the one there). The lookup then takes the copies that scan
  // read, as without a cache: none is scanned twice.
  if (a == index_cache::answer::doubt) {
    if (!cache_can_be_written(cfg)) return;
    scan_every_copy(vol);
    build_index_cache(vol);
    return;
  }
  for (int p = 0; p < cfg.parity_count; ++p) {
    vol.own[p] = volume_index{};
    if (a == index_cache::answer::found) vol.own[p].records.push_back(std::move(found[static_cast<std::size_t>(p)]));
    vol.scanned[p] = true;
  }
  vol.from_cache = true;
}

bool open_volume_from_cache(const volume_config& cfg, opened_volume& vol) {
  open_volume_for_lookup(cfg, vol, false);
  index_cache cache;
  if (!cache.open_fresh(vol, false)) return false;
  scan_own(vol, 0);
  const volume_index& own = vol.own[0];
  if (own.read_errno != 0 || own.ends_in_bad_record || !own.gaps.empty() || own.count() != cache.file_count() ||
      (own.count() == 0 ? cache.last_offset() != -1 : own.records.back().record_offset != cache.last_offset()))
    return false;
  // Damage no file state shows, a name changed in the middle of the copy:
  // the name no longer has its slot's hash, or repeats another.
  if (!cache.describes(own)) return false;
  vol.have_index = true;
  vol.index_pos = 0;
  vol.from_cache = true;
  return true;
}

void open_volume(const volume_config& cfg, opened_volume& vol, bool data, bool data_writable) {
  vol.cfg = &cfg;
  rescan_parity(vol);
  if (data) vol.data.open(cfg, data_writable);
}

bool record_lengths_fit(const bch_code& code, const file_record& rec) {
  std::uint64_t bch_len = 0;
  return rec.stripe_len == stripe_len_for(rec.size) && bch_file_ecc_bytes(rec.size, code, bch_len) &&
         rec.bch_len == bch_len;
}

index_extent indexed_extent(const volume_index& index) {
  index_extent e;
  for (const file_record& r : index.records) {
    e.data = saturating_add(e.data, r.stripe_len);
    std::uint64_t bytes = 0;
    // A record whose size cannot be computed pins the parity sum at UINT64_MAX, and no later
    // addition lowers it.
    e.parity = saturating_add(e.parity, record_bytes(r, bytes) ? bytes : UINT64_MAX);
  }
  return e;
}

bool payload_present(const opened_volume& vol, int p, const file_record& rec) {
  if (p < 0 || p >= vol.cfg->parity_count || vol.parity_size[p] < 0 || rec.record_offset < 0) return false;
  std::uint64_t bytes = 0;
  if (!record_bytes(rec, bytes)) return false;
  // The size test comes first, so the cast fits and the subtraction cannot go below zero. In a
  // 1000-byte file a 300-byte record may start at 700 at the latest.
  return bytes <= static_cast<std::uint64_t>(vol.parity_size[p]) &&
         rec.record_offset <= vol.parity_size[p] - static_cast<std::int64_t>(bytes);
}

int read_payload(const opened_volume& vol, int p, const file_record& rec, std::span<std::uint8_t> row,
                 std::span<std::uint8_t> bch) {
  if (p < 0 || p >= vol.cfg->parity_count || !vol.parity_fd[p]) return -1;
  if ((!row.empty() && row.size() < rec.parity_len) || (!bch.empty() && bch.size() < rec.bch_len)) return -1;
  std::uint64_t bytes = 0;
  if (rec.record_offset < 0 || !record_bytes(rec, bytes)) return -1;
  const int fd = vol.parity_fd[p].get();
  if (rec.parity_len != 0 && !row.empty() && read_exact_at(fd, row_start(rec), row.first(rec.parity_len)) != 0) return -1;
  if (rec.bch_len != 0 && !bch.empty() && read_exact_at(fd, bch_start(rec), bch.first(rec.bch_len)) != 0)
    return -1;
  return 0;
}

const file_record* usable_copy(const opened_volume& vol, int p, const file_record& rec) {
  const file_record* r = find_record(vol.own[p], rec.name.c_str());
  // The lengths are compared with the caller's rec because its buffers are sized by that, but
  // presence is tested on r, whose record_offset is the one that applies in p's file.
  if (!r || r->parity_len != rec.parity_len || r->bch_len != rec.bch_len || !payload_present(vol, p, *r))
    return nullptr;
  return r;
}
