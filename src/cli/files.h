// Small file helpers used by the commands.
//
// Appends, truncations, renames and removals that change a volume go through
// these helpers, so a test build can make the Nth of them fail (see
// set_fault_countdown) and show that a command leaves no half-written state.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct file_closer {
  void operator()(std::FILE* f) const noexcept {
    if (f) std::fclose(f);
  }
};
using unique_file = std::unique_ptr<std::FILE, file_closer>;

// Opens with fopen(); the handle closes itself. nullptr on failure, errno set.
unique_file open_file(const std::string& path, const char* mode);

// Closes the handle and reports whether fclose succeeded (errno set if not).
int close_file(unique_file& f);

// Size of the named file in bytes, or -1 when its status cannot be read.
// Full 64-bit sizes: a file over 4 GiB is never reported as missing.
std::int64_t file_size(const std::string& path);

// Directory part of a path, "/" the only separator: "." when there is no
// "/", "/" when the only "/" is the first character, else everything before
// the last "/".
std::string parent_dir(const std::string& path);

// Where path finally leads: symbolic links followed one by one (a relative
// target taken from the link's own directory) until a name that is not a
// link, which need not exist. A stripe kept on another disk through a link
// is replaced there, so that the link stays and the stripe stays on its
// disk. After 40 links the path reached so far is returned, and opening it
// fails as the system decides.
std::string final_link_target(const std::string& path);

// Reads the file whole. Every failure is fatal (status 2) with
// "cannot open|seek|stat|read <path>: <error text>".
std::vector<std::uint8_t> read_entire_file(const std::string& path);

// Writes all of data to f in pieces of at most 64 KiB. 0 on success, -1 on
// the first short write (errno set).
int write_pieces(std::FILE* f, std::span<const std::uint8_t> data);

// Cuts the file back to size bytes. 0 or -1 (errno set).
int truncate_file(const std::string& path, std::int64_t size);

// rename(2) that replaces the target. 0 or -1 (errno set).
int rename_file(const std::string& from, const std::string& to);

// Fault injection for in-process tests: after set_fault_countdown(n), the
// nth following call of write_pieces, truncate_file or rename_file fails
// with EIO, once, or with sticky set that call and every later one (n = 0
// turns injection off). Never armed by the program itself.
void set_fault_countdown(int n, bool sticky = false);
