// Helpers for end-to-end tests: run the real planestore binary in a fresh
// temporary directory and capture its stdout, stderr and exit status.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

struct run_result {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal
};

// A new, empty directory for one test's files: under $PLANESTORE_TEST_TMPDIR
// when set, else on /dev/shm when it is a writable memory file system with
// room (flushes cost nothing there, and the suite runs thousands of
// commands that flush), else under /tmp.
std::string make_test_dir(const char* prefix);

// Runs argv (argv[0] is the program as the user would type it; the real
// binary is executed, with argv[0] passed through) in directory dir.
run_result run_in(const std::string& dir, const std::vector<std::string>& argv);

// The same with the companion checker, planestore-scrub.
run_result run_scrub_in(const std::string& dir, const std::vector<std::string>& argv);

// Runs one of the programs whole, as its main() does (run_program with
// the driver of planestore, or with scrub for planestore-scrub), in a child
// process in dir with one worker thread; setup runs in the child first, to
// arm a hook (a fault countdown, a signal at the Nth fault point). Standard
// input is /dev/null. The status is 128 + the signal when the child ended
// by one.
run_result run_forked(const std::string& dir, const std::vector<std::string>& argv,
                      const std::function<void()>& setup, bool scrub = false);

// The same, started and waited for apart, so that a test can act while the
// child runs (or stands stopped by a SIGSTOP its setup arms).
class forked_run {
 public:
  forked_run(const std::string& dir, const std::vector<std::string>& argv, const std::function<void()>& setup,
             bool scrub = false);
  // Any body, in the same child (standard streams captured, in dir); its
  // result is the child's exit status.
  forked_run(const std::string& dir, const std::function<int()>& child);
  ~forked_run();  // a child still there is killed and reaped
  forked_run(const forked_run&) = delete;
  forked_run& operator=(const forked_run&) = delete;
  int pid() const { return pid_; }
  // Waits until the child stops or ends; true when it stopped.
  bool wait_stopped();
  // Whether the child ends within ms milliseconds.
  bool ends_within(int ms);
  // What it has written to standard error so far.
  std::string err_so_far() const;
  // Waits for the end (a stopped child is continued first).
  run_result finish();

 private:
  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool ended_ = false;
  int wait_status_ = 0;
};

// Standard input becomes a pipe holding bytes (made big enough to hold a
// MiB), its writing end closed unless keep_open (then the stream never
// ends): for a run in a child (run_forked's setup). False when the pipe
// cannot be made so.
bool stdin_from_pipe(const std::string& bytes, bool keep_open = false);

// Runs a /bin/sh script in dir; "$PS" in it names the real binary.
run_result run_sh(const std::string& dir, const std::string& script);

// In a child: replaces it with program run with argv; 127 when that fails.
int exec_program(const char* program, const std::vector<std::string>& argv);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);

// Every regular file directly in dir, name -> contents (symbolic links are
// listed by their target's name, not followed), but for the index cache: a
// derived file bound to the stripes' times, left out (and so removed by
// restore_dir).
std::map<std::string, std::string> snapshot_dir(const std::string& dir);

// "" when two snapshots hold the same files with the same bytes; else one
// line per difference (name, sizes, first differing offset), short enough
// to read in a failure message.
std::string diff_snapshots(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b);

// Puts dir back to a snapshot: every file in it rewritten, every regular
// file not in it removed (symbolic links are left alone).
void restore_dir(const std::string& dir, const std::map<std::string, std::string>& snapshot);

// Runs command(cfg, args) in process in dir, with one worker, and returns
// the durable steps it took ("sync s0.bin", "sync-dir .", "rename a b", ...:
// set_io_trace's lines with dir's own prefix taken off), its status in
// status and its standard output in out.
std::vector<std::string> trace_command(const std::string& dir, int (*command)(const struct volume_config&,
                                                                             std::span<char* const>),
                                       std::vector<std::string> args, int& status, std::string& out);

// Runs command(cfg, args) in process in dir with the workers and chunks as
// set (set_worker_count, set_chunk_target), capturing its standard output
// and standard error.
run_result run_command(const std::string& dir,
                       int (*command)(const struct volume_config&, std::span<char* const>),
                       std::vector<std::string> args);

// Lowercase hex SHA-256 of a file, from the system's sha256sum.
std::string sha256sum_of(const std::string& path);

// prefix followed by the decimal i ("f3"). Built by appending: g++ 12
// warns falsely on "literal" + std::to_string(i).
std::string numbered(const char* prefix, std::size_t i);

// The record header checksum computed bit by bit, independently of the
// table-driven one under test, for fixing up deliberately edited headers.
std::uint32_t crc32_bitwise(const std::string& bytes);

// Recomputes the CRC of the 96-byte record header at offset off of s.
void refix_header_crc(std::string& s, std::size_t off);

// Binds the index cache at cache_path again to the parity stripe files as
// they are now (device, inode, size, times in its header, the header's CRC
// fixed), as if the changes since had come without a trace: silent damage.
void rebind_index_cache(const std::string& cache_path, const std::vector<std::string>& parity_paths);

// printf into a std::string.
std::string strf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Random bytes from a fixed seed.
std::string random_bytes(std::size_t n, std::uint32_t seed);

// planestore-scrub's report as the end-to-end tests expect it, for the
// volume of VolumeTest (data stripes d<k> in s<k>.bin, parity stripes p<p>
// in p<p>.bin): the volume's block (its news, then the line every such
// volume gets, all its stripes in one directory), the stripes' lines, and
// the last words of the summary for a margin (kScrubMarginNone once a file
// is unrecoverable, kScrubUnbounded with no file to bound it).
inline constexpr int kScrubMarginNone = -1, kScrubUnbounded = -2;
std::string scrub_volume_lines(const std::vector<std::string>& news, int parities);
std::string scrub_stripe_lines(const std::vector<std::string>& data, const std::vector<std::string>& parity);
std::string scrub_margin(int margin);

// "d2", "d2 and d5", "d0, d1 and p0".
std::string joined_labels(const std::vector<std::string>& labels);

// Runs library calls with relative volume paths from a test directory, for
// as long as it lives.
class in_dir {
 public:
  explicit in_dir(const std::string& dir);
  ~in_dir();
  in_dir(const in_dir&) = delete;
  in_dir& operator=(const in_dir&) = delete;

 private:
  char cwd_[4096] = {};
};

// A fresh temporary directory per test, removed afterwards, with a small
// volume config ("vol.cfg": data stripes d0..d7 -> s0.bin..s7.bin, parity
// stripes p0..p2 -> p0.bin..p2.bin as asked) and helpers to run the tool.
class VolumeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes vol.cfg with `parities` parity lines using poly/level, every
  // data stripe with the given capacity.
  void write_config(int parities = 3, const std::string& poly = "0x2c", int level = 4,
                    const std::string& capacity = "64M");
  // Runs "planestore -c vol.cfg <args...>" in the test directory.
  run_result ps(const std::vector<std::string>& args);
  // Runs "planestore-scrub -c vol.cfg <args...>" in the test directory.
  run_result scrub(const std::vector<std::string>& args);
  // -init --force, asserting success.
  void init_volume();
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string stripe(int k) const;  // s<k>.bin in the test directory
  std::string parity(int p) const;  // p<p>.bin in the test directory

  std::string dir_;
};
