#include "io/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "io/interrupt.h"

int open_for_lock(const std::string& path, unique_fd& out) {
  // O_NONBLOCK only so that opening a FIFO never waits for a writer; it
  // does not change how flock waits.
  constexpr int kFlags = O_NONBLOCK | O_NOCTTY;
  out = open_fd(path, O_RDWR | kFlags);
  if (!out) out = open_fd(path, O_RDONLY | kFlags);
  if (!out) return -1;
  struct stat st;
  if (::fstat(out.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    out.reset();
    errno = ENOTSUP;
    return -1;
  }
  return 0;
}

int lock_fd(int fd, lock_mode mode, bool wait) {
  const int op = (mode == lock_mode::exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
  for (;;) {
    if (::flock(fd, op) == 0) return 0;
    // A wait cut short by a signal that asks the run to stop ends it.
    if (errno != EINTR || interrupted()) return -1;
  }
}
