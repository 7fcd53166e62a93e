// The hints' wording, and the look at the volume behind them: each stripe
// judged as -rebuild judges it (by its length against the index), each
// stripe whose damage a retrieval worked around in memory only, the paths
// of the configuration. Only ever run where standard error is a terminal.
#include "commands/hints.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/labels.h"
#include "commands/status.h"
#include "format/record_writer.h"
#include "format/volume.h"
#include "recovery/salvage.h"
#include "recovery/retrieve.h"
#include "ui/report.h"

namespace {

// Keeps errno across a look at the volume: the error a run is about to
// report (a failed write of standard output) stays its own.
class errno_kept {
 public:
  errno_kept() : saved_(errno) {}
  ~errno_kept() { errno = saved_; }
  errno_kept(const errno_kept&) = delete;
  errno_kept& operator=(const errno_kept&) = delete;

 private:
  int saved_;
};

std::vector<std::string>& collected() {
  static std::vector<std::string> hints;
  return hints;
}

constexpr const char* kRunRebuild = "run planestore -rebuild";
constexpr const char* kRunRepair = "the bytes on disk are still wrong: run planestore-scrub --repair";

std::string data_name(const volume_config& cfg, int k) {
  return "data stripe " + printable(cfg.stripes[k].label) + " (" + printable(cfg.stripes[k].path) + ")";
}

std::string parity_name(const volume_config& cfg, int p) {
  return "parity stripe " + printable(cfg.parities[p].label) + " (" + printable(cfg.parities[p].path) + ")";
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// "begins with a blank", "ends in a blank", both, or empty.
std::string blank_ends(std::string_view path) {
  const bool front = !path.empty() && blank(path.front());
  const bool back = !path.empty() && blank(path.back());
  if (front && back) return "begins and ends with a blank";
  if (front) return "begins with a blank";
  if (back) return "ends in a blank";
  return {};
}

bool missing_error(int e) { return e == ENOENT || e == ENOTDIR; }

// Why -rebuild would replace a stripe, as a hint says it.
enum class cause { none, missing, unreadable, shorter, longer, damaged_copy };

struct stripe_judgment {
  cause why = cause::none;
  int err = 0;  // unreadable: the system's error
};

std::string cause_text(const stripe_judgment& j) {
  switch (j.why) {
    case cause::missing: return "is missing";
    case cause::unreadable: return std::string("cannot be read: ") + std::strerror(j.err);
    case cause::shorter: return "is shorter than the others";
    case cause::longer: return "is longer than the others";
    case cause::damaged_copy: return "holds a damaged copy of the index";
    case cause::none: break;
  }
  return {};
}

bool is_directory(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

stripe_judgment judge_length(std::int64_t size, std::uint64_t extent) {
  if (static_cast<std::uint64_t>(size) < extent) return {cause::shorter, 0};
  if (static_cast<std::uint64_t>(size) > extent) return {cause::longer, 0};
  return {};
}

bool listed_in(const std::vector<int>& list, int x) { return std::find(list.begin(), list.end(), x) != list.end(); }

// The hint for one stripe: what is wrong with it (and more to say about
// that) and what to do.
std::string stripe_hint(const std::string& name, const stripe_judgment& j, const std::string& more, bool writable,
                        bool beyond_parity) {
  const std::string text = name + " " + cause_text(j) + more + "; ";
  if (j.why == cause::unreadable) return text + "replace it, then " + kRunRebuild;
  if (!writable) return text + "it is read-only (ro) in the configuration, so -rebuild cannot replace it";
  if (beyond_parity)
    return text + "more data stripes are lost than the intact parity stripes can rebuild: mount or restore its disk";
  return text + kRunRebuild;
}

// Each stripe of a volume opened whole (every parity stripe scanned, the
// index chosen, the data stripes opened) that -rebuild would replace, and
// an interrupted write's tails; read_errno holds the errors of data reads
// that failed part-way. With listed >= 0 the run showed that parity
// stripe's copy of the index.
void hint_stripes(const opened_volume& vol, const std::array<int, kDataStripes>& read_errno, int listed) {
  const volume_config& cfg = *vol.cfg;
  std::array<std::int64_t, kDataStripes> data_size{};
  for (int k = 0; k < kDataStripes; ++k) data_size[k] = vol.data.size(k);
  const volume_index& index = vol.index();
  const index_extent extent = indexed_extent(index);
  const auto differs = [](std::int64_t size, std::uint64_t want) {
    return size < 0 || static_cast<std::uint64_t>(size) != want;
  };
  bool uneven = !vol.have_index || index.ends_in_bad_record;
  for (int k = 0; k < kDataStripes; ++k) uneven = uneven || differs(data_size[k], extent.data);
  for (int p = 0; p < cfg.parity_count; ++p) uneven = uneven || differs(vol.parity_size[p], extent.parity);
  interrupted_write tails;
  const bool killed = uneven && find_interrupted_write(vol, data_size, tails);
  if (killed)
    add_hint("the volume ends in the unfinished bytes of an interrupted write; run planestore -rebuild to trim them");
  // Without an index there is nothing to judge a length by, and nothing
  // -rebuild can do but cut a killed first write.
  if (!vol.have_index) return;

  std::array<stripe_judgment, kDataStripes> data{};
  for (int k = 0; k < kDataStripes; ++k) {
    stripe_judgment& j = data[k];
    if (!vol.data.is_open(k)) {
      j = missing_error(vol.data.open_errno(k)) ? stripe_judgment{cause::missing, 0}
                                                : stripe_judgment{cause::unreadable, vol.data.open_errno(k)};
    } else if (is_directory(vol.data.fd(k))) {
      j = {cause::unreadable, EISDIR};
    } else if (read_errno[k] != 0) {
      j = {cause::unreadable, read_errno[k]};
    } else if (!(killed && listed_in(tails.data_tails, k))) {
      j = judge_length(data_size[k], extent.data);
    }
  }
  std::array<stripe_judgment, kMaxParityStripes> parity{};
  for (int p = 0; p < cfg.parity_count; ++p) {
    stripe_judgment& j = parity[p];
    if (const int e = parity_read_error(vol, p); e != 0) {
      j = {cause::unreadable, e};
    } else if (!vol.parity_fd[p]) {
      j = {cause::missing, 0};
    } else if (!(killed && listed_in(tails.parity_tails, p))) {
      j = judge_length(vol.parity_size[p], extent.parity);
      if (j.why == cause::none && !same_footprints(vol.own[p], index)) j = {cause::damaged_copy, 0};
    }
  }
  int lost = 0, intact = 0;
  for (const stripe_judgment& j : data) lost += j.why != cause::none;
  for (int p = 0; p < cfg.parity_count; ++p) intact += parity[p].why == cause::none;
  const bool beyond = lost > intact;
  for (int k = 0; k < kDataStripes; ++k) {
    const stripe_entry& s = cfg.stripes[k];
    // A stripe missing under a path with a blank at an end: the hint on
    // the path says why (finish_hints), and -rebuild would make the wrong
    // file.
    if (data[k].why == cause::none || (data[k].why == cause::missing && !blank_ends(s.path).empty())) continue;
    add_hint(stripe_hint(data_name(cfg, k), data[k], "", s.writable, beyond));
  }
  for (int p = 0; p < cfg.parity_count; ++p) {
    const parity_entry& e = cfg.parities[p];
    if (parity[p].why == cause::none || (parity[p].why == cause::missing && !blank_ends(e.path).empty())) continue;
    std::string more;
    if (parity[p].why == cause::damaged_copy && listed >= 0 && listed != p)
      more = " (the list shows " + printable(cfg.parities[listed].label) + "'s copy)";
    add_hint(stripe_hint(parity_name(cfg, p), parity[p], more, e.writable, false));
  }
}

// Whether a look at the whole volume is worth it after a retrieval: a
// stripe missing, of another size than the others or unreadable, a copy
// of the index that ends in a bad record, a stripe rebuilt or a verdict
// other than verified. A healthy volume costs nothing more.
bool shows_symptoms(const opened_volume& vol, const verdict& v, const retrieved_file& file) {
  const volume_config& cfg = *vol.cfg;
  if (!v.ok() || file.rebuilt > 0) return true;
  for (int k = 0; k < kDataStripes; ++k)
    if (!vol.data.is_open(k) || vol.data.size(k) != vol.data.size(0) || file.read_errno[k] != 0) return true;
  for (int p = 0; p < cfg.parity_count; ++p) {
    if (!vol.parity_fd[p] || vol.parity_size[p] != vol.parity_size[0]) return true;
    if (vol.scanned[p] && (vol.own[p].ends_in_bad_record || vol.own[p].read_errno != 0)) return true;
  }
  return false;
}

// The stripes whose damage a verified retrieval worked around in memory
// only: bytes solved from the rows where the stripe holds the span, bits
// the correction changed, a record's damage; and stripes read as
// exchanged. A stripe dead for the file or unreadable is -rebuild's
// (hint_stripes).
void hint_repaired_in_memory(const opened_volume& vol, const retrieved_file& file, unsigned wrong) {
  const volume_config& cfg = *vol.cfg;
  const file_record& rec = file.record;
  const std::array<bool, kDataStripes> dead = vol.data.dead_for(rec.stripe_off, rec.stripe_len);
  unsigned skip = 0;
  for (int k = 0; k < kDataStripes; ++k)
    if (dead[k] || file.read_errno[k] != 0 || (vol.data.is_open(k) && is_directory(vol.data.fd(k)))) skip |= 1u << k;
  // Plane k was read from stripe source[k]: wrong bits are the stripe's.
  unsigned wrong_stripes = 0, exchanged = 0;
  for (int k = 0; k < kDataStripes; ++k) {
    const int from = file.used.source[k];
    if (wrong >> k & 1) wrong_stripes |= 1u << from;
    if (from != k) exchanged |= 1u << k;
  }
  for (int a = 0; a < kDataStripes; ++a) {
    const int b = file.used.source[a];
    if (b > a)
      add_hint("data stripes " + printable(cfg.stripes[a].label) + " and " + printable(cfg.stripes[b].label) +
               " look exchanged; swap their paths in the configuration");
  }
  const unsigned solved = file.from_rows & ~skip & ~exchanged;
  const unsigned corrected = wrong_stripes & ~skip & ~exchanged & ~solved;
  // Two stripes or more solved from the rows may be damaged, or mounted
  // the wrong way round (with rows to spare, a pair read exchanged is
  // solved like damage): the scrub tells which, and --repair must not be
  // run before it has.
  if (std::popcount(solved) >= 2) {
    add_hint("data stripes " + data_stripe_labels(cfg, solved) +
             " have bytes that were solved from the parity rows in memory only: damaged, or exchanged in the "
             "configuration; run planestore-scrub, which tells which (and what to run)");
  }
  for (int k = 0; k < kDataStripes; ++k) {
    if ((solved >> k & 1) && std::popcount(solved) < 2)
      add_hint(data_name(cfg, k) + " has damaged bytes that were solved from the parity rows in memory only; " +
               kRunRepair);
    if (corrected >> k & 1)
      add_hint(data_name(cfg, k) + " has bit errors that BCH corrected in memory only; " + kRunRepair);
  }
  if (solved != 0 || corrected != 0 || exchanged != 0 || (file.from_rows & ~skip) != 0) return;
  // Nothing of a data stripe's was wrong, yet something was: bits of the
  // BCH bytes (the plain correction reads those of the record proved
  // against), or whatever the slow path went around on the parity stripes.
  const std::string name = printable(file.record.name);
  if (!file.healed && file.corrected > 0 && file.record_stripe >= 0 && file.record_stripe < cfg.parity_count)
    add_hint(parity_name(cfg, file.record_stripe) + " has bit errors in the BCH bytes of '" + name +
             "' that BCH corrected in memory only; " + kRunRepair);
  else if (file.healed)
    add_hint("the parity stripes' records of '" + name + "' have damage that was worked around in memory only; " +
             kRunRepair);
}

// Whether none of the volume's files exists (not even as a link).
bool none_exist(const volume_config& cfg) {
  struct stat st;
  for (const stripe_entry& s : cfg.stripes)
    if (::lstat(s.path.c_str(), &st) == 0 || !missing_error(errno)) return false;
  for (int p = 0; p < cfg.parity_count; ++p)
    if (::lstat(cfg.parities[p].path.c_str(), &st) == 0 || !missing_error(errno)) return false;
  return true;
}

bool any_relative(const volume_config& cfg) {
  for (const stripe_entry& s : cfg.stripes)
    if (s.path.front() != '/') return true;
  for (int p = 0; p < cfg.parity_count; ++p)
    if (cfg.parities[p].path.front() != '/') return true;
  return false;
}

std::string current_directory() {
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return "?";
    buf.resize(buf.size() * 2);
  }
  return buf.data();
}

}  // namespace

bool hints_wanted() { return stderr_is_terminal(); }

void add_hint(std::string text) {
  if (hints_wanted()) collected().push_back(std::move(text));
}

chunk_sink noting_changes(const chunk_sink& sink, unsigned& wrong) {
  if (!hints_wanted()) return sink;
  return [sink, &wrong](const pass_chunk& c) {
    if (c.offset == 0) wrong = 0;
    wrong |= c.facts.wrong;
    return sink ? sink(c) : 0;
  };
}

void hint_after_retrieval(const opened_volume& vol, const verdict& v, const retrieved_file& file, unsigned wrong) {
  if (!hints_wanted() || v.kind == verdict_kind::interrupted) return;
  const errno_kept kept;
  if (shows_symptoms(vol, v, file)) {
    opened_volume whole;
    open_volume(*vol.cfg, whole);
    hint_stripes(whole, v.ok() ? file.read_errno : std::array<int, kDataStripes>{}, -1);
  }
  if (v.ok()) hint_repaired_in_memory(vol, file, wrong);
  // One bad block costs read the whole file; the salvage gives back the rest.
  if (salvageable(v.kind))
    add_hint("planestore-scrub -c " + printable(vol.cfg->config_path) + " --salvage '" + printable(v.name) +
             "' OUT writes every block of it that can still be recovered, and lists the rest");
}

void hint_after_list(opened_volume& vol) {
  if (!hints_wanted()) return;
  const errno_kept kept;
  vol.data.open(*vol.cfg);
  hint_stripes(vol, {}, vol.have_index ? vol.index_pos : -1);
}

void finish_hints(const volume_config& cfg, int status) {
  std::vector<std::string> hints = std::move(collected());
  collected().clear();
  if (!hints_wanted() || status == kExitInterrupted) return;
  const errno_kept kept;
  std::vector<std::string> about_paths;
  const auto blanks = [&](const std::string& what, const std::string& label, const std::string& path) {
    if (const std::string ends = blank_ends(path); !ends.empty())
      about_paths.push_back(what + " " + printable(label) + "'s path '" + printable(path) + "' " + ends +
                            " (fields are never trimmed)");
  };
  for (const stripe_entry& s : cfg.stripes) blanks("data stripe", s.label, s.path);
  for (int p = 0; p < cfg.parity_count; ++p) blanks("parity stripe", cfg.parities[p].label, cfg.parities[p].path);
  // Every file missing is a volume looked for in the wrong place, not
  // eleven lost disks.
  if (none_exist(cfg) && any_relative(cfg)) {
    hints.clear();
    hints.push_back("none of the volume's files exist here; its paths are relative to the current directory (" +
                    printable(current_directory()) + ")");
  }
  about_paths.insert(about_paths.end(), hints.begin(), hints.end());
  print_hints(about_paths);
}
