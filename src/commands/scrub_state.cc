// The scrub's state between runs (scrub_state.h): its text, read with
// bounds whatever a file holds, the slice of the files scrubbed longest
// ago, and the write at a run's end, under a lock of the state's own and
// merged with what another run wrote meanwhile.
#include "commands/scrub_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "commands/guard.h"
#include "commands/scrub_run.h"
#include "format/derived.h"
#include "io/file.h"
#include "io/files.h"
#include "io/lock.h"
#include "io/temp_file.h"
#include "io/text.h"
#include "ui/json.h"
#include "ui/report.h"

namespace scrubbing {

namespace {

constexpr std::size_t kMaxLine = 1024;
constexpr std::uint64_t kMaxIdSets = 4096;
constexpr std::size_t kMaxRunLines = 4096;
constexpr std::size_t kMinStripes = kDataStripes + 1, kMaxStripes = kDataStripes + kMaxParityStripes;

constexpr const char* kVerdicts[] = {"clean", "repaired", "damaged", "unrecoverable"};

bool parse_u64(std::string_view t, std::uint64_t& out) {
  if (t.empty() || t.size() > 20) return false;
  std::uint64_t v = 0;
  for (const char c : t) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool parse_hex(std::string_view t, std::string& out) {
  if (t.size() % 2 != 0) return false;
  out.clear();
  for (std::size_t i = 0; i < t.size(); i += 2) {
    const int hi = hex_digit(t[i]), lo = hex_digit(t[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi << 4 | lo);
  }
  return true;
}

std::vector<std::string_view> split(std::string_view line) {
  std::vector<std::string_view> f;
  std::size_t at = 0;
  while (at <= line.size()) {
    const std::size_t end = std::min(line.find(' ', at), line.size());
    f.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return f;
}

// DEV:INO, or DEV:INO:BTIME.
bool parse_id(std::string_view t, file_id& id) {
  const std::size_t colon = t.find(':');
  if (colon == std::string_view::npos || !parse_u64(t.substr(0, colon), id.dev)) return false;
  const std::string_view rest = t.substr(colon + 1);
  const std::size_t second = rest.find(':');
  id.btime = 0;
  if (second == std::string_view::npos) return parse_u64(rest, id.ino);
  return parse_u64(rest.substr(0, second), id.ino) && parse_u64(rest.substr(second + 1), id.btime) && id.btime != 0;
}

// The reader of one text: the lines in order, each checked whole.
class state_reader {
 public:
  state_reader(scrub_state& state, bool journal) : state_(state), journal_(journal) {}

  bool line(std::string_view l) {
    if (ended_) return false;
    if (l.size() > kMaxLine) return false;
    if (l == kStateHeader.substr(0, kStateHeader.size() - 1)) {
      const bool again = seen_header_;
      seen_header_ = true;
      return journal_ || !again;
    }
    if (!seen_header_) return false;
    const std::vector<std::string_view> f = split(l);
    if (f[0] == "stripes") return stripes(f);
    if (f[0] == "file") return file(f);
    if (f[0] == "run") return run(f);
    if (f[0] == "end" && !journal_) return end(f);
    return false;
  }

  bool ended() const { return ended_; }

 private:
  bool stripes(const std::vector<std::string_view>& f) {
    std::uint64_t id = 0, n = 0;
    if (f.size() < 3 || !parse_u64(f[1], id) || id >= kMaxIdSets || !parse_u64(f[2], n) || n < kMinStripes ||
        n > kMaxStripes || f.size() != 3 + n)
      return false;
    if (!journal_ && sets_.count(id)) return false;
    stripe_ids ids(n);
    for (std::size_t i = 0; i < n; ++i)
      if (!parse_id(f[3 + i], ids[i])) return false;
    sets_[id] = std::move(ids);
    return true;
  }

  bool file(const std::vector<std::string_view>& f) {
    if (f.size() != 9) return false;
    std::uint64_t pos = 0, id = 0;
    file_entry e;
    std::string sha;
    if (!parse_u64(f[1], pos) || !parse_u64(f[2], e.size) || !parse_hex(f[3], sha) || sha.size() != 32 ||
        !parse_u64(f[4], e.time) || !parse_u64(f[6], id) || !parse_hex(f[7], e.name) || e.name.empty() ||
        e.name.size() > 255 || !f[8].empty())
      return false;
    const auto v = std::find(std::begin(kVerdicts), std::end(kVerdicts), f[5]);
    const auto set = sets_.find(id);
    if (v == std::end(kVerdicts) || set == sets_.end()) return false;
    e.last = static_cast<scrub_verdict>(v - std::begin(kVerdicts));
    std::memcpy(e.sha256.data(), sha.data(), 32);
    e.ids = set->second;
    ++file_lines_;
    if (journal_) {
      const auto had = state_.files.find(pos);
      if (had == state_.files.end() || had->second.time <= e.time) state_.files[pos] = std::move(e);
      return true;
    }
    return state_.files.emplace(pos, std::move(e)).second;
  }

  bool run(const std::vector<std::string_view>& f) {
    std::uint64_t n = 0, status = 0;
    run_entry r;
    if (f.size() < 6 || !parse_u64(f[1], r.time) || !parse_u64(f[2], r.files) || !parse_u64(f[3], r.bytes) ||
        !parse_u64(f[4], status) || status > 255 || !parse_u64(f[5], n) || n < kMinStripes || n > kMaxStripes ||
        f.size() != 6 + n || ++run_lines_ > kMaxRunLines)
      return false;
    r.status = static_cast<int>(status);
    for (std::size_t i = 0; i < n; ++i) {
      const std::string_view t = f[6 + i];
      const std::size_t slash = t.find('/');
      std::pair<std::uint64_t, std::uint64_t> c;
      if (slash == std::string_view::npos || !parse_u64(t.substr(0, slash), c.first) ||
          !parse_u64(t.substr(slash + 1), c.second))
        return false;
      r.stripes.push_back(c);
    }
    state_.runs.push_back(std::move(r));
    return true;
  }

  bool end(const std::vector<std::string_view>& f) {
    std::uint64_t files = 0, runs = 0;
    if (f.size() != 3 || !parse_u64(f[1], files) || !parse_u64(f[2], runs) || files != file_lines_ ||
        runs != run_lines_)
      return false;
    ended_ = true;
    return true;
  }

  scrub_state& state_;
  bool journal_;
  bool seen_header_ = false;
  bool ended_ = false;
  std::map<std::uint64_t, stripe_ids> sets_;
  std::uint64_t file_lines_ = 0, run_lines_ = 0;
};

std::string id_text(const file_id& id) {
  std::string t = format_text("%llu:%llu", static_cast<unsigned long long>(id.dev), static_cast<unsigned long long>(id.ino));
  if (id.btime != 0) t += format_text(":%llu", static_cast<unsigned long long>(id.btime));
  return t;
}

std::string stripes_line(std::uint64_t id, const stripe_ids& ids) {
  std::string line = format_text("stripes %llu %zu", static_cast<unsigned long long>(id), ids.size());
  for (const file_id& i : ids) {
    line += ' ';
    line += id_text(i);
  }
  line += '\n';
  return line;
}

std::string file_line(std::uint64_t pos, const file_entry& e, std::uint64_t id) {
  const std::string_view sha(reinterpret_cast<const char*>(e.sha256.data()), e.sha256.size());
  return format_text("file %llu %llu %s %llu %s %llu %s \n", static_cast<unsigned long long>(pos),
                     static_cast<unsigned long long>(e.size), hex_bytes(sha).c_str(),
                     static_cast<unsigned long long>(e.time), verdict_name(e.last),
                     static_cast<unsigned long long>(id), hex_bytes(e.name).c_str());
}

std::string run_line(const run_entry& r) {
  std::string out = format_text("run %llu %llu %llu %d %zu", static_cast<unsigned long long>(r.time),
                                static_cast<unsigned long long>(r.files), static_cast<unsigned long long>(r.bytes),
                                r.status, r.stripes.size());
  for (const auto& [found, repaired] : r.stripes)
    out += format_text(" %llu/%llu", static_cast<unsigned long long>(found), static_cast<unsigned long long>(repaired));
  return out + "\n";
}

// The most bytes a state or a journal can hold for a volume of count
// files: four lines a file at most (a state's stripes and file lines, a
// journal's of two runs' repairs), the runs and their headers, each line
// at most kMaxLine bytes. What is longer is no state of this volume, and
// is never read into memory.
std::uint64_t max_state_bytes(std::uint64_t count) {
  return (4 * count + 2 * kMaxRunLines + 8) * (kMaxLine + 1);
}

constexpr int kTooLong = 1;

// Reads the whole file at path into text: 0; kTooLong (nothing read) when
// it is longer than max bytes; -1 with errno set (ENOENT when it is not
// there, EFBIG when it is no regular file).
int read_text(const std::string& path, std::uint64_t max, std::string& text) {
  const unique_fd fd = open_fd(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return -1;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = EFBIG;
    return -1;
  }
  if (static_cast<std::uint64_t>(st.st_size) > max) return kTooLong;
  text.resize(static_cast<std::size_t>(st.st_size));
  const std::int64_t n = read_at(fd.get(), 0, {reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
  if (n < 0) return -1;
  text.resize(static_cast<std::size_t>(n));
  return 0;
}

void warn(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: warning: %s\n", program_name(), text.c_str());
}

constexpr const char* kRebuilt = "; rebuilt from the stripes (every file counts as never scrubbed)";

// What a file's scrub found of it, as the state keeps it.
scrub_verdict verdict_of(const file_facts& f) {
  if (!f.recoverable) return scrub_verdict::unrecoverable;
  if (f.left) return scrub_verdict::damaged;
  return f.repaired ? scrub_verdict::repaired : scrub_verdict::clean;
}

bool is_damage(scrub_verdict v) { return v == scrub_verdict::damaged || v == scrub_verdict::unrecoverable; }

std::int64_t position_of(const volume_index& index, const file_record& rec) {
  if (index.records.empty() || &rec < index.records.data() || &rec >= index.records.data() + index.records.size())
    return -1;
  return &rec - index.records.data();
}

// The state the journal beside path adds to state (a volume of count
// files); false when it holds what no journal does.
bool fold_journal(const std::string& path, std::uint64_t count, scrub_state& state) {
  std::string text;
  if (const int rc = read_text(path + std::string(kJournalSuffix), max_state_bytes(count), text); rc != 0)
    return rc < 0 && errno == ENOENT;
  // A line the crash cut short is no entry.
  text.resize(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  scrub_state added;
  if (!parse_state(text, true, added)) return false;
  for (auto& [pos, e] : added.files) {
    const auto had = state.files.find(pos);
    if (had == state.files.end() || had->second.time <= e.time) state.files[pos] = std::move(e);
  }
  // The runs a run without an index left (each once, should a crash have
  // left the journal beside the state it was folded into).
  for (run_entry& r : added.runs)
    if (std::find(state.runs.begin(), state.runs.end(), r) == state.runs.end()) state.runs.push_back(std::move(r));
  return true;
}

// Cuts the journal open as fd back to its last whole line, so what is
// appended starts a line of its own: the line a crash cut short would
// otherwise run on into it, and the journal read as damaged. 0, or -1.
int cut_to_whole_lines(int fd) {
  const std::int64_t size = fd_size(fd);
  if (size <= 0) return size < 0 ? -1 : 0;
  std::uint8_t buf[4096];
  for (std::int64_t end = size; end > 0;) {
    const std::int64_t from = std::max<std::int64_t>(0, end - static_cast<std::int64_t>(sizeof buf));
    const std::span<std::uint8_t> piece(buf, static_cast<std::size_t>(end - from));
    if (read_at(fd, static_cast<std::uint64_t>(from), piece) != end - from) return -1;
    for (std::int64_t i = end - from; i > 0; --i)
      if (buf[i - 1] == '\n') return from + i == size ? 0 : truncate_fd(fd, from + i);
    end = from;
  }
  return truncate_fd(fd, 0);
}

}  // namespace

const char* verdict_name(scrub_verdict v) { return kVerdicts[static_cast<int>(v)]; }

bool parse_state(std::string_view text, bool journal, scrub_state& state) {
  state_reader reader(state, journal);
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) return false;
    if (!reader.line(text.substr(at, nl - at))) return false;
    at = nl + 1;
  }
  return journal || reader.ended();
}

std::string format_state(const scrub_state& state) {
  std::string out(kStateHeader);
  std::map<stripe_ids, std::uint64_t> sets;
  std::string files;
  for (const auto& [pos, e] : state.files) {
    auto [it, added] = sets.emplace(e.ids, sets.size());
    if (added) out += stripes_line(it->second, e.ids);
    files += file_line(pos, e, it->second);
  }
  out += files;
  for (const run_entry& r : state.runs) out += run_line(r);
  out += format_text("end %zu %zu\n", state.files.size(), state.runs.size());
  return out;
}

std::string format_journal_entry(std::uint64_t pos, const file_entry& e) {
  return stripes_line(0, e.ids) + file_line(pos, e, 0);
}

stripe_ids current_ids(const volume_config& cfg) {
  stripe_ids ids;
  const auto id_of = [](const std::string& path) {
#ifdef STATX_BTIME
    struct statx sx;
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &sx) == 0) {
      file_id id{makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino, 0};
      if (sx.stx_mask & STATX_BTIME)
        id.btime = static_cast<std::uint64_t>(sx.stx_btime.tv_sec) * 1000000000u + sx.stx_btime.tv_nsec;
      return id;
    }
    if (errno != ENOSYS) return file_id{};
#endif
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return file_id{};
    return file_id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), 0};
  };
  for (int k = 0; k < kDataStripes; ++k) ids.push_back(id_of(cfg.stripes[k].path));
  for (int p = 0; p < cfg.parity_count; ++p) ids.push_back(id_of(cfg.parities[p].path));
  return ids;
}

bool matches_index(scrub_state& state, const volume_index& index, const stripe_ids& now) {
  for (const auto& [pos, e] : state.files) {
    if (pos >= index.count()) return false;
    const file_record& rec = index.records[pos];
    if (rec.size != e.size || rec.name != e.name || std::memcmp(rec.sha256, e.sha256.data(), 32) != 0) return false;
  }
  // A stripe that cannot be identified now (missing, or its directory
  // unreadable) may come back as it was: what was known of its files stays.
  const auto replaced = [&](const stripe_ids& then) {
    if (then.size() != now.size()) return true;
    for (std::size_t i = 0; i < now.size(); ++i)
      if (now[i].known() && then[i] != now[i]) return true;
    return false;
  };
  std::erase_if(state.files, [&](const auto& entry) { return replaced(entry.second.ids); });
  return true;
}

std::string state_path_for(const volume_config& cfg, const scrub_options& opt) {
  return opt.state_path.empty() ? derived_file_path(cfg, kScrubStateSuffix) : opt.state_path;
}

namespace {

// Reads the state at path and its journal for a volume of index's files
// into state: how it went, the first doubt found.
enum class state_read { whole, none, unreadable, damaged, journal_damaged, other_files };

state_read read_state(const std::string& path, const volume_index& index, const stripe_ids& now, scrub_state& state) {
  state = {};
  std::string text;
  const int rc = read_text(path, max_state_bytes(index.count()), text);
  if (rc < 0 && errno != ENOENT) return state_read::unreadable;
  if (rc < 0) text.clear();
  // An empty file is the one a lock left before any state was written.
  const bool none = rc == 0 && text.empty();
  if (rc == kTooLong || (!text.empty() && !parse_state(text, false, state))) {
    state = {};
    return state_read::damaged;
  }
  if (!fold_journal(path, index.count(), state)) {
    state = {};
    return state_read::journal_damaged;
  }
  if (!matches_index(state, index, now)) {
    state = {};
    return state_read::other_files;
  }
  return none || rc < 0 ? state_read::none : state_read::whole;
}

// The warning for a state read that went as r (none for a whole one, or
// for none when that is not to be warned about).
void warn_of(state_read r, const std::string& path, int err, bool warn_missing) {
  switch (r) {
    case state_read::whole: break;
    case state_read::none:
      if (warn_missing) warn("no scrub state in " + printable(path) + " yet; every file counts as never scrubbed");
      break;
    case state_read::unreadable:
      warn("cannot read the scrub state " + printable(path) + ": " + std::strerror(err) + kRebuilt);
      break;
    case state_read::damaged: warn("the scrub state " + printable(path) + " is damaged" + kRebuilt); break;
    case state_read::journal_damaged:
      warn("the scrub journal " + printable(path + std::string(kJournalSuffix)) + " is damaged" + kRebuilt);
      break;
    case state_read::other_files:
      warn("the scrub state " + printable(path) + " describes other files than the volume holds" + kRebuilt);
      break;
  }
}

}  // namespace

scrub_state load_state(const std::string& path, const volume_index& index, const stripe_ids& now, bool warn_missing,
                       bool* warned) {
  scrub_state state;
  const state_read r = read_state(path, index, now, state);
  warn_of(r, path, errno, warn_missing);
  if (warned) *warned = r != state_read::whole && r != state_read::none;
  return state;
}


std::vector<const file_record*> oldest_slice(const std::vector<const file_record*>& every, const volume_index& index,
                                             const scrub_state& state, double percent) {
  struct candidate {
    bool scrubbed;
    std::uint64_t time;
    std::size_t order;
  };
  std::vector<candidate> c;
  long double total = 0;
  for (std::size_t i = 0; i < every.size(); ++i) {
    const std::int64_t pos = position_of(index, *every[i]);
    const auto e = pos < 0 ? state.files.end() : state.files.find(static_cast<std::uint64_t>(pos));
    c.push_back({e != state.files.end(), e != state.files.end() ? e->second.time : 0, i});
    total += every[i]->size;
  }
  std::stable_sort(c.begin(), c.end(), [](const candidate& a, const candidate& b) {
    return a.scrubbed != b.scrubbed ? !a.scrubbed : a.time < b.time;
  });
  const long double target = std::ceil(total * percent / 100.0L);
  std::vector<std::size_t> taken;
  long double covered = 0;
  for (const candidate& k : c) {
    if (!taken.empty() && covered >= target) break;
    taken.push_back(k.order);
    covered += every[k.order]->size;
  }
  std::sort(taken.begin(), taken.end());
  std::vector<const file_record*> slice;
  for (const std::size_t i : taken) slice.push_back(every[i]);
  return slice;
}

std::uint64_t now_ns() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::string utc_text(std::uint64_t ns) {
  const std::time_t secs = static_cast<std::time_t>(ns / 1000000000u);
  struct tm tm;
  char buf[64];
  if (!::gmtime_r(&secs, &tm) || std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0) return "?";
  return buf;
}

int status_with_known(int status, const std::vector<std::pair<std::string, scrub_verdict>>& known) {
  if (status != kScrubClean && status != kScrubRepairable) return status;
  for (const auto& [name, v] : known)
    if (v == scrub_verdict::unrecoverable) return kScrubUnrecovered;
  return known.empty() ? status : kScrubRepairable;
}

state_session::state_session(const volume_config& cfg, const scrub_options& opt, const volume_index& index,
                             bool indexed)
    : cfg_(cfg), index_(index), indexed_(indexed), start_(now_ns()) {
  const std::string path = state_path_for(cfg, opt);
  if (path.empty()) {
    if (opt.state_asked)
      warn("the configuration " + printable(cfg.config_path) +
           " is not a regular file; no scrub state is kept (name one with --state FILE)");
    return;
  }
  // A plain scrub keeps a state once one is kept: the first --oldest,
  // --state or --status begins it.
  if (!opt.state_asked && file_size(path) < 0) return;
  path_ = path;
  now_ = current_ids(cfg);
  if (indexed_) loaded_ = load_state(path_, index_, now_, opt.oldest > 0, &load_warned_);
}

void state_session::warn_unwritable(const char* what, int err) {
  if (warned_) return;
  warned_ = true;
  const std::string path = what == std::string("journal") ? path_ + std::string(kJournalSuffix) : path_;
  warn(std::string("cannot write the scrub ") + what + " " + printable(path) + ": " + std::strerror(err) +
       "; this run's findings are not kept");
}

void state_session::append_journal(const std::string& lines) {
  const std::string journal = path_ + std::string(kJournalSuffix);
  const std::string text = journal_begun_ ? lines : std::string(kStateHeader) + lines;
  const unique_fd fd = open_fd(journal, O_RDWR | O_CREAT | O_APPEND | O_NOCTTY, 0644);
  if (!fd || (!journal_begun_ && cut_to_whole_lines(fd.get()) != 0) ||
      write_all(fd.get(), {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}) != 0 ||
      sync_data(fd.get()) != 0 || (!journal_begun_ && sync_dir(parent_dir(journal)) != 0))
    warn_unwritable("journal", errno);
  journal_begun_ = true;
}

void state_session::note(const file_record& rec, const file_facts& f) {
  if (!active()) return;
  const std::int64_t pos = position_of(index_, rec);
  if (pos < 0) return;
  file_entry e;
  e.size = rec.size;
  std::memcpy(e.sha256.data(), rec.sha256, 32);
  e.name = rec.name;
  e.time = now_ns();
  e.last = verdict_of(f);
  e.ids = now_;
  // What a repair wrote is kept at once: a run killed later still leaves
  // it known.
  if (f.repaired && !warned_) append_journal(format_journal_entry(static_cast<std::uint64_t>(pos), e));
  scrubbed_[static_cast<std::uint64_t>(pos)] = std::move(e);
}

unique_fd state_session::lock_state() {
  // The lock of the state's own: taken on the file itself, and taken again
  // when another run renamed a new state over it meanwhile.
  for (int tries = 0; tries < 100 && !warned_; ++tries) {
    unique_fd lock = open_fd(path_, O_RDWR | O_CREAT | O_NOCTTY | O_NONBLOCK, 0644);
    if (!lock || lock_fd(lock.get(), lock_mode::exclusive, true) != 0) {
      warn_unwritable("state", errno);
      break;
    }
    struct stat held, named;
    if (::fstat(lock.get(), &held) == 0 && ::stat(path_.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev)
      return lock;
  }
  return {};
}

run_entry state_session::run_of(const scrub_report& r, int status) const {
  run_entry run;
  run.time = start_;
  for (const file_facts& f : r.files) {
    if (!f.found) continue;
    ++run.files;
    run.bytes += f.size;
  }
  run.status = status;
  for (int k = 0; k < kDataStripes; ++k) {
    const data_facts& d = r.data[k];
    run.stripes.emplace_back(d.parity_bytes + d.bch_bits + d.padding_bits + d.unreadable + (d.missing || d.wrong_length),
                             d.repaired);
  }
  for (int p = 0; p < cfg_.parity_count; ++p) {
    const parity_facts& f = r.parity[p];
    run.stripes.emplace_back(f.row_bytes + f.bch_bytes + f.headers +
                                 (f.missing || f.error || f.wrong_length || !f.index_agrees),
                             f.repaired);
  }
  return run;
}


std::vector<std::pair<std::string, scrub_verdict>> state_session::finish(const scrub_report& r, int status) {
  if (!active()) return {};
  const unique_fd lock = lock_state();
  // Without an index the files cannot be checked against the state: the
  // run is added to the journal, folded in by the next run that has one.
  if (!indexed_) {
    if (lock && !warned_) append_journal(run_line(run_of(r, status)));
    return {};
  }
  scrub_state merged = loaded_;
  if (lock && !warned_) {
    // What another run wrote since this one began, with its journal. What
    // cannot be trusted of it is warned about (once, with what the start
    // of the run warned) and rebuilt.
    const state_read got = read_state(path_, index_, now_, merged);
    if (!load_warned_) warn_of(got, path_, errno, false);
  }
  for (auto& [pos, e] : scrubbed_) {
    const auto had = merged.files.find(pos);
    if (had == merged.files.end() || had->second.time <= e.time) merged.files[pos] = e;
  }
  std::vector<std::pair<std::string, scrub_verdict>> known;
  for (const auto& [pos, e] : merged.files)
    if (is_damage(e.last) && !scrubbed_.count(pos)) known.emplace_back(e.name, e.last);

  merged.runs.push_back(run_of(r, status_with_known(status, known)));
  std::stable_sort(merged.runs.begin(), merged.runs.end(),
                   [](const run_entry& a, const run_entry& b) { return a.time < b.time; });
  if (merged.runs.size() > kKeptRuns)
    merged.runs.erase(merged.runs.begin(), merged.runs.end() - static_cast<std::ptrdiff_t>(kKeptRuns));

  if (lock && !warned_) {
    const std::string text = format_state(merged);
    temp_file tmp;
    if (tmp.create(path_) != 0 ||
        write_all(tmp.fd(), {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}) != 0 ||
        tmp.finish() != 0 || tmp.install() != 0) {
      warn_unwritable("state", errno);
    } else {
      const std::string journal = path_ + std::string(kJournalSuffix);
      if (file_size(journal) >= 0 && remove_path(journal) == 0) sync_dir(parent_dir(journal));
    }
  }
  return known;
}

int refuse_own_outputs(const volume_config& cfg, const scrub_options& opt) {
  const auto refused = [&](const std::string& path, const char* allowed) {
    if (path.empty()) return false;
    const std::string role = own_file_role(cfg, path, false);
    if (role.empty() || (allowed && role == allowed)) return false;
    const std::string message =
        format_text("refusing to write %s: it is %s of this volume", printable(path).c_str(), role.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", program_name(), message.c_str());
    if (opt.json) std::fputs(json_error_document(message, kScrubFatal).c_str(), stdout);
    return true;
  };
  // The journal beside a state is written as the state is.
  const std::string journal = opt.state_path.empty() ? "" : opt.state_path + std::string(kJournalSuffix);
  return refused(opt.log_path, nullptr) || refused(opt.state_path, "the scrub state") ||
                 refused(journal, "the scrub journal")
             ? kScrubFatal
             : 0;
}

void append_scrub_log(const std::string& path, const scrub_report& r, int status) {
  if (path.empty()) return;
  std::uint64_t files = 0, bytes = 0, errors = 0, repaired = 0, damaged = 0;
  for (const file_facts& f : r.files) {
    if (!f.found) continue;
    ++files;
    bytes += f.size;
    damaged += f.recoverable && f.left;
  }
  for (const data_facts& d : r.data) {
    errors += d.parity_bytes + d.bch_bits + d.padding_bits + d.unreadable;
    repaired += d.repaired;
  }
  for (const parity_facts& p : r.parity) {
    errors += p.row_bytes + p.bch_bytes + p.headers;
    repaired += p.repaired;
  }
  const std::string time = utc_text(now_ns());
  const std::string line = format_text(
      "%s files %llu bytes %llu errors %llu repaired %llu damaged %llu unrecoverable %llu status %d\n", time.c_str(),
      static_cast<unsigned long long>(files), static_cast<unsigned long long>(bytes),
      static_cast<unsigned long long>(errors), static_cast<unsigned long long>(repaired),
      static_cast<unsigned long long>(damaged), static_cast<unsigned long long>(r.unrecoverable), status);
  const unique_fd fd = open_fd(path, O_WRONLY | O_CREAT | O_APPEND | O_NOCTTY, 0644);
  if (!fd || write_all(fd.get(), {reinterpret_cast<const std::uint8_t*>(line.data()), line.size()}) != 0 ||
      sync_data(fd.get()) != 0) {
    const int err = errno;
    std::fflush(stdout);
    std::fprintf(stderr, "%s: warning: cannot append to the log %s: %s\n", program_name(), printable(path).c_str(),
                 std::strerror(err));
  }
}

}  // namespace scrubbing
