#include "recovery/verdict.h"

#include <cstring>

#include "io/text.h"

namespace {

constexpr std::size_t kMaxMessage = 255;

std::string words(const verdict& v) {
  const std::string name = printable(v.name);
  const char* n = name.c_str();
  switch (v.kind) {
    case verdict_kind::verified: return {};
    case verdict_kind::no_such_file: return format_text("no such file '%s' in the volume", n);
    case verdict_kind::code_mismatch:
      return format_text("file '%s' uses poly 0x%04x (t=%d), config uses 0x%04x (t=%d)", n, v.poly_id, v.t,
                         v.volume_poly_id, v.volume_t);
    case verdict_kind::lengths_mismatch: return format_text("file '%s': record lengths do not match its size", n);
    case verdict_kind::too_many_dead:
      return format_text("%d data stripes dead for '%s', only %d parity stripes can rebuild that many", v.dead, n,
                         v.parity_count);
    case verdict_kind::cannot_rebuild:
      return format_text("cannot rebuild %d dead stripe(s) for '%s' (not enough surviving parity)", v.dead, n);
    case verdict_kind::bch_unreadable: return format_text("cannot read parity record for '%s'", n);
    case verdict_kind::bch_uncorrectable: return format_text("file '%s': BCH uncorrectable (too many bit errors)", n);
    case verdict_kind::sha_mismatch: return format_text("file '%s': SHA-256 mismatch (data corrupt)", n);
    case verdict_kind::read_failed:
      return format_text("cannot read %s: %s", printable(v.path).c_str(), std::strerror(v.err));
    case verdict_kind::sink_failed: return format_text("cannot take '%s': %s", n, std::strerror(v.err));
    case verdict_kind::interrupted: return "interrupted";
    case verdict_kind::changed: return format_text("file '%s' changed while it was being read", n);
  }
  return {};
}

}  // namespace

std::string describe(const verdict& v) {
  std::string s = words(v);
  // The file's verdicts were always held in 256 bytes; a path is the
  // configuration's, whole.
  if (v.kind != verdict_kind::read_failed && s.size() > kMaxMessage) s.resize(kMaxMessage);
  return s;
}
