#include "commands/guard.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "format/derived.h"
#include "format/record_writer.h"
#include "format/volume_config.h"
#include "ui/report.h"
#include "io/files.h"
#include "io/interrupt.h"
#include "io/temp_file.h"

volume_lock lock_volume(const volume_config& cfg, lock_mode mode) {
  if (interrupted()) return volume_lock::cut_short();
  unique_fd fd;
  if (open_for_lock(cfg.config_file, fd) == 0) {
    if (lock_fd(fd.get(), mode, false) == 0) return volume_lock(std::move(fd));
    if (errno == EWOULDBLOCK) {
      std::fflush(stdout);
      std::fprintf(stderr, "%s: waiting for another run on %s\n", program_name(), printable(cfg.config_path).c_str());
      if (!interrupted() && lock_fd(fd.get(), mode, true) == 0) return volume_lock(std::move(fd));
    }
  }
  if (interrupted()) return volume_lock::cut_short();
  std::fflush(stdout);
  std::fprintf(stderr, "%s: warning: cannot lock %s: %s; other runs are not kept out\n", program_name(),
               printable(cfg.config_path).c_str(), std::strerror(errno));
  return volume_lock();
}

namespace {

// Whether the temporary name read would give an output at path
// ("PATH.planestore-read:" and six characters, beside path's final target)
// could be other: the same directory and a name of that shape.
bool is_read_temp_of(const std::string& path, const std::string& other) {
  const std::string target = final_link_target(path);
  const std::string stem = last_component(target) + "." + kReadTempTag + ":";
  const std::string other_name = last_component(other);
  return other_name.size() == stem.size() + 6 && other_name.compare(0, stem.size(), stem) == 0 &&
         same_file(parent_dir(target) + "/.", parent_dir(other) + "/.");
}

// Whether path names the stripe file at entry, its repair temporary, or
// (a parity stripe's) the file a stream's BCH bytes wait in, now or once
// created: either side through its symbolic links too (a link
// to a lost stripe names the file a write through it would create, and read
// replaces its output's final target). (A read temporary's name holds a
// ':', which no stripe path can.)
bool names_entry(const std::string& path, const std::string& entry) {
  const std::string target = final_link_target(entry);
  const std::string names[] = {entry, target, temp_name_for(entry), temp_name_for(target), pending_bch_path(entry)};
  const std::string outs[] = {path, final_link_target(path)};
  for (const std::string& out : outs)
    for (const std::string& n : names)
      if (same_file(out, n)) return true;
  return false;
}

}  // namespace

std::string own_file_role(const volume_config& cfg, const std::string& path, bool read_temp) {
  for (const stripe_entry& s : cfg.stripes)
    if (names_entry(path, s.path)) return "data stripe " + printable(s.label);
  for (int p = 0; p < cfg.parity_count; ++p)
    if (names_entry(path, cfg.parities[p].path)) return "parity stripe " + printable(cfg.parities[p].label);
  if (same_file(path, cfg.config_file) || same_file(final_link_target(path), cfg.config_file) ||
      (read_temp && is_read_temp_of(path, cfg.config_file)))
    return "the configuration file";
  for (const derived_kind& d : derived_kinds()) {
    const std::string derived = derived_file_path(cfg, d.suffix);
    if (!derived.empty() && (same_file(path, derived) || same_file(final_link_target(path), derived)))
      return d.role;
  }
  return {};
}
