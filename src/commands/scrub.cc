// planestore-scrub: reads every stored file (or the named ones) as read
// does, then holds the volume's bytes against the verified ones: each data
// stripe's share of each file, each parity stripe's row and BCH bytes and
// its record header. What disagrees is counted per stripe, and with
// --repair rewritten in place, in an order that a run cut short cannot make
// worse: per file, the data stripes' bytes (flushed), then the parity rows
// recomputed from the verified planes (flushed), then the BCH bytes and the
// record headers (flushed). Only bytes of a reconstruction the digest
// proved are written: each repair pass reads the file again and writes a
// chunk only when it is the very chunk the proof saw.
//
// Lengths are -rebuild's business: a missing or wrong-length stripe, a
// parity stripe whose index disagrees, the tails a killed write left, or a
// parity stripe that cannot be read (to be replaced first), is reported
// with the advice to run it and never touched here. Stripes that look
// exchanged are reported and never rewritten: the configuration is what
// is wrong.
//
// A signal that asks the run to stop (io/interrupt.h) lets the repair
// round under way finish with what it wrote flushed; then no further
// round and no further file, and the report of what was done so far.
#include "commands/scrub.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bch/bch.h"
#include "digest/sha256.h"
#include "format/volume_config.h"
#include "ui/json.h"
#include "ui/progress.h"
#include "ui/report.h"
#include "commands/guard.h"
#include "recovery/retrieve.h"
#include "commands/status.h"
#include "format/record.h"
#include "format/record_writer.h"
#include "format/volume.h"
#include "io/file.h"
#include "io/files.h"
#include "io/interrupt.h"
#include "parity/parity_row.h"
#include "pipeline/file_codec.h"
#include "commands/scrub_run.h"
#include "commands/scrub_state.h"

namespace scrubbing {

namespace {

// A file of no bytes has nothing on the data stripes: its record's digest,
// that of no bytes, proves it whatever they hold.
bool proved_by_its_record(const file_record& rec) {
  if (rec.size != 0) return false;
  std::uint8_t none[kSha256Bytes];
  sha256_digest(nullptr, 0, none);
  return std::memcmp(none, rec.sha256, kSha256Bytes) == 0;
}

// The file system a stripe lives on: its file's, or where it is missing
// (or a dangling link), that of the directory it would be created in.
bool file_system_of(const std::string& path, dev_t& dev) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && ::stat(parent_dir(final_link_target(path)).c_str(), &st) != 0) return false;
  dev = st.st_dev;
  return true;
}

// The stripes that share a file system with another, grouped.
std::vector<std::vector<int>> shared_file_systems(const volume_config& cfg) {
  std::vector<std::pair<dev_t, std::vector<int>>> groups;
  const auto place = [&](const std::string& path, int e) {
    dev_t dev;
    if (!file_system_of(path, dev)) return;
    for (auto& [d, members] : groups)
      if (d == dev) {
        members.push_back(e);
        return;
      }
    groups.push_back({dev, {e}});
  };
  for (int k = 0; k < kDataStripes; ++k) place(cfg.stripes[k].path, k);
  for (int p = 0; p < cfg.parity_count; ++p) place(cfg.parities[p].path, parity_entry(p));
  std::vector<std::vector<int>> shared;
  for (auto& [d, members] : groups)
    if (members.size() > 1) shared.push_back(std::move(members));
  return shared;
}

}  // namespace

void scrubber::survey(bool was_killed, const interrupted_write& killed) {
  report_.shared_file_systems = shared_file_systems(cfg_);
  const index_extent extent = indexed_extent(vol_.index());
  const auto listed = [](const std::vector<int>& v, int i) { return std::find(v.begin(), v.end(), i) != v.end(); };
  for (int k = 0; k < kDataStripes; ++k) {
    data_facts& d = report_.data[k];
    d.missing = !vol_.data.is_open(k);
    d.ends_in_interrupted_write = listed(killed.data_tails, k);
    d.wrong_length = !d.missing && !d.ends_in_interrupted_write &&
                     static_cast<std::uint64_t>(vol_.data.size(k)) != extent.data;
  }
  for (int p = 0; p < cfg_.parity_count; ++p) {
    parity_facts& f = report_.parity[p];
    const volume_index& own = vol_.own[p];
    f.error = parity_read_error(vol_, p);
    f.missing = !vol_.parity_fd[p] && f.error == 0;
    const bool readable = !f.missing && f.error == 0;
    // Beside the tails -rebuild cuts, a copy of the index followed by
    // anything (the start of a record the earlier order of writing left,
    // which -rebuild rewrites) ends in the same killed write.
    f.ends_in_interrupted_write =
        readable && (listed(killed.parity_tails, p) ||
                     (was_killed && static_cast<std::uint64_t>(vol_.parity_size[p]) > extent.parity &&
                      same_layout(own, vol_.index())));
    f.wrong_length = readable && !f.ends_in_interrupted_write &&
                     static_cast<std::uint64_t>(vol_.parity_size[p]) != extent.parity;
    // The unfinished record of a killed write is the one bad record a
    // copy may end in and still agree: what comes before it is judged.
    f.index_agrees = readable && (!own.ends_in_bad_record || f.ends_in_interrupted_write) &&
                     same_layout(own, vol_.index());
  }
}


void scrubber::scrub_file(const file_record& rec) {
  file_facts f;
  f.name = rec.name;
  f.size = rec.size;
  file_comparison cmp(vol_, rec);
  retrieved_file got;
  const chunk_sink sink = [&](const pass_chunk& c) { return cmp.take(c); };
  retrieve_options keep;
  keep.keep_proof = opt_.repair;  // the repair writes only the chunks proved
  if (proved_by_its_record(rec)) {
    got.record = rec;
  } else if (const verdict v = retrieve_file(vol_, rec.name.c_str(), sink, got, keep); !v.ok()) {
    // A pass the signal stopped proves nothing about the file.
    if (v.kind == verdict_kind::interrupted || interrupted()) {
      report_.stopped = true;
      return;
    }
    f.recoverable = false;
    f.problem = v.kind == verdict_kind::sink_failed ? format_text("cannot read it back: %s", std::strerror(v.err))
                                                    : describe(v);
    // Where it fails on the bytes, which ones: a salvage pass says.
    if (salvageable(v.kind)) {
      const verdict s = salvage_pass(vol_, got, v, {}, f.salvage);
      if (s.kind == verdict_kind::interrupted || interrupted()) {
        report_.stopped = true;
        return;
      }
      f.salvaged = s.kind != verdict_kind::sink_failed;
    }
    ++report_.unrecoverable;
    report_.files.push_back(std::move(f));
    return;
  }
  ++report_.verified_files;
  report_.verified_bytes += rec.size;
  f.from_rows = got.from_rows;
  f.damaged_on = got.from_rows;
  for (int k = 0; k < kDataStripes; ++k)
    if (!cmp.holds(k)) f.held &= ~(1u << k);
  // Exchanged: what the bytes show, and what the proof itself was found
  // under (a pair read the other way round over the whole span, however
  // much other damage lies on top). A pair proved so must not be written:
  // the next round's replay reads each plane from the other stripe again.
  for (int a = 0; a < kDataStripes; ++a)
    for (int b = a + 1; b < kDataStripes; ++b)
      if (cmp.exchanged(a, b) || got.used.source[a] == b) {
        f.exchanged.emplace_back(a, b);
        if (std::find(report_.exchanged.begin(), report_.exchanged.end(), std::make_pair(a, b)) ==
            report_.exchanged.end())
          report_.exchanged.emplace_back(a, b);
      }
  // An exchange found in any file is the configuration's: those stripes
  // are written for no file.
  const auto is_exchanged = [&](int k) {
    for (const auto& [a, b] : report_.exchanged)
      if (a == k || b == k) return true;
    return false;
  };

  std::array<bool, kDataStripes> data_to_fix{};
  for (int k = 0; k < kDataStripes; ++k) {
    data_facts& d = report_.data[k];
    d.unreadable += cmp.unreadable(k);
    if (cmp.bytes(k) == 0) continue;
    f.wrong += cmp.bytes(k);
    f.damaged_on |= 1u << k;
    if (got.from_rows & (1u << k)) d.parity_bytes += cmp.data_bytes(k);
    else d.bch_bits += cmp.bits(k);
    d.padding_bits += cmp.padding(k);
    data_to_fix[k] = cfg_.stripes[k].writable && !is_exchanged(k);
  }
  std::array<bool, kMaxParityStripes> header_wrong{}, rows_to_fix{}, bch_to_fix{}, header_to_fix{};
  for (int p = 0; p < cfg_.parity_count; ++p) {
    parity_facts& q = report_.parity[p];
    q.row_bytes += cmp.row_wrong(p);
    q.bch_bytes += cmp.bch_wrong(p);
    const file_record* mine = cmp.copy(p);
    header_wrong[p] = mine && header_differs(*mine, got.record);
    q.headers += header_wrong[p];
    const std::uint64_t wrong = cmp.row_wrong(p) + cmp.bch_wrong(p) + (header_wrong[p] ? kRecordHeaderSize : 0);
    f.wrong += wrong;
    f.record_damaged = f.record_damaged || wrong > 0;
    const bool writable = cfg_.parities[p].writable;
    rows_to_fix[p] = writable && cmp.row_wrong(p) > 0;
    bch_to_fix[p] = writable && cmp.bch_wrong(p) > 0;
    header_to_fix[p] = writable && header_wrong[p];
  }

  // Only a row that agrees with the verified bytes can stand in for a
  // lost stripe, and only a data stripe that holds every bit of the file
  // right can be counted on: one holding a wrong bit, corrected now by
  // BCH or through the parity, adds to what the rows must solve once
  // another stripe is lost. Padding bits past the file's end are no bits
  // of it.
  int rows_usable = 0;
  for (int p = 0; p < cfg_.parity_count; ++p) rows_usable += cmp.copy(p) != nullptr && cmp.row_wrong(p) == 0;
  const auto cannot_count_on = [&](int k, bool rewritten) {
    return !cmp.holds(k) || cmp.unreadable(k) > 0 || (cmp.data_bytes(k) > 0 && !rewritten);
  };
  int unsure = 0;
  for (int k = 0; k < kDataStripes; ++k) unsure += cannot_count_on(k, false);
  if (f.wrong > 0 || got.from_rows != 0) ++report_.degraded;

  // The repair runs to its end, or stops early: a failure, a chunk that
  // changed, or a signal (then what it wrote is flushed and counted, and
  // the run stops here). The file counts as repaired only when bytes of
  // it were written.
  bool repaired_all = false;
  if (opt_.repair && f.wrong > 0) {
    if (interrupted()) {
      report_.stopped = true;
    } else {
      std::uint64_t written = 0;
      repaired_all = repair(got, cmp, data_to_fix, rows_to_fix, bch_to_fix, header_to_fix, written);
      f.repaired = written > 0;
      if (!repaired_all && interrupted()) report_.stopped = true;
    }
    if (repaired_all) {
      for (int p = 0; p < cfg_.parity_count; ++p) rows_usable += cmp.copy(p) != nullptr && rows_to_fix[p];
      unsure = 0;
      for (int k = 0; k < kDataStripes; ++k) unsure += cannot_count_on(k, data_to_fix[k]);
    }
  }
  // What this run did not put right stays for the next one (or for
  // -rebuild), and keeps the exit status at 4.
  f.left = (rec.stripe_len > 0 && f.held != 0xff) || !f.exchanged.empty();
  for (int k = 0; k < kDataStripes; ++k)
    if (!repaired_all || !data_to_fix[k]) {
      report_.data[k].left += cmp.bytes(k);
      f.left = f.left || cmp.bytes(k) > 0 || cmp.unreadable(k) > 0;
    }
  for (int p = 0; p < cfg_.parity_count; ++p)
    if (!repaired_all || !cfg_.parities[p].writable) {
      report_.parity[p].left += cmp.row_wrong(p) + cmp.bch_wrong(p) + header_wrong[p];
      f.left = f.left || cmp.row_wrong(p) + cmp.bch_wrong(p) + header_wrong[p] > 0;
    }
  if (rec.size > 0) f.margin = std::max(0, rows_usable - unsure);
  report_.files.push_back(std::move(f));
}

}  // namespace scrubbing

using namespace scrubbing;

namespace {

// When not one of the files the configuration names exists, the likeliest
// cause is the directory the run started in: relative paths are taken from
// it. "" when some file exists.
std::string none_exist_news(const volume_config& cfg) {
  std::vector<const std::string*> paths;
  for (int k = 0; k < kDataStripes; ++k) paths.push_back(&cfg.stripes[k].path);
  for (int p = 0; p < cfg.parity_count; ++p) paths.push_back(&cfg.parities[p].path);
  bool relative = false;
  for (const std::string* path : paths) {
    struct stat st;
    if (::stat(path->c_str(), &st) == 0) return "";
    relative = relative || (*path)[0] != '/';
  }
  std::string news = format_text("none of the %zu files the configuration names exists", paths.size());
  if (!relative) return news;
  std::string cwd(4096, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr)
    return news + " (its paths are relative to the current directory)";
  cwd.resize(std::strlen(cwd.c_str()));
  return news + format_text(" (its paths are relative to the current directory, %s)", printable(cwd).c_str());
}

// Without an index there is nothing to scrub by: each parity stripe that
// is there but cannot be read says why, and a script gets a document too.
int no_index(const volume_config& cfg, const opened_volume& vol, const scrub_options& options) {
  for (int p = 0; p < cfg.parity_count; ++p)
    if (const int err = parity_read_error(vol, p))
      std::fprintf(stderr, "%s: cannot read parity stripe %s (%s): %s\n", program_name(),
                   printable(cfg.parities[p].label).c_str(), printable(cfg.parities[p].path).c_str(),
                   std::strerror(err));
  std::fprintf(stderr, "%s: no readable parity stripe; cannot scrub (index lives in the parity stripes)\n",
               program_name());
  for (const int e : blank_paths(cfg)) std::fprintf(stderr, "%s: %s\n", program_name(), blank_path_news(cfg, e).c_str());
  if (const std::string news = none_exist_news(cfg); !news.empty())
    std::fprintf(stderr, "%s: %s\n", program_name(), news.c_str());
  if (options.json) {
    json_writer w;
    w.begin_object();
    w.bytes_member("config", cfg.config_path);
    w.key("error");
    w.string("no readable parity stripe");
    w.key("summary");
    w.begin_object();
    w.key("exit_status");
    w.integer(kScrubUnrecovered);
    w.end_object();
    w.end_object();
    std::fputs(w.text().c_str(), stdout);
  }
  return kScrubUnrecovered;
}

// The files to scrub when none is named: the index's, then any a copy
// holds that the index lacks (a record damaged on the index's stripe,
// found through another).
std::vector<const file_record*> every_file(const volume_config& cfg, const opened_volume& vol) {
  std::vector<const file_record*> every;
  for (const file_record& rec : vol.index().records) every.push_back(&rec);
  for (int p = 0; p < cfg.parity_count; ++p)
    for (const file_record& rec : vol.own[p].records)
      if (!find_record(vol.index(), rec.name.c_str()) &&
          std::none_of(every.begin(), every.end(), [&](const file_record* r) { return r->name == rec.name; }))
        every.push_back(&rec);
  return every;
}

// The status, the first that applies: a fatal error, something
// unrecoverable or not found, damage left for --repair or -rebuild, none.
int status_of(const volume_config& cfg, const scrub_report& report, bool not_found) {
  bool left = false;
  for (const data_facts& d : report.data)
    left = left || d.missing || d.wrong_length || d.ends_in_interrupted_write || d.left > 0 || d.unreadable;
  for (int p = 0; p < cfg.parity_count; ++p) {
    const parity_facts& f = report.parity[p];
    left = left || f.missing || f.error || f.wrong_length || f.ends_in_interrupted_write || !f.index_agrees ||
           f.left > 0;
  }
  for (const file_facts& f : report.files) left = left || !f.exchanged.empty();
  if (report.fatal) return kScrubFatal;
  if (report.unrecoverable > 0 || not_found) return kScrubUnrecovered;
  return left ? kScrubRepairable : kScrubClean;
}

}  // namespace

int cmd_scrub(const volume_config& cfg, const scrub_options& options) {
  if (const int refused = refuse_own_outputs(cfg, options)) return refused;
  const volume_lock lock = lock_volume(cfg, options.repair ? lock_mode::exclusive : lock_mode::shared);
  if (lock.interrupted()) return kExitInterrupted;
  opened_volume vol;
  open_volume(cfg, vol);
  // A killed write's tails are damage -rebuild cuts, not lost files; the
  // first write of a volume killed leaves no index at all, only them.
  std::array<std::int64_t, kDataStripes> data_size{};
  for (int k = 0; k < kDataStripes; ++k) data_size[k] = vol.data.size(k);
  interrupted_write killed;
  const bool was_killed = find_interrupted_write(vol, data_size, killed);
  if (!was_killed) killed = interrupted_write{};
  if (!vol.have_index && !was_killed) {
    // A run that found nothing to scrub by is a run all the same: the log
    // and the state's history show it.
    scrub_report report;
    for (int k = 0; k < kDataStripes; ++k) report.data[k].missing = !vol.data.is_open(k);
    for (int p = 0; p < cfg.parity_count; ++p) {
      report.parity[p].error = parity_read_error(vol, p);
      report.parity[p].missing = !vol.parity_fd[p] && report.parity[p].error == 0;
      report.parity[p].index_agrees = false;
    }
    state_session(cfg, options, vol.index(), false).finish(report, kScrubUnrecovered);
    append_scrub_log(options.log_path, report, kScrubUnrecovered);
    return no_index(cfg, vol, options);
  }

  scrub_report report;
  scrubber s(cfg, options, vol, report);
  s.survey(was_killed, killed);
  // A name stands for the index's record of it, else for the first parity
  // stripe's copy that holds it.
  const auto record_of = [&](const std::string& name) {
    const file_record* rec = find_record(vol.index(), name.c_str());
    for (int p = 0; p < cfg.parity_count && !rec; ++p) rec = find_record(vol.own[p], name.c_str());
    return rec;
  };
  std::vector<const file_record*> every = options.names.empty() ? every_file(cfg, vol)
                                                                : std::vector<const file_record*>{};
  state_session state(cfg, options, vol.index());
  if (options.oldest > 0) every = oldest_slice(every, vol.index(), state.loaded(), options.oldest);
  // A name given twice is one file: scrubbed, and reported, once.
  std::vector<std::string> names;
  for (const std::string& name : options.names)
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  // The line's work: each file to scrub once (the repair passes start a
  // file's count again).
  std::uint64_t total = 0;
  const auto count = [&](const file_record* rec) {
    if (rec) total = rec->size > UINT64_MAX - total ? UINT64_MAX : total + rec->size;
  };
  for (const file_record* rec : every) count(rec);
  for (const std::string& name : names) count(record_of(name));
  progress().start(total, total);
  // False once the run is to go no further: a fatal error, or a signal
  // (no file is begun after it).
  const auto scrub = [&](const file_record& rec) {
    if (interrupted()) report.stopped = true;
    if (report.stopped) return false;
    progress().begin_item(rec.size);
    const std::size_t before = report.files.size();
    s.scrub_file(rec);
    if (report.files.size() > before) state.note(rec, report.files.back());
    return !report.fatal && !report.stopped;
  };
  // A stretch the index's scan stepped over after its last record is the
  // killed write's unfinished record when one was recognised: it hides no
  // file.
  const auto hides_a_file = [&](const index_gap& gap) {
    return !was_killed || gap.records_before < vol.index().count();
  };
  bool not_found = false;
  if (names.empty()) {
    for (const file_record* rec : every)
      if (!scrub(*rec)) break;
    // Damage the index had to step over, with no copy holding a record
    // the index lacks: the file it described is gone with its record.
    if (!report.fatal && every.size() == vol.index().count() &&
        std::any_of(vol.index().gaps.begin(), vol.index().gaps.end(), hides_a_file)) {
      file_facts lost;
      lost.name = "";
      lost.recoverable = false;
      lost.problem = "a damaged record on every parity stripe hides a file; it cannot be named or read";
      ++report.unrecoverable;
      report.files.push_back(std::move(lost));
    }
  } else {
    for (const std::string& name : names) {
      const file_record* rec = record_of(name);
      if (!rec) {
        std::fflush(stdout);
        print_line(stderr, "%s: no such file '%s' in the volume\n", program_name(), printable(name).c_str());
        not_found = true;
        file_facts missing;
        missing.name = name;
        missing.found = false;
        missing.recoverable = false;
        report.files.push_back(std::move(missing));
        continue;
      }
      if (!scrub(*rec)) break;
    }
  }
  progress().stop();

  int status = status_of(cfg, report, not_found);
  // Damage an earlier run found in a file this one did not scrub still
  // counts: a clean slice never hides it.
  report.state_kept = state.active();
  const auto known = state.finish(report, status);
  for (const auto& [name, v] : known) report.known_damage.push_back({name, v == scrub_verdict::unrecoverable});
  status = status_with_known(status, known);
  // The program ends by the signal once this returns (io/interrupt.h); the
  // document says so, as the shell will.
  if (interrupted()) status = 128 + interrupt_signal();
  append_scrub_log(options.log_path, report, status);
  if (options.json) print_json(cfg, report, status);
  else print_text(cfg, report);
  if (report.fatal) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", program_name(), report.fatal_message.c_str());
  }
  if (report.stopped) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: interrupted; stopped before the end (run planestore-scrub%s again to finish)\n",
                 program_name(), options.repair ? " --repair" : "");
  }
  return status;
}
