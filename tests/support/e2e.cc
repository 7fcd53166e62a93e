#include "support/e2e.h"

#include "cli/config.h"
#include "cli/driver.h"
#include "format/derived.h"
#include "ui/report.h"
#include "io/file.h"
#include "io/workers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace {

std::string slurp_fd(int fd) {
  std::string s;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    s.append(buf, static_cast<std::size_t>(n));
  }
  return s;
}

}  // namespace

namespace {

// Declared ahead because the three wrappers below call it before its definition; both unnamed
// namespace blocks are the same namespace within this file.
run_result run_exec(const std::string& dir, const char* program, const std::vector<std::string>& argv);

}  // namespace

// The caller supplies argv[0] as well, since the program to start is passed separately.
run_result run_in(const std::string& dir, const std::vector<std::string>& argv) {
  return run_exec(dir, PLANESTORE_BIN, argv);
}

run_result run_scrub_in(const std::string& dir, const std::vector<std::string>& argv) {
  return run_exec(dir, PLANESTORE_SCRUB_BIN, argv);
}

forked_run::forked_run(const std::string& dir, const std::function<int()>& child) {
  char out_tpl[] = "/tmp/ps_outXXXXXX";
  char err_tpl[] = "/tmp/ps_errXXXXXX";
  out_fd_ = ::mkstemp(out_tpl);
  err_fd_ = ::mkstemp(err_tpl);
  ::unlink(out_tpl);
  ::unlink(err_tpl);
  std::fflush(stdout);
  std::fflush(stderr);
  pid_ = ::fork();
  if (pid_ == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::dup2(out_fd_, 1);
    ::dup2(err_fd_, 2);
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    const int status = child();
    std::fflush(stdout);
    ::_exit(status);
  }
}

forked_run::forked_run(const std::string& dir, const std::vector<std::string>& argv,
                       const std::function<void()>& setup, bool scrub)
    : forked_run(dir, [&] {
        // One thread: a forked child starts none (which some sanitizers
        // refuse), and a countdown meets the same call every time.
        set_worker_count(1);
        if (setup) setup();
        std::vector<std::string> words = argv;
        std::vector<char*> args;
        for (std::string& a : words) args.push_back(a.data());
        args.push_back(nullptr);
        const int argc = static_cast<int>(words.size());
        return scrub ? run_program(argc, args.data(), scrub_main, scrub_output_failed)
                     : run_program(argc, args.data(), planestore_main, planestore_output_failed);
      }) {}

forked_run::~forked_run() {
  if (pid_ > 0 && !ended_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &wait_status_, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

bool forked_run::wait_stopped() {
  if (ended_) return false;
  int st = 0;
  if (::waitpid(pid_, &st, WUNTRACED) != pid_) return false;
  if (WIFSTOPPED(st)) return true;
  ended_ = true;
  wait_status_ = st;
  return false;
}

bool forked_run::ends_within(int ms) {
  for (int waited = 0; !ended_; ++waited) {
    if (::waitpid(pid_, &wait_status_, WNOHANG) == pid_) {
      ended_ = true;
      break;
    }
    if (waited >= ms) return false;
    ::usleep(1000);
  }
  return true;
}

std::string forked_run::err_so_far() const {
  std::string s;
  char buf[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(err_fd_, buf, sizeof buf, at);
    if (n <= 0) return s;
    s.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

run_result forked_run::finish() {
  if (!ended_) {
    ::kill(pid_, SIGCONT);
    ::waitpid(pid_, &wait_status_, 0);
    ended_ = true;
  }
  run_result r;
  r.status = WIFEXITED(wait_status_) ? WEXITSTATUS(wait_status_) : 128 + WTERMSIG(wait_status_);
  ::lseek(out_fd_, 0, SEEK_SET);
  ::lseek(err_fd_, 0, SEEK_SET);
  r.out = slurp_fd(out_fd_);
  r.err = slurp_fd(err_fd_);
  return r;
}

run_result run_forked(const std::string& dir, const std::vector<std::string>& argv,
                      const std::function<void()>& setup, bool scrub) {
  return forked_run(dir, argv, setup, scrub).finish();
}

int exec_program(const char* program, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execv(program, args.data());
  return 127;
}

bool stdin_from_pipe(const std::string& bytes, bool keep_open) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  const bool ok = ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20) >= static_cast<int>(bytes.size()) &&
                  ::write(fds[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  if (!keep_open) ::close(fds[1]);
  const bool moved = ::dup2(fds[0], 0) == 0;
  ::close(fds[0]);
  return ok && moved;
}

// The adjacent literals join into one assignment placed before the script, so a script can start
// the binary as "$PS". The status is the shell's own.
run_result run_sh(const std::string& dir, const std::string& script) {
  return run_exec(dir, "/bin/sh", {"sh", "-c", "PS='" PLANESTORE_BIN "'; " + script});
}

namespace {

run_result run_exec(const std::string& dir, const char* program, const std::vector<std::string>& argv) {
  return forked_run(dir, [&] { return exec_program(program, argv); }).finish();
}

}  // namespace

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// lstat looks at the link itself, so a dangling symlink counts as existing.
bool file_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The same seed gives the same bytes on every run, one generator draw per byte.
std::string random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

std::string make_test_dir(const char* prefix) {
  // Chosen once per process, so changing the environment variable later has no effect. Shared
  // memory is taken only if writable with at least 1 GiB free: 262144 blocks of 4096 bytes are
  // just enough.
  static const std::string root = [] {
    if (const char* env = std::getenv("PLANESTORE_TEST_TMPDIR"); env && *env) return std::string(env);
    struct statvfs vfs;
    constexpr unsigned long long kRoom = 1ull << 30;
    if (::statvfs("/dev/shm", &vfs) == 0 && ::access("/dev/shm", W_OK) == 0 &&
        static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize >= kRoom)
      return std::string("/dev/shm");
    return std::string("/tmp");
  }();
  std::string tpl = root + "/" + prefix + "XXXXXX";
  if (::mkdtemp(tpl.data()) == nullptr) return "";
  return tpl;
}

void VolumeTest::SetUp() {
  dir_ = make_test_dir("planestore_test");
  ASSERT_FALSE(dir_.empty());
}

void VolumeTest::TearDown() {
  // Put write permission back on anything a test made read-only.
  std::error_code ec;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir_, ec))
    ::chmod(e.path().c_str(), 0755);
  std::filesystem::remove_all(dir_, ec);
}

// Always eight stripes, then the parities. With capacity 1M the first line is
// "stripe:d0:s0.bin:rw:1M"; the file names must agree with stripe() and parity().
void VolumeTest::write_config(int parities, const std::string& poly, int level,
                              const std::string& capacity) {
  std::string cfg;
  for (int k = 0; k < 8; ++k)
    cfg += "stripe:d" + std::to_string(k) + ":s" + std::to_string(k) + ".bin:rw:" + capacity +
           "\n";
  for (int p = 0; p < parities; ++p)
    cfg += "parity:p" + std::to_string(p) + ":p" + std::to_string(p) + ".bin:rw:" + poly + ":" +
           std::to_string(level) + "\n";
  write_file(path("vol.cfg"), cfg);
}

run_result VolumeTest::scrub(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"planestore-scrub", "-c", "vol.cfg"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_scrub_in(dir_, argv);
}

run_result VolumeTest::ps(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"planestore", "-c", "vol.cfg"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_in(dir_, argv);
}

// A failed ASSERT returns only from this helper; the calling test goes on unless it checks for
// fatal failures.
void VolumeTest::init_volume() {
  const run_result r = ps({"-init", "--force"});
  ASSERT_EQ(r.status, 0) << r.err;
}

std::string VolumeTest::stripe(int k) const {
  std::string name = "s";
  name += std::to_string(k);
  name += ".bin";
  return path(name);
}

std::string VolumeTest::parity(int p) const {
  std::string name = "p";
  name += std::to_string(p);
  name += ".bin";
  return path(name);
}

std::map<std::string, std::string> snapshot_dir(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // The index cache is derived from the stripes and bound to their
    // times: its bytes are not among what a run must leave as it was
    // (index_cache_test.cc and the end-to-end runs through it check what
    // it answers).
    if (name.size() > kIndexCacheSuffix.size() && name.ends_with(kIndexCacheSuffix)) continue;
    if (e.is_symlink()) {
      files[name] = "-> " + std::filesystem::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      files[name] = read_file(e.path().string());
    }
  }
  return files;
}

std::string diff_snapshots(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  std::string out;
  for (const auto& [name, bytes] : a) {
    const auto it = b.find(name);
    if (it == b.end()) {
      out += name + ": only in the first (" + std::to_string(bytes.size()) + " bytes)\n";
      continue;
    }
    if (it->second == bytes) continue;
    // When one file is a prefix of the other, this stops at the shorter length: "abc" against
    // "abcd" gives 3.
    std::size_t at = 0;
    while (at < bytes.size() && at < it->second.size() && bytes[at] == it->second[at]) ++at;
    out += name + ": " + std::to_string(bytes.size()) + " vs " + std::to_string(it->second.size()) +
           " bytes, first difference at " + std::to_string(at) + "\n";
  }
  for (const auto& [name, bytes] : b)
    if (!a.count(name)) out += name + ": only in the second (" + std::to_string(bytes.size()) + " bytes)\n";
  return out;
}

// Removes files the snapshot lacks, then rewrites the ones it has. Entries recorded as links are
// skipped in both passes.
void restore_dir(const std::string& dir, const std::map<std::string, std::string>& snapshot) {
  for (const auto& [name, bytes] : snapshot_dir(dir))
    if (!snapshot.count(name) && bytes.rfind("-> ", 0) != 0) ::unlink((dir + "/" + name).c_str());
  for (const auto& [name, bytes] : snapshot)
    if (bytes.rfind("-> ", 0) != 0) write_file(dir + "/" + name, bytes);
}

std::vector<std::string> trace_command(const std::string& dir,
                                       int (*command)(const volume_config&, std::span<char* const>),
                                       std::vector<std::string> args, int& status, std::string& out) {
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr || ::chdir(dir.c_str()) != 0) return {};
  volume_config cfg;
  std::vector<std::string> log;
  if (load_config(cfg, "vol.cfg") == 0) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    // One worker keeps the order of traced operations repeatable. The trace points at the local
    // log, so it must be unset before returning.
    set_worker_count(1);
    set_io_trace(&log);
    testing::internal::CaptureStdout();
    status = command(cfg, std::span<char* const>(argv.data(), argv.size()));
    out = testing::internal::GetCapturedStdout();
    set_io_trace(nullptr);
    set_worker_count(0);
  }
  if (::chdir(cwd) != 0) return {};
  // Paths come back absolute (from the open handles) or as the command
  // spelled them: one form for comparing.
  char real[4096];
  const std::string root = ::realpath(dir.c_str(), real) ? std::string(real) + "/" : dir + "/";
  for (std::string& line : log) {
    // The resolved path goes first: with dir /tmp/x resolving to /private/tmp/x, erasing "/tmp/x/"
    // first would leave "/private" stuck to the file name.
    for (std::size_t at; (at = line.find(root)) != std::string::npos;) line.erase(at, root.size());
    for (std::size_t at; (at = line.find(dir + "/")) != std::string::npos;) line.erase(at, dir.size() + 1);
  }
  return log;
}

run_result run_command(const std::string& dir, int (*command)(const volume_config&, std::span<char* const>),
                       std::vector<std::string> args) {
  run_result r;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr || ::chdir(dir.c_str()) != 0) return r;
  volume_config cfg;
  if (load_config(cfg, "vol.cfg") == 0) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.status = command(cfg, std::span<char* const>(argv.data(), argv.size()));
    std::fflush(stdout);
    std::fflush(stderr);
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
  }
  // Failing to get back overrides the command's status, as later relative paths would resolve in
  // the wrong directory.
  if (::chdir(cwd) != 0) r.status = -1;
  return r;
}

std::string sha256sum_of(const std::string& path) {
  const std::string cmd = "sha256sum '" + path + "'";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "";
  char buf[65] = {};
  // Takes just the 64 hex digits of the digest, leaving out the file name printed after them.
  const std::size_t n = std::fread(buf, 1, 64, p);
  ::pclose(p);
  return std::string(buf, n);
}

std::string numbered(const char* prefix, std::size_t i) {
  std::string s = prefix;
  s += std::to_string(i);
  return s;
}

// Results longer than 4095 characters are cut off.
std::string strf(const char* fmt, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

std::uint32_t crc32_bitwise(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  // The unsigned type matters: a byte 0x80 held in a signed char would widen to 0xFFFFFF80 and
  // spoil the upper bits.
  for (unsigned char c : bytes) {
    crc ^= c;
    // 0 - (crc & 1) is all ones for a set low bit and zero otherwise, so the polynomial is applied
    // without a branch.
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// The checksum covers the 88 bytes from off and is stored right behind them, low byte first:
// 0x11223344 becomes 44 33 22 11. The string must reach at least off + 92 bytes.
void refix_header_crc(std::string& s, std::size_t off) {
  const std::uint32_t crc = crc32_bitwise(s.substr(off, 88));
  for (int i = 0; i < 4; ++i) s[off + 88 + i] = static_cast<char>(crc >> (8 * i));
}

void rebind_index_cache(const std::string& cache_path, const std::vector<std::string>& parity_paths) {
  std::string c = read_file(cache_path);
  const auto put64 = [&](std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) c[at + i] = static_cast<char>(v >> (8 * i));
  };
  if (c.size() < 256) return;
  for (std::size_t p = 0; p < parity_paths.size(); ++p) {
    struct stat st;
    if (::stat(parity_paths[p].c_str(), &st) != 0) return;
    const std::size_t at = 48 + 64 * p;
    put64(at, static_cast<std::uint64_t>(st.st_dev));
    put64(at + 8, static_cast<std::uint64_t>(st.st_ino));
    put64(at + 16, static_cast<std::uint64_t>(st.st_size));
    put64(at + 24, static_cast<std::uint64_t>(st.st_mtim.tv_sec));
    put64(at + 32, static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
    put64(at + 40, static_cast<std::uint64_t>(st.st_ctim.tv_sec));
    put64(at + 48, static_cast<std::uint64_t>(st.st_ctim.tv_nsec));
  }
  const std::uint32_t crc = crc32_bitwise(c.substr(0, 252));
  for (int i = 0; i < 4; ++i) c[252 + i] = static_cast<char>(crc >> (8 * i));
  write_file(cache_path, c);
}

in_dir::in_dir(const std::string& dir) {
  if (::getcwd(cwd_, sizeof cwd_) == nullptr || ::chdir(dir.c_str()) != 0) ADD_FAILURE() << "chdir " << dir;
}

in_dir::~in_dir() {
  if (::chdir(cwd_) != 0) ADD_FAILURE() << "chdir back";
}

std::string scrub_volume_lines(const std::vector<std::string>& news, int parities) {
  std::string s = "volume:\n";
  for (const std::string& line : news) s += "  " + line + "\n";
  return s + strf("  all %d stripes are on one file system: one disk failing loses them all\n", 8 + parities);
}

std::string scrub_stripe_lines(const std::vector<std::string>& data, const std::vector<std::string>& parity) {
  std::string s = "data stripes:\n";
  for (std::size_t k = 0; k < data.size(); ++k) s += strf("  d%zu (s%zu.bin): %s\n", k, k, data[k].c_str());
  s += "parity stripes:\n";
  for (std::size_t p = 0; p < parity.size(); ++p) s += strf("  p%zu (p%zu.bin): %s\n", p, p, parity[p].c_str());
  return s;
}

std::string scrub_margin(int m) {
  if (m == kScrubMarginNone) return "; margin none (some file cannot be read back now)";
  if (m == kScrubUnbounded) return "";
  if (m == 0) return "; margin 0 (every file reads back now, but losing any more data stripes may lose some)";
  return strf("; margin %d (every file would still read back with any %d more data stripe%s lost)", m, m,
              m == 1 ? "" : "s");
}

std::string joined_labels(const std::vector<std::string>& labels) {
  std::string s;
  for (std::size_t i = 0; i < labels.size(); ++i)
    s += (i == 0 ? "" : i + 1 == labels.size() ? " and " : ", ") + labels[i];
  return s;
}
