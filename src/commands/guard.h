// What every command does before it touches a volume: keep other runs on
// it out, and refuse to use one of the volume's own files as a command's
// input or output.
#pragma once

#include <string>

#include "io/file.h"
#include "io/lock.h"

struct volume_config;

// Holds the lock on the volume's configuration file while it lives.
class volume_lock {
 public:
  volume_lock() = default;
  explicit volume_lock(unique_fd fd) : fd_(std::move(fd)) {}
  static volume_lock cut_short() {
    volume_lock l;
    l.interrupted_ = true;
    return l;
  }
  // A signal asked the run to stop before it held the lock: it must end
  // at once, having touched nothing.
  bool interrupted() const { return interrupted_; }

 private:
  unique_fd fd_;
  bool interrupted_ = false;
};

// Takes the lock on cfg's configuration file: exclusive for the commands
// that change the volume, shared for those that only read it. A run that
// has to wait says so once and then waits, without a time limit, unless a
// signal asks it to stop (then the lock says interrupted(), and the run
// never goes on without it); where no lock can be taken the run warns and
// goes on unprotected.
volume_lock lock_volume(const volume_config& cfg, lock_mode mode);

// Which of the volume's own files path is, as text for a message ("data
// stripe d0", "parity stripe p1", "the configuration file"); empty when
// it is none of them. A stripe's or parity stripe's repair temporary counts
// as that stripe. With read_temp, the name of read's temporary output
// beside path is compared too.
std::string own_file_role(const volume_config& cfg, const std::string& path, bool read_temp);
