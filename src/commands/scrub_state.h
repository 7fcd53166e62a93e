// What planestore-scrub remembers between runs: per stored file when it was
// last scrubbed, with what verdict and through which stripe files, and per
// run what each stripe held wrong and what was rewritten. The scrub of a
// slice (--oldest) picks its files by it, --status shows it, and a run's
// exit status counts the damage it knows no later run put right.
//
// The state is never trusted over the stripes: a file whose record is not
// the one the state names (its place in the index, size, digest, name)
// makes the whole state stale, and a file whose stripe files are not the
// ones its scrub read (a stripe replaced by -rebuild) counts as never
// scrubbed. A stripe missing now proves nothing either way: what is known
// of the files it holds is kept until it is back. A file that cannot be
// read as a state is rebuilt from nothing.
//
// The file is text, one entry a line, fields separated by one blank:
//   planestore-scrub-state 1
//   stripes ID N DEV:INO[:BTIME] ...    the stripe files a scrub read, by
//                                       position: data 0..7, then parity;
//                                       BTIME (ns) where the file system
//                                       gives one
//   file POS SIZE SHA256 TIME VERDICT ID NAME
//                                       POS the record's place in the index,
//                                       SHA256 and NAME in hex, TIME in ns
//                                       since 1970 (UTC), VERDICT clean,
//                                       repaired, damaged or unrecoverable
//   run TIME FILES BYTES STATUS N FOUND/REPAIRED ...
//                                       one per run, the last kKeptRuns
//   end FILES RUNS                      the count of file and run lines
// The journal a --repair run appends after each repaired file holds the
// same lines without the end line (and a run that found no index, its run
// line); the end of the next run folds it in.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/scrub.h"
#include "format/index.h"
#include "format/volume_config.h"
#include "io/file.h"

namespace scrubbing {

struct scrub_report;
struct file_facts;

inline constexpr std::size_t kKeptRuns = 32;
// The journal's name: the state's with this appended (beside the
// configuration, kScrubJournalSuffix of format/derived.h).
inline constexpr std::string_view kJournalSuffix = ".journal";

enum class scrub_verdict : std::uint8_t { clean, repaired, damaged, unrecoverable };
const char* verdict_name(scrub_verdict v);

// A stripe file's identity: device, inode and birth time (ns since 1970),
// all 0 where it is missing. A stripe -rebuild replaced often has the
// device and inode of the one it replaced (a file system hands a freed
// inode out again, a new disk's fresh one gives the same numbers); its
// birth time tells them apart. Where the file system keeps none (btime 0)
// the device and inode are all there is, and a replacement that reuses
// both goes unnoticed there.
struct file_id {
  std::uint64_t dev = 0, ino = 0, btime = 0;
  bool known() const { return dev != 0 || ino != 0; }
  auto operator<=>(const file_id&) const = default;
};
using stripe_ids = std::vector<file_id>;  // by position: data 0..7, then parity

struct file_entry {
  std::uint64_t size = 0;
  std::array<std::uint8_t, 32> sha256{};
  std::string name;
  std::uint64_t time = 0;  // ns since 1970, UTC
  scrub_verdict last = scrub_verdict::clean;
  stripe_ids ids;
};

struct run_entry {
  std::uint64_t time = 0;
  std::uint64_t files = 0, bytes = 0;
  int status = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> stripes;  // found, repaired, by position
  bool operator==(const run_entry&) const = default;
};

struct scrub_state {
  std::map<std::uint64_t, file_entry> files;  // by the record's place in the index
  std::vector<run_entry> runs;                // oldest first
};

// Reads state text into state: false when it is not a whole state (or,
// with journal, when a line before the last is not one; a journal's last
// line cut short by a crash is dropped). Bounded in the work and memory it
// spends whatever the text holds.
bool parse_state(std::string_view text, bool journal, scrub_state& state);
std::string format_state(const scrub_state& state);
// The lines of one file entry, its stripe ids given inline, for the journal.
std::string format_journal_entry(std::uint64_t pos, const file_entry& e);
inline constexpr std::string_view kStateHeader = "planestore-scrub-state 1\n";

// The identities of cfg's stripe files now.
stripe_ids current_ids(const volume_config& cfg);

// Whether every entry names the record at its place; entries whose stripe
// files are not the current ones are dropped (never scrubbed): a stripe
// there now with another identity than the scrub read. A stripe missing
// now (not identified) drops nothing.
bool matches_index(scrub_state& state, const volume_index& index, const stripe_ids& now);

// The path of the state for a run: --state's, else the default beside the
// configuration ("" where there is none).
std::string state_path_for(const volume_config& cfg, const scrub_options& opt);

// Loads the state at path for a run over index: a missing one (warned
// about when warn_missing), a damaged or stale one (always warned about)
// give an empty state. Warnings are one line on standard error.
// warned (where given): whether a state or journal there was not trusted.
scrub_state load_state(const std::string& path, const volume_index& index, const stripe_ids& now, bool warn_missing,
                       bool* warned = nullptr);

// The files of a slice: never scrubbed first (in index order), then the
// longest ago scrubbed, until percent of the stored bytes are covered (the
// last file may overshoot; at least one file).
std::vector<const file_record*> oldest_slice(const std::vector<const file_record*>& every, const volume_index& index,
                                             const scrub_state& state, double percent);

// One run's use of the state: what it loaded, what it scrubbed, and the
// write at its end.
class state_session {
 public:
  // Without indexed (no index could be read), nothing is loaded and the
  // run alone is recorded, in the journal.
  state_session(const volume_config& cfg, const scrub_options& opt, const volume_index& index, bool indexed = true);
  bool active() const { return !path_.empty(); }
  const scrub_state& loaded() const { return loaded_; }

  // After a file's scrub: its verdict, appended to the journal too when it
  // was repaired.
  void note(const file_record& rec, const file_facts& f);

  // Merges this run into the state on disk (under the state's lock) and
  // writes it. Returns the names of the files whose damage an earlier run
  // found and this one did not scrub, with their verdicts.
  std::vector<std::pair<std::string, scrub_verdict>> finish(const scrub_report& r, int status);

 private:
  void warn_unwritable(const char* what, int err);
  void append_journal(const std::string& lines);
  unique_fd lock_state();
  run_entry run_of(const scrub_report& r, int status) const;

  const volume_config& cfg_;
  const volume_index& index_;
  bool indexed_;
  bool load_warned_ = false;
  std::string path_;
  stripe_ids now_;
  scrub_state loaded_;
  std::map<std::uint64_t, file_entry> scrubbed_;
  bool journal_begun_ = false;
  bool warned_ = false;
  std::uint64_t start_ = 0;
};

// The state's damage folded into a run's exit status, the first that
// applies as the statuses go.
int status_with_known(int status, const std::vector<std::pair<std::string, scrub_verdict>>& known);

// --log and --state name none of the volume's own files (a stripe, the
// configuration; the state may be its own default): 0, or 2 after the
// message (and with --json the document).
int refuse_own_outputs(const volume_config& cfg, const scrub_options& opt);

// --log's line for the run, appended and flushed (a warning when it
// cannot be).
void append_scrub_log(const std::string& path, const scrub_report& r, int status);

// Now, in ns since 1970.
std::uint64_t now_ns();

// "2027-01-01 04:00:00 UTC".
std::string utc_text(std::uint64_t ns);

}  // namespace scrubbing

// The --status of a volume: its state against the index, no data read.
int cmd_scrub_status(const volume_config& cfg, const scrub_options& options);
