/*
 * Wraps stdio and POSIX calls on named files, handing failures back as null or -1, except that
 * reading a whole file ends in fatal_error or out_of_memory. Writing, truncating and renaming
 * first consult one shared fault countdown, so an injected failure comes before the real call and
 * leaves that step undone.
 */
#include "cli/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/report.h"

namespace {

constexpr std::size_t kWritePiece = 65536;

int g_fault_countdown = 0;
bool g_fault_sticky = false;
bool g_fault_fired = false;

// True when an armed countdown reaches this call (or has, and is sticky):
// the caller then fails with EIO.
bool inject_fault() {
  if (g_fault_fired && g_fault_sticky) {
    errno = EIO;
    return true;
  }
  if (g_fault_countdown <= 0) return false;
  // From a countdown of 3, two calls pass and the third reaches 0 and fails. It then stays 0, so
  // without sticky every later call passes at the check above.
  if (--g_fault_countdown != 0) return false;
  g_fault_fired = true;
  errno = EIO;
  return true;
}

}  // namespace

void set_fault_countdown(int n, bool sticky) {
  g_fault_countdown = n;
  g_fault_sticky = sticky;
  g_fault_fired = false;
}

unique_file open_file(const std::string& path, const char* mode) {
  return unique_file(std::fopen(path.c_str(), mode));
}

int close_file(unique_file& f) {
  // Released first because fclose ends the stream even when it fails, so the deleter must not
  // close it again. An empty handle counts as success.
  std::FILE* raw = f.release();
  if (!raw) return 0;
  return std::fclose(raw) == 0 ? 0 : -1;
}

std::int64_t file_size(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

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
    // readlink cuts a long target without an error, so a full buffer may hold only part of one and
    // is not followed.
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return at;
    const std::string target(buf.data(), static_cast<std::size_t>(n));
    // The target of a bare name is already relative to the working directory; otherwise /v/a
    // pointing to b becomes /v/b.
    if (target[0] == '/' || at.find('/') == std::string::npos) {
      at = target;
    } else {
      const std::string dir = parent_dir(at);
      at = dir == "/" ? "/" + target : dir + "/" + target;
    }
  }
  return at;
}

std::vector<std::uint8_t> read_entire_file(const std::string& path) {
  unique_file f = open_file(path, "rb");
  if (!f) fatal_error("cannot open %s: %s", path.c_str(), std::strerror(errno));
  if (fseeko(f.get(), 0, SEEK_END) != 0)
    fatal_error("cannot seek %s: %s", path.c_str(), std::strerror(errno));
  const off_t len = ftello(f.get());
  if (len < 0) fatal_error("cannot stat %s: %s", path.c_str(), std::strerror(errno));
  if (fseeko(f.get(), 0, SEEK_SET) != 0)
    fatal_error("cannot seek %s: %s", path.c_str(), std::strerror(errno));
  // Bounds the length before it is narrowed to size_t.
  if (static_cast<std::uint64_t>(len) > SIZE_MAX / 2) out_of_memory();
  std::vector<std::uint8_t> data(static_cast<std::size_t>(len));
  if (len != 0 && std::fread(data.data(), 1, data.size(), f.get()) != data.size())
    fatal_error("cannot read %s: %s", path.c_str(), std::strerror(errno));
  return data;
}

int write_pieces(std::FILE* f, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const std::size_t n = data.size() < kWritePiece ? data.size() : kWritePiece;
    // Checked per piece, so 150000 bytes take three countdown steps (65536, 65536, 18928), and a
    // failure at the second leaves the first already handed to the stream.
    if (inject_fault()) return -1;
    if (std::fwrite(data.data(), 1, n, f) != n) return -1;
    data = data.subspan(n);
  }
  return 0;
}

int truncate_file(const std::string& path, std::int64_t size) {
  if (inject_fault()) return -1;
  return ::truncate(path.c_str(), static_cast<off_t>(size)) == 0 ? 0 : -1;
}

int rename_file(const std::string& from, const std::string& to) {
  if (inject_fault()) return -1;
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : -1;
}
