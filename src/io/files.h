// Path helpers and whole-file input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/file.h"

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

// Which step of reading a whole file failed, for the caller's message.
enum class input_step { open, seek, stat, read };

// Reads the file at path whole into data. 0, or -1 with errno and step
// set. A directory (or anything else that is not a byte stream of known
// size) fails at the read step, with EISDIR for a directory.
int read_entire_file(const std::string& path, std::vector<std::uint8_t>& data, input_step& step);

// Cuts the file at path back to size bytes and flushes the cut (nothing
// when it has that size already): what an undo and a trim do. 0, or -1
// with errno set.
int cut_back(const std::string& path, std::int64_t size);

// The part of path after its last "/" (all of it when there is none).
std::string last_component(const std::string& path);

// Whether two paths name one file, now or once it is created: equal as
// written, one existing file (the same device and inode), or the same last
// component in one existing directory.
bool same_file(const std::string& a, const std::string& b);
