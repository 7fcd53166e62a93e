// Files as open handles: positioned reads and writes that finish short
// transfers, and the calls that change, flush or replace files.
//
// Below the commands nothing prints and nothing ends the process: every
// call returns 0 (or a count) or -1 with errno set, and the command words
// the message. Every call that touches a file's contents, size, name or
// durability is a fault point: a test arms the countdown and the Nth call,
// from any thread, fails (see set_fault_countdown), so a command can be
// shown to leave no half-done state behind whichever call fails.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

// An open file descriptor that closes itself.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(unique_fd&& o) noexcept : fd_(o.release()) {}
  unique_fd& operator=(unique_fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added; mode applies when O_CREAT creates the file.
// Invalid on failure, errno set.
unique_fd open_fd(const std::string& path, int flags, mode_t mode = 0666);

// Closes f, reporting whether close(2) succeeded (errno set if not).
int close_fd(unique_fd& f);

// Reads up to buf.size() bytes at off, retrying interrupted and short
// reads: the count is below buf.size() only at the end of the file. -1 on
// an error (errno set). Here and in every call below, a call a signal
// interrupted is tried again unless the run was asked to stop
// (io/interrupt.h): then it fails with EINTR.
std::int64_t read_at(int fd, std::uint64_t off, std::span<std::uint8_t> buf);

// Exactly buf.size() bytes at off: 0, or -1 on an error or the end of the
// file before them (errno then 0).
int read_exact_at(int fd, std::uint64_t off, std::span<std::uint8_t> buf);

// Reads from the file position (a pipe, a FIFO, a socket, a terminal) until
// buf is full or the input ends, retrying interrupted and short reads: the
// count is below buf.size() only at the end. -1 on an error (errno set).
std::int64_t read_stream(int fd, std::span<std::uint8_t> buf);

// Writes all of data at off (or, for write_all, at the file position, for
// pipes and terminals), retrying interrupted and short writes. 0, or -1
// with errno set (ENOSPC when the system accepts no more bytes).
int write_at(int fd, std::uint64_t off, std::span<const std::uint8_t> data);
int write_all(int fd, std::span<const std::uint8_t> data);

// fdatasync(2): what was written to fd is on the disk. 0 or -1.
int sync_data(int fd);

// Flushes a directory's entries (a file created, renamed or removed in it
// survives a power cut). 0 or -1.
int sync_dir(const std::string& dir);

// Size of the open file, or -1.
std::int64_t fd_size(int fd);

// Size of the named file in bytes, or -1 when its status cannot be read.
// Full 64-bit sizes: a file over 4 GiB is never reported as missing.
std::int64_t file_size(const std::string& path);

// Cuts the file back to size bytes. 0 or -1.
int truncate_path(const std::string& path, std::int64_t size);
int truncate_fd(int fd, std::int64_t size);

// rename(2), replacing the target. 0 or -1.
int rename_path(const std::string& from, const std::string& to);

// unlink(2). 0 or -1.
int remove_path(const std::string& path);

// Fault injection for tests: after set_fault_countdown(n), the nth
// following fault point fails with error, once, or with sticky set that
// call and every later one; n = 0 turns injection off. A short write makes
// the failing write store part of its bytes first, as a full disk does.
// Never armed by the program itself.
enum class fault_kind { fail, short_write };
void set_fault_countdown(int n, bool sticky = false, int error = EIO, fault_kind kind = fault_kind::fail);

// The fault points passed since the countdown was last set, faults or not.
int fault_points_passed();

// Fault injection by file, for a disk that fails every read of one file:
// from now on each read_at of the file that path names now (by device and
// inode, whatever name opened it) that reaches past byte `from` fails with
// error (a disk that fails from there on). An empty path disarms it. 0, or
// -1 when path cannot be found.
int set_read_fault_file(const std::string& path, int error = EIO, std::uint64_t from = 0);

// For tests of the order of durable steps: while a log is set, every
// flush, rename, truncation and removal appends one line to it
// ("sync <path>", "sync-dir <dir>", "rename <from> <to>", "truncate <path>",
// "remove <path>"). nullptr stops it.
void set_io_trace(std::vector<std::string>* log);

// A stdio stream that closes itself, for the configuration's text lines.
struct file_closer {
  void operator()(std::FILE* f) const noexcept {
    if (f) std::fclose(f);
  }
};
using unique_file = std::unique_ptr<std::FILE, file_closer>;
unique_file open_file(const std::string& path, const char* mode);
