// write, -rebuild, read and list with their I/O calls failing one at a
// time, in process with one worker so that the nth call is the same call
// every run: n = 1, 2, ... until a run passes all its calls with none
// failing. Every kind of call fails in turn (the lock's open, opens, reads,
// writes, flushes, renames, removals), once with EIO and once as a short
// write stopped by ENOSPC. After every run the files stored before read
// back exactly and a -rebuild with nothing failing makes the volume
// healthy. A failed read leaves its output as it was; list either shows
// the index or says it cannot, never another one. Each run starts without
// an index cache, which it builds (read, write, list), or with a fresh one
// (cached: a list before every run builds it), which it reads and, for a
// write, extends: whatever call fails, what it then answers is the truth.
//
// write and -rebuild on three parity stripes have their own loops in
// write_test.cc, write_stream_test.cc and rebuild_test.cc; here they (and
// write from a pipe) run on one parity stripe,
// where no second copy of the index can stand in for a failed read.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "cli/config.h"
#include "commands/commands.h"
#include "commands/scrub.h"
#include "io/file.h"
#include "io/workers.h"
#include "support/e2e.h"

namespace {

using snapshot = std::map<std::string, std::string>;

enum class command { write, rebuild, read, list };

struct loop_case {
  const char* name;
  command cmd;
  int parities;
  int lost = -1;     // data stripe removed
  int cut = -1;      // data stripe cut to half its length
  bool old_output = false;  // read's output exists before the run
  bool streamed = false;    // write's input comes through a pipe
  bool cached = false;      // every run finds a fresh index cache
};
void PrintTo(const loop_case& c, std::ostream* os) { *os << c.name; }

const loop_case kCases[] = {
    {"WriteOneParity", command::write, 1},
    {"StreamedWriteOneParity", command::write, 1, -1, -1, false, true},
    {"RebuildOneParityLostStripe", command::rebuild, 1, 3},
    {"ReadOneParityLostStripe", command::read, 1, 3},
    {"ReadThreeParitiesTwoStripesDeadOverOldOutput", command::read, 3, 1, 6, true},
    {"ListOneParity", command::list, 1},
    {"ListThreeParities", command::list, 3},
    {"WriteThreeParitiesCached", command::write, 3, -1, -1, false, false, true},
    {"ReadThreeParitiesCached", command::read, 3, -1, -1, false, false, true},
    {"ReadOneParityLostStripeCached", command::read, 1, 3, -1, false, false, true},
    {"ListThreeParitiesCached", command::list, 3, -1, -1, false, false, true},
};

struct faulted_run {
  int status = -1;
  std::string out, err;
  int passed = 0;  // fault points the run passed
};

class FaultLoopTest : public VolumeTest, public testing::WithParamInterface<loop_case> {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    ASSERT_EQ(::mkdir(path("back").c_str(), 0755), 0);  // read-backs land here, out of the snapshots
    const loop_case& c = GetParam();
    write_config(c.parities);
    init_volume();
    store("a", random_bytes(3000, 21));
    store("empty", "");
    store("b", random_bytes(20000, 22));
    write_file(path("new"), random_bytes(5000, 23));  // write's input
    healthy_ = snapshot_dir(dir_);
    if (c.lost >= 0) ::unlink(stripe(c.lost).c_str());
    if (c.cut >= 0) {
      const std::string s = read_file(stripe(c.cut));
      write_file(stripe(c.cut), s.substr(0, s.size() / 2));
    }
    if (c.old_output) write_file(path("out.bin"), "the output as it was before the read\n");
    start_ = snapshot_dir(dir_);
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    ASSERT_EQ(load_config(cfg_, "vol.cfg"), 0);
    set_worker_count(1);
    saved_stdin_ = ::dup(0);
  }
  void TearDown() override {
    set_fault_countdown(0);
    set_io_trace(nullptr);
    set_worker_count(0);
    ::dup2(saved_stdin_, 0);
    ::close(saved_stdin_);
    ASSERT_EQ(::chdir(old_cwd_.c_str()), 0);
    VolumeTest::TearDown();
  }

  void store(const std::string& name, const std::string& bytes) {
    write_file(path(name), bytes);
    const run_result r = ps({"write", name});
    ASSERT_EQ(r.status, 0) << r.err;
    stored_[name] = bytes;
  }

  // The command under test with its nth fault point failing (0: none), on
  // the volume as start_ holds it (and its index cache built first when
  // the case asks for one).
  faulted_run run(int n, fault_kind kind) {
    restore_dir(dir_, start_);
    if (GetParam().cached) {
      const run_result l = run_command(dir_, cmd_list, {});
      EXPECT_EQ(l.status, 0) << l.err;
      EXPECT_TRUE(file_exists(path("vol.cfg.index-cache")));
    }
    int (*fn)(const volume_config&, command_args) = nullptr;
    std::vector<std::string> words;
    switch (GetParam().cmd) {
      case command::write:
        fn = cmd_write, words = {"new"};
        if (GetParam().streamed) {
          words = {"/dev/stdin", "new"};
          EXPECT_TRUE(stdin_from_pipe(read_file("new")));
        }
        break;
      case command::rebuild: fn = cmd_rebuild; break;
      case command::read: fn = cmd_read, words = {"b", "out.bin"}; break;
      case command::list: fn = cmd_list; break;
    }
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    faulted_run r;
    set_fault_countdown(n, false, error_of(kind), kind);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.status = fn(cfg_, command_args(argv.data(), argv.size()));
    std::fflush(stdout);
    std::fflush(stderr);
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    r.passed = fault_points_passed();
    set_fault_countdown(0);
    return r;
  }
  static int error_of(fault_kind kind) { return kind == fault_kind::short_write ? ENOSPC : EIO; }

  // The files stored so far read back exactly; -rebuild, nothing failing,
  // leaves the volume as `healthy` (read's output aside) and every file
  // checks OK.
  void expect_recoverable(const snapshot& healthy) {
    for (const auto& [name, bytes] : stored_) {
      const run_result r = run_command(dir_, cmd_read, {name, "back/" + name});
      EXPECT_EQ(r.status, 0) << name << ": " << r.err;
      EXPECT_EQ(read_file(path("back/" + name)), bytes) << name;
    }
    const run_result r = run_command(dir_, cmd_rebuild, {});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(diff_snapshots(without_output(snapshot_dir(dir_)), without_output(healthy)), "") << r.out << r.err;
    for (const auto& [name, bytes] : stored_) {
      const run_result c = run_command(dir_, cmd_check, {name});
      EXPECT_EQ(c.status, 0) << c.err;
      EXPECT_EQ(c.out.rfind("check '" + name + "': OK (", 0), 0u) << c.out;
    }
  }
  // What a run that succeeds must print whichever call failed: a read
  // gets round a stripe it cannot read by rebuilding it as well (so the
  // count of rebuilt stripes may grow), and list then takes the index from
  // another parity stripe that agrees (so its header may name that one).
  std::string gist(const std::string& out) const {
    switch (GetParam().cmd) {
      case command::read:
        return out.substr(0, out.find(" ("));
      case command::list:
        if (out.rfind("index from parity stripe ", 0) != 0) return out;
        return out.substr(out.find("): "));
      default:
        return out;
    }
  }
  static snapshot without_output(snapshot s) {
    s.erase("out.bin");
    return s;
  }

  std::string old_cwd_;
  int saved_stdin_ = -1;
  volume_config cfg_;
  snapshot healthy_;  // the volume undamaged, and the inputs
  snapshot start_;    // what every run starts from
  std::map<std::string, std::string> stored_;
};

TEST_P(FaultLoopTest, EveryFailedCallLeavesTheFilesReadable) {
  const loop_case& c = GetParam();
  std::vector<std::string> steps;
  set_io_trace(&steps);
  const faulted_run clean = run(0, fault_kind::fail);
  set_io_trace(nullptr);
  ASSERT_EQ(clean.status, 0) << clean.err;
  ASSERT_EQ(clean.err, "");
  const snapshot clean_after = snapshot_dir(dir_);
  const auto count_steps = [&](const char* verb) {
    return std::count_if(steps.begin(), steps.end(), [&](const std::string& s) { return s.rfind(verb, 0) == 0; });
  };
  const long flushes = count_steps("sync"), renames = count_steps("rename ");
  if (c.cmd != command::list) {
    EXPECT_GT(flushes, 0);
  }
  if (c.cmd == command::rebuild || c.cmd == command::read) {
    EXPECT_GT(renames, 0);
  }

  int failed[2] = {};
  for (const fault_kind kind : {fault_kind::fail, fault_kind::short_write}) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE(testing::Message() << "call " << n << (kind == fault_kind::fail ? " failed" : " cut short"));
      ASSERT_LE(n, 10 * clean.passed) << "the runs never stop failing";
      if (c.cmd == command::write) stored_.erase("new");
      const faulted_run r = run(n, kind);
      const snapshot now = snapshot_dir(dir_);
      if (r.passed < n) {  // nothing failed: the run is the clean one
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, clean.out);
        break;
      }
      ++failed[kind == fault_kind::fail ? 0 : 1];
      // The first call opens the configuration read-write for its lock;
      // when that fails a read-only handle takes the lock instead.
      if (n == 1) {
        EXPECT_EQ(r.status, 0);
      }
      if (r.status == 0) {
        // The run got round the failed call: the lock taken through a
        // read-only handle, the index read again in smaller pieces, a data
        // stripe rebuilt, another parity stripe's copy of the index.
        EXPECT_EQ(gist(r.out), gist(clean.out)) << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(diff_snapshots(now, clean_after), "");
      } else {
        EXPECT_NE(r.err, "");
        switch (c.cmd) {
          case command::write:
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_EQ(diff_snapshots(now, start_), "") << r.err;
            break;
          case command::rebuild:
            EXPECT_TRUE(r.status == 2 || r.status == 3) << r.status << r.err;
            break;
          case command::read: {
            // The output as it was, no temporary file beside it, the
            // volume untouched. The rename is the commit: when only the
            // flush of the directory after it fails, the output already
            // is the whole verified file and the run can only say so.
            EXPECT_TRUE(r.status == 2 || r.status == 3) << r.status << r.err;
            snapshot want = start_;
            const bool committed = n == clean.passed && !steps.empty() && steps.back().rfind("sync-dir ", 0) == 0;
            if (committed) want["out.bin"] = stored_.at("b");
            EXPECT_EQ(diff_snapshots(now, want), "") << r.err;
            break;
          }
          case command::list:
            EXPECT_EQ(r.status, 3) << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(diff_snapshots(now, start_), "") << r.err;
            break;
        }
      }
      if (c.cmd == command::write && r.status == 0) stored_["new"] = read_file(path("new"));
      expect_recoverable(c.cmd == command::write && r.status == 0 ? clean_after : healthy_);
      if (HasFatalFailure()) return;
    }
  }
  // Every call a clean run makes failed once of each kind; the figures, to quote.
  EXPECT_GE(failed[0], clean.passed);
  RecordProperty("calls_failed_eio", failed[0]);
  RecordProperty("calls_failed_short_write", failed[1]);
  std::printf("fault loop %s: %d calls failed with EIO, %d cut short with ENOSPC (a clean run: %d calls, %ld flushes, "
              "%ld renames)\n",
              c.name, failed[0], failed[1], clean.passed, flushes, renames);
}

// planestore-scrub --repair with its I/O calls failing one at a time, EIO
// and short writes: whatever failed, every byte of the volume is as the
// damage left it or as it was written (never a third thing), every file
// still reads back, and a second --repair, nothing failing, finishes the
// job.
class ScrubFaultTest : public VolumeTest {
 protected:
  void TearDown() override {
    set_fault_countdown(0);
    set_worker_count(0);
    VolumeTest::TearDown();
  }
  void store(const std::string& name, const std::string& bytes) {
    write_file(path(name), bytes);
    ASSERT_EQ(ps({"write", name}).status, 0);
  }
  // --repair in process with one worker, its nth fault point failing.
  run_result repair(int n, fault_kind kind, int& passed) {
    char cwd[4096];
    run_result r;
    if (::getcwd(cwd, sizeof cwd) == nullptr || ::chdir(dir_.c_str()) != 0) return r;
    volume_config cfg;
    if (load_config(cfg, "vol.cfg") == 0) {
      scrub_options options;
      options.repair = true;
      set_worker_count(1);
      set_fault_countdown(n, false, kind == fault_kind::short_write ? ENOSPC : EIO, kind);
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      r.status = cmd_scrub(cfg, options);
      std::fflush(stdout);
      std::fflush(stderr);
      r.out = testing::internal::GetCapturedStdout();
      r.err = testing::internal::GetCapturedStderr();
      passed = fault_points_passed();
      set_fault_countdown(0);
      set_worker_count(0);
    }
    if (::chdir(cwd) != 0) r.status = -1;
    return r;
  }
};

TEST_F(ScrubFaultTest, EveryFailedCallLeavesTheVolumeNoWorse) {
  write_config(2);
  init_volume();
  store("a", random_bytes(3000, 31));
  store("b", random_bytes(30000, 32));
  const snapshot healthy = snapshot_dir(dir_);
  // Damage for every round: data found through the parity and by BCH, a
  // row, BCH bytes.
  std::string s3 = read_file(stripe(3));
  std::fill(s3.begin() + 500, s3.begin() + 2500, '\0');
  write_file(stripe(3), s3);
  std::string s6 = read_file(stripe(6));
  s6[3000] = static_cast<char>(s6[3000] ^ 0x21);
  write_file(stripe(6), s6);
  std::string p1 = read_file(parity(1));
  for (std::size_t i = p1.size() / 2; i < p1.size() / 2 + 40; ++i) p1[i] = static_cast<char>(~p1[i]);
  write_file(parity(1), p1);
  const snapshot damaged = snapshot_dir(dir_);
  int clean_points = 0;
  ASSERT_EQ(repair(0, fault_kind::fail, clean_points).status, 0);
  ASSERT_EQ(diff_snapshots(snapshot_dir(dir_), healthy), "");
  int failed = 0;
  // Every call in the release build; every third under the sanitizers.
  const int step = PLANESTORE_SANITIZED ? 5 : 1;
  for (const fault_kind kind : {fault_kind::fail, fault_kind::short_write})
    for (int n = 1;; n += step) {
      SCOPED_TRACE(testing::Message() << "call " << n << (kind == fault_kind::fail ? " failed" : " cut short"));
      ASSERT_LE(n, 10 * clean_points);
      restore_dir(dir_, damaged);
      int passed = 0;
      const run_result r = repair(n, kind, passed);
      if (passed < n) break;
      ++failed;
      // Any verdict (a stripe it could not open is one it cannot judge);
      // what matters is what it left.
      EXPECT_TRUE(r.status >= 0 && r.status <= 4) << r.status << r.out << r.err;
      for (const auto& [name, bytes] : snapshot_dir(dir_)) {
        const std::string& was = damaged.at(name);
        const std::string& good = healthy.at(name);
        ASSERT_EQ(bytes.size(), was.size()) << name;
        for (std::size_t i = 0; i < bytes.size(); ++i)
          ASSERT_TRUE(bytes[i] == was[i] || bytes[i] == good[i]) << name << " byte " << i;
      }
      for (const char* f : {"a", "b"}) EXPECT_EQ(run_command(dir_, cmd_check, {f}).status, 0) << f;
      int again_points = 0;
      const run_result again = repair(0, fault_kind::fail, again_points);
      EXPECT_EQ(again.status, 0) << again.out << again.err;
      EXPECT_EQ(diff_snapshots(snapshot_dir(dir_), healthy), "");
    }
  EXPECT_GE(failed * step, clean_points);
  std::printf("fault loop scrub --repair: %d calls failed (a clean run: %d calls)\n", failed, clean_points);
}

INSTANTIATE_TEST_SUITE_P(Commands, FaultLoopTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<loop_case>& info) { return std::string(info.param.name); });

}  // namespace
