// planestore-scrub --status: the scrub state held against the index (its
// records' headers only, no data): how long ago the files were scrubbed,
// the damage known and not put right since, and what each run found and
// repaired per stripe. The text and the JSON document tell the same.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands/scrub_run.h"
#include "commands/scrub_state.h"
#include "format/index.h"
#include "format/volume_config.h"
#include "io/text.h"
#include "ui/json.h"
#include "ui/report.h"

using namespace scrubbing;

namespace {

constexpr std::uint64_t kDayNs = 86400ull * 1000000000ull;

struct age_bucket {
  const char* text;
  const char* key;
  std::uint64_t below_days;  // scrubbed less than this many days ago (0: never scrubbed)
  std::uint64_t files = 0, bytes = 0;
};

struct state_view {
  std::uint64_t files = 0, bytes = 0;
  std::vector<age_bucket> ages;
  bool any_scrubbed = false;
  std::uint64_t oldest = 0;
  std::vector<std::pair<std::string, scrub_verdict>> known;
};

state_view view_of(const volume_index& index, const scrub_state& state, std::uint64_t now) {
  state_view v;
  v.ages = {{"never scrubbed", "never", 0},
            {"under 7 days", "under_7_days", 7},
            {"7 to 30 days", "7_to_30_days", 30},
            {"30 to 90 days", "30_to_90_days", 90},
            {"90 days or more", "90_days_or_more", UINT64_MAX}};
  for (std::size_t pos = 0; pos < index.count(); ++pos) {
    const file_record& rec = index.records[pos];
    ++v.files;
    v.bytes += rec.size;
    const auto e = state.files.find(pos);
    age_bucket* b = &v.ages[0];
    if (e != state.files.end()) {
      const std::uint64_t days = now > e->second.time ? (now - e->second.time) / kDayNs : 0;
      b = &*std::find_if(v.ages.begin() + 1, v.ages.end(), [&](const age_bucket& a) { return days < a.below_days; });
      v.oldest = v.any_scrubbed ? std::min(v.oldest, e->second.time) : e->second.time;
      v.any_scrubbed = true;
      if (e->second.last == scrub_verdict::damaged || e->second.last == scrub_verdict::unrecoverable)
        v.known.emplace_back(rec.name, e->second.last);
    }
    ++b->files;
    b->bytes += rec.size;
  }
  return v;
}

std::string label_at(const volume_config& cfg, std::size_t e) {
  if (e < kDataStripes) return printable(cfg.stripes[e].label);
  if (e - kDataStripes < static_cast<std::size_t>(cfg.parity_count)) return printable(cfg.parities[e - kDataStripes].label);
  return format_text("#%zu", e);
}

std::string bar(std::uint64_t bytes, std::uint64_t most) {
  if (bytes == 0 || most == 0) return "";
  const std::size_t n = std::max<std::size_t>(1, static_cast<std::size_t>(bytes * 30.0L / most));
  return "  " + std::string(n, '#');
}

unsigned long long ull(std::uint64_t n) { return n; }

void print_text(const volume_config& cfg, const std::string& path, const state_view& v, const scrub_state& s) {
  std::string out = format_text("scrub state: %s\n", printable(path).c_str());
  out += format_text("files: %llu (%llu bytes)\n", ull(v.files), ull(v.bytes));
  out += "scrub age:\n";
  std::uint64_t most = 0;
  for (const age_bucket& b : v.ages) most = std::max(most, b.bytes);
  for (const age_bucket& b : v.ages)
    out += format_text("  %-15s %8llu files %14llu bytes%s\n", b.text, ull(b.files), ull(b.bytes),
                       bar(b.bytes, most).c_str());
  out += "oldest scrub: " + (v.any_scrubbed ? utc_text(v.oldest) : std::string("none")) + "\n";
  if (s.runs.empty()) {
    out += "last run: none\n";
  } else {
    const run_entry& r = s.runs.back();
    out += format_text("last run: %s, %llu file%s (%llu bytes), exit status %d\n", utc_text(r.time).c_str(),
                       ull(r.files), r.files == 1 ? "" : "s", ull(r.bytes), r.status);
  }
  if (v.known.empty()) {
    out += "known damage: none\n";
  } else {
    out += format_text("known damage: %zu file%s not repaired since found\n", v.known.size(),
                       v.known.size() == 1 ? "" : "s");
    for (std::size_t i = 0; i < v.known.size() && i < 10; ++i)
      out += format_text("  %s (%s)\n", printable(v.known[i].first).c_str(), verdict_name(v.known[i].second));
    if (v.known.size() > 10) out += format_text("  ... and %zu more\n", v.known.size() - 10);
  }
  out += "runs (errors found/repaired per stripe):\n";
  if (s.runs.empty()) out += "  none\n";
  for (const run_entry& r : s.runs) {
    out += format_text("  %s  status %d ", utc_text(r.time).c_str(), r.status);
    for (std::size_t e = 0; e < r.stripes.size(); ++e)
      out += format_text(" %s %llu/%llu", label_at(cfg, e).c_str(), ull(r.stripes[e].first), ull(r.stripes[e].second));
    out += "\n";
  }
  std::fputs(out.c_str(), stdout);
}

void print_json(const volume_config& cfg, const std::string& path, const state_view& v, const scrub_state& s,
                int status) {
  json_writer w;
  w.begin_object();
  w.bytes_member("config", cfg.config_path);
  w.bytes_member("state", path);
  w.key("files").integer(v.files);
  w.key("bytes").integer(v.bytes);
  w.key("age").begin_array();
  for (const age_bucket& b : v.ages) {
    w.begin_object();
    w.key("scrubbed").string(b.key);
    w.key("files").integer(b.files);
    w.key("bytes").integer(b.bytes);
    w.end_object();
  }
  w.end_array();
  w.key("oldest_scrub");
  if (v.any_scrubbed) w.string(utc_text(v.oldest));
  else w.null();
  const auto run_members = [&](const run_entry& r) {
    w.key("time").string(utc_text(r.time));
    w.key("files").integer(r.files);
    w.key("bytes").integer(r.bytes);
    w.key("exit_status").integer(r.status);
  };
  w.key("last_run");
  if (s.runs.empty()) {
    w.null();
  } else {
    w.begin_object();
    run_members(s.runs.back());
    w.end_object();
  }
  w.key("known_damage").begin_array();
  for (const auto& [name, verdict] : v.known) {
    w.begin_object();
    w.bytes_member("name", name);
    w.key("verdict").string(verdict_name(verdict));
    w.end_object();
  }
  w.end_array();
  w.key("runs").begin_array();
  for (const run_entry& r : s.runs) {
    w.begin_object();
    run_members(r);
    w.key("stripes").begin_array();
    for (std::size_t e = 0; e < r.stripes.size(); ++e) {
      w.begin_object();
      w.key("label").string(label_at(cfg, e));
      w.key("found").integer(r.stripes[e].first);
      w.key("repaired").integer(r.stripes[e].second);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.key("summary").begin_object();
  w.key("exit_status").integer(status);
  w.end_object();
  w.end_object();
  std::fputs(w.text().c_str(), stdout);
}

}  // namespace

int cmd_scrub_status(const volume_config& cfg, const scrub_options& options) {
  if (const int refused = refuse_own_outputs(cfg, options)) return refused;
  volume_index index;
  int position = -1;
  if (choose_index(cfg, index, position, scan_reads::headers) != 0) {
    std::fprintf(stderr, "%s: no readable parity stripe; cannot show the scrub state\n", program_name());
    if (options.json) std::fputs(json_error_document("no readable parity stripe", kScrubUnrecovered).c_str(), stdout);
    return kScrubUnrecovered;
  }
  const std::string path = state_path_for(cfg, options);
  scrub_state state;
  if (path.empty())
    std::fprintf(stderr, "%s: warning: the configuration %s is not a regular file; no scrub state is kept "
                 "(name one with --state FILE)\n", program_name(), printable(cfg.config_path).c_str());
  else
    state = load_state(path, index, current_ids(cfg), true);
  const state_view v = view_of(index, state, now_ns());
  const int status = status_with_known(kScrubClean, v.known);
  if (options.json) print_json(cfg, path, v, state, status);
  else print_text(cfg, path, v, state);
  return status;
}
