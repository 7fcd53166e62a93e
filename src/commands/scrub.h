// The scrub: every stored file (or the named ones) read as retrieval reads
// it, and every byte of the volume that the verified bytes disagree with
// counted per stripe; with repair, those bytes rewritten in place from the
// verified reconstruction. The companion program planestore-scrub runs it.
#pragma once

#include <string>
#include <vector>

struct volume_config;

struct scrub_options {
  bool repair = false;
  bool json = false;
  std::vector<std::string> names;  // none: every stored file
  double oldest = 0;               // > 0: the slice scrubbed longest ago, this percent of the bytes
  std::string state_path;          // --state's; empty: beside the configuration
  bool state_asked = false;        // --oldest, --state or --status: a state is kept even where none is yet
  std::string log_path;            // --log's: one line appended per run
};

// Exit statuses of the scrub, the first that applies.
inline constexpr int kScrubClean = 0;        // all verified, nothing left to repair
inline constexpr int kScrubFatal = 2;        // an I/O error that stopped the scrub
inline constexpr int kScrubUnrecovered = 3;  // something unrecoverable, or a name not found
inline constexpr int kScrubRepairable = 4;   // damage that --repair or -rebuild would fix

int cmd_scrub(const volume_config& cfg, const scrub_options& options);
