// -rebuild: regenerates data stripe files and parity stripe files that are
// missing or have the wrong length, from the index and whatever survives.
// Three phases: the assessment (judged by lengths against the index), the
// data phase (lost data stripes rebuilt file by file into temporary files,
// installed only once every file was handled, and the tails of an
// interrupted write cut: rebuild_data.cc), the parity phase (damaged parity
// stripes rewritten record by record, each through its own temporary file:
// rebuild_parity.cc). This file holds the assessment, the run and the
// proofs both phases share (rebuild_run.h).
//
// The rule every step keeps: a file that read returns before a run is
// returned exactly after it. So a lost stripe's share of a file is written
// from the file's verified, corrected bytes (retrieval's own procedure
// first, then other row choices), and where nothing verifies, from the
// stripe's own bytes wherever it still holds the file's span; only where it
// does not is the plain solve written. Bit errors on a surviving stripe are
// never copied into a rebuilt one. A file is proved in passes over its
// span, chunk by chunk, one per hypothesis; each pass writes as it goes at
// the file's place in the temporary files, so the pass that verified (or
// the fallback) is the last that wrote there, and memory stays a few
// chunks whatever the file's size. Every replacement is flushed before it
// is renamed into place and its directory after; a stripe reached through
// symbolic links is replaced at the links' final target, so it stays on
// its disk.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bch/bch.h"
#include "format/volume_config.h"
#include "ui/progress.h"
#include "ui/report.h"
#include "commands/commands.h"
#include "commands/guard.h"
#include "commands/hints.h"
#include "commands/rebuild_run.h"
#include "recovery/retrieve.h"
#include "commands/status.h"
#include "digest/sha256.h"
#include "format/planes.h"
#include "format/record_writer.h"
#include "format/volume.h"
#include "io/files.h"
#include "io/interrupt.h"
#include "io/temp_file.h"
#include "parity/parity_row.h"
#include "parity/reconstruct.h"
#include "pipeline/file_codec.h"
#include "pipeline/span_pass.h"

namespace rebuilding {

std::string name_of(const file_record& r) { return r.name; }

bool same_footprint(const file_record& a, const file_record& b) {
  return a.stripe_off == b.stripe_off && a.stripe_len == b.stripe_len && a.parity_len == b.parity_len &&
         a.bch_len == b.bch_len && a.name_len == b.name_len;
}

void find_slots(rebuild_run& run) {
  const volume_index& index = run.index;
  run.slots.assign(index.count(), slot{});
  for (int q = 0; q < run.cfg.parity_count; ++q) {
    const volume_index& own = run.vol.own[q];
    // Each of the stripe's records is the copy of one index record at most:
    // by name first (the record read reaches for that name); then, for a
    // copy whose name differs (damaged here or in the index), one stating
    // the same file (same size and digest); then by position. Records of
    // empty files all have one footprint; without this they would pair
    // with each other's names.
    std::vector<bool> used(own.count(), false);
    const auto take = [&](std::size_t i, const file_record* r) {
      run.slots[i].own[q] = r;
      used[static_cast<std::size_t>(r - own.records.data())] = true;
    };
    const auto free_fit = [&](const file_record* r, const file_record& x) {
      return r && !used[static_cast<std::size_t>(r - own.records.data())] && same_footprint(*r, x);
    };
    for (std::size_t i = 0; i < index.count(); ++i) {
      const file_record* r = find_record(own, index.records[i].name.c_str());
      if (free_fit(r, index.records[i])) take(i, r);
    }
    std::multimap<std::int64_t, std::size_t> by_offset;
    for (std::size_t j = 0; j < own.count(); ++j) by_offset.emplace(own.records[j].stripe_off, j);
    for (std::size_t i = 0; i < index.count(); ++i) {
      const file_record& x = index.records[i];
      if (run.slots[i].own[q]) continue;
      for (auto [it, end] = by_offset.equal_range(x.stripe_off); it != end; ++it) {
        const file_record* r = &own.records[it->second];
        if (free_fit(r, x) && r->size == x.size && std::memcmp(r->sha256, x.sha256, kSha256Bytes) == 0) {
          take(i, r);
          break;
        }
      }
    }
    for (std::size_t i = 0; i < index.count(); ++i)
      if (!run.slots[i].own[q] && i < own.count() && free_fit(&own.records[i], index.records[i]))
        take(i, &own.records[i]);
  }
}

// Parity stripe q's own scan gives the index's records: the same count,
// each with the same footprint (see slot for what may differ).
bool matches_index(const rebuild_run& run, int q) {
  const volume_index& own = run.vol.own[q];
  if (own.count() != run.index.count()) return false;
  for (std::size_t i = 0; i < run.slots.size(); ++i)
    if (run.slots[i].own[q] != &own.records[i]) return false;
  return true;
}

// The name parity stripe p's copy of index record i is written with: the
// stripe's own copy's where read reaches the copy by it (it is the first
// record of its name there), else the index's. A later record of a name
// is nobody's file under that name; keeping it would rewrite the damage.
std::string name_for(const rebuild_run& run, std::size_t i, int p) {
  const file_record* own = run.slots[i].own[p];
  if (own && find_record(run.vol.own[p], own->name.c_str()) == own) return name_of(*own);
  return name_of(run.index.records[i]);
}

// After a parity stripe was replaced: its copy is read again, and the
// slots follow (the index itself stays the one the run judged by).
void rescan(rebuild_run& run) {
  rescan_parity(run.vol);
  find_slots(run);
}

int report_trouble(const read_trouble& trouble) {
  print_line(stderr, "%s: rebuild FAILED: %s\n", program_name(), describe(trouble.as_verdict()).c_str());
  return kExitUnrecovered;
}

bool report_missing_directory(const temp_file& tmp, const std::string& what, int err) {
  const std::string dir = parent_dir(tmp.tmp_path());
  struct stat st;
  if (err != ENOENT || ::stat(dir.c_str(), &st) == 0 || errno != ENOENT) return false;
  print_line(stderr, "%s: directory '%s' of %s does not exist; mount or create it, then run -rebuild again\n",
             program_name(), printable(dir).c_str(), what.c_str());
  return true;
}

void warn_unverified(const char* name) {
  print_line(stderr, "%s: warning: file '%s' does not verify after reconstruction; its span is rebuilt as solved\n",
             program_name(), printable(name).c_str());
}

}  // namespace rebuilding

namespace {

using namespace rebuilding;
// ---- The assessment

void report_capacity_failure(const volume_config& cfg, const std::vector<int>& lost, int surviving) {
  std::string labels;
  for (int k : lost) labels += (labels.empty() ? "" : ", ") + cfg.stripes[k].label;
  print_line(stderr,
             "%s: rebuild FAILED: %d data stripe(s) lost (%s) but only %d parity stripe(s) survive; %d parity "
             "row(s) can rebuild at most %d lost stripe(s)\n",
             program_name(), static_cast<int>(lost.size()), labels.c_str(), surviving, surviving, surviving);
  print_line(stderr, "%s: damaged stripes are left as they are; no data was silently returned\n", program_name());
  for (int k : lost)
    print_line(stderr, "  lost data stripe: %s (%s)\n", printable(cfg.stripes[k].label).c_str(), printable(cfg.stripes[k].path).c_str());
}

// What the assessment tells the run: every stripe is intact (nothing
// printed but the bad-record warning), or the repairs it lists are to be
// made.
constexpr int kAllIntact = -2;
constexpr int kRepair = -1;

// Judges every stripe by its length against the index. Returns the status
// when the run ends here (printed), kAllIntact, or kRepair with the lost
// data stripes and the interrupted write's tails to cut.
int assess(rebuild_run& run, std::vector<int>& lost, interrupted_write& cuts) {
  const volume_config& cfg = run.cfg;
  const volume_index& index = run.index;
  if (index.ends_in_bad_record) print_line(stderr, "%s: warning: index ends in a bad record\n", program_name());

  // A rebuilt stripe is the planes appended in index order: right only when
  // every file sits where the spans before it end.
  std::uint64_t expected_off = 0;
  for (const file_record& rec : index.records) {
    if (rec.stripe_off < 0 || static_cast<std::uint64_t>(rec.stripe_off) != expected_off) {
      print_line(stderr,
                 "%s: rebuild FAILED: the index does not describe the data stripes (file '%s' at stripe_off %lld, "
                 "expected %lld)\n",
                 program_name(), printable(rec.name).c_str(), static_cast<long long>(rec.stripe_off),
                 static_cast<long long>(expected_off));
      return kExitUnrecovered;
    }
    expected_off = rec.stripe_len > UINT64_MAX - expected_off ? UINT64_MAX : expected_off + rec.stripe_len;
  }
  run.extent = indexed_extent(index);
  find_slots(run);
  // Judged by what could not even be read, the index and every length
  // would be guesses.
  read_trouble trouble;
  for (int p = 0; p < cfg.parity_count; ++p)
    trouble.note(run.vol.parity_errno[p] != 0 ? run.vol.parity_errno[p] : run.vol.own[p].read_errno,
                 cfg.parities[p].path);
  if (trouble.err != 0) return report_trouble(trouble);

  for (int k = 0; k < kDataStripes; ++k) {
    run.data_size[k] = file_size(cfg.stripes[k].path);
    if (run.data_size[k] < 0 || static_cast<std::uint64_t>(run.data_size[k]) != run.extent.data) lost.push_back(k);
  }
  int surviving = 0;
  bool any_parity_damaged = false;
  for (int p = 0; p < cfg.parity_count; ++p) {
    const std::int64_t size = run.vol.parity_size[p];
    // The right length is not enough: a damaged header hides every record
    // after it from this stripe's own copy of the index.
    run.parity_damaged[p] =
        size < 0 || static_cast<std::uint64_t>(size) != run.extent.parity || !matches_index(run, p);
    any_parity_damaged = any_parity_damaged || run.parity_damaged[p];
    if (!run.parity_damaged[p]) ++surviving;
  }
  if (lost.empty() && !any_parity_damaged) return kAllIntact;

  // Not a lost disk but a killed write? Then only its tails are cut: the
  // over-long data stripes count as surviving, and so does a parity stripe
  // whose only damage is the interrupted record. A read-only stripe is
  // never cut; it stays damaged.
  const bool needed = surviving < static_cast<int>(lost.size()) || lost.empty();
  bool killed = false;
  if (needed && run.tails_known) {
    cuts = run.tails;
    killed = true;
  } else if (needed) {
    killed = find_interrupted_write(run.vol, run.data_size, cuts);
  }
  if (killed) {
    std::erase_if(cuts.data_tails, [&](int k) { return !cfg.stripes[k].writable; });
    std::erase_if(cuts.parity_tails, [&](int p) { return !cfg.parities[p].writable; });
    std::vector<int> rest;
    for (int k : lost)
      if (std::find(cuts.data_tails.begin(), cuts.data_tails.end(), k) == cuts.data_tails.end()) rest.push_back(k);
    // A cut stripe ends where the index's records do; it survives when
    // those records are the index's too (else the parity phase rewrites
    // it, as any damaged stripe).
    int after = surviving;
    for (int p : cuts.parity_tails)
      if (run.parity_damaged[p] && matches_index(run, p)) ++after;
    if (after >= static_cast<int>(rest.size())) {
      lost = rest;
      for (int p : cuts.parity_tails) run.parity_damaged[p] = !matches_index(run, p);
      return kRepair;
    }
    cuts = interrupted_write{};
  }
  if (surviving < static_cast<int>(lost.size())) {
    report_capacity_failure(cfg, lost, surviving);
    return kExitUnrecovered;
  }
  return kRepair;
}

// ---- The run

// A first write killed part-way leaves no copy of an index at all: every
// parity stripe holds only its unfinished record, or a prefix of it, which
// no scan takes. The tails are then cut as after any killed write, judged
// by an empty index.
bool first_write_killed(rebuild_run& run) {
  std::array<std::int64_t, kDataStripes> sizes{};
  for (int k = 0; k < kDataStripes; ++k) sizes[k] = file_size(run.cfg.stripes[k].path);
  run.tails_known = find_interrupted_write(run.vol, sizes, run.tails);
  return run.tails_known;
}

// How one round of judging and repairing the volume ended.
enum class round_end {
  intact,    // nothing to repair
  repaired,  // every repair it called for was made
  stopped,   // the run ends here, with the status the round printed
};

// Judges the volume as it stands and makes the repairs that calls for.
// unverified is set when a file did not verify (the run then ends with 3);
// status is set when the round stopped.
round_end rebuild_round(const volume_config& cfg, bool& unverified, int& status) {
  rebuild_run run{cfg, {}, {}, -1, {}, {}, {}, {}, false, false, {}};
  open_volume(cfg, run.vol);
  run.index = run.vol.index();
  run.index_pos = run.vol.index_pos;
  if (!run.vol.have_index && first_write_killed(run)) {
    // The index before that write was empty; every copy now ends in the
    // write's unfinished record.
    run.index.ends_in_bad_record = true;
  } else if (!run.vol.have_index) {
    print_line(stderr,
               "%s: no readable parity stripe; cannot rebuild without the index\n",
               program_name());
    status = kExitUnrecovered;
    return round_end::stopped;
  }
  std::vector<int> lost;
  interrupted_write cuts;
  const int judged = assess(run, lost, cuts);
  if (judged == kAllIntact) return round_end::intact;
  if (judged >= 0) {
    status = judged;
    return round_end::stopped;
  }
  // The line's work: every file once for the data phase when it rebuilds
  // lost stripes, and once for each parity stripe rewritten.
  std::uint64_t files = 0;
  for (const file_record& rec : run.index.records)
    files = rec.size > UINT64_MAX - files ? UINT64_MAX : files + rec.size;
  std::uint64_t phases = lost.empty() ? 0 : 1;
  for (int p = 0; p < cfg.parity_count; ++p) phases += run.parity_damaged[p];
  const progress_run shown(phases != 0 && files > UINT64_MAX / phases ? UINT64_MAX : files * phases,
                           phases != 0 ? files : 0);
  status = -1;
  if (!lost.empty() || !cuts.data_tails.empty() || !cuts.parity_tails.empty()) status = data_phase(run, lost, cuts);
  if (status < 0) status = parity_phase(run);
  unverified = unverified || run.unverified;
  return status >= 0 ? round_end::stopped : round_end::repaired;
}

}  // namespace
int cmd_rebuild(const volume_config& cfg, command_args) {
  const volume_lock lock = lock_volume(cfg, lock_mode::exclusive);
  if (lock.interrupted()) return kExitInterrupted;
  // What a killed run left: its temporary files (renames are whole, so
  // nothing else of it can be half there), and the BCH bytes a killed
  // write from a stream held aside (only a write holding this lock uses
  // them; what they held is in the record or was never committed).
  for (const stripe_entry& s : cfg.stripes) remove_stale_temp(s.path);
  for (int p = 0; p < cfg.parity_count; ++p) {
    remove_stale_temp(cfg.parities[p].path);
    remove_stale_temp(cfg.parities[p].path, kPendingBchSuffix);
  }
  // A repair can change which copy of the index the volume gives: a
  // rewritten parity stripe may hold a chain no copy held before, which the
  // next choice prefers, and judged by it another stripe is damaged. So
  // the run judges the volume again, as a next run would, until a round
  // finds nothing left to do: a run that ends with 0 leaves nothing for the
  // next. The rounds are bounded; each one alone keeps every rule a run
  // keeps.
  constexpr int kMaxRounds = 4;
  bool unverified = false;
  for (int round = 0; round < kMaxRounds; ++round) {
    if (round > 0 && interrupted()) return kExitInterrupted;
    int status = 0;
    const round_end end = rebuild_round(cfg, unverified, status);
    if (end == round_end::stopped) return status;
    if (end == round_end::intact) {
      if (round > 0) break;
      print_line(stdout, "rebuild: nothing to rebuild (all stripes intact)\n");
      add_hint("-rebuild judges the stripes by their lengths only; run planestore-scrub to check their contents");
      return kExitOk;
    }
  }
  print_line(stdout, "rebuild complete\n");
  return unverified ? kExitUnrecovered : kExitOk;
}
