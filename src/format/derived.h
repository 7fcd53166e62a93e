// A volume's derived files: what a run keeps beside the configuration to
// spare the next run work (the index cache) or to remember what earlier
// runs found (the scrub's state). Each is named after the configuration's
// path with its own suffix, so two volumes in one directory never share
// one and moving the configuration moves the name with it. None of them is
// ever trusted over the stripes: each is rebuilt from them when in doubt.
// They count among the volume's own files (a write or read never takes one
// for its input or output), and -init removes them with the volume they
// described.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "format/volume_config.h"

inline constexpr std::string_view kIndexCacheSuffix = ".index-cache";
inline constexpr std::string_view kScrubStateSuffix = ".scrub-state";
// What a scrub with --repair appends after each repaired file, folded into
// the state at the run's end.
inline constexpr std::string_view kScrubJournalSuffix = ".scrub-state.journal";

struct derived_kind {
  std::string_view suffix;
  const char* role;  // how messages name the file: "the index cache"
};

// Every kind of derived file, in one place so the guard and -init know them
// all.
std::span<const derived_kind> derived_kinds();

// The path of the derived file with this suffix, or "" where the
// configuration is not a regular file (read through a pipe or a process
// substitution, there is nowhere stable beside it to keep one).
std::string derived_file_path(const volume_config& cfg, std::string_view suffix);
