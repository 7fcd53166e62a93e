// -rebuild's data phase: each file's share of the lost data stripes
// written from its verified bytes into temporary files, installed once
// every file was handled, and the tails of an interrupted write cut.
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
namespace {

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
  st.dead = dead_for(run.vol, rec, st.trouble);
  for (int r = 0; r < run.cfg.parity_count; ++r) {
    const file_record* own = run.slots[i].own[r];
    if (own && own->parity_row == r && own->parity_len == rec.stripe_len && payload_present(run.vol, r, *own))
      st.rows[r] = own;
  }
  survey(run.vol, rec, st);
  st.sources = bch_sources(run.vol, run.slots[i].own, run.index_pos, rec);
  // A record whose lengths do not fit its size cannot be checked at all.
  if (!checkable(run.cfg, rec)) return proof::refuted;
  for (;;) {
    proof p = solve_and_verify(run.vol, rec, st, st.dead, out.sink);
    if (p == proof::refuted) {
      std::array<bool, kDataStripes> wider = st.dead;
      for (const lost_stripe& l : out.lost) wider[l.k] = true;
      if (wider != st.dead) p = solve_and_verify(run.vol, rec, st, wider, out.sink);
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
  if (st.trouble.err != 0) return report_trouble(st.trouble);

  // Nothing verifies: the file was beyond repair before this run too. Keep
  // each lost stripe's own bytes where it holds the span; solve only the
  // stripes that do not.
  span_pass pass = pass_over(run.vol, rec);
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
    st.trouble.note(r.err != 0 ? r.err : EIO, path_of(run.vol, r));
    return report_trouble(st.trouble);
  }
  warn_unverified(rec.name.c_str());
  return done(1);
}

// Cuts a stripe back to the volume's extent, past a killed write's tail,
// and says so in the report; false (told on standard error) when it fails.
bool trim_tail(const char* kind, const std::string& label, const std::string& path, std::int64_t size,
               std::uint64_t extent, std::string& report) {
  if (cut_back(path, static_cast<std::int64_t>(extent)) != 0) {
    print_line(stderr, "%s: cannot cut %s back to %lld bytes: %s\n", program_name(), printable(path).c_str(),
               static_cast<long long>(extent), std::strerror(errno));
    return false;
  }
  report += format_text("trimmed %s stripe %s (%s): %llu bytes of an interrupted write removed\n", kind,
                        printable(label).c_str(), printable(path).c_str(),
                        static_cast<unsigned long long>(static_cast<std::uint64_t>(size) - extent));
  return true;
}

}  // namespace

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
      const int err = errno;
      if (!report_missing_directory(l.tmp, "data stripe " + printable(s.label), err))
        print_line(stderr, "%s: cannot create %s: %s\n", program_name(), printable(l.tmp.tmp_path()).c_str(),
                   std::strerror(err));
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
      if (!trim_tail("data", s.label, s.path, run.data_size[k], run.extent.data, report)) return kExitFailed;
    }
  }
  for (int p : cuts.parity_tails) {
    const parity_entry& e = cfg.parities[p];
    if (!trim_tail("parity", e.label, e.path, run.vol.parity_size[p], run.extent.parity, report)) return kExitFailed;
  }
  print_line(stdout, "%s", report.c_str());
  return -1;
}

}  // namespace rebuilding
