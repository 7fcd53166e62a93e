/*
 * Replaces a file by way of a sibling: one of the two create calls, writes through the handle,
 * finish, then install. A new create abandons what is pending. pending_ decides whether the
 * sibling is deleted, so it is set after a successful open and cleared after the rename.
 */
#include "io/temp_file.h"

#include <fcntl.h>

#include "io/files.h"

#include <random>

int temp_file::create(const std::string& path) {
  abandon();
  target_ = final_link_target(path);
  tmp_ = target_ + kTempSuffix;
  fd_ = open_fd(tmp_, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!fd_) return -1;
  pending_ = true;
  return 0;
}

int temp_file::create_unique(const std::string& path, const char* tag) {
  abandon();
  target_ = final_link_target(path);
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937 rng(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = target_ + "." + tag + ":";
    // sizeof counts the closing NUL, hence the - 1: the modulus is 36.
    for (int i = 0; i < 6; ++i) name += kLetters[rng() % (sizeof kLetters - 1)];
    fd_ = open_fd(name, O_RDWR | O_CREAT | O_EXCL, 0666);
    if (fd_) {
      tmp_ = name;
      pending_ = true;
      return 0;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

int temp_file::finish() {
  if (sync_data(fd_.get()) != 0 || close_fd(fd_) != 0) {
    const int err = errno;
    abandon();
    errno = err;
    return -1;
  }
  return 0;
}

int temp_file::install() {
  if (rename_path(tmp_, target_) != 0) {
    const int err = errno;
    abandon();
    errno = err;
    return -1;
  }
  pending_ = false;
  // A -1 from here comes after the commit: the target already has the new contents.
  return sync_dir(parent_dir(target_));
}

void temp_file::abandon() {
  fd_.reset();
  if (pending_) {
    const int err = errno;
    remove_path(tmp_);
    errno = err;
    pending_ = false;
  }
}
