#include "io/file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "io/interrupt.h"

namespace {

// The countdown is shared by every thread; a fault fires exactly once per
// arming (and every later call when sticky).
std::atomic<int> g_countdown{0};
std::atomic<bool> g_sticky{false};
std::atomic<bool> g_fired{false};
std::atomic<int> g_error{EIO};
std::atomic<int> g_kind{0};
std::atomic<int> g_passed{0};

// True when this fault point is to fail; errno is then the armed error.
bool inject_fault() {
  g_passed.fetch_add(1, std::memory_order_relaxed);
  tick_signal_countdown();
  bool fire = g_fired.load() && g_sticky.load();
  if (!fire && g_countdown.load() > 0 && g_countdown.fetch_sub(1) == 1) {
    g_fired = true;
    fire = true;
  }
  if (fire) errno = g_error.load();
  return fire;
}

bool short_writes() { return g_kind.load() == static_cast<int>(fault_kind::short_write); }

// A call the signal cut short is tried again, unless the signal asks the
// run to stop: then the caller sees EINTR and winds down.
bool retry(int err) { return err == EINTR && !interrupted(); }

// How long a read of a stream waits at most before it looks whether a
// signal came.
constexpr int kStreamPollMs = 100;

// The one file whose every read fails (set_read_fault_file), by identity.
std::mutex g_read_fault_mutex;
bool g_read_fault_armed = false;
dev_t g_read_fault_dev = 0;
ino_t g_read_fault_ino = 0;
int g_read_fault_error = 0;
std::uint64_t g_read_fault_from = 0;
std::atomic<bool> g_read_fault_any{false};

bool read_fault(int fd, std::uint64_t off, std::size_t len) {
  if (!g_read_fault_any.load(std::memory_order_relaxed)) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  const std::lock_guard<std::mutex> lock(g_read_fault_mutex);
  if (!g_read_fault_armed || st.st_dev != g_read_fault_dev || st.st_ino != g_read_fault_ino) return false;
  if (off + len <= g_read_fault_from) return false;
  errno = g_read_fault_error;
  return true;
}

std::mutex g_trace_mutex;
// Borrowed from the test that set it: the vector must stay alive until set_io_trace replaces it or
// passes nullptr.
std::vector<std::string>* g_trace = nullptr;

std::string fd_path(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[4096];
  const ssize_t n = ::readlink(link, buf, sizeof buf);
  // readlink adds no terminating zero, so the string is built from the returned length.
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "?";
}

void trace(const std::string& line) {
  const std::lock_guard<std::mutex> lock(g_trace_mutex);
  // Tested again under the lock because the log may have been taken away since the caller asked
  // tracing(). That earlier question only spares building the line when nobody listens.
  if (g_trace) g_trace->push_back(line);
}

bool tracing() {
  const std::lock_guard<std::mutex> lock(g_trace_mutex);
  return g_trace != nullptr;
}

// One write(2) or pwrite(2) loop; off < 0 writes at the file position.
int write_loop(int fd, std::int64_t off, std::span<const std::uint8_t> data) {
  if (inject_fault()) {
    const int err = errno;
    // A full disk takes part of the bytes before it refuses the rest.
    if (short_writes() && data.size() > 1) {
      const std::size_t part = data.size() / 2;
      if (off < 0 ? ::write(fd, data.data(), part) < 0 : ::pwrite(fd, data.data(), part, off) < 0) return -1;
    }
    errno = err;
    return -1;
  }
  for (bool first = true; !data.empty(); first = false) {
    // A stream that took part of the bytes may block again on the rest:
    // not once the run is asked to stop.
    if (!first && interrupted()) {
      errno = EINTR;
      return -1;
    }
    const ssize_t n = off < 0 ? ::write(fd, data.data(), data.size())
                              : ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(off));
    if (n < 0) {
      if (retry(errno)) continue;
      return -1;
    }
    if (n == 0) {
      errno = ENOSPC;
      return -1;
    }
    data = data.subspan(static_cast<std::size_t>(n));
    if (off >= 0) off += n;
  }
  return 0;
}

}  // namespace

void unique_fd::reset(int fd) {
  // The result of close is dropped here; a caller that must know whether it succeeded uses
  // close_fd.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

unique_fd open_fd(const std::string& path, int flags, mode_t mode) {
  if (inject_fault()) return unique_fd();
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && retry(errno));
  return unique_fd(fd);
}

int close_fd(unique_fd& f) {
  // Released before closing, so the destructor cannot close the same number again after another
  // thread has been given it. For the same reason an interrupted close is not retried: on Linux
  // the descriptor is already gone, and it counts as success.
  const int fd = f.release();
  if (fd < 0) return 0;
  return ::close(fd) == 0 || errno == EINTR ? 0 : -1;
}

namespace {

// Reads until buf is full or the end, read_some(at, n) reading at most n
// bytes at buf + at: the bytes read, or -1.
template <typename ReadSome>
std::int64_t read_full(std::span<std::uint8_t> buf, ReadSome read_some) {
  std::uint64_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = read_some(done, buf.size() - done);
    if (n < 0) {
      if (retry(errno)) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::uint64_t>(n);
  }
  return static_cast<std::int64_t>(done);
}

}  // namespace

std::int64_t read_at(int fd, std::uint64_t off, std::span<std::uint8_t> buf) {
  if (inject_fault() || read_fault(fd, off, buf.size())) return -1;
  return read_full(buf, [&](std::uint64_t at, std::size_t n) {
    return ::pread(fd, buf.data() + at, n, static_cast<off_t>(off + at));
  });
}

std::int64_t read_stream(int fd, std::span<std::uint8_t> buf) {
  // A stream has no offsets: for set_read_fault_file every read of it
  // starts at 0.
  if (inject_fault() || read_fault(fd, 0, buf.size())) return -1;
  return read_full(buf, [&](std::uint64_t at, std::size_t n) -> ssize_t {
    // A signal that comes just before a read that blocks would wait as
    // long as the producer does (one that keeps its end open and sends
    // nothing, forever): the wait is in slices, the note looked at between.
    for (;;) {
      if (interrupted()) {
        errno = EINTR;
        return -1;
      }
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, kStreamPollMs);
      if (r > 0) break;
      if (r < 0 && errno != EINTR) return -1;
    }
    return ::read(fd, buf.data() + at, n);
  });
}

int read_exact_at(int fd, std::uint64_t off, std::span<std::uint8_t> buf) {
  const std::int64_t n = read_at(fd, off, buf);
  if (n < 0) return -1;
  if (static_cast<std::uint64_t>(n) != buf.size()) {
    errno = 0;
    return -1;
  }
  return 0;
}

int write_at(int fd, std::uint64_t off, std::span<const std::uint8_t> data) {
  return write_loop(fd, static_cast<std::int64_t>(off), data);
}

int write_all(int fd, std::span<const std::uint8_t> data) { return write_loop(fd, -1, data); }

int sync_data(int fd) {
  if (tracing()) trace("sync " + fd_path(fd));
  if (inject_fault()) return -1;
  int r;
  do {
    r = ::fdatasync(fd);
  } while (r != 0 && retry(errno));
  // A device or pipe that keeps nothing has nothing to flush.
  if (r != 0 && (errno == EINVAL || errno == EROFS)) return 0;
  return r == 0 ? 0 : -1;
}

int sync_dir(const std::string& dir) {
  if (tracing()) trace("sync-dir " + dir);
  if (inject_fault()) return -1;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int r;
  do {
    r = ::fsync(fd);
  } while (r != 0 && retry(errno));
  const int err = errno;
  ::close(fd);
  // Some file systems cannot flush a directory at all; their entries are
  // as durable as they will get.
  if (r != 0 && (err == EINVAL || err == ENOTSUP)) return 0;
  errno = err;
  return r == 0 ? 0 : -1;
}

std::int64_t fd_size(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

std::int64_t file_size(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

int truncate_path(const std::string& path, std::int64_t size) {
  if (tracing()) trace("truncate " + path);
  if (inject_fault()) return -1;
  return ::truncate(path.c_str(), static_cast<off_t>(size)) == 0 ? 0 : -1;
}

int truncate_fd(int fd, std::int64_t size) {
  if (tracing()) trace("truncate " + fd_path(fd));
  if (inject_fault()) return -1;
  return ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : -1;
}

// The change of name is not flushed here; it survives a power cut only after sync_dir on the
// directory concerned.
int rename_path(const std::string& from, const std::string& to) {
  if (tracing()) trace("rename " + from + " " + to);
  if (inject_fault()) return -1;
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : -1;
}

int remove_path(const std::string& path) {
  if (tracing()) trace("remove " + path);
  if (inject_fault()) return -1;
  return ::unlink(path.c_str()) == 0 ? 0 : -1;
}

void set_fault_countdown(int n, bool sticky, int error, fault_kind kind) {
  g_fired = false;
  g_sticky = sticky;
  g_error = error;
  g_kind = static_cast<int>(kind);
  g_passed = 0;
  // Stored last, so that when injection was off before, a thread that finds the countdown armed
  // also finds the new error, kind and stickiness.
  g_countdown = n;
}

int fault_points_passed() { return g_passed.load(); }

int set_read_fault_file(const std::string& path, int error, std::uint64_t from) {
  const std::lock_guard<std::mutex> lock(g_read_fault_mutex);
  g_read_fault_armed = false;
  g_read_fault_any = false;
  if (path.empty()) return 0;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  g_read_fault_dev = st.st_dev;
  g_read_fault_ino = st.st_ino;
  g_read_fault_error = error;
  g_read_fault_from = from;
  g_read_fault_armed = true;
  g_read_fault_any = true;
  return 0;
}

void set_io_trace(std::vector<std::string>* log) {
  const std::lock_guard<std::mutex> lock(g_trace_mutex);
  g_trace = log;
}

unique_file open_file(const std::string& path, const char* mode) { return unique_file(std::fopen(path.c_str(), mode)); }
