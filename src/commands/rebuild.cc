// -rebuild: regenerates data stripe files and parity stripe files that are
// missing or have the wrong length, from the index and whatever survives.
// Three phases: the assessment (judged by lengths against the index), the
// data phase (lost data stripes rebuilt file by file into temporary files,
// installed only once every file was handled, and the tails of an
// interrupted write cut), the parity phase (damaged parity stripes
// rewritten record by record, each through its own temporary file).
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

namespace {

// For one record of the index: every parity stripe's own record with the
// same footprint (span, payload lengths, name length), that stripe's copy
// of the record. Copies may differ in what only verification can judge:
// the size, the digest, the name (which the header CRC does not cover).
// Rewriting one copy after another would make the file unreadable through
// the one it had, so such differences never make a stripe damaged, a
// rewritten stripe keeps its own name, and its other fields come from the
// copy the file's bytes verify against.
struct slot {
  const file_record* own[kMaxParityStripes] = {};
};

// Everything one run knows about the volume.
struct rebuild_run {
  const volume_config& cfg;
  opened_volume vol;
  volume_index index;                                    // the index the run judges by
  int index_pos = -1;                                    // the parity stripe it came from
  index_extent extent;                                   // what every stripe must hold
  std::array<std::int64_t, kDataStripes> data_size{};    // each data stripe's size, -1 when missing
  std::vector<slot> slots;                               // one per index record
  bool parity_damaged[kMaxParityStripes] = {};
  bool unverified = false;  // a file did not verify: the run ends with 3
  // The tails of an interrupted write, once recognised before the
  // assessment (a first write's, which is all there is without an index).
  bool tails_known = false;
  interrupted_write tails;
};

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

// ---- Proving a file's bytes

// An error of the disk or the system, not a state of the volume: a file
// that is missing, or that this user may not open, is damage -rebuild
// repairs; a read that fails is not knowledge about the bytes.
bool io_error(int e) {
  return e != 0 && e != ENOENT && e != ENOTDIR && e != EACCES && e != EPERM && e != ELOOP && e != ENAMETOOLONG;
}

// The first read that failed with an error while a file was being proved:
// then nothing proved is not proof that the bytes are bad, and no fallback
// may be written from them (a later run, that can read, does it right).
struct read_trouble {
  int err = 0;
  std::string path;
  void note(int e, const std::string& p) {
    if (err == 0 && io_error(e)) {
      err = e;
      path = p;
    }
  }
  // Prints the failure; the run ends with 3, nothing installed.
  int report() const {
    print_line(stderr, "%s: rebuild FAILED: cannot read %s: %s\n", program_name(), printable(path).c_str(),
               std::strerror(err));
    return kExitUnrecovered;
  }
};

// The record's code is the volume's and its lengths are its size's, so
// that its bytes and BCH bytes can be checked at all.
bool checkable(const volume_config& cfg, const file_record& rec) {
  return rec.poly_id == cfg.code->poly_id && rec.t == cfg.t && record_lengths_fit(*cfg.code, rec);
}

// A record whose BCH bytes a proof may use, and its parity stripe.
struct bch_source {
  int stripe = -1;
  const file_record* rec = nullptr;
};

// Where a proof of rec takes the BCH bytes from, in the order tried: every
// copy of the record, parity stripe first's own first (a copy's BCH bytes
// have no checksum of their own); then every other record of the name
// with as many BCH bytes (the one read reaches may sit elsewhere on its
// stripe). Only those whose stripe holds them.
std::vector<bch_source> bch_sources(const rebuild_run& run, const slot& sl, int first, const file_record& rec) {
  std::vector<bch_source> sources;
  if (rec.bch_len == 0) return sources;
  for (int pass = 0; pass < 3; ++pass)
    for (int p = 0; p < run.cfg.parity_count; ++p) {
      if (pass < 2 && (pass == 0) != (p == first)) continue;
      const file_record* own = sl.own[p];
      if (pass == 2) {
        const file_record* named = find_record(run.vol.own[p], rec.name.c_str());
        own = named != own && named && named->bch_len == rec.bch_len ? named : nullptr;
      }
      if (own && payload_present(run.vol, p, *own)) sources.push_back({p, own});
    }
  return sources;
}

// A pass over rec's span with nothing read yet decided.
span_pass pass_over(const rebuild_run& run, const file_record& rec) {
  span_pass pass;
  pass.vol = &run.vol;
  pass.stripe_off = rec.stripe_off;
  pass.stripe_len = rec.stripe_len;
  pass.size = rec.size;
  return pass;
}

// The stripes dead for rec from the start: missing, or too short for its
// span (noted as trouble when the system would not let one be opened).
std::array<bool, kDataStripes> dead_for(const rebuild_run& run, const file_record& rec, read_trouble& trouble) {
  for (int k = 0; k < kDataStripes; ++k)
    if (!run.vol.data.is_open(k)) trouble.note(run.vol.data.open_errno(k), run.cfg.stripes[k].path);
  return run.vol.data.dead_for(rec.stripe_off, rec.stripe_len);
}

int count_of(const auto& flags) {
  int n = 0;
  for (const auto& f : flags) n += static_cast<bool>(f);
  return n;
}

// The path of what a failed pass could not read.
const std::string& path_of(const rebuild_run& run, const pass_result& r) {
  return r.failed == pass_read::data ? run.cfg.stripes[r.failed_index].path : run.cfg.parities[r.failed_index].path;
}

// What the proofs of one file know of its stripes: which are dead for it
// (missing, too short, or a read failed), which parity rows they may use,
// which BCH bytes, and the first read that failed.
struct file_state {
  std::array<bool, kDataStripes> dead{};
  std::array<const file_record*, kMaxParityStripes> rows{};
  std::vector<bch_source> sources;
  read_trouble trouble;
  int sink_errno = 0;  // why the sink stopped a pass

  // A read that failed part-way: its stripe, row or BCH bytes are not
  // used again for this file.
  void forget(const rebuild_run& run, const span_pass& pass, const pass_result& r) {
    trouble.note(r.err, path_of(run, r));
    switch (r.failed) {
      case pass_read::data: dead[r.failed_index] = true; break;
      case pass_read::row: rows[r.failed_index] = nullptr; break;
      case pass_read::bch:
        std::erase_if(sources, [&](const bch_source& s) { return s.rec == pass.bch_record; });
        break;
    }
  }
};

// Reads rec's span from every stripe and row st may use, so that any read
// that fails is known before anything is proved, as when the whole span
// was read at once. Every trial needs the span on at least five surviving
// stripes, so only then is it read (and its length a real size).
void survey(const rebuild_run& run, const file_record& rec, file_state& st) {
  while (count_of(st.dead) <= count_of(st.rows)) {
    span_pass pass = pass_over(run, rec);
    pass.unread = st.dead;
    pass.rows = st.rows;
    const pass_result r = run_span_pass(pass, {});
    if (r.end != pass_end::read_failed) return;
    st.forget(run, pass, r);
  }
}

// interrupted: a signal asked the run to stop; nothing was learnt.
enum class proof { verified, refuted, changed, sink_failed, interrupted };

// Proves rec's bytes over its span, one pass per BCH source: the stripes
// in solved solved from the rows picked, the others read, every block
// corrected, the digest compared; where no record supplies BCH bytes, the
// bytes as they are must match the digest. The sink sees every chunk of
// every pass, so the pass that verified is the last it saw whole. A read
// that fails changes st: the caller starts its trials again.
proof prove_span(const rebuild_run& run, const file_record& rec, file_state& st,
                 const std::array<bool, kDataStripes>& solved, const std::array<bool, 3>& pick, const pass_sink& sink) {
  span_pass pass = pass_over(run, rec);
  pass.unread = solved;
  for (int r = 0; r < kMaxParityStripes; ++r)
    if (pick[r]) pass.rows[r] = st.rows[r];
  pass.correct = true;
  pass.digest = true;
  const std::vector<bch_source> sources = st.sources;
  for (std::size_t t = 0; t < std::max<std::size_t>(1, sources.size()); ++t) {
    if (!sources.empty()) {
      pass.bch_stripe = sources[t].stripe;
      pass.bch_record = sources[t].rec;
    }
    const pass_result r = run_span_pass(pass, sink);
    if (r.end == pass_end::interrupted) return proof::interrupted;
    if (r.end == pass_end::read_failed) {
      st.forget(run, pass, r);
      return proof::changed;
    }
    if (r.end == pass_end::sink_failed) {
      st.sink_errno = r.err;
      return proof::sink_failed;
    }
    if (r.end == pass_end::done && std::memcmp(r.digest, rec.sha256, kSha256Bytes) == 0) return proof::verified;
  }
  return proof::refuted;
}

void warn_unverified(const char* name) {
  print_line(stderr, "%s: warning: file '%s' does not verify after reconstruction; its span is rebuilt as solved\n",
             program_name(), printable(name).c_str());
}

// The d-element subsets of the available rows, the lowest-numbered first
// (what the solver picks by itself), then the others in ascending order.
std::vector<std::array<bool, 3>> row_choices(const std::array<const file_record*, 3>& rows, int d) {
  std::vector<std::array<bool, 3>> choices;
  for (int mask = 0; mask < 8; ++mask) {
    std::array<bool, 3> pick{};
    int n = 0;
    bool ok = true;
    for (int r = 0; r < 3; ++r)
      if (mask >> r & 1) {
        pick[r] = true;
        ++n;
        ok = ok && rows[r] != nullptr;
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

// Tries every choice of rows for the stripes in solved (each with every
// BCH source) until one proves rec.
proof solve_and_verify(const rebuild_run& run, const file_record& rec, file_state& st,
                       const std::array<bool, kDataStripes>& solved, const pass_sink& sink) {
  for (const std::array<bool, 3>& pick : row_choices(st.rows, count_of(solved))) {
    const proof p = prove_span(run, rec, st, solved, pick, sink);
    if (p != proof::refuted) return p;
  }
  return proof::refuted;
}

// ---- The data phase

struct lost_stripe {
  int k;
  temp_file tmp;
  std::uint64_t written = 0;  // bytes of the stripe in the temporary file so far
};

bool is_lost(const std::vector<lost_stripe>& lost, int k) {
  return std::any_of(lost.begin(), lost.end(), [k](const lost_stripe& l) { return l.k == k; });
}

// The record read finds first for name: the first parity stripe's (in
// configuration order) first record of the name.
const file_record* record_read_finds(const rebuild_run& run, const std::string& name) {
  for (int q = 0; q < run.cfg.parity_count; ++q)
    if (const file_record* r = find_record(run.vol.own[q], name.c_str())) return r;
  return nullptr;
}

// The sink of every pass of the data phase: it writes each lost stripe's
// share of a chunk at its place after the spans before this file, so the
// last pass that ran whole is the one that stays.
struct lost_writer {
  const volume_config& cfg;
  std::vector<lost_stripe>& lost;
  int failed_k = -1;
  pass_sink sink = [this](const pass_chunk& c) {
    for (const lost_stripe& l : lost)
      if (write_at(l.tmp.fd(), l.written + c.plane_offset, std::span(c.planes[l.k], c.plane_length)) != 0) {
        failed_k = l.k;
        return -1;
      }
    return 0;
  };
  int failed(int err) const {
    print_line(stderr, "%s: cannot write %s: %s\n", program_name(), printable(cfg.stripes[failed_k].path).c_str(),
               std::strerror(err));
    return kExitUnrecovered;
  }
};

// Exactly what read does with the volume as it stands, under every name a
// copy of index record i carries: a file it returns is rebuilt from those
// very bytes. proof::verified when one was written.
proof rebuild_as_read(rebuild_run& run, std::size_t i, lost_writer& out, int& sink_errno) {
  const file_record& rec = run.index.records[i];
  std::vector<std::string> names = {name_of(rec)};
  for (const file_record* own : run.slots[i].own)
    if (own && std::find(names.begin(), names.end(), name_of(*own)) == names.end()) names.push_back(name_of(*own));
  for (const std::string& name : names) {
    const file_record* found = record_read_finds(run, name);
    if (!found || found->stripe_off != rec.stripe_off || found->stripe_len != rec.stripe_len) continue;
    retrieved_file got;
    const verdict v = retrieve_file(run.vol, name.c_str(), out.sink, got);
    if (v.ok()) return proof::verified;
    if (v.kind == verdict_kind::interrupted) return proof::interrupted;
    if (v.kind == verdict_kind::sink_failed) {
      sink_errno = v.err;
      return proof::sink_failed;
    }
  }
  return proof::refuted;
}

// Every other hypothesis for index record i: each choice of rows for the
// stripes dead for it, then with the lost stripes solved too (their own
// bytes may be what is wrong), until one proves the record.
proof rebuild_by_trials(rebuild_run& run, std::size_t i, lost_writer& out, file_state& st) {
  const file_record& rec = run.index.records[i];
  // A lost stripe that still holds the whole span is a surviving stripe
  // for this file: one unknown fewer than treating it as lost. A row comes
  // from the parity stripe's copy of the record when it states its own row
  // number: a record stating another row (parity lines moved in the
  // configuration) would rebuild garbage.
  st.dead = dead_for(run, rec, st.trouble);
  for (int r = 0; r < run.cfg.parity_count; ++r) {
    const file_record* own = run.slots[i].own[r];
    if (own && own->parity_row == r && own->parity_len == rec.stripe_len && payload_present(run.vol, r, *own))
      st.rows[r] = own;
  }
  survey(run, rec, st);
  st.sources = bch_sources(run, run.slots[i], run.index_pos, rec);
  // A record whose lengths do not fit its size cannot be checked at all.
  if (!checkable(run.cfg, rec)) return proof::refuted;
  for (;;) {
    proof p = solve_and_verify(run, rec, st, st.dead, out.sink);
    if (p == proof::refuted) {
      std::array<bool, kDataStripes> wider = st.dead;
      for (const lost_stripe& l : out.lost) wider[l.k] = true;
      if (wider != st.dead) p = solve_and_verify(run, rec, st, wider, out.sink);
    }
    if (p != proof::changed) return p;
  }
}

// Rebuilds index record i's share of the lost stripes into their temporary
// files. Returns 0, 1 when the file did not verify (its span written from
// the stripes' own bytes where they hold it, as solved elsewhere), or the
// failure status after printing it.
int rebuild_file_span(rebuild_run& run, std::size_t i, std::vector<lost_stripe>& lost) {
  const file_record& rec = run.index.records[i];
  lost_writer out{run.cfg, lost};
  const auto done = [&](int status) {
    for (lost_stripe& l : lost) l.written += rec.stripe_len;
    return status;
  };
  file_state st;
  proof p = rebuild_as_read(run, i, out, st.sink_errno);
  if (p == proof::refuted) p = rebuild_by_trials(run, i, out, st);
  if (p == proof::verified) return done(0);
  if (p == proof::interrupted) return kExitInterrupted;
  if (p == proof::sink_failed) return out.failed(st.sink_errno);
  if (st.trouble.err != 0) return st.trouble.report();

  // Nothing verifies: the file was beyond repair before this run too. Keep
  // each lost stripe's own bytes where it holds the span; solve only the
  // stripes that do not.
  span_pass pass = pass_over(run, rec);
  pass.unread = st.dead;
  const int d = count_of(st.dead);
  bool solve = false;
  for (int k = 0; k < kDataStripes; ++k) solve = solve || (st.dead[k] && is_lost(lost, k));
  if (solve) {
    const std::vector<std::array<bool, 3>> choices = row_choices(st.rows, d);
    if (choices.empty()) {
      print_line(stderr, "%s: rebuild FAILED: file '%s' could not be recovered (%d dead stripe(s))\n",
                 program_name(), printable(rec.name).c_str(), d);
      return kExitUnrecovered;
    }
    for (int r = 0; r < kMaxParityStripes; ++r)
      if (choices.front()[r]) pass.rows[r] = st.rows[r];
  }
  const pass_result r = run_span_pass(pass, out.sink);
  if (r.end == pass_end::interrupted) return kExitInterrupted;
  if (r.end == pass_end::sink_failed) return out.failed(r.err);
  if (r.end == pass_end::read_failed) {
    st.trouble.note(r.err != 0 ? r.err : EIO, path_of(run, r));
    return st.trouble.report();
  }
  warn_unverified(rec.name.c_str());
  return done(1);
}

// Rebuilds the lost data stripes and cuts the interrupted write's tails.
// Returns -1 to go on to the parity phase, else the status.
int data_phase(rebuild_run& run, const std::vector<int>& lost_list, const interrupted_write& cuts) {
  const volume_config& cfg = run.cfg;
  std::vector<lost_stripe> lost;
  for (int k : lost_list) {
    const stripe_entry& s = cfg.stripes[k];
    if (!s.writable) {
      print_line(stderr, "%s: rebuild FAILED: data stripe %s is read-only and damaged; cannot rebuild it\n",
                 program_name(), printable(s.label).c_str());
      return kExitUnrecovered;
    }
    lost_stripe& l = lost.emplace_back(lost_stripe{k, temp_file{}});
    if (l.tmp.create(s.path) != 0) {
      print_line(stderr, "%s: cannot create %s: %s\n", program_name(), printable(l.tmp.tmp_path()).c_str(),
                 std::strerror(errno));
      return kExitFailed;
    }
  }

  // With nothing lost (only tails to cut) there is nothing to reconstruct.
  for (std::size_t i = 0; i < (lost.empty() ? 0 : run.index.count()); ++i) {
    progress().begin_item(run.index.records[i].size);
    const int r = rebuild_file_span(run, i, lost);
    if (r == 1) run.unverified = true;
    if (r > 1) return r;
  }
  // Stopped by a signal: nothing is installed, the temporary files go.
  if (interrupted()) return kExitInterrupted;
  for (lost_stripe& l : lost)
    if (l.tmp.finish() != 0) {
      print_line(stderr, "%s: cannot write %s: %s\n", program_name(), printable(cfg.stripes[l.k].path).c_str(),
                 std::strerror(errno));
      return kExitUnrecovered;
    }

  // Install, in ascending stripe order: renames for the rebuilt stripes,
  // cuts for the tails an interrupted write left. The lines are printed
  // once everything is in place.
  std::string report;
  std::size_t next_lost = 0;
  for (int k = 0; k < kDataStripes; ++k) {
    const stripe_entry& s = cfg.stripes[k];
    if (next_lost < lost.size() && lost[next_lost].k == k) {
      if (lost[next_lost].tmp.install() != 0) {
        print_line(stderr, "%s: cannot install rebuilt %s: %s\n", program_name(), printable(s.path).c_str(),
                   std::strerror(errno));
        return kExitFailed;
      }
      ++next_lost;
      report += format_text("rebuilt data stripe %s (%s)\n", printable(s.label).c_str(), printable(s.path).c_str());
    } else if (std::find(cuts.data_tails.begin(), cuts.data_tails.end(), k) != cuts.data_tails.end()) {
      const std::uint64_t removed = static_cast<std::uint64_t>(run.data_size[k]) - run.extent.data;
      if (cut_back(s.path, static_cast<std::int64_t>(run.extent.data)) != 0) {
        print_line(stderr, "%s: cannot cut %s back to %lld bytes: %s\n", program_name(), printable(s.path).c_str(),
                   static_cast<long long>(run.extent.data), std::strerror(errno));
        return kExitFailed;
      }
      report += format_text("trimmed data stripe %s (%s): %llu bytes of an interrupted write removed\n",
                            printable(s.label).c_str(), printable(s.path).c_str(), static_cast<unsigned long long>(removed));
    }
  }
  for (int p : cuts.parity_tails) {
    const parity_entry& e = cfg.parities[p];
    const std::uint64_t removed = static_cast<std::uint64_t>(run.vol.parity_size[p]) - run.extent.parity;
    if (cut_back(e.path, static_cast<std::int64_t>(run.extent.parity)) != 0) {
      print_line(stderr, "%s: cannot cut %s back to %lld bytes: %s\n", program_name(), printable(e.path).c_str(),
                 static_cast<long long>(run.extent.parity), std::strerror(errno));
      return kExitFailed;
    }
    report += format_text("trimmed parity stripe %s (%s): %llu bytes of an interrupted write removed\n",
                          printable(e.label).c_str(), printable(e.path).c_str(), static_cast<unsigned long long>(removed));
  }
  print_line(stdout, "%s", report.c_str());
  return -1;
}

// ---- The parity phase

// The sink that writes parity row p of each chunk's planes into a record's
// payload at payload of fd and, given the code, the chunk's BCH bytes
// recomputed from its verified, corrected bytes after row_len row bytes.
// Chunks land at their own offsets, so it runs in parallel.
pass_sink row_sink(int fd, std::uint64_t payload, std::uint64_t row_len, int p, const bch_code* code) {
  return [=](const pass_chunk& c) {
    compute_parity_row(p, c.planes, static_cast<std::size_t>(c.plane_length), c.scratch.data());
    if (write_at(fd, payload + c.plane_offset, c.scratch.first(static_cast<std::size_t>(c.plane_length))) != 0)
      return -1;
    if (!code || c.bytes.empty()) return 0;
    const std::uint64_t k = bch_data_bytes(*code);
    const std::uint64_t n = (c.bytes.size() + k - 1) / k * bch_ecc_bytes(*code);
    encode_chunk_bch(c.bytes, *code, c.scratch.data());
    return write_at(fd, payload + row_len + c.bch_offset, c.scratch.first(static_cast<std::size_t>(n)));
  };
}

enum class written { verified, unverified, sink_failed, interrupted };

// Writes parity stripe p's row of index record i, and BCH bytes recomputed
// from the verified bytes, into the record's payload at payload of fd,
// from the first record the file's bytes verify against: the index's own,
// then every parity stripe's copy, then its record of the same name. The
// place is the index record's (the stripe must describe the data stripes
// as the index does); what the file is, the candidate's: fields gets it.
// The BCH bytes are tried as a proof takes them; where no record can
// supply them, the bytes as they are must match the digest.
written write_verified(const rebuild_run& run, std::size_t i, int p, int fd, std::uint64_t payload,
                       file_record& fields, file_state& st) {
  const volume_config& cfg = run.cfg;
  const file_record& rec = run.index.records[i];
  const slot& sl = run.slots[i];
  // A copy whose place was damaged may still state the right size and
  // digest.
  std::vector<std::pair<const file_record*, int>> candidates = {{&rec, run.index_pos}};
  const auto add = [&](const file_record* r, int q) {
    if (r && std::none_of(candidates.begin(), candidates.end(),
                          [&](const auto& c) { return same_record_fields(*c.first, *r); }))
      candidates.emplace_back(r, q);
  };
  for (int q = 0; q < cfg.parity_count; ++q) add(sl.own[q], q);
  for (int q = 0; q < cfg.parity_count; ++q) add(find_record(run.vol.own[q], rec.name.c_str()), q);
  const pass_sink sink = row_sink(fd, payload, rec.stripe_len, p, cfg.code);
  const auto fit = [&](const file_record& cand) {
    file_record fitted = cand;
    fitted.stripe_off = rec.stripe_off;
    fitted.stripe_len = rec.stripe_len;
    fitted.parity_len = rec.parity_len;
    fitted.bch_len = rec.bch_len;
    fitted.name_len = rec.name_len;
    return fitted;
  };
  // First the plain passes; then, for damage the lengths do not show (a
  // zeroed range, bytes of one copy's BCH bytes), the slow path as read
  // takes it, with every row and copy of the BCH bytes the stripes hold: a
  // row recomputed from the bytes as they lie would bake that damage into
  // the parity for good.
  for (const bool heal : {false, true}) {
    for (const auto& [cand, from] : candidates) {
      const file_record fitted = fit(*cand);
      if (!checkable(cfg, fitted)) continue;
      span_pass pass = pass_over(run, fitted);
      pass.correct = true;
      pass.digest = true;
      pass.sink_in_order = false;
      std::vector<bch_source> sources = bch_sources(run, sl, from, fitted);
      if (heal) {
        if (sources.empty()) continue;
        sources.resize(1);
        pass.heal = true;
        for (int q = 0; q < cfg.parity_count; ++q) {
          const file_record* copy = usable_copy(run.vol, q, fitted);
          pass.heal_rows[q] = copy;
          if (q != sources[0].stripe) pass.heal_bch[q] = copy;
        }
      }
      bool supplied = false;
      for (std::size_t t = 0; t <= sources.size(); ++t) {
        if (t < sources.size()) {
          pass.bch_stripe = sources[t].stripe;
          pass.bch_record = sources[t].rec;
        } else if (supplied || heal) {
          break;
        } else {
          pass.bch_record = nullptr;
        }
        const pass_result r = run_span_pass(pass, sink);
        if (r.end == pass_end::interrupted) return written::interrupted;
        if (r.end == pass_end::sink_failed) {
          st.sink_errno = r.err;
          return written::sink_failed;
        }
        if (r.end == pass_end::read_failed) {
          // Without a data stripe's bytes nothing can be proved; a source
          // whose BCH bytes cannot be read supplies none.
          st.trouble.note(r.err != 0 ? r.err : EIO, path_of(run, r));
          if (r.failed == pass_read::data) return written::unverified;
          continue;
        }
        supplied = supplied || pass.bch_record != nullptr;
        if (r.end == pass_end::done && std::memcmp(r.digest, fitted.sha256, kSha256Bytes) == 0) {
          fields = fitted;
          return written::verified;
        }
      }
    }
  }
  return written::unverified;
}

// Copies the file's BCH bytes as the stripes hold them, from parity stripe
// first's usable copy of rec, else from any other stripe's (in
// configuration order), to `to` in fd. 0, 1 when no stripe can supply
// them, or -1 when the copy could not be written.
int copy_bch(const opened_volume& vol, int first, const file_record& rec, int fd, std::uint64_t to) {
  if (rec.bch_len == 0) return 0;
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(rec.bch_len, 1 << 20)));
  for (int pass = 0; pass < 2; ++pass)
    for (int p = 0; p < vol.cfg->parity_count; ++p) {
      if ((pass == 0) != (p == first)) continue;
      const file_record* own = usable_copy(vol, p, rec);
      if (!own) continue;
      const std::uint64_t from = bch_start(*own);
      bool read = true;
      for (std::uint64_t done = 0; done < rec.bch_len && read;) {
        const std::span<std::uint8_t> piece(buf.data(), std::min<std::uint64_t>(buf.size(), rec.bch_len - done));
        read = read_exact_at(vol.parity_fd[p].get(), from + done, piece) == 0;
        if (read && write_at(fd, to + done, piece) != 0) return -1;
        done += piece.size();
      }
      if (read) return 0;
    }
  return 1;
}

// A record of parity stripe p that read reaches through p (no earlier
// stripe holds its name, and it is the first of its name here) whose name
// a rewrite from the index would not carry, or nullptr. A file read may
// return is never dropped, not even a second name of the same bytes:
// nothing tells which of two names damage made.
const file_record* record_the_rewrite_drops(const rebuild_run& run, int p) {
  std::set<std::string> carried;
  for (std::size_t i = 0; i < run.index.count(); ++i) carried.insert(name_for(run, i, p));
  for (const file_record& r : run.vol.own[p].records) {
    if (carried.count(r.name) || find_record(run.vol.own[p], r.name.c_str()) != &r) continue;
    bool earlier = false;
    for (int q = 0; q < p && !earlier; ++q) earlier = find_record(run.vol.own[q], r.name.c_str()) != nullptr;
    if (!earlier) return &r;
  }
  return nullptr;
}

// The row most of parity stripe p's own records state, when it is not p:
// the parity lines were moved in the configuration, and rewriting the
// stripe would put another row where the volume keeps this one. -1 when
// the stripe agrees with its place (or holds nothing to judge by).
int moved_row(const rebuild_run& run, int p) {
  int count[kMaxParityRow + 1] = {};
  for (const file_record& r : run.vol.own[p].records) ++count[r.parity_row];
  const int most = static_cast<int>(std::max_element(std::begin(count), std::end(count)) - std::begin(count));
  return count[most] > count[p] ? most : -1;
}

// Writes the header and name of one record of a rewritten parity stripe
// at off of its temporary file. 0 or -1.
int write_head(int fd, std::uint64_t off, const file_record& fields, int row, const std::string& name) {
  std::uint8_t header[kRecordHeaderSize];
  encode_record_header(fields, row, name.size(), header);
  const std::span<const std::uint8_t> name_bytes(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
  return write_at(fd, off, header) == 0 && write_at(fd, off + sizeof header, name_bytes) == 0 ? 0 : -1;
}

// Writes index record i into parity stripe p's temporary file at off, from
// the file's verified bytes, or, where nothing verifies, as the stripes
// stand. Returns 0, or the failure status after printing it.
int rewrite_record(rebuild_run& run, std::size_t i, int p, int fd, std::uint64_t off) {
  const volume_config& cfg = run.cfg;
  const parity_entry& e = cfg.parities[p];
  const file_record& rec = run.index.records[i];
  const std::string name = name_for(run, i, p);
  const std::uint64_t payload = off + kRecordHeaderSize + name.size();
  const auto write_failed = [&](int err) {
    print_line(stderr, "%s: cannot write parity record to %s: %s\n", program_name(), printable(e.path).c_str(),
               std::strerror(err));
    return static_cast<int>(kExitUnrecovered);
  };
  file_state st;
  const int d = count_of(dead_for(run, rec, st.trouble));
  if (d > 0) {
    print_line(stderr, "%s: rebuild FAILED: file '%s' still has %d dead stripe(s); cannot recompute parity\n",
               program_name(), printable(rec.name).c_str(), d);
    return kExitUnrecovered;
  }
  file_record fields = rec;
  const written w = write_verified(run, i, p, fd, payload, fields, st);
  if (w == written::interrupted) return kExitInterrupted;
  if (w == written::sink_failed) return write_failed(st.sink_errno);
  if (w == written::unverified) {
    if (st.trouble.err != 0) return st.trouble.report();
    // Every hypothesis read tries (the ones over the whole span among
    // them), each pass writing this stripe's row and BCH bytes from its
    // verified bytes: the last pass that verifies is the last that wrote.
    // A pass through a record of other lengths writes nothing outside this
    // record's place.
    const pass_sink rows = row_sink(fd, payload, rec.stripe_len, p, cfg.code);
    const std::uint64_t ecc = bch_ecc_bytes(*cfg.code), k = bch_data_bytes(*cfg.code);
    const pass_sink bounded = [&](const pass_chunk& c) {
      const std::uint64_t bch = (c.bytes.size() + k - 1) / k * ecc;
      if (c.plane_offset + c.plane_length > rec.stripe_len || c.bch_offset + bch > rec.bch_len) return 0;
      return rows(c);
    };
    retrieved_file got;
    const verdict v = retrieve_file(run.vol, name.c_str(), bounded, got);
    const bool reads_back = v.ok();
    if (v.kind == verdict_kind::interrupted) return kExitInterrupted;
    if (v.kind == verdict_kind::sink_failed) return write_failed(v.err);
    // What does not verify under the index's record may still read back
    // through this stripe's own: then it is not rewritten.
    if (reads_back && got.record_stripe == p) {
      print_line(stderr,
                 "%s: rebuild FAILED: file '%s' reads back through parity stripe %s but not through the index's "
                 "record; it is left as it is\n",
                 program_name(), printable(name).c_str(), printable(e.label).c_str());
      return kExitUnrecovered;
    }
    if (reads_back && same_footprint(got.record, rec) && checkable(cfg, got.record)) {
      fields = got.record;
      if (write_head(fd, off, fields, p, name) != 0) return write_failed(errno);
      return 0;
    }
    // As the stripes stand, with the BCH bytes a stripe supplies.
    const int copied = copy_bch(run.vol, run.index_pos, rec, fd, payload + rec.stripe_len);
    if (copied < 0) return write_failed(errno);
    if (copied > 0) {
      print_line(stderr, "%s: rebuild FAILED: cannot read BCH for '%s' from parity stripe %d\n", program_name(),
                 printable(rec.name).c_str(), run.index_pos);
      return kExitUnrecovered;
    }
    span_pass pass = pass_over(run, rec);
    pass.sink_in_order = false;
    const pass_result r = run_span_pass(pass, row_sink(fd, payload, rec.stripe_len, p, nullptr));
    if (r.end == pass_end::interrupted) return kExitInterrupted;
    if (r.end == pass_end::sink_failed) return write_failed(r.err);
    if (r.end == pass_end::read_failed) {
      st.trouble.note(r.err != 0 ? r.err : EIO, path_of(run, r));
      return st.trouble.report();
    }
    warn_unverified(rec.name.c_str());
    run.unverified = true;
  }
  if (write_head(fd, off, fields, p, name) != 0) return write_failed(errno);
  return 0;
}

// Rewrites damaged parity stripe p into its temporary file and renames it
// into place. Returns 0, or the failure status after printing it.
int rewrite_parity(rebuild_run& run, int p) {
  const volume_config& cfg = run.cfg;
  const parity_entry& e = cfg.parities[p];
  temp_file tmp;
  if (tmp.create(e.path) != 0) {
    print_line(stderr, "%s: cannot rewrite %s: %s\n", program_name(), printable(e.path).c_str(), std::strerror(errno));
    return kExitFailed;
  }
  std::uint64_t off = 0;
  for (std::size_t i = 0; i < run.index.count(); ++i) {
    progress().begin_item(run.index.records[i].size);
    if (const int status = rewrite_record(run, i, p, tmp.fd(), off); status != 0) return status;
    const file_record& rec = run.index.records[i];
    off += kRecordHeaderSize + name_for(run, i, p).size() + rec.stripe_len + rec.bch_len;
  }
  if (interrupted()) return kExitInterrupted;
  if (tmp.finish() != 0) {
    print_line(stderr, "%s: cannot write parity record to %s: %s\n", program_name(), printable(e.path).c_str(),
               std::strerror(errno));
    return kExitUnrecovered;
  }
  if (tmp.install() != 0) {
    print_line(stderr, "%s: cannot install rebuilt %s: %s\n", program_name(), printable(e.path).c_str(), std::strerror(errno));
    return kExitFailed;
  }
  rescan(run);
  print_line(stdout, "rebuilt parity stripe %s (%s)\n", printable(e.label).c_str(), printable(e.path).c_str());
  return 0;
}

// Rewrites the damaged parity stripes. -1 when every one was rewritten,
// else the status (printed).
int parity_phase(rebuild_run& run) {
  const volume_config& cfg = run.cfg;
  // The data stripes as the data phase left them.
  run.vol.data.open(cfg);
  for (int p = 0; p < cfg.parity_count; ++p) {
    if (!run.parity_damaged[p]) continue;
    // Stopped by a signal: what was renamed into place stays, whole; the
    // next run finishes the job.
    if (interrupted()) return kExitInterrupted;
    if (!cfg.parities[p].writable) {
      print_line(stderr, "%s: parity stripe %s is read-only and damaged; cannot rebuild it\n", program_name(),
                 printable(cfg.parities[p].label).c_str());
      return kExitUnrecovered;
    }
    if (const file_record* kept = record_the_rewrite_drops(run, p)) {
      print_line(stderr,
                 "%s: rebuild FAILED: parity stripe %s holds a record for '%s' that the index lacks; it is left "
                 "as it is\n",
                 program_name(), printable(cfg.parities[p].label).c_str(), printable(kept->name).c_str());
      return kExitUnrecovered;
    }
    if (const int row = moved_row(run, p); row >= 0) {
      print_line(stderr,
                 "%s: rebuild FAILED: parity stripe %s holds parity row %d where the configuration puts row %d "
                 "(parity lines moved?); it is left as it is\n",
                 program_name(), printable(cfg.parities[p].label).c_str(), row, p);
      return kExitUnrecovered;
    }
    const int status = rewrite_parity(run, p);
    if (status != 0) return status;
  }
  return -1;
}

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
  if (trouble.err != 0) return trouble.report();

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
  // nothing else of it can be half there).
  for (const stripe_entry& s : cfg.stripes) remove_stale_temp(s.path);
  for (int p = 0; p < cfg.parity_count; ++p) remove_stale_temp(cfg.parities[p].path);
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
      return kExitOk;
    }
  }
  print_line(stdout, "rebuild complete\n");
  return unverified ? kExitUnrecovered : kExitOk;
}
