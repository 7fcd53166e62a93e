#include "io/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

std::string parent_dir(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string final_link_target(const std::string& path) {
  constexpr int kMaxLinks = 40;  // the system's own limit on a path's links
  std::string at = path;
  for (int hops = 0; hops < kMaxLinks; ++hops) {
    std::vector<char> buf(4096);
    const ssize_t n = ::readlink(at.c_str(), buf.data(), buf.size());
    // readlink fails on a missing name or one that is not a link, and either ends the walk. It
    // truncates without an error, so a count that fills the buffer may be a cut target and is not
    // followed.
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return at;
    const std::string target(buf.data(), static_cast<std::size_t>(n));
    if (target[0] == '/' || at.find('/') == std::string::npos) {
      at = target;
    } else {
      const std::string dir = parent_dir(at);
      // Root is separate to avoid a double slash: /a to b gives /b, /d/a to b gives /d/b.
      at = dir == "/" ? "/" + target : dir + "/" + target;
    }
  }
  return at;
}

int read_entire_file(const std::string& path, std::vector<std::uint8_t>& data, input_step& step) {
  data.clear();
  step = input_step::open;
  unique_fd f = open_fd(path, O_RDONLY);
  if (!f) return -1;
  // A directory opens, but holds no bytes to store.
  step = input_step::read;
  struct stat st;
  if (::fstat(f.get(), &st) != 0) return -1;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return -1;
  }
  step = input_step::seek;
  const off_t len = ::lseek(f.get(), 0, SEEK_END);
  if (len < 0) return -1;
  if (::lseek(f.get(), 0, SEEK_SET) != 0) return -1;
  step = input_step::read;
  data.resize(static_cast<std::size_t>(len));
  if (read_exact_at(f.get(), 0, data) != 0) {
    // A failure with errno still 0 would tell the caller nothing, so it becomes EIO.
    if (errno == 0) errno = EIO;
    return -1;
  }
  return 0;
}

namespace {

bool same_inode(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

std::string last_component(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool same_file(const std::string& a, const std::string& b) {
  if (a == b) return true;
  if (same_inode(a, b)) return true;
  // Covers names not yet created: d/x and ./d/x match through their directories.
  return last_component(a) == last_component(b) && same_inode(parent_dir(a), parent_dir(b));
}

int cut_back(const std::string& path, std::int64_t size) {
  if (file_size(path) == size) return 0;
  unique_fd f = open_fd(path, O_WRONLY);
  if (!f || truncate_fd(f.get(), size) != 0 || sync_data(f.get()) != 0) return -1;
  return close_fd(f);
}
