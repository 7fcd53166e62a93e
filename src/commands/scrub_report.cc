// planestore-scrub's report: the volume's state first (what is wrong with
// it as a whole and what to run), then one line per stripe, the files
// whose damage the stripes do not explain, and the summary; or one JSON
// document with the same facts.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "commands/labels.h"
#include "commands/salvage.h"
#include "commands/scrub_run.h"
#include "ui/json.h"
#include "ui/report.h"

namespace scrubbing {
namespace {

const char* plural(std::uint64_t n) { return n == 1 ? "" : "s"; }

// The last words of a stripe's line when a killed write left a tail on it:
// -rebuild cuts it, and the files before it are untouched.
constexpr const char* kInterruptedWrite = ", ends in an interrupted write (run planestore -rebuild)";

const std::string& label_of(const volume_config& cfg, int e) {
  return e < kDataStripes ? cfg.stripes[e].label : cfg.parities[e - kDataStripes].label;
}

const std::string& path_of(const volume_config& cfg, int e) {
  return e < kDataStripes ? cfg.stripes[e].path : cfg.parities[e - kDataStripes].path;
}

// A blank the eye does not see at either end of a path.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool writable(const volume_config& cfg, int e) {
  return e < kDataStripes ? cfg.stripes[e].writable : cfg.parities[e - kDataStripes].writable;
}

// "d2", "d2 and d5", "d0, d1 and p0".
std::string joined(const volume_config& cfg, const std::vector<int>& entries) {
  std::string s;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) s += i + 1 == entries.size() ? " and " : ", ";
    s += printable(label_of(cfg, entries[i]));
  }
  return s;
}

// The data stripes another looks exchanged with.
std::vector<int> partners_of(const scrub_report& r, int k) {
  std::vector<int> partners;
  for (const auto& [a, b] : r.exchanged)
    if (a == k || b == k) partners.push_back(a == k ? b : a);
  return partners;
}

unsigned exchanged_mask(const scrub_report& r) {
  unsigned mask = 0;
  for (const auto& [a, b] : r.exchanged) mask |= 1u << a | 1u << b;
  return mask;
}

// Whatever is wrong with a file is the stripes' above: its share of a
// stripe missing, short or exchanged, and nothing of its own (a wrong bit
// in its share of a stripe that holds it, its record on a parity stripe).
bool explained_by_stripes(const scrub_report& r, const file_facts& f) {
  if (!f.found || !f.recoverable || f.repaired || f.record_damaged || f.damaged_on == 0) return false;
  const unsigned stripe_wide = (~f.held | exchanged_mask(r)) & 0xffu;
  return (f.damaged_on & ~stripe_wide) == 0;
}

bool damaged(const file_facts& f) { return !f.recoverable || f.wrong > 0 || f.from_rows != 0; }

// What the volume as a whole needs, by what puts it right, each a list of
// stripes (parity_entry numbering).
struct volume_state {
  std::vector<int> missing, wrong_length, unreadable, interrupted, index_differs;
  std::vector<int> wrong_bytes, read_only_wrong;  // bytes found wrong and left, exchanges aside
  std::vector<int> repaired;
  std::uint64_t repaired_bytes = 0;
  std::vector<int> blanks;
  bool nothing_wrong = false;  // nothing left wrong once the run ends (what it repaired aside)
};

volume_state state_of(const volume_config& cfg, const scrub_report& r) {
  volume_state s;
  const unsigned exchanged = exchanged_mask(r);
  const auto wrong = [&](int e, std::uint64_t left, std::uint64_t repaired) {
    if (left > 0) (writable(cfg, e) ? s.wrong_bytes : s.read_only_wrong).push_back(e);
    if (repaired > 0) s.repaired.push_back(e);
    s.repaired_bytes += repaired;
  };
  for (int k = 0; k < kDataStripes; ++k) {
    const data_facts& d = r.data[k];
    if (d.missing) s.missing.push_back(k);
    if (d.wrong_length) s.wrong_length.push_back(k);
    if (d.unreadable) s.unreadable.push_back(k);
    if (d.ends_in_interrupted_write) s.interrupted.push_back(k);
    if (!(exchanged & (1u << k))) wrong(k, d.left, d.repaired);
  }
  for (int p = 0; p < cfg.parity_count; ++p) {
    const parity_facts& f = r.parity[p];
    const int e = parity_entry(p);
    if (f.missing) s.missing.push_back(e);
    if (f.error) s.unreadable.push_back(e);
    if (f.wrong_length) s.wrong_length.push_back(e);
    if (f.ends_in_interrupted_write) s.interrupted.push_back(e);
    if (!f.missing && !f.error && !f.index_agrees) s.index_differs.push_back(e);
    wrong(e, f.left, f.repaired);
  }
  s.blanks = blank_paths(cfg);
  s.nothing_wrong = r.unrecoverable == 0 && s.missing.empty() && s.wrong_length.empty() && s.unreadable.empty() &&
                    s.interrupted.empty() && s.index_differs.empty() && r.exchanged.empty() &&
                    s.wrong_bytes.empty() && s.read_only_wrong.empty();
  return s;
}

std::string state_lines(const volume_config& cfg, const scrub_report& r) {
  const volume_state s = state_of(cfg, r);
  std::string out = "volume:\n";
  const auto line = [&](const std::string& text) { out += "  " + text + "\n"; };
  // The verb for one stripe or for several.
  const auto verb = [](const std::vector<int>& v, const char* one, const char* many) {
    return v.size() == 1 ? one : many;
  };
  if (r.unrecoverable)
    line(format_text("%llu file%s cannot be read back (listed below)", static_cast<unsigned long long>(r.unrecoverable),
                     plural(r.unrecoverable)));
  if (!s.missing.empty())
    line(joined(cfg, s.missing) + verb(s.missing, " is", " are") + " missing: run planestore -rebuild");
  if (!s.wrong_length.empty())
    line(joined(cfg, s.wrong_length) + verb(s.wrong_length, " has", " have") +
         " the wrong length: run planestore -rebuild");
  if (!s.unreadable.empty())
    line(joined(cfg, s.unreadable) + " cannot be read: replace " + verb(s.unreadable, "it", "them") +
         ", then run planestore -rebuild");
  if (!s.interrupted.empty())
    line(joined(cfg, s.interrupted) + verb(s.interrupted, " ends", " end") +
         " in an interrupted write: run planestore -rebuild");
  if (!s.index_differs.empty())
    line(joined(cfg, s.index_differs) +
         verb(s.index_differs, " holds a copy of the index that differs", " hold copies of the index that differ") +
         ": run planestore -rebuild");
  for (const auto& [a, b] : r.exchanged)
    line(joined(cfg, {a, b}) + " look exchanged: swap their paths in the configuration (never --repair)");
  if (!s.wrong_bytes.empty())
    line(joined(cfg, s.wrong_bytes) + verb(s.wrong_bytes, " holds", " hold") +
         " bytes found wrong: run planestore-scrub --repair");
  if (!s.read_only_wrong.empty())
    line(joined(cfg, s.read_only_wrong) + verb(s.read_only_wrong, " holds", " hold") + " bytes found wrong but " +
         verb(s.read_only_wrong, "is", "are") + " read-only in the configuration: --repair leaves " +
         verb(s.read_only_wrong, "it", "them"));
  if (!s.repaired.empty())
    line(format_text("rewrote %llu byte%s found wrong on ", static_cast<unsigned long long>(s.repaired_bytes),
                     plural(s.repaired_bytes)) +
         joined(cfg, s.repaired));
  if (s.nothing_wrong)
    line(!s.repaired.empty() ? "nothing wrong is left" : r.stopped ? "nothing wrong found so far" : "nothing wrong found");
  for (const int e : s.blanks) line(blank_path_news(cfg, e));
  const std::size_t stripes = kDataStripes + static_cast<std::size_t>(cfg.parity_count);
  for (const std::vector<int>& group : r.shared_file_systems)
    line(group.size() == stripes
             ? format_text("all %zu stripes are on one file system: one disk failing loses them all", stripes)
             : joined(cfg, group) + " share one file system: one disk failing loses them all");
  return out;
}

std::string data_state(const volume_config& cfg, const scrub_report& r, int k) {
  const data_facts& d = r.data[k];
  if (d.missing) return "missing (run planestore -rebuild)";
  if (d.wrong_length) return "wrong length (run planestore -rebuild)";
  // The bytes an exchanged stripe gets wrong are the other's: no count of
  // them says more than the exchange.
  if (const std::vector<int> partners = partners_of(r, k); !partners.empty())
    return "exchanged with " + joined(cfg, partners) + " (swap their paths in the configuration)" +
           (d.ends_in_interrupted_write ? kInterruptedWrite : "");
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

std::string rebuilt_from(const volume_config& cfg, unsigned from_rows) {
  const std::string s = data_stripe_labels(cfg, from_rows & 0xffu);
  return s.empty() ? "" : " (rebuilt from parity: " + s + ")";
}

// Where a file that fails on its bytes cannot be recovered, under its own
// line: the first ranges the salvage pass found, and what to run.
std::string fault_lines(const volume_config& cfg, const file_facts& f) {
  if (!f.salvaged) return {};
  constexpr std::size_t kShown = 10;
  const salvaged_file& s = f.salvage;
  std::string out;
  for (std::size_t i = 0; i < s.unrecovered.size() && i < kShown; ++i)
    out += "    not recovered: " + unrecovered_text(cfg, s.unrecovered[i]) + "\n";
  if (s.unrecovered.size() > kShown || s.more)
    out += format_text("    ... %llu bytes not recovered in all\n", static_cast<unsigned long long>(s.unrecovered_bytes));
  if (s.unrecovered.empty()) out += "    every block decodes, but the SHA-256 does not match\n";
  out += format_text("    run planestore-scrub -c %s --salvage '%s' OUT to write every block that can be recovered\n",
                     printable(cfg.config_path).c_str(), printable(f.name).c_str());
  return out;
}

// Each file the stripes above do not account for, then one line for all
// those they do.
std::string file_lines(const volume_config& cfg, const scrub_report& r) {
  std::string out;
  std::uint64_t explained = 0;
  unsigned explained_rows = 0;
  for (const file_facts& f : r.files) {
    if (!f.found || !damaged(f)) continue;
    if (explained_by_stripes(r, f)) {
      ++explained;
      explained_rows |= f.from_rows;
      continue;
    }
    if (!f.recoverable) {
      if (f.name.empty()) out += format_text("  unrecoverable: %s\n", f.problem.c_str());
      else out += format_text("  '%s': unrecoverable: %s\n", printable(f.name).c_str(), f.problem.c_str());
      out += fault_lines(cfg, f);
      continue;
    }
    out += format_text("  '%s': %s%s\n", printable(f.name).c_str(), f.repaired ? "repaired" : "damaged, recoverable",
                       rebuilt_from(cfg, f.from_rows).c_str());
  }
  if (explained)
    out += format_text("  %llu file%s damaged only by the stripes above, %srecoverable%s\n",
                       static_cast<unsigned long long>(explained), plural(explained), explained == 1 ? "" : "all ",
                       rebuilt_from(cfg, explained_rows).c_str());
  return out.empty() ? out : "files:\n" + out;
}

std::string margin_clause(const volume_margin& m) {
  if (m.none) return "; margin none (some file cannot be read back now)";
  if (!m.bounded) return "";
  if (m.value == 0) return "; margin 0 (every file reads back now, but losing any more data stripes may lose some)";
  return format_text("; margin %d (every file would still read back with any %d more data stripe%s lost)", m.value,
                     m.value, plural(static_cast<std::uint64_t>(m.value)));
}

void stripe_list(json_writer& w, const volume_config& cfg, const std::vector<int>& entries) {
  w.begin_array();
  for (const int e : entries) {
    w.begin_object();
    w.bytes_member("label", label_of(cfg, e));
    w.end_object();
  }
  w.end_array();
}

void json_volume(json_writer& w, const volume_config& cfg, const scrub_report& r) {
  const volume_state s = state_of(cfg, r);
  w.key("volume");
  w.begin_object();
  w.key("nothing_wrong");
  w.boolean(s.nothing_wrong);
  w.key("unrecoverable_files");
  w.unsigned_integer(r.unrecoverable);
  const auto list = [&](const char* key, const std::vector<int>& entries) {
    w.key(key);
    stripe_list(w, cfg, entries);
  };
  list("missing", s.missing);
  list("wrong_length", s.wrong_length);
  list("unreadable", s.unreadable);
  list("interrupted_write", s.interrupted);
  list("index_differs", s.index_differs);
  w.key("exchanged");
  w.begin_array();
  for (const auto& [a, b] : r.exchanged) stripe_list(w, cfg, {a, b});
  w.end_array();
  std::vector<int> wrong = s.wrong_bytes;
  wrong.insert(wrong.end(), s.read_only_wrong.begin(), s.read_only_wrong.end());
  std::sort(wrong.begin(), wrong.end());
  list("wrong_bytes", wrong);
  list("repaired", s.repaired);
  list("blank_paths", s.blanks);
  w.key("shared_file_systems");
  w.begin_array();
  for (const std::vector<int>& group : r.shared_file_systems) stripe_list(w, cfg, group);
  w.end_array();
  w.end_object();
}

}  // namespace

std::vector<int> blank_paths(const volume_config& cfg) {
  std::vector<int> blanks;
  for (int e = 0; e < kDataStripes + cfg.parity_count; ++e) {
    const std::string& path = path_of(cfg, e);
    if (!path.empty() && (is_blank(path.front()) || is_blank(path.back()))) blanks.push_back(e);
  }
  return blanks;
}

std::string blank_path_news(const volume_config& cfg, int e) {
  const std::string& path = path_of(cfg, e);
  const bool begins = is_blank(path.front()), ends = is_blank(path.back());
  return format_text("the path of %s, '%s', %s with a blank (the configuration's fields are never trimmed)",
                     printable(label_of(cfg, e)).c_str(), printable(path).c_str(),
                     begins && ends ? "begins and ends" : begins ? "begins" : "ends");
}

volume_margin margin_of(const scrub_report& r) {
  volume_margin m;
  if (r.unrecoverable > 0) {
    m.none = true;
    return m;
  }
  for (const file_facts& f : r.files) {
    if (f.margin < 0) continue;
    m.value = m.bounded ? std::min(m.value, f.margin) : f.margin;
    m.bounded = true;
  }
  return m;
}

// The text report, written in one piece: to a reader that stopped reading,
// a second signal then ends the write instead of each line waiting anew.
void print_text(const volume_config& cfg, const scrub_report& r) {
  std::string out = state_lines(cfg, r);
  out += "data stripes:\n";
  for (int k = 0; k < kDataStripes; ++k)
    out += format_text("  %s (%s): %s\n", printable(cfg.stripes[k].label).c_str(), printable(cfg.stripes[k].path).c_str(),
                       data_state(cfg, r, k).c_str());
  out += "parity stripes:\n";
  for (int p = 0; p < cfg.parity_count; ++p)
    out += format_text("  %s (%s): %s\n", printable(cfg.parities[p].label).c_str(), printable(cfg.parities[p].path).c_str(),
                       parity_state(r.parity[p]).c_str());
  out += file_lines(cfg, r);
  out += format_text("%llu file(s) verified (%llu bytes), %llu degraded but recoverable, %llu unrecoverable",
                     static_cast<unsigned long long>(r.verified_files), static_cast<unsigned long long>(r.verified_bytes),
                     static_cast<unsigned long long>(r.degraded), static_cast<unsigned long long>(r.unrecoverable));
  out += margin_clause(margin_of(r));
  out += "\n";
  if (!r.known_damage.empty()) {
    out += format_text("earlier runs found damage in %zu file%s not scrubbed since:", r.known_damage.size(),
                       plural(r.known_damage.size()));
    for (std::size_t i = 0; i < r.known_damage.size() && i < 10; ++i)
      out += (i ? ", " : " ") + printable(r.known_damage[i].name) +
             (r.known_damage[i].unrecoverable ? " (unrecoverable)" : "");
    out += r.known_damage.size() > 10 ? ", ...\n" : "\n";
  }
  std::fputs(out.c_str(), stdout);
}

void print_json(const volume_config& cfg, const scrub_report& r, int status) {
  json_writer w;
  w.begin_object();
  w.bytes_member("config", cfg.config_path);
  json_volume(w, cfg, r);
  w.key("data_stripes");
  w.begin_array();
  for (int k = 0; k < kDataStripes; ++k) {
    const data_facts& d = r.data[k];
    const std::vector<int> partners = partners_of(r, k);
    w.begin_object();
    w.bytes_member("label", cfg.stripes[k].label);
    w.bytes_member("path", cfg.stripes[k].path);
    w.key("state");
    w.string(d.missing          ? "missing"
             : d.wrong_length   ? "wrong_length"
             : !partners.empty() ? "exchanged"
             : d.unreadable     ? "unreadable"
                                : "ok");
    w.key("exchanged_with");
    stripe_list(w, cfg, partners);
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
    if (f.found && !damaged(f)) continue;
    w.begin_object();
    w.bytes_member("name", f.name);
    w.key("state");
    w.string(!f.found ? "not_found" : !f.recoverable ? "unrecoverable" : f.repaired ? "repaired" : "recoverable");
    if (!f.recoverable && f.found) {
      w.key("problem");
      w.string(f.problem);
    }
    if (f.salvaged) {
      w.key("unrecovered");
      w.begin_array();
      for (const unrecovered_range& u : f.salvage.unrecovered) {
        w.begin_object();
        w.key("offset").integer(u.offset);
        w.key("length").integer(u.length);
        w.key("reason").string(unrecovered_reason_key(u));
        std::vector<int> lost;
        for (int k = 0; k < kDataStripes; ++k)
          if (u.lost >> k & 1) lost.push_back(k);
        w.key("lost_stripes");
        stripe_list(w, cfg, lost);
        w.end_object();
      }
      w.end_array();
      w.key("unrecovered_bytes").integer(f.salvage.unrecovered_bytes);
    }
    w.key("explained_by_stripes");
    w.boolean(explained_by_stripes(r, f));
    std::vector<int> rebuilt;
    for (int k = 0; k < kDataStripes; ++k)
      if (f.from_rows & (1u << k)) rebuilt.push_back(k);
    w.key("rebuilt_from_parity");
    stripe_list(w, cfg, rebuilt);
    w.key("exchanged");
    w.begin_array();
    for (const auto& [a, b] : f.exchanged) stripe_list(w, cfg, {a, b});
    w.end_array();
    w.key("margin");
    if (f.margin >= 0) w.integer(f.margin);
    else w.null();
    w.end_object();
  }
  w.end_array();
  if (r.state_kept) {
    w.key("known_damage");
    w.begin_array();
    for (const auto& k : r.known_damage) {
      w.begin_object();
      w.bytes_member("name", k.name);
      w.key("verdict").string(k.unrecoverable ? "unrecoverable" : "damaged");
      w.end_object();
    }
    w.end_array();
  }
  const volume_margin m = margin_of(r);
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
  if (m.bounded && !m.none) w.integer(m.value);
  else w.null();
  w.key("exit_status");
  w.integer(status);
  w.end_object();
  w.end_object();
  std::fputs(w.text().c_str(), stdout);
}

}  // namespace scrubbing
