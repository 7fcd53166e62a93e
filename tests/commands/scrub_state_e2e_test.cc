// planestore-scrub run from cron: slices of the files scrubbed longest ago
// cover the whole volume, the state remembers what each run found until a
// later one puts it right, a state that cannot be trusted is rebuilt, and
// --status tells the same in text and JSON without reading the data.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <cstdio>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "cli/config.h"
#include "commands/scrub_state.h"
#include "digest/sha256.h"
#include "format/index.h"
#include "format/record.h"
#include "support/e2e.h"

namespace {

using namespace scrubbing;

constexpr const char* kState = "vol.cfg.scrub-state";
constexpr const char* kNoState =
    "planestore-scrub: warning: no scrub state in vol.cfg.scrub-state yet; every file counts as never scrubbed\n";
constexpr const char* kRebuilt = "; rebuilt from the stripes (every file counts as never scrubbed)\n";

// Times vary from run to run; the rest of a line does not.
std::string untimed(const std::string& text) {
  static const std::regex time(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC)");
  return std::regex_replace(text, time, "TIME");
}

// "N file(s) verified (B bytes)" of a report.
std::pair<std::uint64_t, std::uint64_t> verified(const std::string& out) {
  const std::size_t at = out.rfind('\n', out.find(" file(s) verified (")) + 1;
  unsigned long long files = 0, bytes = 0;
  EXPECT_EQ(std::sscanf(out.c_str() + at, "%llu file(s) verified (%llu bytes)", &files, &bytes), 2) << out;
  return {files, bytes};
}

class ScrubStateTest : public VolumeTest {
 protected:
  // Files of mixed sizes (an empty one among them), one parity stripe.
  void store() {
    write_config(1, "0x2c", 4, "16M");
    init_volume();
    const std::size_t sizes[] = {70000, 0, 13, 300000, 4096, 1, 150000, 999, 40000, 65536, 7, 220000};
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      const std::string name = numbered("f", i);
      write_file(path(name), random_bytes(sizes[i], static_cast<std::uint32_t>(i + 1)));
      ASSERT_EQ(ps({"write", name}).status, 0);
      total_ += sizes[i];
    }
    files_ = std::size(sizes);
  }

  scrub_state state() {
    scrub_state s;
    EXPECT_TRUE(parse_state(read_file(path(kState)), false, s));
    return s;
  }

  // The age block of --status when the files are never scrubbed or
  // scrubbed under 7 days ago.
  std::string ages(std::uint64_t never_files, std::uint64_t never_bytes) {
    const std::uint64_t recent = total_ - never_bytes, most = std::max(never_bytes, recent);
    const auto line = [&](const char* what, std::uint64_t f, std::uint64_t b) {
      const std::size_t bar = b == 0 ? 0 : std::max<std::size_t>(1, static_cast<std::size_t>(b * 30 / most));
      return strf("  %-15s %8llu files %14llu bytes", what, static_cast<unsigned long long>(f),
                  static_cast<unsigned long long>(b)) +
             (bar ? "  " + std::string(bar, '#') : "") + "\n";
    };
    return line("never scrubbed", never_files, never_bytes) + line("under 7 days", files_ - never_files, recent) +
           line("7 to 30 days", 0, 0) + line("30 to 90 days", 0, 0) + line("90 days or more", 0, 0);
  }

  // Where file i's span begins in each data stripe.
  std::size_t span_of(std::size_t i) {
    volume_index idx;
    EXPECT_EQ(scan_index(parity(0).c_str(), idx), 0);
    return static_cast<std::size_t>(idx.records.at(i).stripe_off);
  }

  std::uint64_t total_ = 0, files_ = 0;
};

// Ten runs of 10% each take the files never scrubbed first, then those
// scrubbed longest ago: every byte is covered once the ten are done, and
// a file written after them is the next run's first.
TEST_F(ScrubStateTest, TenSlicesCoverEveryByte) {
  store();
  std::uint64_t covered = 0;
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE(run);
    const run_result r = scrub({"--oldest", "10%", "--log", "scrub.log"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, run == 0 ? kNoState : "");
    const auto [files, bytes] = verified(r.out);
    EXPECT_GE(files, 1u);
    EXPECT_GE(bytes * 10, total_);
    covered += bytes;
  }
  EXPECT_GE(covered, total_);
  const scrub_state s = state();
  EXPECT_EQ(s.files.size(), files_);
  EXPECT_EQ(s.runs.size(), 10u);
  const run_result status = scrub({"--status"});
  const std::string head = strf("scrub state: vol.cfg.scrub-state\nfiles: %llu (%llu bytes)\nscrub age:\n",
                                static_cast<unsigned long long>(files_), static_cast<unsigned long long>(total_)) +
                           ages(0, 0) + "oldest scrub: TIME\nlast run: TIME, ";
  EXPECT_EQ(untimed(status.out).substr(0, head.size()), head);
  EXPECT_NE(status.out.find("known damage: none\nruns (errors found/repaired per stripe):\n"), std::string::npos);
  EXPECT_NE(status.out.find(" status 0  d0 0/0 d1 0/0 d2 0/0 d3 0/0 d4 0/0 d5 0/0 d6 0/0 d7 0/0 p0 0/0\n"),
            std::string::npos);
  EXPECT_EQ(status.status, 0);
  // One flushed line per run.
  const std::string log = untimed(read_file(path("scrub.log")));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 10);
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(^TIME files \d+ bytes \d+ errors 0 repaired 0 damaged 0 unrecoverable 0 status 0\n)")))
      << log;

  // A new file is never scrubbed, and goes first.
  write_file(path("new"), random_bytes(500000, 99));
  ASSERT_EQ(ps({"write", "new"}).status, 0);
  files_ += 1;
  total_ += 500000;
  EXPECT_NE(scrub({"--status"}).out.find(ages(1, 500000)), std::string::npos);
  const run_result next = scrub({"--oldest", "1"});
  EXPECT_EQ(verified(next.out), std::make_pair(std::uint64_t{1}, std::uint64_t{500000}));
  EXPECT_EQ(next.err, "");
}

// Damage found in one run stays in the state, in --status and in the exit
// status of runs that scrub other files, until a run repairs it.
TEST_F(ScrubStateTest, DamageCountsUntilRepaired) {
  store();
  ASSERT_EQ(scrub({"--oldest", "100"}).status, 0);
  std::string s2 = read_file(stripe(2));
  for (std::size_t i = span_of(3) + 1000; i < span_of(3) + 1100; ++i) s2[i] = static_cast<char>(~s2[i]);
  write_file(stripe(2), s2);
  const run_result found = scrub({"f3"});
  EXPECT_EQ(found.status, 4);
  EXPECT_EQ(state().files.at(3).last, scrub_verdict::damaged);
  const run_result status = scrub({"--status"});
  EXPECT_NE(status.out.find("known damage: 1 file not repaired since found\n  f3 (damaged)\n"), std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find(" status 4  d0 0/0 d1 0/0 d2 100/0 d3 0/0"), std::string::npos) << status.out;
  EXPECT_EQ(status.status, 4);
  // A slice without f3 is clean, and its status still says 4.
  const run_result other = scrub({"f1", "f2"});
  EXPECT_EQ(other.out.substr(other.out.rfind("unrecoverable") + 13),
            "; margin 1 (every file would still read back with any 1 more data stripe lost)\n"
            "earlier runs found damage in 1 file not scrubbed since: f3\n");
  EXPECT_EQ(other.status, 4);
  const run_result json = scrub({"--json", "f1"});
  EXPECT_NE(json.out.find("\"known_damage\": [\n    {\n      \"name\": \"f3\",\n      \"name_hex\": \"6633\",\n"
                          "      \"verdict\": \"damaged\"\n    }\n  ],\n"),
            std::string::npos)
      << json.out;
  EXPECT_EQ(json.status, 4);
  // Repaired: known no more.
  EXPECT_EQ(scrub({"--repair", "--oldest", "100"}).status, 0);
  EXPECT_FALSE(file_exists(path(std::string(kState) + ".journal")));
  EXPECT_EQ(state().files.at(3).last, scrub_verdict::repaired);
  EXPECT_EQ(scrub({"f1"}).status, 0);
  const run_result after = scrub({"--status"});
  EXPECT_NE(after.out.find("known damage: none\n"), std::string::npos);
  EXPECT_NE(after.out.find(" status 0  d0 0/0 d1 0/0 d2 100/100 d3 0/0"), std::string::npos) << after.out;
  EXPECT_EQ(after.status, 0);
}

// What a repair run killed before its end appended to the journal is
// known to the next run, which folds it in and removes the journal; a
// repair run appends to it after the last whole line.
TEST_F(ScrubStateTest, AJournalLeftByAKilledRunIsFoldedIn) {
  store();
  for (const std::vector<std::string>& next : {std::vector<std::string>{"f1"}, {"--repair", "f5"}}) {
    SCOPED_TRACE(next.back());
    ASSERT_EQ(scrub({"--oldest", "100"}).status, 0);
    file_entry e = state().files.at(3);
    e.time += 1;
    e.last = scrub_verdict::damaged;
    // Its last line cut short, as a crash leaves it.
    write_file(path(std::string(kState) + ".journal"),
               std::string(kStateHeader) + format_journal_entry(3, e) + "file 4 409");
    const run_result status = scrub({"--status"});
    EXPECT_NE(status.out.find("known damage: 1 file not repaired since found\n  f3 (damaged)\n"), std::string::npos)
        << status.out;
    EXPECT_EQ(status.err, "");
    const bool repair = next[0] == "--repair";
    if (repair) {  // f5 damaged, for the repair to write
      std::string s2 = read_file(stripe(2));
      s2[span_of(5)] = static_cast<char>(~s2[span_of(5)]);
      write_file(stripe(2), s2);
    }
    const run_result r = scrub(next);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(file_exists(path(std::string(kState) + ".journal")));
    EXPECT_EQ(state().files.size(), files_);
    EXPECT_EQ(state().files.at(3).last, scrub_verdict::damaged);
    EXPECT_EQ(state().files.at(5).last, repair ? scrub_verdict::repaired : scrub_verdict::clean);
  }
}

// A stripe missing for a run proves nothing about the files it holds:
// what was known of them (the damage too) stays, in --status and in the
// exit status, until the stripe is back; then only the files scrubbed
// without it count as never scrubbed.
TEST_F(ScrubStateTest, AMissingStripeErasesNothing) {
  store();
  ASSERT_EQ(scrub({"--oldest", "100"}).status, 0);
  std::string s2 = read_file(stripe(2));
  for (std::size_t i = span_of(3) + 1000; i < span_of(3) + 1100; ++i) s2[i] = static_cast<char>(~s2[i]);
  write_file(stripe(2), s2);
  ASSERT_EQ(scrub({"f3"}).status, 4);
  ASSERT_EQ(::rename(stripe(6).c_str(), path("aside").c_str()), 0);
  const run_result slice = scrub({"--oldest", "10"});
  EXPECT_EQ(slice.status, 4);
  const std::uint64_t without = verified(slice.out).first;
  // The files of the slice are damaged too (read without a stripe); f3
  // still is.
  const run_result missing = scrub({"--status"});
  EXPECT_NE(missing.out.find("\n  f3 (damaged)\n"), std::string::npos) << missing.out;
  EXPECT_EQ(missing.status, 4);
  EXPECT_EQ(state().files.size(), files_);
  ASSERT_EQ(::rename(path("aside").c_str(), stripe(6).c_str()), 0);
  const run_result back = scrub({"--status"});
  EXPECT_NE(back.out.find("known damage: 1 file not repaired since found\n  f3 (damaged)\n"), std::string::npos)
      << back.out;
  EXPECT_EQ(back.status, 4);
  EXPECT_EQ(scrub({"f1"}).status, 4);
  EXPECT_EQ(state().files.size(), files_ - without + 1);  // f1, of the slice, scrubbed again
}

// A run that finds no index to scrub by is logged and kept in the state's
// history, as any run.
TEST_F(ScrubStateTest, ARunWithoutAnIndexIsRecorded) {
  store();
  ASSERT_EQ(scrub({"--oldest", "100"}).status, 0);
  ASSERT_EQ(::rename(parity(0).c_str(), path("aside").c_str()), 0);
  const run_result none = scrub({"--oldest", "10", "--log", "scrub.log"});
  EXPECT_EQ(none.status, 3);
  EXPECT_EQ(none.err, "planestore-scrub: no readable parity stripe; cannot scrub (index lives in the parity stripes)\n");
  EXPECT_EQ(untimed(read_file(path("scrub.log"))),
            "TIME files 0 bytes 0 errors 0 repaired 0 damaged 0 unrecoverable 0 status 3\n");
  ASSERT_EQ(::rename(path("aside").c_str(), parity(0).c_str()), 0);
  const run_result status = scrub({"--status"});
  EXPECT_NE(untimed(status.out).find("last run: TIME, 0 files (0 bytes), exit status 3\n"), std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find(" status 3  d0 0/0 d1 0/0 d2 0/0 d3 0/0 d4 0/0 d5 0/0 d6 0/0 d7 0/0 p0 1/0\n"),
            std::string::npos);
  EXPECT_EQ(status.err, "");
  EXPECT_EQ(status.status, 0);
  ASSERT_EQ(scrub({"f1"}).status, 0);
  EXPECT_EQ(state().runs.size(), 3u);
  EXPECT_EQ(state().runs[1].status, 3);
  EXPECT_FALSE(file_exists(path(std::string(kState) + ".journal")));
}

// A state or journal longer than any this volume's files can have is not
// read into memory: it is damaged, and rebuilt (a sparse file of 12 GiB,
// the run's memory held to 2 GB).
TEST_F(ScrubStateTest, AStateTooLongIsNotRead) {
  store();
  for (const std::string& file : {std::string(kState), std::string(kState) + ".journal"}) {
    SCOPED_TRACE(file);
    ASSERT_EQ(scrub({"--oldest", "100"}).status, 0);
    write_file(path(file), "");
    ASSERT_EQ(::truncate(path(file).c_str(), std::int64_t{12} << 30), 0);
    const std::string limit = PLANESTORE_SANITIZED ? "" : "ulimit -v 2000000; ";
    const run_result r = run_sh(dir_, limit + strf("'%s' -c vol.cfg --oldest 10 >/dev/null", PLANESTORE_SCRUB_BIN));
    const bool journal = file != kState;
    EXPECT_EQ(r.err, strf("%s: warning: the scrub %s %s is damaged", PLANESTORE_SCRUB_BIN,
                          journal ? "journal" : "state", file.c_str()) +
                         kRebuilt);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(state().files.size(), 4u);
    EXPECT_FALSE(file_exists(path(std::string(kState) + ".journal")));
  }
}

// A state that is gone, cut short, garbage or of other files is rebuilt
// with a warning, and the slice then starts from the first file: nothing
// is missed. Where it cannot be written the run warns once and goes on.
TEST_F(ScrubStateTest, AStateNotToTrustIsRebuilt) {
  store();
  struct bad_case {
    const char* what;
    std::function<void(std::string&)> damage;  // of the state's text; nullptr: deleted
    std::string warning;
  };
  const std::string damaged = std::string("planestore-scrub: warning: the scrub state vol.cfg.scrub-state is damaged") + kRebuilt;
  const std::vector<bad_case> cases = {
      {"deleted", nullptr, kNoState},
      {"truncated", [](std::string& s) { s.resize(s.size() / 2); }, damaged},
      {"garbage", [](std::string& s) { s = random_bytes(s.size(), 5); }, damaged},
      {"a line too long", [](std::string& s) { s.insert(s.find("\nrun ") + 1, std::string(5000, '7')); }, damaged},
      {"of other files", [](std::string& s) { s.replace(s.find(" 6630 \n"), 7, " 6639 \n"); },
       std::string("planestore-scrub: warning: the scrub state vol.cfg.scrub-state describes other files than the "
                   "volume holds") + kRebuilt},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(scrub({"--oldest", "100"}).status, 0);
    if (c.damage) {
      std::string text = read_file(path(kState));
      c.damage(text);
      write_file(path(kState), text);
    } else {
      ASSERT_EQ(::unlink(path(kState).c_str()), 0);
    }
    const run_result r = scrub({"--oldest", "10"});
    EXPECT_EQ(r.err, c.warning);
    EXPECT_EQ(r.status, 0);
    // The first files in the index, as none was scrubbed.
    EXPECT_EQ(verified(r.out), std::make_pair(std::uint64_t{4}, std::uint64_t{370013}));
    EXPECT_EQ(state().files.size(), 4u);
  }
  const run_result nowhere = scrub({"--state", "no/such/dir/state", "--oldest", "10"});
  EXPECT_EQ(nowhere.err,
            "planestore-scrub: warning: no scrub state in no/such/dir/state yet; every file counts as never scrubbed\n"
            "planestore-scrub: warning: cannot write the scrub state no/such/dir/state: No such file or directory; "
            "this run's findings are not kept\n");
  EXPECT_EQ(nowhere.status, 0);
  // Nor is a stripe or the configuration ever the state or the log.
  // The journal beside --state's file neither.
  ASSERT_EQ(::symlink("s1.bin", path("st.journal").c_str()), 0);
  for (const auto& [option, file, refused, role] :
       {std::tuple{"--log", "s1.bin", "s1.bin", "data stripe d1"},
        std::tuple{"--state", "vol.cfg", "vol.cfg", "the configuration file"},
        std::tuple{"--state", "st", "st.journal", "data stripe d1"}}) {
    const auto before = snapshot_dir(dir_);
    const run_result r = scrub({option, file, "f1"});
    EXPECT_EQ(r.err, strf("planestore-scrub: refusing to write %s: it is %s of this volume\n", refused, role));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(diff_snapshots(before, snapshot_dir(dir_)), "");
  }
}

// A stripe -rebuild replaced is another file: what was scrubbed through
// the old one counts as never scrubbed. -init --force leaves no state.
TEST_F(ScrubStateTest, ARebuiltStripeAndInit) {
  store();
  ASSERT_EQ(scrub({"--oldest", "100"}).status, 0);
  EXPECT_NE(scrub({"--status"}).out.find(ages(0, 0)), std::string::npos);
  const file_id before = state().files.at(0).ids[5];
  ASSERT_EQ(::unlink(stripe(5).c_str()), 0);
  ASSERT_EQ(ps({"-rebuild"}).status, 0);
  const run_result status = scrub({"--status"});
  EXPECT_NE(status.out.find(ages(files_, total_)), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("oldest scrub: none\n"), std::string::npos);
  EXPECT_EQ(status.err, "");
  // The new stripe often has the old one's device and inode (the file
  // system hands the freed inode out again): its birth time tells it from
  // the one the scrub read. Here the state is made to name the old file so.
  ASSERT_EQ(scrub({"--oldest", "100"}).status, 0);
  scrub_state s = state();
  const file_id after = s.files.at(0).ids[5];
  std::printf("stripe 5: inode %llu before -rebuild, %llu after\n", static_cast<unsigned long long>(before.ino),
              static_cast<unsigned long long>(after.ino));
  if (after.btime != 0 && before.btime != after.btime) {
    for (auto& [pos, e] : s.files) e.ids[5] = {after.dev, after.ino, before.btime};
    write_file(path(kState), format_state(s));
    EXPECT_NE(scrub({"--status"}).out.find(ages(files_, total_)), std::string::npos);
  } else {
    std::printf("no birth time on this file system: a stripe replaced under its device and inode goes unseen\n");
  }
  ASSERT_EQ(ps({"-init", "--force"}).status, 0);
  EXPECT_FALSE(file_exists(path(kState)));
}

// Scrubs at once each keep what they found: the last to write merges the
// state the others wrote.
TEST_F(ScrubStateTest, ScrubsAtOnceAreAllRecorded) {
  store();
  ASSERT_EQ(scrub({"--oldest", "100"}).status, 0);
  std::uint64_t first = 0;  // the last scrub of the first run
  for (const auto& [pos, e] : state().files) first = std::max(first, e.time);
  std::string script;
  for (int i = 0; i < 6; ++i) script += strf("'%s' -c vol.cfg f%d >/dev/null & ", PLANESTORE_SCRUB_BIN, i);
  const run_result r = run_sh(dir_, script + "wait");
  EXPECT_EQ(r.err, "");
  const scrub_state s = state();
  EXPECT_EQ(s.runs.size(), 7u);
  for (std::uint64_t i = 0; i < files_; ++i) EXPECT_EQ(s.files.at(i).time > first, i < 6) << i;
}

// With --json anywhere on the line, an error in the arguments or the
// configuration is a document too.
TEST_F(ScrubStateTest, ErrorsAreDocumentsWithJson) {
  write_config(1);
  write_file(path("bad.cfg"), "stripe:d0:s0.bin:rw:1M\nnonsense\n");
  struct error_case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<error_case> cases = {
      {{"-c", "vol.cfg", "--oldest", "abc", "--json"}, "bad --oldest 'abc' (a percentage above 0, at most 100)"},
      {{"-c", "vol.cfg", "--oldest", "10", "f1", "--json"}, "--oldest goes without names"},
      {{"--json", "-c", "vol.cfg", "--status", "--repair"}, "--status goes without --repair, --oldest, --log and names"},
      {{"--json", "--bogus", "-c", "vol.cfg"}, "unknown option '--bogus'"},
      {{"--json"}, "no config file given (use -c config.txt)"},
      {{"-c", "missing.cfg", "--json"}, "cannot open config missing.cfg: No such file or directory"},
      {{"--json", "-c", "bad.cfg"}, "bad.cfg: line 2: unknown entry type 'nonsense' (stripe or parity)"},
      {{"-c", "vol.cfg", "--oldest", "--json"}, "option '--oldest' needs a value, not the option '--json'"},
      {{"-c", "vol.cfg", "--log", "--json"}, "option '--log' needs a value, not the option '--json'"},
      {{"-c", "vol.cfg", "--state", "--json", "--status"}, "option '--state' needs a value, not the option '--json'"},
  };
  for (const error_case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> argv = {"planestore-scrub"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const run_result r = run_scrub_in(dir_, argv);
    EXPECT_EQ(r.out, "{\n  \"error\": \"" + c.message + "\",\n  \"summary\": {\n    \"exit_status\": 1\n  }\n}\n");
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "planestore-scrub: " + c.message + "\n");
    EXPECT_EQ(r.status, 1);
  }
}

// --status reads the index's headers and the state, no data: 100,000
// files within a second, and its text and JSON tell the same numbers.
TEST_F(ScrubStateTest, StatusOfAHundredThousandFiles) {
  write_config(1, "0x2c", 4, "1M");
  init_volume();
  write_file(path("e0000000"), "");
  ASSERT_EQ(ps({"write", "e0000000"}).status, 0);
  // Every empty file's record is the same but for its name.
  const std::string one = read_file(parity(0));
  ASSERT_EQ(one.size(), kRecordHeaderSize + 8);
  constexpr std::size_t kFiles = 100000;
  std::string p0;
  p0.reserve(one.size() * kFiles);
  volume_config cfg;
  scrub_state s;
  {
    in_dir here(dir_);
    ASSERT_EQ(load_config(cfg, "vol.cfg"), 0);
  }
  const stripe_ids ids = [&] {
    in_dir here(dir_);
    return current_ids(cfg);
  }();
  const std::uint64_t now = now_ns(), day = 86400ull * 1000000000ull;
  for (std::size_t i = 0; i < kFiles; ++i) {
    const std::string name = strf("e%07zu", i);
    p0 += one.substr(0, kRecordHeaderSize) + name;
    if (i % 4 == 0) continue;  // never scrubbed
    file_entry& e = s.files[i];
    e.name = name;
    std::memcpy(e.sha256.data(), one.data() + kSha256Offset, 32);
    e.time = now - (i % 100) * day;
    e.last = i == 7 ? scrub_verdict::damaged : scrub_verdict::clean;
    e.ids = ids;
  }
  write_file(parity(0), p0);
  write_file(path(kState), format_state(s));
  const auto start = std::chrono::steady_clock::now();
  const run_result text = scrub({"--status"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(PLANESTORE_SANITIZED ? 20 : 1));
  EXPECT_EQ(text.err, "");
  EXPECT_EQ(text.status, 4);
  const run_result json = scrub({"--status", "--json"});
  EXPECT_EQ(json.status, 4);
  // Never a quarter; the rest i % 100 days ago.
  EXPECT_NE(text.out.find("files: 100000 (0 bytes)\nscrub age:\n"
                          "  never scrubbed     25000 files              0 bytes\n"
                          "  under 7 days        5000 files              0 bytes\n"
                          "  7 to 30 days       17000 files              0 bytes\n"
                          "  30 to 90 days      45000 files              0 bytes\n"
                          "  90 days or more     8000 files              0 bytes\n"),
            std::string::npos)
      << text.out.substr(0, 600);
  EXPECT_NE(text.out.find("known damage: 1 file not repaired since found\n  e0000007 (damaged)\n"), std::string::npos);
  // The JSON's numbers, in the text's order.
  std::string numbers;
  const std::regex bucket(R"re("files": (\d+),\s*"bytes": (\d+))re");
  for (auto m = std::sregex_iterator(json.out.begin(), json.out.end(), bucket); m != std::sregex_iterator(); ++m)
    numbers += (*m)[1].str() + "/" + (*m)[2].str() + " ";
  EXPECT_EQ(numbers, "100000/0 25000/0 5000/0 17000/0 45000/0 8000/0 ");
  EXPECT_NE(json.out.find("\"known_damage\": [\n    {\n      \"name\": \"e0000007\""), std::string::npos);
  EXPECT_EQ(untimed(text.out).find("oldest scrub: TIME\nlast run: none\n") != std::string::npos, true);
}

}  // namespace
