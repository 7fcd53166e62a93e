// -rebuild: regenerates data stripe files and parity stripe files that are
// missing or have the wrong length, from the index and whatever survives.
//
// Lost data stripes are rebuilt file by file into "<path>.rebuild-tmp" files
// that replace the damaged stripes only after every file was reconstructed.
// Each reconstructed file is proved the way retrieval proves it (BCH, then
// SHA-256) and its stripes are written from the verified, corrected bytes,
// so bit errors on a surviving stripe are not copied into a rebuilt one.
// Damaged parity stripes are then rewritten record by record, each into its
// own temporary file renamed into place when complete, so a failed rewrite
// never leaves a parity stripe emptied.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bch/bch.h"
#include "cli/config.h"
#include "cli/files.h"
#include "cli/report.h"
#include "commands/commands.h"
#include "commands/file_codec.h"
#include "digest/sha256.h"
#include "format/coding.h"
#include "format/planes.h"
#include "format/record.h"
#include "parity/parity_row.h"
#include "parity/reconstruct.h"

namespace {

std::string tmp_path(const std::string& path) { return path + ".rebuild-tmp"; }

struct assessment {
  volume_index index;
  int index_pos = -1;
  std::uint64_t data_size = 0;    // expected size of every data stripe
  std::uint64_t parity_size = 0;  // expected size of every parity stripe
  bool data_damaged[kDataStripes] = {};
  bool parity_damaged[kMaxParityStripes] = {};
  std::int64_t data_actual[kDataStripes] = {};
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// The records of a stripe's own scan are the index's: same count, same
// names, in order.
bool same_records(const volume_index& own, const volume_index& index) {
  if (own.count() != index.count()) return false;
  for (std::size_t i = 0; i < own.count(); ++i)
    if (std::strcmp(own.records[i].name, index.records[i].name) != 0) return false;
  return true;
}

// The bytes right after parity stripe p's last good record begin an
// interrupted record: 1 to 95 bytes, or a header with a valid checksum
// placing its file at the expected end of the data stripes.
bool ends_in_interrupted_record(const std::string& path, const assessment& a) {
  const std::int64_t size = file_size(path);
  if (size < 0 || static_cast<std::uint64_t>(size) <= a.parity_size) return false;
  const std::uint64_t extra = static_cast<std::uint64_t>(size) - a.parity_size;
  if (extra < kRecordHeaderSize) return true;
  unique_file f = open_file(path, "rb");
  std::uint8_t h[kRecordHeaderSize];
  if (!f || fseeko(f.get(), static_cast<off_t>(a.parity_size), SEEK_SET) != 0 ||
      std::fread(h, 1, sizeof h, f.get()) != sizeof h)
    return false;
  if (std::memcmp(h, kRecordMagic, 4) != 0 || h[kVersionOffset] != kRecordVersion ||
      get_u32le(h + kCrcOffset) != record_crc32(h))
    return false;
  return get_u64le(h + kStripeOffOffset) == a.data_size;
}

// A killed write leaves over-long data stripes in one of two shapes: during
// the plane appends, stripes 0..j-1 longer by one amount and stripe j by
// less; during the record appends, all eight longer by one amount and a
// parity stripe ending in the start of the interrupted record. Returns the
// over-long stripes of such a shape (none when neither fits).
std::vector<int> interrupted_write_stripes(const volume_config& cfg, const assessment& a) {
  const auto over = [&](int k) -> std::uint64_t {
    const std::int64_t s = a.data_actual[k];
    return s >= 0 && static_cast<std::uint64_t>(s) > a.data_size ? static_cast<std::uint64_t>(s) - a.data_size : 0;
  };
  const std::uint64_t amount = over(0);
  if (amount == 0) return {};
  int j = 1;
  while (j < kDataStripes && over(j) == amount) ++j;
  std::vector<int> stripes;
  for (int k = 0; k < j; ++k) stripes.push_back(k);
  if (j < kDataStripes) {
    if (over(j) >= amount) return {};
    if (over(j) > 0) stripes.push_back(j);
    for (int k = j + 1; k < kDataStripes; ++k)
      if (over(k) > 0) return {};
    return stripes;
  }
  for (int p = 0; p < cfg.parity_count; ++p) {
    volume_index own;
    if (scan_index(cfg.parities[p].path.c_str(), own) == 0 && same_records(own, a.index) &&
        ends_in_interrupted_record(cfg.parities[p].path, a))
      return stripes;
  }
  return {};
}

// Per-stripe indexes, read fresh from each parity stripe.
struct stripe_indexes {
  volume_index of[kMaxParityStripes];
  void scan(const volume_config& cfg) {
    for (int p = 0; p < cfg.parity_count; ++p) {
      of[p] = volume_index{};
      scan_index(cfg.parities[p].path.c_str(), of[p]);
    }
  }
};

const file_record* usable_own_record(const volume_config& cfg, const stripe_indexes& per, int p,
                                     const file_record& rec) {
  return find_usable_record(cfg, p, per.of[p], rec);
}

// The file's BCH bytes: from the index stripe's own record, or else from any
// other parity stripe's own record with the same lengths. False when no
// stripe can supply them.
bool fetch_bch(const volume_config& cfg, const stripe_indexes& per, int index_pos, const file_record& rec,
               std::vector<std::uint8_t>& bch) {
  bch.clear();
  if (rec.bch_len == 0) return true;
  for (int pass = 0; pass < 2; ++pass)
    for (int p = 0; p < cfg.parity_count; ++p) {
      if ((pass == 0) != (p == index_pos)) continue;
      // Sized only once the stripe is known to hold that many bytes.
      const file_record* own = usable_own_record(cfg, per, p, rec);
      if (!own) continue;
      bch.assign(static_cast<std::size_t>(rec.bch_len), 0);
      if (read_record_payload(cfg, p, *own, {}, bch) == 0) return true;
    }
  bch.clear();
  return false;
}

// Whether the record's lengths are those of its size under the volume's
// code, so that its bytes and BCH bytes can be checked at all.
bool lengths_consistent(const volume_config& cfg, const file_record& rec) {
  std::uint64_t bch_len = 0;
  return rec.stripe_len == stripe_len_for(rec.size) && expected_bch_len(rec.size, *cfg.code, bch_len) &&
         rec.bch_len == bch_len && rec.poly_id == cfg.code->poly_id && rec.t == cfg.t;
}

// Proves the file's bytes as retrieval would: BCH correction of every block,
// then SHA-256. Where no stripe could supply the BCH bytes, the bytes as they
// are must match the SHA-256, and the BCH bytes are recomputed from them.
// The caller has checked lengths_consistent. On success data holds the
// verified, corrected bytes and bch the file's BCH bytes.
bool verify_file(const volume_config& cfg, const file_record& rec, bool have_bch, std::vector<std::uint8_t>& bch,
                 std::vector<std::uint8_t>& data) {
  if (have_bch) {
    long long corrected = 0;
    return correct_and_verify(*cfg.code, data, bch, rec.sha256, corrected) == verify_result::ok;
  }
  std::uint8_t digest[kSha256Bytes];
  sha256_digest(data.data(), data.size(), digest);
  if (std::memcmp(digest, rec.sha256, kSha256Bytes) != 0) return false;
  bch = file_bch_bytes(data, *cfg.code);
  return true;
}

std::vector<std::uint8_t> join_planes(const plane_set& planes, std::uint64_t size) {
  std::vector<std::uint8_t> data(static_cast<std::size_t>(size));
  from_bit_planes(plane_pointers(planes), data.size(), data.data());
  return data;
}

plane_set split_planes(const std::vector<std::uint8_t>& data, std::size_t stripe_len) {
  plane_set planes;
  for (auto& plane : planes) plane.assign(stripe_len, 0);
  to_bit_planes(data.data(), data.size(), plane_pointers(planes));
  return planes;
}

void warn_unverified(const char* name) {
  std::fprintf(stderr, "%s: warning: file '%s' does not verify after reconstruction; its span is rebuilt as solved\n",
               program_name(), name);
}

// The d-element subsets of the available rows, the lowest-numbered first
// (what the solver picks by itself), then the others in ascending order.
std::vector<std::array<bool, 3>> row_choices(const std::array<bool, 3>& available, int d) {
  std::vector<std::array<bool, 3>> choices;
  for (int mask = 0; mask < 8; ++mask) {
    std::array<bool, 3> pick{};
    int n = 0;
    bool ok = true;
    for (int r = 0; r < 3; ++r)
      if (mask >> r & 1) {
        pick[r] = true;
        ++n;
        ok = ok && available[r];
      }
    if (ok && n == d) choices.push_back(pick);
  }
  // Order: lexicographic by the rows picked, which puts the lowest first.
  std::sort(choices.begin(), choices.end(), [](const auto& x, const auto& y) {
    for (int r = 0; r < 3; ++r)
      if (x[r] != y[r]) return x[r];
    return false;
  });
  return choices;
}

struct lost_stripe {
  int k;
  std::string tmp;
  unique_file file;
};

void remove_temps(std::vector<lost_stripe>& lost, std::size_t from = 0) {
  for (std::size_t i = from; i < lost.size(); ++i) {
    lost[i].file.reset();
    std::remove(lost[i].tmp.c_str());
  }
}

// Rebuilds one file's share of the lost stripes into their temporary files.
// Returns 0, 1 when the file did not verify (its span written as solved),
// or the failure status after printing it.
int rebuild_file_span(const volume_config& cfg, const assessment& a, const stripe_indexes& per,
                      const file_record& rec, std::vector<lost_stripe>& lost) {
  plane_set planes;
  std::array<int, 8> dead_arr{};
  const int loaded_dead = load_file_planes(cfg, rec.stripe_off, rec.stripe_len, planes, dead_arr);
  bool is_dead[kDataStripes] = {};
  for (int i = 0; i < loaded_dead; ++i) is_dead[dead_arr[i]] = true;
  for (const lost_stripe& l : lost) is_dead[l.k] = true;
  std::vector<int> dead;
  for (int k = 0; k < kDataStripes; ++k)
    if (is_dead[k]) {
      dead.push_back(k);
      planes[k].clear();
    }
  const int d = static_cast<int>(dead.size());

  const std::size_t len = static_cast<std::size_t>(rec.stripe_len);
  std::vector<std::uint8_t> rows[kMaxParityStripes];
  std::array<bool, 3> available{};
  for (int r = 0; r < cfg.parity_count; ++r) {
    const file_record* own = usable_own_record(cfg, per, r, rec);
    // A row is only lent under its own number: a record stating another row
    // (parity lines moved in the configuration) would rebuild garbage.
    if (!own || own->parity_row != r) continue;
    // At least one byte, so that a 0-byte file's row is there (non-null).
    rows[r].resize(std::max<std::size_t>(len, 1));
    if (read_record_payload(cfg, r, *own, std::span(rows[r].data(), len), {}) == 0) available[r] = true;
  }

  const std::vector<std::array<bool, 3>> choices = row_choices(available, d);
  if (choices.empty()) {
    std::fprintf(stderr, "%s: rebuild FAILED: file '%s' could not be recovered (%d dead stripe(s))\n", program_name(),
                 rec.name, d);
    return 3;
  }
  // Now the span is known to be on at least five surviving stripes, so
  // len is a real size.
  for (int k : dead) planes[k].assign(len, 0);
  const auto solve = [&](const std::array<bool, 3>& pick) {
    std::array<const std::uint8_t*, 3> row_ptrs{};
    for (int r = 0; r < 3; ++r)
      if (pick[r]) row_ptrs[r] = rows[r].data();
    return reconstruct_stripes(dead, row_ptrs, plane_pointers(planes), len);
  };

  // A record whose lengths do not fit its size cannot be checked at all
  // (and its size must not size a buffer).
  const bool checkable = lengths_consistent(cfg, rec);
  std::vector<std::uint8_t> bch;
  const bool have_bch = checkable && fetch_bch(cfg, per, a.index_pos, rec, bch);
  plane_set verified;
  const plane_set* out = &planes;
  bool ok = false;
  // The lowest rows first, as the solver would pick them; when the result
  // does not verify and rows are to spare, every other choice of rows.
  for (const std::array<bool, 3>& pick : checkable ? choices : std::vector<std::array<bool, 3>>{}) {
    if (solve(pick) != 0) continue;
    std::vector<std::uint8_t> data = join_planes(planes, rec.size);
    if (verify_file(cfg, rec, have_bch, bch, data)) {
      verified = split_planes(data, len);
      out = &verified;
      ok = true;
      break;
    }
  }
  if (!ok && (choices.size() > 1 || !checkable)) solve(choices.front());
  if (!ok) warn_unverified(rec.name);

  for (lost_stripe& l : lost) {
    if (len == 0) continue;
    if (write_pieces(l.file.get(), (*out)[l.k]) != 0) {
      std::fprintf(stderr, "%s: cannot write %s: %s\n", program_name(), cfg.stripes[l.k].path.c_str(),
                   std::strerror(errno));
      return 3;
    }
  }
  return ok ? 0 : 1;
}

// The data phase. Returns -1 to go on to the parity phase, else the status.
int rebuild_data(const volume_config& cfg, const assessment& a, const std::vector<int>& lost_list,
                 const std::vector<int>& trimmed, bool& unverified) {
  std::vector<lost_stripe> lost;
  for (int k : lost_list) {
    const stripe_entry& s = cfg.stripes[k];
    if (!s.writable) {
      std::fprintf(stderr, "%s: rebuild FAILED: data stripe %s is read-only and damaged; cannot rebuild it\n",
                   program_name(), s.label.c_str());
      remove_temps(lost);
      return 3;
    }
    lost_stripe l{k, tmp_path(s.path), nullptr};
    l.file = open_file(l.tmp, "wb");
    if (!l.file) {
      std::fprintf(stderr, "%s: cannot create %s: %s\n", program_name(), l.tmp.c_str(), std::strerror(errno));
      remove_temps(lost);
      return 2;
    }
    lost.push_back(std::move(l));
  }

  stripe_indexes per;
  per.scan(cfg);
  int failed = 0;
  // With nothing lost (only tails to trim) there is nothing to reconstruct.
  for (const file_record& rec : lost.empty() ? std::vector<file_record>{} : a.index.records) {
    const int r = rebuild_file_span(cfg, a, per, rec, lost);
    if (r == 1) unverified = true;
    if (r > 1) {
      failed = r;
      break;
    }
  }
  for (lost_stripe& l : lost) {
    if (close_file(l.file) != 0 && !failed) {
      std::fprintf(stderr, "%s: cannot write %s: %s\n", program_name(), cfg.stripes[l.k].path.c_str(),
                   std::strerror(errno));
      failed = 3;
    }
  }
  if (failed) {
    remove_temps(lost);
    return failed;
  }

  // Install, in ascending stripe order: renames for the rebuilt stripes,
  // cuts for the tails an interrupted write left.
  std::string report;
  std::size_t next_lost = 0;
  for (int k = 0; k < kDataStripes; ++k) {
    const stripe_entry& s = cfg.stripes[k];
    if (next_lost < lost.size() && lost[next_lost].k == k) {
      if (rename_file(lost[next_lost].tmp, s.path) != 0) {
        std::fprintf(stderr, "%s: cannot install rebuilt %s: %s\n", program_name(), s.path.c_str(),
                     std::strerror(errno));
        remove_temps(lost, next_lost);
        return 2;
      }
      ++next_lost;
      report += format_text("rebuilt data stripe %s (%s)\n", s.label.c_str(), s.path.c_str());
    } else if (std::find(trimmed.begin(), trimmed.end(), k) != trimmed.end()) {
      const std::uint64_t removed = static_cast<std::uint64_t>(a.data_actual[k]) - a.data_size;
      if (truncate_file(s.path, static_cast<std::int64_t>(a.data_size)) != 0) {
        std::fprintf(stderr, "%s: cannot cut %s back to %lld bytes: %s\n", program_name(), s.path.c_str(),
                     static_cast<long long>(a.data_size), std::strerror(errno));
        remove_temps(lost, next_lost);
        return 2;
      }
      report += format_text("trimmed data stripe %s (%s): %llu bytes of an interrupted write removed\n",
                            s.label.c_str(), s.path.c_str(), static_cast<unsigned long long>(removed));
    }
  }
  std::fputs(report.c_str(), stdout);
  return -1;
}

// Rewrites damaged parity stripe p into its temporary file and renames it
// into place. Returns 0, or the failure status after printing it.
int rewrite_parity(const volume_config& cfg, const assessment& a, stripe_indexes& per, int p, bool& unverified) {
  const parity_entry& e = cfg.parities[p];
  volume_config tmp_cfg = cfg;
  tmp_cfg.parities[p].path = tmp_path(e.path);
  const std::string& tmp = tmp_cfg.parities[p].path;
  {
    unique_file f = open_file(tmp, "wb");
    if (!f) {
      // Nothing was created, so nothing is removed either.
      std::fprintf(stderr, "%s: cannot rewrite %s: %s\n", program_name(), e.path.c_str(), std::strerror(errno));
      return 2;
    }
    if (close_file(f) != 0) {
      std::fprintf(stderr, "%s: cannot rewrite %s: %s\n", program_name(), e.path.c_str(), std::strerror(errno));
      std::remove(tmp.c_str());
      return 2;
    }
  }
  const auto fail = [&](int status) {
    std::remove(tmp.c_str());
    return status;
  };
  for (const file_record& rec : a.index.records) {
    plane_set planes;
    std::array<int, 8> dead{};
    const int d = load_file_planes(cfg, rec.stripe_off, rec.stripe_len, planes, dead);
    if (d > 0) {
      std::fprintf(stderr, "%s: rebuild FAILED: file '%s' still has %d dead stripe(s); cannot recompute parity\n",
                   program_name(), rec.name, d);
      return fail(3);
    }
    std::vector<std::uint8_t> bch;
    const bool have_bch = fetch_bch(cfg, per, a.index_pos, rec, bch);
    const std::size_t len = static_cast<std::size_t>(rec.stripe_len);
    bool verified = false;
    if (lengths_consistent(cfg, rec)) {
      std::vector<std::uint8_t> data = join_planes(planes, rec.size);
      verified = verify_file(cfg, rec, have_bch, bch, data);
      if (verified) planes = split_planes(data, len);
    }
    if (!verified && !have_bch) {
      std::fprintf(stderr, "%s: rebuild FAILED: cannot read BCH for '%s' from parity stripe %d\n", program_name(),
                   rec.name, a.index_pos);
      return fail(3);
    }
    if (!verified) {
      warn_unverified(rec.name);
      unverified = true;
    }
    std::vector<std::uint8_t> row(len);
    compute_parity_row(p, plane_pointers(std::as_const(planes)), len, row.data());
    if (append_record(tmp_cfg, p, rec, std::span<const char>(rec.name, rec.name_len), row, bch) != 0) {
      std::fprintf(stderr, "%s: cannot write parity record to %s: %s\n", program_name(), e.path.c_str(),
                   std::strerror(errno));
      return fail(3);
    }
  }
  if (rename_file(tmp, e.path) != 0) {
    std::fprintf(stderr, "%s: cannot install rebuilt %s: %s\n", program_name(), e.path.c_str(), std::strerror(errno));
    return fail(2);
  }
  per.scan(cfg);
  std::printf("rebuilt parity stripe %s (%s)\n", e.label.c_str(), e.path.c_str());
  return 0;
}

}  // namespace

int cmd_rebuild(const volume_config& cfg, command_args) {
  assessment a;
  if (choose_index(cfg, a.index, a.index_pos) != 0) {
    std::fprintf(stderr,
                 "%s: no readable parity stripe; cannot rebuild without the index (if every parity stripe is dead "
                 "but the data stripes are intact, the files are still readable via read, just unverifiable and "
                 "unrecoverable)\n",
                 program_name());
    return 3;
  }
  if (a.index.ends_in_bad_record) std::fprintf(stderr, "%s: warning: index ends in a bad record\n", program_name());

  // A rebuilt stripe is the planes appended in index order: right only when
  // every file sits where the spans before it end.
  std::uint64_t expected_off = 0;
  for (const file_record& rec : a.index.records) {
    if (rec.stripe_off < 0 || static_cast<std::uint64_t>(rec.stripe_off) != expected_off) {
      std::fprintf(stderr,
                   "%s: rebuild FAILED: the index does not describe the data stripes (file '%s' at stripe_off %lld, "
                   "expected %lld)\n",
                   program_name(), rec.name, static_cast<long long>(rec.stripe_off),
                   static_cast<long long>(expected_off));
      return 3;
    }
    expected_off = saturating_add(expected_off, rec.stripe_len);
  }
  a.data_size = expected_off;
  for (const file_record& rec : a.index.records)
    a.parity_size = saturating_add(
        a.parity_size,
        saturating_add(saturating_add(kRecordHeaderSize + rec.name_len, rec.parity_len), rec.bch_len));

  std::vector<int> lost;
  for (int k = 0; k < kDataStripes; ++k) {
    a.data_actual[k] = file_size(cfg.stripes[k].path);
    a.data_damaged[k] = a.data_actual[k] < 0 || static_cast<std::uint64_t>(a.data_actual[k]) != a.data_size;
    if (a.data_damaged[k]) lost.push_back(k);
  }
  int surviving = 0;
  bool any_parity_damaged = false;
  for (int p = 0; p < cfg.parity_count; ++p) {
    const std::int64_t size = file_size(cfg.parities[p].path);
    bool damaged = size < 0 || static_cast<std::uint64_t>(size) != a.parity_size;
    if (!damaged) {
      // The right length is not enough: a damaged header hides every
      // record after it from this stripe's own copy of the index.
      volume_index own;
      damaged = scan_index(cfg.parities[p].path.c_str(), own) != 0 || !same_records(own, a.index);
    }
    a.parity_damaged[p] = damaged;
    any_parity_damaged = any_parity_damaged || damaged;
    if (!damaged) ++surviving;
  }

  bool unverified = false;
  if (!lost.empty()) {
    std::vector<int> trimmed;
    if (surviving < static_cast<int>(lost.size())) {
      // Not a lost disk but a killed write? Only its tails are cut.
      const std::vector<int> tails = interrupted_write_stripes(cfg, a);
      if (!tails.empty() && surviving >= static_cast<int>(lost.size() - tails.size())) {
        // A read-only tail stays lost: it is never cut, and fails as a
        // read-only damaged stripe.
        for (int k : tails)
          if (cfg.stripes[k].writable) trimmed.push_back(k);
        std::vector<int> rest;
        for (int k : lost)
          if (std::find(trimmed.begin(), trimmed.end(), k) == trimmed.end()) rest.push_back(k);
        lost = rest;
      } else {
        std::fprintf(stderr,
                     "%s: rebuild FAILED: %d data stripe(s) lost (%s) but only %d parity stripe(s) survive; %d parity "
                     "row(s) can rebuild at most %d lost stripe(s)\n",
                     program_name(), static_cast<int>(lost.size()), "", surviving, surviving, surviving);
        std::fprintf(stderr, "%s: damaged stripes are left as they are; no data was silently returned\n",
                     program_name());
        for (int k : lost)
          std::fprintf(stderr, "  lost data stripe: %s (%s)\n", cfg.stripes[k].label.c_str(),
                       cfg.stripes[k].path.c_str());
        return 3;
      }
    }
    const int status = rebuild_data(cfg, a, lost, trimmed, unverified);
    if (status >= 0) return status;
  } else if (!any_parity_damaged) {
    std::printf("rebuild: nothing to rebuild (all stripes intact)\n");
    return 0;
  }

  stripe_indexes per;
  per.scan(cfg);
  for (int p = 0; p < cfg.parity_count; ++p) {
    if (!a.parity_damaged[p]) continue;
    if (!cfg.parities[p].writable) {
      std::fprintf(stderr, "%s: parity stripe %s is read-only and damaged; cannot rebuild it\n", program_name(),
                   cfg.parities[p].label.c_str());
      return 3;
    }
    const int status = rewrite_parity(cfg, a, per, p, unverified);
    if (status != 0) return status;
  }
  std::printf("rebuild complete\n");
  return unverified ? 3 : 0;
}
