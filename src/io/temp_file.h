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

// The temporary name a replacement of the file at target is written under
// (target after its symbolic links): target + ".rebuild-tmp", or, where that
// name would pass its directory's limit on a name's length (255 where the
// system does not say), a short name in the same directory made from
// target's own: ".planestore-" and 16 hex digits of a hash of it, then
// ".rebuild-tmp". The same target always gives the same name, so a later
// run finds what an earlier one left.
// A temporary with another role is named the same way with its own suffix.
std::string temp_name_for(const std::string& target, const char* suffix = kTempSuffix);

// Removes what a killed run left of a replacement of path: its temporary
// name (temp_name_for its final link target, with suffix) when that is a
// regular file. 0, or -1 with errno set when one could not be removed.
int remove_stale_temp(const std::string& path, const char* suffix = kTempSuffix);

// Removes the temporary outputs a killed run left beside path's final
// target (create_unique's names with tag): only regular files of one link
// owned by this user, opened without following links, whose lock it can
// take (a running run holds its own), checked again to be the same file
// before they go. Where taking a lock fails for any other reason (no locks
// on that file system) nothing is removed. Returns how many went. Without
// follow_links, beside path itself (a symbolic link there is not followed).
int remove_stale_unique(const std::string& path, const char* tag, bool follow_links = true);

class temp_file {
 public:
  temp_file() = default;
  temp_file(temp_file&& o) noexcept
      : fd_(std::move(o.fd_)),
        lock_(std::move(o.lock_)),
        target_(std::move(o.target_)),
        tmp_(std::move(o.tmp_)),
        pending_(o.pending_) {
    o.pending_ = false;
  }
  temp_file& operator=(temp_file&& o) noexcept {
    if (this != &o) {
      abandon();
      fd_ = std::move(o.fd_);
      lock_ = std::move(o.lock_);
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

  // Creates (or truncates) the temporary file for path: temp_name_for the
  // final target of any symbolic links (final_link_target), so that the
  // link stays and the file stays on its disk. 0, or -1 with errno set.
  int create(const std::string& path);

  int fd() const { return fd_.get(); }
  const std::string& tmp_path() const { return tmp_; }
  const std::string& target() const { return target_; }

  // Creates a temporary file of a unique name for path, beside its final
  // target: target + "." + tag + ":" + six random characters, always a new
  // file. It is locked (flock) from the moment its name exists, for as long
  // as this object holds it, so that remove_stale_unique in another run
  // never takes it for a leftover: made unnamed and linked in once locked
  // where the file system allows, else made and locked, then checked to be
  // still the file of that name. A configured stripe path never holds a
  // ':', so it can never be one of them. Without follow_links the target
  // is path itself: the temporary lies in path's own directory and the
  // rename replaces a symbolic link at path, never what it leads to.
  // 0, or -1 with errno set.
  int create_unique(const std::string& path, const char* tag, bool follow_links = true);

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
  unique_fd lock_;  // create_unique's: holds the lock until the rename
  std::string target_;
  std::string tmp_;
  bool pending_ = false;  // a temporary file exists on disk
};
