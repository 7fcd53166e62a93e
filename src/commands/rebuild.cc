// -rebuild: regenerates data stripe files and parity stripe files that are
// missing or have the wrong length, from the index and whatever survives.
//
// The rule every step keeps: a file that read returns before a run is
// returned exactly after it. So a lost stripe's share of a file is written
// from the file's verified, corrected bytes (retrieval's own procedure
// first, then other row choices), and where nothing verifies, from the
// stripe's own bytes wherever it still holds the file's span; only where it
// does not is the plain solve written. Bit errors on a surviving stripe are
// never copied into a rebuilt one.
//
// Lost data stripes are rebuilt file by file into "<path>.rebuild-tmp"
// files that replace the damaged stripes only after every file was handled.
// Damaged parity stripes are then rewritten record by record, each into its
// own temporary file renamed into place when complete, so a failed rewrite
// never leaves a parity stripe emptied. A stripe reached through symbolic
// links is replaced at the links' final target, so it stays on its disk.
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
#include "commands/retrieve.h"
#include "digest/sha256.h"
#include "format/planes.h"
#include "format/record.h"
#include "parity/parity_row.h"
#include "parity/reconstruct.h"

namespace {

constexpr const char* kTmpSuffix = ".rebuild-tmp";

// Where a stripe's replacement is built, and the name it is renamed to.
struct replacement {
  std::string target;  // the stripe's path with every symbolic link followed
  std::string tmp;     // target + ".rebuild-tmp", in the target's directory
};

replacement replacement_for(const std::string& path) {
  replacement r;
  r.target = final_link_target(path);
  r.tmp = r.target + kTmpSuffix;
  return r;
}

// For one record of the index: every parity stripe's own record with the
// same footprint (see same_footprint), that stripe's copy of the record.
// Copies may differ in what only verification can judge: the size, the
// digest, the name (which the header CRC does not cover). Rewriting one
// copy after another would make the file unreadable through the one it
// had, so such differences never make a stripe damaged, a rewritten stripe
// keeps its own name, and its other fields come from the copy the file's
// bytes verify against.
struct slot {
  const file_record* own[kMaxParityStripes] = {};
};

struct assessment {
  volume_index index;
  int index_pos = -1;
  std::uint64_t data_size = 0;    // expected size of every data stripe
  std::uint64_t parity_size = 0;  // expected size of every parity stripe
  bool parity_damaged[kMaxParityStripes] = {};
  std::int64_t data_actual[kDataStripes] = {};
  parity_indexes per;       // every parity stripe's own index
  std::vector<slot> slots;  // one per index record, from per
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// Two records take the same bytes: the same span of the data stripes and a
// record of the same length in the parity stripes.
bool same_footprint(const file_record& a, const file_record& b) {
  return a.stripe_off == b.stripe_off && a.stripe_len == b.stripe_len && a.parity_len == b.parity_len &&
         a.bch_len == b.bch_len && a.name_len == b.name_len;
}

std::string name_of(const file_record& r) { return std::string(r.name, r.name_len); }

void find_slots(const volume_config& cfg, assessment& a) {
  a.slots.assign(a.index.count(), slot{});
  for (std::size_t i = 0; i < a.index.count(); ++i) {
    const file_record& x = a.index.records[i];
    for (int q = 0; q < cfg.parity_count; ++q) {
      const volume_index& own = a.per.of[q];
      const auto fits = [&](const file_record* r) { return r && same_footprint(*r, x); };
      // At the same position; else (a stripe that lacks an earlier
      // record) by name.
      const file_record* at = i < own.count() ? &own.records[i] : nullptr;
      if (!fits(at)) at = find_record(own, x.name);
      if (fits(at)) a.slots[i].own[q] = at;
    }
  }
}

// Parity stripe q's own scan gives the index's records: the same count,
// each with the same footprint (see slot for what may differ).
bool matches_index(const assessment& a, int q) {
  const volume_index& own = a.per.of[q];
  if (own.count() != a.index.count()) return false;
  for (std::size_t i = 0; i < a.slots.size(); ++i)
    if (a.slots[i].own[q] != &own.records[i]) return false;
  return true;
}

void rescan(const volume_config& cfg, assessment& a) {
  scan_parity_indexes(cfg, a.per);
  find_slots(cfg, a);
}

// The name parity stripe p's copy of index record i is written with: the
// stripe's own copy's, else the index's.
std::string name_for(const assessment& a, std::size_t i, int p) {
  const file_record* own = a.slots[i].own[p];
  return name_of(own ? *own : a.index.records[i]);
}

// What lies right after the last record of a parity stripe's own scan.
struct stripe_tail {
  std::int64_t at = 0;          // where the scan stopped
  std::uint64_t trailing = 0;   // bytes from there to the end of the file
  bool header = false;          // an intact (CRC-valid) header starts there
  file_record rec;              // its fields, when header
  bool complete = false;        // the whole record it announces is there
};

stripe_tail tail_after_records(const std::string& path, const volume_index& own) {
  stripe_tail t;
  if (!own.records.empty()) {
    const file_record& last = own.records.back();
    std::uint64_t bytes = 0;
    // The scan only accepts records whose end fits in an offset.
    if (!record_bytes(last, bytes)) return t;
    t.at = last.record_offset + static_cast<std::int64_t>(bytes);
  }
  const std::int64_t size = file_size(path);
  if (size <= t.at) return t;
  t.trailing = static_cast<std::uint64_t>(size - t.at);
  unique_file f = open_file(path, "rb");
  std::uint8_t h[kRecordHeaderSize];
  if (!f || fseeko(f.get(), static_cast<off_t>(t.at), SEEK_SET) != 0) return t;
  const std::size_t got = std::fread(h, 1, sizeof h, f.get());
  if (decode_record_header_fields(std::span(h, got), t.rec) != 0) return t;
  t.header = true;
  std::uint64_t need = 0;
  t.complete = record_bytes(t.rec, need) && t.trailing >= need;
  return t;
}

// A header that announces the interrupted write's own record: placed at the
// expected end of the data stripes, its record cut short.
bool announces_interrupted_record(const stripe_tail& t, std::uint64_t data_size) {
  return t.header && !t.complete && t.rec.stripe_off >= 0 &&
         static_cast<std::uint64_t>(t.rec.stripe_off) == data_size;
}

// True when some intact header on some parity stripe places a file in
// [from, to) of the data stripes: those bytes may be a file that read can
// return, and are never cut. Headers of the interrupted record itself are
// not counted: a record cut short cannot be read.
bool tail_is_claimed(const volume_config& cfg, const assessment& a, std::uint64_t from, std::uint64_t to) {
  const auto claims = [&](const file_record& r) {
    if (r.stripe_len == 0 || r.stripe_off < 0) return false;
    const std::uint64_t off = static_cast<std::uint64_t>(r.stripe_off);
    return off < to && saturating_add(off, r.stripe_len) > from;
  };
  for (int p = 0; p < cfg.parity_count; ++p) {
    for (const file_record& r : a.per.of[p].records)
      if (claims(r)) return true;
    const stripe_tail t = tail_after_records(cfg.parities[p].path, a.per.of[p]);
    if (t.header && !announces_interrupted_record(t, a.data_size) && claims(t.rec)) return true;
  }
  return false;
}

// The start of an interrupted record right after parity stripe p's last
// good record: 1 to 95 bytes, or an intact header placing its file at the
// expected end of the data stripes, with its record cut short.
bool ends_in_interrupted_record(const volume_config& cfg, const assessment& a, int p) {
  const volume_index& own = a.per.of[p];
  if (!matches_index(a, p)) return false;
  const stripe_tail t = tail_after_records(cfg.parities[p].path, own);
  if (t.trailing == 0 || t.at < 0 || static_cast<std::uint64_t>(t.at) != a.parity_size) return false;
  if (t.trailing < kRecordHeaderSize) return true;
  return announces_interrupted_record(t, a.data_size);
}

// A killed write leaves over-long data stripes in one of two shapes: during
// the plane appends, stripes 0..j-1 longer by one amount and stripe j by
// less; during the record appends, all eight longer by one amount and a
// parity stripe ending in the start of the interrupted record. Returns the
// over-long stripes of such a shape (none when neither fits, or when any
// intact header claims bytes of the tails).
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
  bool shape = false;
  if (j < kDataStripes) {
    if (over(j) >= amount) return {};
    if (over(j) > 0) stripes.push_back(j);
    shape = true;
    for (int k = j + 1; k < kDataStripes; ++k)
      if (over(k) > 0) shape = false;
  } else {
    for (int p = 0; p < cfg.parity_count && !shape; ++p) shape = ends_in_interrupted_record(cfg, a, p);
  }
  if (!shape || tail_is_claimed(cfg, a, a.data_size, saturating_add(a.data_size, amount))) return {};
  return stripes;
}

// The file's BCH bytes: from parity stripe first's copy of the record, or
// else from any other parity stripe's copy. False when no stripe can supply
// them.
bool fetch_bch(const volume_config& cfg, const slot& sl, int first, const file_record& rec,
               std::vector<std::uint8_t>& bch) {
  bch.clear();
  if (rec.bch_len == 0) return true;
  for (int pass = 0; pass < 2; ++pass)
    for (int p = 0; p < cfg.parity_count; ++p) {
      if ((pass == 0) != (p == first)) continue;
      // Sized only once the stripe is known to hold that many bytes.
      const file_record* own = sl.own[p];
      if (!own || own->bch_len != rec.bch_len || !record_payload_present(cfg, p, *own)) continue;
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

// Proves a file's bytes (as loaded or solved, rec.size of them) against
// rec as retrieval would: BCH correction of every block, then SHA-256. The
// BCH bytes are tried from every copy of the record in turn, parity stripe
// first's own first (a copy's BCH bytes have no checksum of their own);
// where no copy can supply them, the bytes as they are must match the
// digest. The caller has checked lengths_consistent. True with data the
// verified, corrected bytes.
bool prove(const volume_config& cfg, const slot& sl, int first, const file_record& rec,
           std::vector<std::uint8_t>& data) {
  if (rec.bch_len == 0) {
    long long corrected = 0;
    return correct_and_verify(*cfg.code, data, {}, rec.sha256, corrected) == verify_result::ok;
  }
  bool supplied = false;
  for (int pass = 0; pass < 2; ++pass)
    for (int p = 0; p < cfg.parity_count; ++p) {
      if ((pass == 0) != (p == first)) continue;
      // Sized only once the stripe is known to hold that many bytes.
      const file_record* own = sl.own[p];
      if (!own || own->bch_len != rec.bch_len || !record_payload_present(cfg, p, *own)) continue;
      std::vector<std::uint8_t> bch(static_cast<std::size_t>(rec.bch_len));
      if (read_record_payload(cfg, p, *own, {}, bch) != 0) continue;
      supplied = true;
      std::vector<std::uint8_t> trial = data;
      long long corrected = 0;
      if (correct_and_verify(*cfg.code, trial, bch, rec.sha256, corrected) == verify_result::ok) {
        data = std::move(trial);
        return true;
      }
    }
  if (supplied) return false;
  std::uint8_t digest[kSha256Bytes];
  sha256_digest(data.data(), data.size(), digest);
  return std::memcmp(digest, rec.sha256, kSha256Bytes) == 0;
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

// A file's parity rows, each from the parity stripe's own record when it
// states the index record's lengths and its own row number: a record
// stating another row (parity lines moved in the configuration) would
// rebuild garbage.
struct file_rows {
  std::vector<std::uint8_t> of[kMaxParityStripes];
  std::array<bool, 3> available{};
};

void gather_rows(const volume_config& cfg, const slot& sl, const file_record& rec, file_rows& rows) {
  const std::size_t len = static_cast<std::size_t>(rec.stripe_len);
  for (int r = 0; r < cfg.parity_count; ++r) {
    const file_record* own = sl.own[r];
    if (!own || own->parity_row != r || own->parity_len != rec.parity_len || !record_payload_present(cfg, r, *own))
      continue;
    // At least one byte, so that a 0-byte file's row is there (non-null).
    rows.of[r].resize(std::max<std::size_t>(len, 1));
    if (read_record_payload(cfg, r, *own, std::span(rows.of[r].data(), len), {}) == 0) rows.available[r] = true;
  }
}

// Solves the dead stripes of planes with the picked rows. The caller has
// sized every dead plane to the span.
int solve(const std::vector<int>& dead, const file_rows& rows, const std::array<bool, 3>& pick, plane_set& planes,
          std::size_t len) {
  std::array<const std::uint8_t*, 3> row_ptrs{};
  for (int r = 0; r < 3; ++r)
    if (pick[r]) row_ptrs[r] = rows.of[r].data();
  return reconstruct_stripes(dead, row_ptrs, plane_pointers(planes), len);
}

struct lost_stripe {
  int k;
  replacement where;
  unique_file file;
};

void remove_temps(std::vector<lost_stripe>& lost, std::size_t from = 0) {
  for (std::size_t i = from; i < lost.size(); ++i) {
    lost[i].file.reset();
    std::remove(lost[i].where.tmp.c_str());
  }
}

bool is_lost(const std::vector<lost_stripe>& lost, int k) {
  return std::any_of(lost.begin(), lost.end(), [k](const lost_stripe& l) { return l.k == k; });
}

// Appends each lost stripe's plane to its temporary file; prints a failure.
bool append_lost_planes(const volume_config& cfg, std::vector<lost_stripe>& lost, const plane_set& planes,
                        std::size_t len) {
  for (lost_stripe& l : lost) {
    if (len == 0) continue;
    if (write_pieces(l.file.get(), std::span(planes[l.k].data(), len)) != 0) {
      std::fprintf(stderr, "%s: cannot write %s: %s\n", program_name(), cfg.stripes[l.k].path.c_str(),
                   std::strerror(errno));
      return false;
    }
  }
  return true;
}

// Tries every choice of rows for the dead stripes of planes (a copy each
// time, so the stripes' own bytes stay in planes) and proves the result
// against rec. True with the verified planes on the first that proves.
bool solve_and_verify(const volume_config& cfg, const assessment& a, std::size_t i, const std::vector<int>& dead,
                      const file_rows& rows, const plane_set& planes, plane_set& verified) {
  const file_record& rec = a.index.records[i];
  const std::size_t len = static_cast<std::size_t>(rec.stripe_len);
  for (const std::array<bool, 3>& pick : row_choices(rows.available, static_cast<int>(dead.size()))) {
    plane_set trial = planes;
    for (int k : dead) trial[k].assign(len, 0);
    if (!dead.empty() && solve(dead, rows, pick, trial, len) != 0) continue;
    std::vector<std::uint8_t> data = join_planes(trial, rec.size);
    if (prove(cfg, a.slots[i], a.index_pos, rec, data)) {
      verified = split_planes(data, len);
      return true;
    }
  }
  return false;
}

// Rebuilds one file's share of the lost stripes into their temporary files.
// Returns 0, 1 when the file did not verify (its span written from the
// stripes' own bytes where they hold it, as solved elsewhere), or the
// failure status after printing it.
int rebuild_file_span(const volume_config& cfg, const assessment& a, std::size_t i, std::vector<lost_stripe>& lost) {
  const file_record& rec = a.index.records[i];
  const slot& sl = a.slots[i];
  const std::size_t len = static_cast<std::size_t>(rec.stripe_len);
  // First exactly what read does with the volume as it stands, under every
  // name a copy of the record carries: a file it returns is rebuilt from
  // those very bytes.
  std::vector<std::string> names = {name_of(rec)};
  for (const file_record* own : sl.own)
    if (own && std::find(names.begin(), names.end(), name_of(*own)) == names.end()) names.push_back(name_of(*own));
  for (const std::string& name : names) {
    retrieved_file got;
    char msg[kRetrieveMessageBytes];
    if (retrieve_from(cfg, a.per, name.c_str(), got, msg) == 0 && got.record.stripe_off == rec.stripe_off &&
        got.record.stripe_len == rec.stripe_len)
      return append_lost_planes(cfg, lost, split_planes(got.data, len), len) ? 0 : 3;
  }

  // A lost stripe that still holds the whole span is a surviving stripe
  // for this file: one unknown fewer than treating it as lost.
  plane_set planes;
  std::array<int, 8> dead_arr{};
  const int loaded_dead = load_file_planes(cfg, rec.stripe_off, rec.stripe_len, planes, dead_arr);
  const std::vector<int> dead(dead_arr.begin(), dead_arr.begin() + loaded_dead);
  file_rows rows;
  gather_rows(cfg, sl, rec, rows);

  // A record whose lengths do not fit its size cannot be checked at all
  // (and its size must not size a buffer). Every trial needs the span on
  // at least five surviving stripes, so len is a real size there.
  const bool checkable = lengths_consistent(cfg, rec);
  plane_set verified;
  bool ok = checkable && solve_and_verify(cfg, a, i, dead, rows, planes, verified);
  if (checkable && !ok) {
    // The lost stripes' own bytes may be what is wrong: solve them too.
    std::vector<int> wider = dead;
    for (const lost_stripe& l : lost)
      if (std::find(dead.begin(), dead.end(), l.k) == dead.end()) wider.push_back(l.k);
    std::sort(wider.begin(), wider.end());
    if (wider.size() != dead.size()) ok = solve_and_verify(cfg, a, i, wider, rows, planes, verified);
  }
  if (ok) return append_lost_planes(cfg, lost, verified, len) ? 0 : 3;

  // Nothing verifies: the file was beyond repair before this run too. Keep
  // each lost stripe's own bytes where it holds the span; solve only the
  // stripes that do not.
  const bool needs_solve = std::any_of(dead.begin(), dead.end(), [&](int k) { return is_lost(lost, k); });
  if (needs_solve) {
    const std::vector<std::array<bool, 3>> choices = row_choices(rows.available, static_cast<int>(dead.size()));
    if (choices.empty()) {
      std::fprintf(stderr, "%s: rebuild FAILED: file '%s' could not be recovered (%d dead stripe(s))\n",
                   program_name(), rec.name, static_cast<int>(dead.size()));
      return 3;
    }
    for (int k : dead) planes[k].assign(len, 0);
    solve(dead, rows, choices.front(), planes, len);
  }
  warn_unverified(rec.name);
  return append_lost_planes(cfg, lost, planes, len) ? 1 : 3;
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
    lost_stripe l{k, replacement_for(s.path), nullptr};
    l.file = open_file(l.where.tmp, "wb");
    if (!l.file) {
      std::fprintf(stderr, "%s: cannot create %s: %s\n", program_name(), l.where.tmp.c_str(), std::strerror(errno));
      remove_temps(lost);
      return 2;
    }
    lost.push_back(std::move(l));
  }

  int failed = 0;
  // With nothing lost (only tails to trim) there is nothing to reconstruct.
  for (std::size_t i = 0; i < (lost.empty() ? 0 : a.index.count()); ++i) {
    const int r = rebuild_file_span(cfg, a, i, lost);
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
      if (rename_file(lost[next_lost].where.tmp, lost[next_lost].where.target) != 0) {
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

// The record a rewritten parity stripe gets for index record i: the index
// record's place with the size, digest and code of the first record the
// file's bytes verify against (the index's own, then every parity stripe's
// copy, then its record of the same name), BCH bytes recomputed from the
// verified bytes, and planes corrected. False when nothing verifies;
// planes are then as loaded.
bool verified_record(const volume_config& cfg, const assessment& a, std::size_t i, plane_set& planes,
                     file_record& fields, std::vector<std::uint8_t>& bch) {
  const file_record& rec = a.index.records[i];
  const slot& sl = a.slots[i];
  // The copies of the record, then any other record of the same name: a
  // copy whose place was damaged may still state the right size and digest.
  std::vector<std::pair<const file_record*, int>> candidates = {{&rec, a.index_pos}};
  const auto add = [&](const file_record* r, int q) {
    if (r && std::none_of(candidates.begin(), candidates.end(),
                          [&](const auto& c) { return same_record_fields(*c.first, *r); }))
      candidates.emplace_back(r, q);
  };
  for (int q = 0; q < cfg.parity_count; ++q) add(sl.own[q], q);
  for (int q = 0; q < cfg.parity_count; ++q) add(find_record(a.per.of[q], rec.name), q);
  for (const auto& [cand, from] : candidates) {
    // The place is the index's (the stripe must describe the data stripes
    // as the index does); what the file is, the candidate's.
    file_record fitted = *cand;
    fitted.stripe_off = rec.stripe_off;
    fitted.stripe_len = rec.stripe_len;
    fitted.parity_len = rec.parity_len;
    fitted.bch_len = rec.bch_len;
    fitted.name_len = rec.name_len;
    if (!lengths_consistent(cfg, fitted)) continue;
    std::vector<std::uint8_t> data = join_planes(planes, fitted.size);
    if (!prove(cfg, sl, from, fitted, data)) continue;
    fields = fitted;
    bch = file_bch_bytes(data, *cfg.code);
    planes = split_planes(data, static_cast<std::size_t>(rec.stripe_len));
    return true;
  }
  return false;
}

// A record of parity stripe p that a rewrite from the index would drop while
// read still reaches it (no earlier parity stripe holds its name, and it is
// the first of its name here), or nullptr: a file read may return is never
// dropped with it.
const file_record* record_the_index_lacks(const assessment& a, int p) {
  for (const file_record& r : a.per.of[p].records) {
    // A copy of an index record is rewritten under its own name.
    if (std::any_of(a.slots.begin(), a.slots.end(), [&](const slot& sl) { return sl.own[p] == &r; })) continue;
    if (find_record(a.index, r.name) != nullptr) continue;
    if (find_record(a.per.of[p], r.name) != &r) continue;
    bool earlier = false;
    for (int q = 0; q < p && !earlier; ++q) earlier = find_record(a.per.of[q], r.name) != nullptr;
    if (!earlier) return &r;
  }
  return nullptr;
}

// Rewrites damaged parity stripe p into its temporary file and renames it
// into place. Returns 0, or the failure status after printing it.
int rewrite_parity(const volume_config& cfg, assessment& a, int p, bool& unverified) {
  const parity_entry& e = cfg.parities[p];
  const replacement where = replacement_for(e.path);
  volume_config tmp_cfg = cfg;
  tmp_cfg.parities[p].path = where.tmp;
  const std::string& tmp = where.tmp;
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
  for (std::size_t i = 0; i < a.index.count(); ++i) {
    const file_record& rec = a.index.records[i];
    plane_set planes;
    std::array<int, 8> dead{};
    const int d = load_file_planes(cfg, rec.stripe_off, rec.stripe_len, planes, dead);
    if (d > 0) {
      std::fprintf(stderr, "%s: rebuild FAILED: file '%s' still has %d dead stripe(s); cannot recompute parity\n",
                   program_name(), rec.name, d);
      return fail(3);
    }
    file_record fields = rec;
    std::vector<std::uint8_t> bch;
    if (!verified_record(cfg, a, i, planes, fields, bch)) {
      // As the stripes stand, with the BCH bytes a stripe supplies.
      if (!fetch_bch(cfg, a.slots[i], a.index_pos, rec, bch)) {
        std::fprintf(stderr, "%s: rebuild FAILED: cannot read BCH for '%s' from parity stripe %d\n",
                     program_name(), rec.name, a.index_pos);
        return fail(3);
      }
      warn_unverified(rec.name);
      unverified = true;
    }
    const std::size_t len = static_cast<std::size_t>(rec.stripe_len);
    std::vector<std::uint8_t> row(len);
    compute_parity_row(p, plane_pointers(std::as_const(planes)), len, row.data());
    const std::string name = name_for(a, i, p);
    if (append_record(tmp_cfg, p, fields, std::span<const char>(name.data(), name.size()), row, bch) != 0) {
      std::fprintf(stderr, "%s: cannot write parity record to %s: %s\n", program_name(), e.path.c_str(),
                   std::strerror(errno));
      return fail(3);
    }
  }
  if (rename_file(tmp, where.target) != 0) {
    std::fprintf(stderr, "%s: cannot install rebuilt %s: %s\n", program_name(), e.path.c_str(), std::strerror(errno));
    return fail(2);
  }
  rescan(cfg, a);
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
  rescan(cfg, a);

  std::vector<int> lost;
  for (int k = 0; k < kDataStripes; ++k) {
    a.data_actual[k] = file_size(cfg.stripes[k].path);
    if (a.data_actual[k] < 0 || static_cast<std::uint64_t>(a.data_actual[k]) != a.data_size) lost.push_back(k);
  }
  int surviving = 0;
  bool any_parity_damaged = false;
  for (int p = 0; p < cfg.parity_count; ++p) {
    const std::int64_t size = file_size(cfg.parities[p].path);
    // The right length is not enough: a damaged header hides every record
    // after it from this stripe's own copy of the index.
    const bool damaged = size < 0 || static_cast<std::uint64_t>(size) != a.parity_size || !matches_index(a, p);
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

  rescan(cfg, a);
  for (int p = 0; p < cfg.parity_count; ++p) {
    if (!a.parity_damaged[p]) continue;
    if (!cfg.parities[p].writable) {
      std::fprintf(stderr, "%s: parity stripe %s is read-only and damaged; cannot rebuild it\n", program_name(),
                   cfg.parities[p].label.c_str());
      return 3;
    }
    if (const file_record* kept = record_the_index_lacks(a, p)) {
      std::fprintf(stderr,
                   "%s: rebuild FAILED: parity stripe %s holds a record for '%s' that the index lacks; it is left "
                   "as it is\n",
                   program_name(), cfg.parities[p].label.c_str(), kept->name);
      return 3;
    }
    const int status = rewrite_parity(cfg, a, p, unverified);
    if (status != 0) return status;
  }
  std::printf("rebuild complete\n");
  return unverified ? 3 : 0;
}
