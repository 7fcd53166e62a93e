// planestore-scrub --salvage NAME OUT: a stored file's bytes into OUT
// whether or not it verifies. Verified: exactly read's bytes, status 0.
// Not verified: every block the proof recovered, the best guess (or
// zeros) for each block it could not, the ranges not recovered listed
// with their reasons, status 3.
#pragma once

#include <string>

struct volume_config;

struct salvage_options {
  std::string name;  // the stored file
  std::string out;   // where its bytes go (through a temporary file, renamed)
  bool zero = false;   // blocks not recovered hold zeros, not the bytes as read and solved
  bool force = false;  // an existing OUT may be replaced by unverified bytes
  bool json = false;
};

int cmd_salvage(const volume_config& cfg, const salvage_options& options);

struct unrecovered_range;
// A range not recovered as the salvage and the scrub word it: "bytes A-B
// (N bytes): reason"; and its reason's JSON word.
std::string unrecovered_text(const volume_config& cfg, const unrecovered_range& r);
const char* unrecovered_reason_key(const unrecovered_range& r);
