#include "io/temp_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>

#include "io/files.h"

namespace {

std::string join(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kRandomLetters = 6;

// O_TMPFILE refused for what the file system or the kernel cannot do, not
// for what is wrong with the directory.
bool unnamed_unsupported(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

}  // namespace

std::string temp_name_for(const std::string& target, const char* suffix) {
  const std::string name = last_component(target);
  const std::string dir = parent_dir(target);
  long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  if (limit <= 0) limit = 255;
  if (name.size() + std::strlen(suffix) <= static_cast<std::size_t>(limit)) return target + suffix;
  // FNV-1a: any fixed hash does; two long names in one directory that
  // differ give different temporary names.
  std::uint64_t h = 14695981039346656037ull;
  for (const unsigned char c : name) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return join(dir, std::string(".planestore-") + hex + suffix);
}

int remove_stale_temp(const std::string& path, const char* suffix) {
  const std::string tmp = temp_name_for(final_link_target(path), suffix);
  struct stat st;
  if (::lstat(tmp.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return remove_path(tmp);
}

int remove_stale_unique(const std::string& path, const char* tag, bool follow_links) {
  const std::string target = follow_links ? final_link_target(path) : path;
  const std::string dir = parent_dir(target);
  const std::string stem = last_component(target) + "." + tag + ":";
  const std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return 0;
  int removed = 0;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string name = e->d_name;
    if (name.size() != stem.size() + kRandomLetters || name.compare(0, stem.size(), stem) != 0 ||
        name.find_first_not_of(kLetters, stem.size()) != std::string::npos)
      continue;
    const std::string p = join(dir, name);
    unique_fd f = open_fd(p, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    struct stat st;
    if (!f || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid())
      continue;
    if (::flock(f.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) continue;  // a running read's own
      break;  // no locks here: a running read cannot be told from a leftover
    }
    struct stat now;
    if (::lstat(p.c_str(), &now) != 0 || !same_inode(now, st)) continue;
    if (remove_path(p) == 0) ++removed;
  }
  return removed;
}

int temp_file::create(const std::string& path) {
  abandon();
  target_ = final_link_target(path);
  tmp_ = temp_name_for(target_);
  fd_ = open_fd(tmp_, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!fd_) return -1;
  pending_ = true;
  return 0;
}

int temp_file::create_unique(const std::string& path, const char* tag, bool follow_links) {
  abandon();
  target_ = follow_links ? final_link_target(path) : path;
  std::random_device seed;
  std::mt19937 rng(seed());
  const auto random_name = [&] {
    std::string name = target_ + "." + tag + ":";
    for (std::size_t i = 0; i < kRandomLetters; ++i) name += kLetters[rng() % (sizeof kLetters - 1)];
    return name;
  };
  const auto keep = [&](unique_fd f, std::string name) {
    // The lock lives with the open file, which a second descriptor keeps
    // open (and locked) after finish() closes the first, until the rename.
    lock_ = unique_fd(::fcntl(f.get(), F_DUPFD_CLOEXEC, 3));
    fd_ = std::move(f);
    tmp_ = std::move(name);
    pending_ = true;
    return 0;
  };

  // Unnamed, locked, then linked in: no other run ever sees it unlocked.
  unique_fd unnamed = open_fd(parent_dir(target_), O_TMPFILE | O_RDWR, 0666);
  if (!unnamed && !unnamed_unsupported(errno)) return -1;
  if (unnamed) {
    ::flock(unnamed.get(), LOCK_EX | LOCK_NB);  // nobody else can hold it; without locks it goes unlocked
    const std::string proc = "/proc/self/fd/" + std::to_string(unnamed.get());
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = random_name();
      if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return keep(std::move(unnamed), std::move(name));
      if (errno != EEXIST) break;  // no /proc to link through: made with a name below
    }
  }

  // Named first, then locked: a cleaner that took it for a leftover in
  // between has it locked (it goes, another name is tried) or has removed
  // it (the name no longer leads to it).
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = random_name();
    unique_fd f = open_fd(name, O_RDWR | O_CREAT | O_EXCL, 0666);
    if (!f) {
      if (errno == EEXIST) continue;
      return -1;
    }
    if (::flock(f.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) continue;
    struct stat mine, named;
    if (::fstat(f.get(), &mine) != 0 || ::lstat(name.c_str(), &named) != 0 || !same_inode(mine, named)) continue;
    return keep(std::move(f), std::move(name));
  }
  errno = EEXIST;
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
  lock_.reset();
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
  lock_.reset();
}
