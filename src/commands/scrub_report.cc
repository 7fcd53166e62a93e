// planestore-scrub's report: one line per stripe and per damaged file, or
// one JSON document with the same facts.
#include <cstdio>
#include <cstring>

#include "commands/scrub_run.h"
#include "ui/json.h"
#include "ui/report.h"

namespace scrubbing {
namespace {

const char* plural(std::uint64_t n) { return n == 1 ? "" : "s"; }

// The last words of a stripe's line when a killed write left a tail on it:
// -rebuild cuts it, and the files before it are untouched.
constexpr const char* kInterruptedWrite = ", ends in an interrupted write (run planestore -rebuild)";

std::string data_state(const data_facts& d) {
  if (d.missing) return "missing (run planestore -rebuild)";
  if (d.wrong_length) return "wrong length (run planestore -rebuild)";
  std::string s = d.unreadable ? format_text("unreadable in %llu range%s", static_cast<unsigned long long>(d.unreadable),
                                             plural(d.unreadable))
                               : "ok";
  if (d.bch_bits) s += format_text(", %llu bit%s corrected by BCH", static_cast<unsigned long long>(d.bch_bits), plural(d.bch_bits));
  if (d.padding_bits)
    s += format_text(", %llu padding bit%s wrong", static_cast<unsigned long long>(d.padding_bits), plural(d.padding_bits));
  if (d.parity_bytes)
    s += format_text(", %llu byte%s wrong (found through the parity)", static_cast<unsigned long long>(d.parity_bytes),
                     plural(d.parity_bytes));
  if (d.repaired) s += format_text(", %llu byte%s repaired", static_cast<unsigned long long>(d.repaired), plural(d.repaired));
  if (d.ends_in_interrupted_write) s += kInterruptedWrite;
  return s;
}

std::string parity_state(const parity_facts& f) {
  if (f.missing) return "missing (run planestore -rebuild)";
  if (f.error) return format_text("unreadable (%s; replace it, then run planestore -rebuild)", std::strerror(f.error));
  std::string s = f.wrong_length ? "wrong length (run planestore -rebuild)" : "ok";
  if (f.row_bytes) s += format_text(", %llu row byte%s wrong", static_cast<unsigned long long>(f.row_bytes), plural(f.row_bytes));
  if (f.bch_bytes) s += format_text(", %llu BCH byte%s wrong", static_cast<unsigned long long>(f.bch_bytes), plural(f.bch_bytes));
  if (f.headers) s += format_text(", %llu record header%s wrong", static_cast<unsigned long long>(f.headers), plural(f.headers));
  if (f.repaired) s += format_text(", %llu byte%s repaired", static_cast<unsigned long long>(f.repaired), plural(f.repaired));
  s += f.index_agrees ? ", index agrees" : ", index differs (run planestore -rebuild)";
  if (f.ends_in_interrupted_write) s += kInterruptedWrite;
  return s;
}

}  // namespace

// The text report, written in one piece: to a reader that stopped reading,
// a second signal then ends the write instead of each line waiting anew.
void print_text(const volume_config& cfg, const scrub_report& r) {
  std::string out;
  out += "data stripes:\n";
  for (int k = 0; k < kDataStripes; ++k)
    out += format_text("  %s (%s): %s\n", printable(cfg.stripes[k].label).c_str(), printable(cfg.stripes[k].path).c_str(),
                       data_state(r.data[k]).c_str());
  out += "parity stripes:\n";
  for (int p = 0; p < cfg.parity_count; ++p)
    out += format_text("  %s (%s): %s\n", printable(cfg.parities[p].label).c_str(), printable(cfg.parities[p].path).c_str(),
                       parity_state(r.parity[p]).c_str());
  bool header = false;
  std::vector<std::pair<int, int>> told;  // each exchange is said once
  for (const file_facts& f : r.files) {
    if (!f.found || (f.recoverable && f.wrong == 0 && f.from_rows == 0)) continue;
    if (!header) out += "files:\n";
    header = true;
    if (!f.recoverable) {
      if (f.name.empty()) out += format_text("  unrecoverable: %s\n", f.problem.c_str());
      else out += format_text("  '%s': unrecoverable: %s\n", printable(f.name).c_str(), f.problem.c_str());
      continue;
    }
    std::string stripes;
    for (int k = 0; k < kDataStripes; ++k)
      if (f.from_rows & (1u << k)) stripes += (stripes.empty() ? "" : ", ") + printable(cfg.stripes[k].label);
    out += format_text("  '%s': damaged, recoverable%s%s%s\n", printable(f.name).c_str(),
                       stripes.empty() ? "" : " (rebuilt from parity: ", stripes.c_str(), stripes.empty() ? "" : ")");
    for (const auto& pair : f.exchanged) {
      if (std::find(told.begin(), told.end(), pair) != told.end()) continue;
      told.push_back(pair);
      out += format_text("  data stripes %s and %s look exchanged; swap their paths in the configuration\n",
                         printable(cfg.stripes[pair.first].label).c_str(), printable(cfg.stripes[pair.second].label).c_str());
    }
    if (f.repaired) out += format_text("  '%s': repaired\n", printable(f.name).c_str());
  }
  out += format_text("%llu file(s) verified (%llu bytes), %llu degraded but recoverable, %llu unrecoverable",
                     static_cast<unsigned long long>(r.verified_files), static_cast<unsigned long long>(r.verified_bytes),
                     static_cast<unsigned long long>(r.degraded), static_cast<unsigned long long>(r.unrecoverable));
  if (r.margin >= 0) out += format_text("; margin %d (data stripes each file can still lose)", r.margin);
  out += "\n";
  std::fputs(out.c_str(), stdout);
}

void print_json(const volume_config& cfg, const scrub_report& r, int status) {
  json_writer w;
  w.begin_object();
  w.bytes_member("config", cfg.config_path);
  w.key("data_stripes");
  w.begin_array();
  for (int k = 0; k < kDataStripes; ++k) {
    const data_facts& d = r.data[k];
    w.begin_object();
    w.bytes_member("label", cfg.stripes[k].label);
    w.bytes_member("path", cfg.stripes[k].path);
    w.key("state");
    w.string(d.missing ? "missing" : d.wrong_length ? "wrong_length" : d.unreadable ? "unreadable" : "ok");
    w.key("interrupted_write");
    w.boolean(d.ends_in_interrupted_write);
    w.key("unreadable_ranges");
    w.unsigned_integer(d.unreadable);
    w.key("bch_corrected_bits");
    w.unsigned_integer(d.bch_bits);
    w.key("padding_wrong_bits");
    w.unsigned_integer(d.padding_bits);
    w.key("parity_wrong_bytes");
    w.unsigned_integer(d.parity_bytes);
    w.key("repaired_bytes");
    w.unsigned_integer(d.repaired);
    w.end_object();
  }
  w.end_array();
  w.key("parity_stripes");
  w.begin_array();
  for (int p = 0; p < cfg.parity_count; ++p) {
    const parity_facts& f = r.parity[p];
    w.begin_object();
    w.bytes_member("label", cfg.parities[p].label);
    w.bytes_member("path", cfg.parities[p].path);
    w.key("state");
    w.string(f.missing ? "missing" : f.error ? "unreadable" : f.wrong_length ? "wrong_length" : "ok");
    if (f.error) {
      w.key("error");
      w.string(std::strerror(f.error));
    }
    w.key("interrupted_write");
    w.boolean(f.ends_in_interrupted_write);
    w.key("row_wrong_bytes");
    w.unsigned_integer(f.row_bytes);
    w.key("bch_wrong_bytes");
    w.unsigned_integer(f.bch_bytes);
    w.key("wrong_headers");
    w.unsigned_integer(f.headers);
    w.key("repaired_bytes");
    w.unsigned_integer(f.repaired);
    w.key("index_agrees");
    w.boolean(f.index_agrees);
    w.end_object();
  }
  w.end_array();
  w.key("files");
  w.begin_array();
  for (const file_facts& f : r.files) {
    if (f.found && f.recoverable && f.wrong == 0 && f.from_rows == 0) continue;
    w.begin_object();
    w.bytes_member("name", f.name);
    w.key("state");
    w.string(!f.found ? "not_found" : !f.recoverable ? "unrecoverable" : f.repaired ? "repaired" : "recoverable");
    if (!f.recoverable && f.found) {
      w.key("problem");
      w.string(f.problem);
    }
    // Stripes by label, each with its exact bytes beside the text.
    const auto stripe = [&](int k) {
      w.begin_object();
      w.bytes_member("label", cfg.stripes[k].label);
      w.end_object();
    };
    w.key("rebuilt_from_parity");
    w.begin_array();
    for (int k = 0; k < kDataStripes; ++k)
      if (f.from_rows & (1u << k)) stripe(k);
    w.end_array();
    w.key("exchanged");
    w.begin_array();
    for (const auto& [a, b] : f.exchanged) {
      w.begin_array();
      stripe(a);
      stripe(b);
      w.end_array();
    }
    w.end_array();
    w.key("margin");
    if (f.found) w.integer(f.margin);
    else w.null();
    w.end_object();
  }
  w.end_array();
  w.key("summary");
  w.begin_object();
  w.key("verified_files");
  w.unsigned_integer(r.verified_files);
  w.key("verified_bytes");
  w.unsigned_integer(r.verified_bytes);
  w.key("degraded_recoverable");
  w.unsigned_integer(r.degraded);
  w.key("unrecoverable");
  w.unsigned_integer(r.unrecoverable);
  w.key("margin");
  if (r.margin >= 0) w.integer(r.margin);
  else w.null();
  w.key("exit_status");
  w.integer(status);
  w.end_object();
  w.end_object();
  std::fputs(w.text().c_str(), stdout);
}

}  // namespace scrubbing
