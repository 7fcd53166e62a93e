// Advisory locks that keep runs on one volume apart. The lock is taken on
// the configuration file (every run names it, and it is never replaced),
// held by an open handle for as long as the handle lives, and released by
// the system when the process ends however it ends.
#pragma once

#include <string>

#include "io/file.h"

enum class lock_mode { shared, exclusive };

// Opens path for locking: read-write when it may be written (file systems
// that emulate flock with byte-range locks want a handle that could write),
// else read-only; never blocks on a FIFO. A handle that is not a regular
// file fails with ENOTSUP: a lock on a pipe keeps nobody out. 0, or -1
// with errno set.
int open_for_lock(const std::string& path, unique_fd& out);

// Takes the lock on fd. With wait false, a lock held by another run fails
// at once with EWOULDBLOCK; with wait true the call sleeps until it is
// free. 0, or -1 with errno set.
int lock_fd(int fd, lock_mode mode, bool wait);
