// What a proof of a file's bytes concluded: one value, worded by one
// function. Every reader of a file (read, check, -rebuild, the scrub)
// gets one, and words it through describe() where it prints it.
#pragma once

#include <cstdint>
#include <string>

enum class verdict_kind {
  verified,           // every block decoded and the digest matched
  no_such_file,       // no copy of the index read holds the name
  code_mismatch,      // the record's code is not the volume's
  lengths_mismatch,   // the record's lengths are not its size's
  too_many_dead,      // more data stripes dead than parity stripes
  cannot_rebuild,     // fewer usable parity rows than dead stripes
  bch_unreadable,     // the record's BCH bytes could not be read
  bch_uncorrectable,  // a block had too many bit errors
  sha_mismatch,       // the bytes do not match the record's digest
  read_failed,        // a read of the volume failed (path, err)
  sink_failed,        // the caller's sink refused a chunk (err)
  interrupted,        // a signal asked the run to stop: nothing is known
  changed,            // a replayed proof met other bytes than it proved (the volume changed since)
};

struct verdict {
  verdict_kind kind = verdict_kind::verified;
  std::string name;  // the file asked for
  int dead = 0;      // too_many_dead, cannot_rebuild: the data stripes dead for it
  int parity_count = 0;                          // too_many_dead: the parity stripes the volume has
  std::uint16_t poly_id = 0, volume_poly_id = 0;  // code_mismatch: the record's and the volume's
  int t = 0, volume_t = 0;
  int err = 0;       // read_failed, sink_failed: the errno
  std::string path;  // read_failed: what could not be read
  bool ok() const { return kind == verdict_kind::verified; }
};

// The verdict as read prints it after the program's name (check after
// "check 'NAME' FAILED: "): "no such file 'a' in the volume", "file 'a':
// BCH uncorrectable (too many bit errors)", ... Names are shown
// printable(); a file's verdict is cut to 255 characters, as retrieval's
// messages always were. Empty for verified.
std::string describe(const verdict& v);
