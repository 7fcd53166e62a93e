// Runs stopped by their user (SIGINT, SIGTERM, SIGHUP at every point of
// their I/O), runs killed outright (SIGKILL), and the waiting run told to
// stop: each program runs whole in a child (run_forked), the signal raised
// at the Nth fault point by the hook beside the fault countdown, so each
// case lands on the same call every time.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "io/file.h"
#include "io/interrupt.h"
#include "pipeline/chunking.h"
#include "support/e2e.h"

namespace {

// Small chunks, so that a file of a few hundred KB passes many fault points.
constexpr std::uint64_t kChunk = 16384;
// The three signals take one path; under the sanitizers, where each run
// costs many times more, one of them stands for all.
const std::vector<int> kSignals =
    PLANESTORE_SANITIZED ? std::vector<int>{SIGINT} : std::vector<int>{SIGINT, SIGTERM, SIGHUP};
// The fault points of a run before it asks for the volume's lock: opening
// the configuration.
constexpr int kBeforeTheLock = 1;

class InterruptTest : public VolumeTest {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    write_config(2);
    init_volume();
    write_file(path("a"), random_bytes(70000, 1));
    write_file(path("b"), random_bytes(5, 2));
    write_file(path("big"), random_bytes(300000, 3));
    for (const char* f : {"a", "b"}) ASSERT_EQ(ps({"write", f}).status, 0);
  }

  // The program run whole with small chunks; sig raised at the nth fault
  // point (0: no signal).
  run_result forked(const std::vector<std::string>& args, int n, int sig, bool scrub = false) {
    std::vector<std::string> argv = {scrub ? "planestore-scrub" : "planestore", "-c", "vol.cfg"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_forked(
        dir_, argv,
        [=] {
          set_chunk_target(kChunk);
          set_signal_countdown(n, sig);
        },
        scrub);
  }

  // The fault points a run of command passes, counted in process.
  int points_of(int (*command)(const volume_config&, std::span<char* const>), std::vector<std::string> args) {
    const auto before = snapshot_dir(dir_);
    set_chunk_target(kChunk);
    set_fault_countdown(0);
    run_command(dir_, command, std::move(args));
    const int n = fault_points_passed();
    set_chunk_target(0);
    restore_dir(dir_, before);
    return n;
  }

  // Files a run leaves beside the volume's: temporary names of any kind.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      const std::string name = e.path().filename().string();
      if (name.find(".rebuild-tmp") != std::string::npos || name.find(".planestore-read:") != std::string::npos)
        found.push_back(name);
    }
    return found;
  }

  // The volume's own files (stripes and configuration).
  std::map<std::string, std::string> volume() const {
    std::map<std::string, std::string> v;
    for (const auto& [name, bytes] : snapshot_dir(dir_))
      if (name == "vol.cfg" || (name.size() == 6 && (name[0] == 's' || name[0] == 'p') && name.substr(2) == ".bin"))
        v[name] = bytes;
    return v;
  }
};

// Before its commit round a write is undone byte for byte and says so; from
// the commit round on it completes and prints its line; either way the run
// ends by the signal, leaves no temporary file, and the next write needs no
// -rebuild.
TEST_F(InterruptTest, WriteIsUndoneOrCompleted) {
  const int points = points_of(cmd_write, {"big"});
  ASSERT_GT(points, 100);
  const auto before = volume();
  ASSERT_EQ(ps({"write", "big"}).status, 0);
  const auto stored = volume();
  const std::string line = ps({"list"}).out;
  for (const auto& [name, bytes] : before) write_file(path(name), bytes);
  int undone = 0, completed = 0;
  for (const int sig : kSignals) {
    // Every point for SIGINT; a sample of them for the others.
    for (int n = 1; n <= points; n += sig == SIGINT ? 1 : 7) {
      SCOPED_TRACE(strf("signal %d at point %d", sig, n));
      const run_result r = forked({"write", "big"}, n, sig);
      EXPECT_EQ(r.status, 128 + sig) << r.err;
      EXPECT_TRUE(temporaries().empty());
      if (r.out.empty()) {
        // Before the volume's lock is taken the run ends without a word.
        EXPECT_EQ(r.err, n <= kBeforeTheLock ? "" : "planestore: interrupted; nothing stored\n");
        EXPECT_EQ(diff_snapshots(volume(), before), "");
        ++undone;
      } else {
        EXPECT_EQ(r.out.substr(0, 13), "wrote 'big': ");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(diff_snapshots(volume(), stored), "");
        ++completed;
      }
      if (n % 23 == 1 || !r.out.empty()) {
        // Nothing for -rebuild to do; the next write just works.
        if (r.out.empty()) {
          ASSERT_EQ(ps({"write", "big"}).status, 0);
        }
        EXPECT_EQ(ps({"list"}).out, line);
        EXPECT_EQ(ps({"-rebuild"}).out, "rebuild: nothing to rebuild (all stripes intact)\n");
      }
      for (const auto& [name, bytes] : before) write_file(path(name), bytes);
    }
  }
  EXPECT_GT(undone, 50);
  EXPECT_GT(completed, 3);
}

// A read stopped anywhere leaves its output as it was and no temporary
// file.
TEST_F(InterruptTest, ReadLeavesTheOutputAsItWas) {
  ASSERT_EQ(ps({"write", "big"}).status, 0);
  write_file(path("out"), "what was there");
  const int points = points_of(cmd_read, {"big", "out"});
  ASSERT_GT(points, 30);
  const auto before = snapshot_dir(dir_);
  for (const int sig : kSignals)
    for (int n = 1; n <= points; n += sig == SIGINT ? 1 : 5) {
      SCOPED_TRACE(strf("signal %d at point %d", sig, n));
      const run_result r = forked({"read", "big", "out"}, n, sig);
      EXPECT_EQ(r.status, 128 + sig) << r.out << r.err;
      if (r.out.empty()) {
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(diff_snapshots(snapshot_dir(dir_), before), "");
      } else {
        // The rename had been made: the run finished its work.
        EXPECT_EQ(read_file(path("out")), read_file(path("big")));
        write_file(path("out"), "what was there");
      }
      EXPECT_TRUE(temporaries().empty());
    }
}

// An output read cannot replace (another link holds it) is written in
// place once the file is proved: interrupted before that it is as it was,
// after it the pass runs to its end, so it is never left half written.
TEST_F(InterruptTest, AnOutputWrittenInPlaceIsNeverLeftHalfWritten) {
  ASSERT_EQ(ps({"write", "big"}).status, 0);
  write_file(path("out"), "what was there");
  ASSERT_EQ(::link(path("out").c_str(), path("other-link").c_str()), 0);
  const int points = points_of(cmd_read, {"big", "out"});
  const std::string big = read_file(path("big"));
  int whole = 0;
  for (int n = 1; n <= points; n += PLANESTORE_SANITIZED ? 4 : 1) {
    SCOPED_TRACE(strf("point %d", n));
    const run_result r = forked({"read", "big", "out"}, n, SIGINT);
    EXPECT_EQ(r.status, 128 + SIGINT) << r.out << r.err;
    const std::string out = read_file(path("out"));
    if (out == big) {
      EXPECT_EQ(r.out, "read 'big': 300000 bytes -> out\n");
      ++whole;
      write_file(path("out"), "what was there");
    } else {
      EXPECT_EQ(out, "what was there");
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(temporaries().empty());
    EXPECT_EQ(read_file(path("other-link")), read_file(path("out")));
  }
  EXPECT_GT(whole, 0);
}

// A reader that stopped reading holds the output up (a write blocked on a
// full pipe, on whichever thread runs it): a signal still ends the run.
TEST_F(InterruptTest, AStalledReaderDoesNotHoldTheSignalOff) {
  // Many chunks, so that the pass runs on several threads.
  write_file(path("many"), random_bytes(8 << 20, 5));
  ASSERT_EQ(ps({"write", "many"}).status, 0);
  for (int i = 0; i < 60; ++i) {
    write_file(path("e"), "");
    ASSERT_EQ(ps({"write", "e", strf("empty file %d", i)}).status, 0);
  }
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  const std::vector<std::vector<std::string>> commands = {{"list"}, {"read", "many", "fifo"}};
  for (const auto& command : commands)
    for (const int sig : kSignals) {
      SCOPED_TRACE(command[0] + " " + strsignal(sig));
      // The pipe as small as it gets, so that one page fills it.
      const int reader = ::open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
      ASSERT_GE(reader, 0);
      const int room = ::fcntl(reader, F_SETPIPE_SZ, 4096);
      ASSERT_GT(room, 0);
      forked_run run(dir_, [&] {
        std::vector<std::string> words = {"planestore", "-c", "vol.cfg"};
        words.insert(words.end(), command.begin(), command.end());
        if (command[0] == "list") ::dup2(::open("fifo", O_WRONLY), 1);
        std::vector<char*> args;
        for (std::string& w : words) args.push_back(w.data());
        args.push_back(nullptr);
        ::execv(PLANESTORE_BIN, args.data());
        return 127;
      });
      // Polled, not slept on: the run blocks once the pipe has no room for
      // its next write (a listing's line takes all of it or waits).
      const int full = room - 256;
      int queued = 0;
      for (int i = 0; i < 10000 && queued < full; ++i) {
        ::ioctl(reader, FIONREAD, &queued);
        if (queued < full) ::usleep(1000);
      }
      ASSERT_GE(queued, full);
      ::kill(run.pid(), sig);
      const bool ended = run.ends_within(10000);
      EXPECT_TRUE(ended) << "the run went on waiting for its reader";
      if (ended) {
        EXPECT_EQ(run.finish().status, 128 + sig);
      }
      ::close(reader);
    }
}

// -rebuild stopped anywhere: nothing half installed, no temporary file, no
// file unreadable, and the next run finishes the job.
TEST_F(InterruptTest, RebuildIsFinishedByTheNextRun) {
  const auto healthy = volume();
  const auto lose = [&] {
    for (const auto& [name, bytes] : healthy) write_file(path(name), bytes);
    ::unlink(stripe(3).c_str());
    ::unlink(parity(1).c_str());
  };
  lose();
  const int points = points_of(cmd_rebuild, {});
  ASSERT_GT(points, 20);
  for (const int sig : kSignals)
    for (int n = 1; n <= points; n += sig == SIGINT && !PLANESTORE_SANITIZED ? 1 : 5) {
      SCOPED_TRACE(strf("signal %d at point %d", sig, n));
      lose();
      const run_result r = forked({"-rebuild"}, n, sig);
      EXPECT_EQ(r.status, 128 + sig) << r.out << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(temporaries().empty());
      if (n % 4 == 1) {
        for (const char* f : {"a", "b"}) EXPECT_EQ(ps({"check", f}).status, 0) << f;
      }
      const run_result next = ps({"-rebuild"});
      EXPECT_EQ(next.status, 0) << next.err;
      EXPECT_EQ(diff_snapshots(volume(), healthy), "");
    }
}

// A write killed outright at any point: the next write names the
// interrupted write (or stripes out of sync), never the capacity its tail
// seems to fill; one -rebuild mends it, every earlier file intact, and
// writing works again.
TEST_F(InterruptTest, AKilledWriteIsMendedByOneRebuild) {
  write_config(2, "0x2c", 4, "64K");
  const auto before = volume();
  const int points = points_of(cmd_write, {"big"});
  // Over the capacity whatever a killed write left: 62,500 bytes a stripe.
  write_file(path("huge"), random_bytes(500000, 4));
  const std::string out_of_sync = "planestore: stripe files out of sync";
  const std::string interrupted = "planestore: the volume holds an interrupted write; run -rebuild\n";
  const std::string unfinished = "ends in a damaged or unfinished record; run -rebuild\n";
  int named = 0;
  for (int n = 1; n <= points; n += PLANESTORE_SANITIZED ? 5 : 2) {
    SCOPED_TRACE(n);
    for (const auto& [name, bytes] : before) write_file(path(name), bytes);
    EXPECT_EQ(forked({"write", "big"}, n, SIGKILL).status, 128 + SIGKILL);
    const run_result w = ps({"write", "huge"});
    EXPECT_EQ(w.status, 2);
    const run_result rebuilt = ps({"-rebuild"});
    EXPECT_EQ(rebuilt.status, 0) << rebuilt.out << rebuilt.err;
    if (rebuilt.out == "rebuild: nothing to rebuild (all stripes intact)\n") {
      EXPECT_NE(w.err.find("would exceed capacity"), std::string::npos) << w.err;
    } else {
      EXPECT_TRUE(w.err.starts_with(out_of_sync) || w.err == interrupted || w.err.ends_with(unfinished)) << w.err;
      named += w.err == interrupted;
    }
    EXPECT_EQ(ps({"-rebuild"}).out, "rebuild: nothing to rebuild (all stripes intact)\n");
    for (const char* f : {"a", "b"}) EXPECT_EQ(ps({"check", f}).status, 0) << f;
    if (ps({"check", "big"}).status != 0) {
      const run_result again = ps({"write", "big"});
      EXPECT_EQ(again.status, 0) << again.err;
    }
    EXPECT_EQ(ps({"check", "big"}).status, 0);
  }
  EXPECT_GT(named, 0) << "of " << points << " points";
}

// A run waiting for the lock that is told to stop ends at once, untouched.
TEST_F(InterruptTest, WaitingForTheLockEndsAtOnce) {
  const auto before = snapshot_dir(dir_);
  const int fd = ::open(path("vol.cfg").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  for (const int sig : kSignals) {
    forked_run run(dir_, {"planestore", "-c", "vol.cfg", "write", "big"}, {});
    // Polled, not slept on: the run says it waits before it does.
    for (int i = 0; i < 5000 && run.err_so_far().empty(); ++i) ::usleep(1000);
    ::kill(run.pid(), sig);
    const run_result r = run.finish();
    EXPECT_EQ(r.status, 128 + sig);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "planestore: waiting for another run on vol.cfg\n");
    EXPECT_EQ(diff_snapshots(snapshot_dir(dir_), before), "");
  }
  ::close(fd);
}

// A read killed outright leaves its temporary file; the next read onto the
// same output removes it. A temporary file of a read still running is its
// own and stays.
TEST_F(InterruptTest, AKilledReadsTemporaryGoesWithTheNextRead) {
  ASSERT_EQ(ps({"write", "big"}).status, 0);
  const int points = points_of(cmd_read, {"big", "out"});
  int left = 0;
  for (int n = 1; n <= points; n += 4) {
    SCOPED_TRACE(n);
    const run_result killed = forked({"read", "big", "out"}, n, SIGKILL);
    EXPECT_EQ(killed.status, 128 + SIGKILL);
    left += !temporaries().empty();
    const run_result r = ps({"read", "big", "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(temporaries().empty());
    EXPECT_EQ(read_file(path("out")), read_file(path("big")));
    ::unlink(path("out").c_str());
  }
  EXPECT_GT(left, 5);

  // A running read, stopped while it holds its temporary file.
  std::unique_ptr<forked_run> running;
  std::string held;
  for (int n = 1; n <= points && held.empty(); ++n) {
    running = std::make_unique<forked_run>(dir_, std::vector<std::string>{"planestore", "-c", "vol.cfg", "read", "big", "out"},
                                           [=] {
                                             set_chunk_target(kChunk);
                                             set_signal_countdown(n, SIGSTOP);
                                           });
    if (running->wait_stopped() && !temporaries().empty()) held = temporaries().front();
  }
  ASSERT_FALSE(held.empty());
  const run_result other = ps({"read", "b", "out"});
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_TRUE(file_exists(path(held)));
  const run_result first = running->finish();
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(read_file(path("out")), read_file(path("big")));
  EXPECT_TRUE(temporaries().empty());
}

}  // namespace
