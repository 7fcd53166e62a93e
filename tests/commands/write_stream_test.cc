// write from a source that cannot seek (a pipe, a FIFO), end to end: stored
// as the same bytes a regular file gives, read back onto standard output
// alone, and every way it can fail (the capacity, a read error, a signal,
// every I/O call in turn) leaves the volume byte for byte as before.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/config.h"
#include "commands/commands.h"
#include "io/file.h"
#include "io/interrupt.h"
#include "io/workers.h"
#include "pipeline/chunking.h"
#include "support/e2e.h"

namespace {

class StreamTest : public VolumeTest {
 protected:
  void fresh(const std::string& capacity = "64M") {
    write_config(3, "0x2c", 4, capacity);
    init_volume();
    write_file(path("a"), random_bytes(3000, 1));
    ASSERT_EQ(ps({"write", "a"}).status, 0);
    ::unlink(path("a").c_str());
  }
  // "in" written to the volume as f from a pipe.
  run_result write_piped() { return sh("cat in | planestore -c vol.cfg write /dev/stdin f"); }
  // A script run with the program on the PATH, as a user types it.
  run_result sh(const std::string& script) { return run_sh(dir_, "PATH=${PS%/*}:$PATH; " + script); }
};

// Streamed through a pipe or a FIFO, a file takes on disk exactly the bytes
// it takes written from a regular file (one chunk, several, none at all),
// with the same result line; read back onto standard output, the stream
// holds its bytes alone and the result line goes to standard error.
TEST_F(StreamTest, StoredAsTheSameBytesAsFromARegularFile) {
  fresh();
  const auto before = snapshot_dir(dir_);
  const char* const fifo =
      "mkfifo fifo && { cat in >fifo & } && planestore -c vol.cfg write fifo f; s=$?; wait; rm fifo; exit $s";
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{(5 << 20) + 3}})
    for (const bool through_fifo : {false, true}) {
      SCOPED_TRACE(testing::Message() << size << " bytes through a " << (through_fifo ? "FIFO" : "pipe"));
      restore_dir(dir_, before);
      const std::string bytes = random_bytes(size, 7);
      write_file(path("in"), bytes);
      const run_result regular = ps({"write", "in", "f"});
      ASSERT_EQ(regular.status, 0) << regular.err;
      const auto stored = snapshot_dir(dir_);
      restore_dir(dir_, before);
      write_file(path("in"), bytes);
      const run_result streamed = through_fifo ? sh(fifo) : write_piped();
      EXPECT_EQ(streamed.status, 0) << streamed.err;
      EXPECT_EQ(streamed.out, regular.out);
      EXPECT_EQ(streamed.err, "");
      EXPECT_EQ(diff_snapshots(snapshot_dir(dir_), stored), "");

      const run_result back = sh("planestore -c vol.cfg read f /dev/stdout | cat >out");
      EXPECT_EQ(back.status, 0);
      EXPECT_EQ(back.out, "");
      EXPECT_EQ(back.err, strf("read 'f': %zu bytes -> /dev/stdout\n", size));
      EXPECT_TRUE(read_file(path("out")) == bytes);
      ::unlink(path("out").c_str());
    }
}

// A socket for standard input (what a service hands its child) cannot be
// opened again through /dev/stdin: the descriptor itself is read, and the
// bytes on disk are those a regular file gives.
TEST_F(StreamTest, FromASocket) {
  fresh();
  const auto before = snapshot_dir(dir_);
  const std::string bytes = random_bytes(30000, 9);
  write_file(path("in"), bytes);
  const run_result regular = ps({"write", "in", "f"});
  ASSERT_EQ(regular.status, 0) << regular.err;
  const auto stored = snapshot_dir(dir_);
  restore_dir(dir_, before);
  write_file(path("in"), bytes);
  const run_result streamed = run_forked(dir_, {"planestore", "-c", "vol.cfg", "write", "/dev/stdin", "f"}, [&] {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) ::_exit(127);
    const int size = 1 << 20;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (::write(fds[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) ::_exit(127);
    ::close(fds[1]);
    if (::dup2(fds[0], 0) != 0) ::_exit(127);
    ::close(fds[0]);
  });
  EXPECT_EQ(streamed.status, 0) << streamed.err;
  EXPECT_EQ(streamed.out, regular.out);
  EXPECT_EQ(streamed.err, "");
  EXPECT_EQ(diff_snapshots(snapshot_dir(dir_), stored), "");
}

// A big random stream, stored and read back exactly (PLANESTORE_STREAM_MIB
// sets its size, for a soak run: 1024 with a capacity to match).
TEST_F(StreamTest, ABigStreamRoundTrips) {
  const char* mib_env = std::getenv("PLANESTORE_STREAM_MIB");
  const std::size_t mib = mib_env ? std::strtoul(mib_env, nullptr, 10) : 64;
  write_config(3, "0x2c", 4, strf("%zuM", mib / 8 + 1));
  init_volume();
  const std::size_t size = mib << 20;
  const run_result r = run_sh(dir_, strf("set -e; head -c %zu /dev/urandom | tee in | \"$PS\" -c vol.cfg write "
                                         "/dev/stdin big; \"$PS\" -c vol.cfg read big /dev/stdout | cmp - in",
                                         size));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find(", bch ")),
            strf("wrote 'big': %zu bytes, stripe_off 0, stripe_len %zu", size, size / 8));
  EXPECT_EQ(r.err, strf("read 'big': %zu bytes -> /dev/stdout\n", size));
}

// A stream whose span outgrows a data stripe's capacity is refused with the
// capacity message (the span of the bytes read by then) and undone.
TEST_F(StreamTest, LargerThanTheCapacityIsUndone) {
  fresh("64K");
  const auto before = snapshot_dir(dir_);
  write_file(path("in"), random_bytes(600000, 3));
  const run_result r = write_piped();
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "planestore: stripe d0 would exceed capacity (375 + 75000 > 65536)\n");
  ::unlink(path("in").c_str());
  EXPECT_EQ(diff_snapshots(snapshot_dir(dir_), before), "");
}

// The write's own BCH file beside a parity stripe is one of the volume's
// files, never an input.
TEST_F(StreamTest, TheWaitingBchFileIsTheVolumes) {
  fresh();
  write_file(path("p1.bin.pending-bch"), "left by a killed write");
  const run_result r = ps({"write", "p1.bin.pending-bch", "x"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "planestore: refusing to store p1.bin.pending-bch: it is parity stripe p1 of this volume\n");
  // -rebuild removes it, and finds nothing else to do.
  const run_result rebuilt = ps({"-rebuild"});
  EXPECT_EQ(rebuilt.status, 0) << rebuilt.err;
  EXPECT_FALSE(file_exists(path("p1.bin.pending-bch")));
}

// In process, with one worker and small chunks, so that the nth I/O call is
// the same call every time and a stream of 200 KB passes many of them.
class StreamFaultTest : public StreamTest {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    fresh();
    const in_dir here(dir_);
    ASSERT_EQ(load_config(cfg_, "vol.cfg"), 0);
    saved_stdin_ = ::dup(0);
    set_worker_count(1);
    set_chunk_target(16384);
  }
  void TearDown() override {
    set_fault_countdown(0);
    set_read_fault_file("");
    set_worker_count(0);
    set_chunk_target(0);
    ::dup2(saved_stdin_, 0);
    ::close(saved_stdin_);
    StreamTest::TearDown();
  }
  // "write /dev/stdin s" of bytes through a pipe, the countdown armed at n
  // (0: off).
  int run_write(const std::string& bytes, int n, std::string& err, fault_kind kind = fault_kind::fail) {
    EXPECT_TRUE(stdin_from_pipe(bytes));
    const in_dir here(dir_);
    char a0[] = "/dev/stdin", a1[] = "s";
    char* argv[] = {a0, a1};
    set_fault_countdown(n, false, kind == fault_kind::short_write ? ENOSPC : EIO, kind);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const int status = cmd_write(cfg_, command_args(argv, 2));
    err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    calls_ = fault_points_passed();
    set_fault_countdown(0);
    return status;
  }
  volume_config cfg_;
  int saved_stdin_ = -1;
  int calls_ = 0;
};

// Every I/O call of a streamed write failed in turn (an error, a full disk
// taking part of a write): the write fails and the volume is as before, the
// BCH bytes' files gone with it; or it succeeds as it would have.
TEST_F(StreamFaultTest, EveryFailurePointIsUndone) {
  const std::string bytes = random_bytes(200000, 2);
  const auto before = snapshot_dir(dir_);
  std::string err;
  ASSERT_EQ(run_write(bytes, 0, err), 0) << err;
  const auto after = snapshot_dir(dir_);
  const int calls = calls_;
  EXPECT_GT(calls, 6 * (8 + 2 * 3));  // several chunks' planes, rows and BCH bytes
  for (const fault_kind kind : {fault_kind::fail, fault_kind::short_write}) {
    int failed = 0;
    for (int n = 1; n <= calls; ++n) {
      restore_dir(dir_, before);
      const int status = run_write(bytes, n, err, kind);
      if (status == 0) {
        EXPECT_EQ(diff_snapshots(snapshot_dir(dir_), after), "") << "failure point " << n;
        continue;
      }
      ++failed;
      EXPECT_EQ(status, 2);
      EXPECT_EQ(err.find("cannot cut"), std::string::npos) << err;
      // The error named is the call's own, not one of working out a path.
      const std::string why = std::strerror(kind == fault_kind::short_write ? ENOSPC : EIO);
      EXPECT_NE(err.find(": " + why + "\n"), std::string::npos) << "failure point " << n << ": " << err;
      EXPECT_EQ(diff_snapshots(snapshot_dir(dir_), before), "") << "failure point " << n << ": " << err;
    }
    EXPECT_GT(failed, 6 * (8 + 2 * 3)) << static_cast<int>(kind);
  }
}

// A read error on the input: named as for a file, and undone.
TEST_F(StreamFaultTest, AReadErrorOnTheInputIsUndone) {
  const auto before = snapshot_dir(dir_);
  ASSERT_TRUE(stdin_from_pipe(random_bytes(100000, 4)));
  ASSERT_EQ(set_read_fault_file("/dev/stdin"), 0);
  const in_dir here(dir_);
  char a0[] = "/dev/stdin", a1[] = "s";
  char* argv[] = {a0, a1};
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  const int status = cmd_write(cfg_, command_args(argv, 2));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(status, 2);
  EXPECT_EQ(err, "planestore: cannot read /dev/stdin: Input/output error\n");
  EXPECT_EQ(diff_snapshots(snapshot_dir(dir_), before), "");
}

// A streamed write stopped by a signal at each of its I/O calls in turn is
// undone, or finished once its commit began; one waiting for a producer
// that sends nothing stops at once.
class StreamInterruptTest : public StreamTest {};

TEST_F(StreamInterruptTest, UndoneOrCompletedAtEveryPoint) {
  fresh();
  const std::string bytes = random_bytes(200000, 5);
  const auto before = snapshot_dir(dir_);
  const auto forked = [&](int n) {
    return run_forked(dir_, {"planestore", "-c", "vol.cfg", "write", "/dev/stdin", "s"}, [&, n] {
      if (!stdin_from_pipe(bytes)) ::_exit(127);
      set_chunk_target(16384);
      set_signal_countdown(n, SIGINT);
    });
  };
  const run_result whole = forked(0);
  ASSERT_EQ(whole.status, 0) << whole.err;
  const auto after = snapshot_dir(dir_);
  int stopped = 0;
  for (int n = 1;; n += PLANESTORE_SANITIZED ? 5 : 1) {
    SCOPED_TRACE(testing::Message() << "SIGINT at I/O call " << n);
    restore_dir(dir_, before);
    const run_result r = forked(n);
    if (r.status == 0) {  // the write's last call came before the nth
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(diff_snapshots(snapshot_dir(dir_), after), "") << r.out;
      break;
    }
    // Stopped and undone, or (the signal came once the commit began)
    // finished and then ended by it.
    EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
    if (r.out.empty()) {
      // Before the volume's lock is taken (the configuration's open) the
      // run ends without a word.
      EXPECT_EQ(r.err, n == 1 ? "" : "planestore: interrupted; nothing stored\n");
      EXPECT_EQ(diff_snapshots(snapshot_dir(dir_), before), "");
      ++stopped;
    } else {
      EXPECT_EQ(r.out, whole.out);
      EXPECT_EQ(diff_snapshots(snapshot_dir(dir_), after), "") << r.err;
    }
  }
  EXPECT_GT(stopped, PLANESTORE_SANITIZED ? 10 : 50);
}

TEST_F(StreamInterruptTest, AWaitingProducerDoesNotHoldTheSignalOff) {
  fresh();
  const auto before = snapshot_dir(dir_);
  const std::int64_t p0 = file_size(parity(0));
  forked_run run(dir_, {"planestore", "-c", "vol.cfg", "write", "/dev/stdin", "s"},
                 [] {
                   if (!stdin_from_pipe(random_bytes(50000, 6), true)) ::_exit(127);
                 });
  // Polled, not slept on: the pending records are on the parity stripes
  // before the first read of the stream.
  for (int i = 0; i < 10000 && file_size(parity(0)) == p0; ++i) ::usleep(1000);
  ASSERT_GT(file_size(parity(0)), p0);
  ::kill(run.pid(), SIGINT);
  ASSERT_TRUE(run.ends_within(10000));
  const run_result r = run.finish();
  EXPECT_EQ(r.status, 128 + SIGINT);
  EXPECT_EQ(r.err, "planestore: interrupted; nothing stored\n");
  EXPECT_EQ(diff_snapshots(snapshot_dir(dir_), before), "");
}

}  // namespace
