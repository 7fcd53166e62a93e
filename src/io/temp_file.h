// A file replaced whole: the new contents are written to a temporary file
// beside it and renamed over it only when complete and flushed, so a run
// that fails or dies leaves the old file as it was. The rename is the
// commit point; the directory is flushed after it so that the new name
// survives a power cut.
#pragma once

#include <string>
#include <utility>

#include "io/file.h"

// The one spelling of a replacement's temporary name.
inline constexpr const char* kTempSuffix = ".rebuild-tmp";
// The tag of read's temporary outputs (create_unique): OUT.planestore-read:XXXXXX.
inline constexpr const char* kReadTempTag = "planestore-read";

class temp_file {
 public:
  temp_file() = default;
  temp_file(temp_file&& o) noexcept
      : fd_(std::move(o.fd_)), target_(std::move(o.target_)), tmp_(std::move(o.tmp_)), pending_(o.pending_) {
    o.pending_ = false;
  }
  temp_file& operator=(temp_file&& o) noexcept {
    if (this != &o) {
      abandon();
      fd_ = std::move(o.fd_);
      target_ = std::move(o.target_);
      tmp_ = std::move(o.tmp_);
      pending_ = o.pending_;
      o.pending_ = false;
    }
    return *this;
  }
  temp_file(const temp_file&) = delete;
  temp_file& operator=(const temp_file&) = delete;
  // A temporary file that was never committed is removed.
  ~temp_file() { abandon(); }

  // Creates (or truncates) the temporary file for path: beside the final
  // target of any symbolic links (final_link_target), so that the link
  // stays and the file stays on its disk. 0, or -1 with errno set.
  int create(const std::string& path);

  int fd() const { return fd_.get(); }
  const std::string& tmp_path() const { return tmp_; }
  const std::string& target() const { return target_; }

  // Creates a temporary file of a unique name for path, beside its final
  // target: target + "." + tag + ":" + six random characters, made with
  // O_EXCL so that it is always a new file. A configured stripe path never
  // holds a ':', so it can never be one of them. 0, or -1 with errno set.
  int create_unique(const std::string& path, const char* tag);

  // Flushes and closes the temporary file. 0 or -1 (a write failure of the
  // temporary file, for the caller's message); on -1 it is abandoned.
  int finish();

  // Renames the finished temporary file over the target and flushes the
  // directory. 0 or -1; on -1 the temporary file is removed.
  int install();

  // Closes and removes the temporary file, if there is one.
  void abandon();

 private:
  unique_fd fd_;
  std::string target_;
  std::string tmp_;
  bool pending_ = false;  // a temporary file exists on disk
};
