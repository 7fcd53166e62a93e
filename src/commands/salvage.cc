// The salvage: retrieval's proof first (recovery/salvage.h), whose bytes go
// straight into a temporary file beside OUT; where the file does not
// verify, one pass more that keeps every block it can and names the rest.
// OUT is replaced by the flushed temporary file only at the end, and by
// unverified bytes only with --force where it exists.
#include "commands/salvage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands/guard.h"
#include "commands/labels.h"
#include "commands/scrub.h"
#include "commands/status.h"
#include "format/volume.h"
#include "io/file.h"
#include "io/lock.h"
#include "io/temp_file.h"
#include "io/text.h"
#include "recovery/salvage.h"
#include "ui/json.h"
#include "ui/report.h"

namespace {

// Zeros over the blocks of a chunk that were not recovered, after its bytes.
int write_zeros(int fd, std::span<const byte_range> ranges) {
  static const std::uint8_t zeros[64 << 10] = {};
  for (const byte_range& f : ranges)
    for (std::uint64_t at = f.offset; at < f.end();) {
      const std::uint64_t n = std::min<std::uint64_t>(sizeof zeros, f.end() - at);
      if (write_at(fd, at, std::span(zeros, static_cast<std::size_t>(n))) != 0) return -1;
      at += n;
    }
  return 0;
}

}  // namespace

const char* unrecovered_reason_key(const unrecovered_range& range) {
  switch (range.reason) {
    case unrecovered_reason::undecodable: return "undecodable";
    case unrecovered_reason::lost_stripes: return "lost_stripes";
    case unrecovered_reason::no_bch: return "no_bch";
    case unrecovered_reason::unconfirmed: return "unconfirmed";
  }
  return "undecodable";
}

namespace {

// Why a range was not recovered, and the stripes at fault as far as the
// volume knows them.
std::string reason_text(const volume_config& cfg, const unrecovered_range& r) {
  const int lost = std::popcount(static_cast<unsigned>(r.lost));
  switch (r.reason) {
    case unrecovered_reason::lost_stripes:
      return format_text("%d data stripes lost (%s), more than the parity rows can solve; their bits are zeros", lost,
                         data_stripe_labels(cfg, r.lost).c_str());
    case unrecovered_reason::no_bch:
      return "the file's BCH bytes cannot be read on any parity stripe; its blocks cannot be decoded or checked";
    case unrecovered_reason::unconfirmed:
      return "its blocks decode only under a hypothesis nothing confirms; they may be wrong";
    case unrecovered_reason::undecodable:
      if (lost > 0)
        return format_text(
            "no hypothesis makes its blocks decode; stripes at fault: %s (lost), any others not located",
            data_stripe_labels(cfg, r.lost).c_str());
      return "no hypothesis makes its blocks decode; stripes at fault: not located (the parity rows cannot tell which)";
  }
  return {};
}

// What "not verified" means for the bytes handed back: no block's bytes
// are proved, since the digest over them cannot match.
std::string unverified_note(const volume_config& cfg) {
  std::string note = "the file's SHA-256 cannot match, so it proves none of them";
  if (cfg.t == 1) note += "; with this code (t=1) a block decodes whatever its bytes";
  return note;
}

void print_text(const volume_config& cfg, const salvage_options& o, const verdict& v, const salvaged_file& s) {
  const std::string name = printable(o.name), out = printable(o.out);
  if (s.verified) {
    std::printf("salvage '%s': %llu bytes -> %s, verified (exactly what planestore read gives)\n", name.c_str(),
                static_cast<unsigned long long>(s.size), out.c_str());
    return;
  }
  std::printf("salvage '%s': %llu bytes -> %s, NOT verified\n", name.c_str(), static_cast<unsigned long long>(s.size),
              out.c_str());
  std::printf("why: %s\n", describe(v).c_str());
  if (s.unrecovered.empty()) {
    std::printf("not recovered: none (every block decoded)\n");
  } else {
    const bool unconfirmed = std::any_of(s.unrecovered.begin(), s.unrecovered.end(), [](const unrecovered_range& r) {
      return r.reason == unrecovered_reason::unconfirmed;
    });
    std::printf("not recovered (each such block holds %s):\n",
                o.zero          ? "zeros"
                : unconfirmed ? "its best guess: the bytes as read and solved, or a decode nothing confirms"
                              : "the bytes as read and solved");
    for (const unrecovered_range& r : s.unrecovered) std::printf("  %s\n", unrecovered_text(cfg, r).c_str());
    if (s.more)
      std::printf("  (only the first %zu ranges are listed; the last runs to the last byte not recovered)\n",
                  salvaged_file::kMaxListed);
  }
  const std::uint64_t rest = s.size - s.unrecovered_bytes;
  const std::string total = format_text("total: %llu bytes in %zu range%s not recovered",
                                        static_cast<unsigned long long>(s.unrecovered_bytes), s.unrecovered.size(),
                                        s.unrecovered.size() == 1 ? "" : "s");
  if (rest == 0)
    std::printf("%s: the whole file\n", total.c_str());
  else
    std::printf("%s; the other %llu bytes are decoded but not verified (%s)\n", total.c_str(),
                static_cast<unsigned long long>(rest), unverified_note(cfg).c_str());
}

void print_json(const volume_config& cfg, const salvage_options& o, const verdict& v, const salvaged_file& s,
                int status) {
  json_writer j;
  j.begin_object();
  j.bytes_member("name", o.name);
  j.bytes_member("out", o.out);
  j.key("size").integer(s.size);
  j.key("verified").boolean(s.verified);
  if (!s.verified) j.key("problem").string(describe(v));
  j.key("unrecovered_fill").string(o.zero ? "zeros" : "as_read");
  j.key("unrecovered").begin_array();
  for (const unrecovered_range& r : s.unrecovered) {
    j.begin_object();
    j.key("offset").integer(r.offset);
    j.key("length").integer(r.length);
    j.key("reason").string(unrecovered_reason_key(r));
    j.key("lost_stripes").begin_array();
    for (int k = 0; k < kDataStripes; ++k)
      if (r.lost >> k & 1) {
        j.begin_object();
        j.bytes_member("label", cfg.stripes[k].label);
        j.end_object();
      }
    j.end_array();
    j.end_object();
  }
  j.end_array();
  j.key("unrecovered_listed_in_full").boolean(!s.more);
  j.key("unrecovered_bytes").integer(s.unrecovered_bytes);
  j.key("exit_status").integer(status);
  j.end_object();
  std::fputs(j.text().c_str(), stdout);
}

// A salvage that stops before any report: the message on standard error
// and, with --json, a document that says it, so a script always gets one.
int refuse(const salvage_options& o, int status, const std::string& message) {
  report_error("%s", message.c_str());
  if (o.json) {
    json_writer j;
    j.begin_object();
    j.bytes_member("name", o.name);
    j.bytes_member("out", o.out);
    j.key("error").string(message);
    j.key("exit_status").integer(status);
    j.end_object();
    std::fputs(j.text().c_str(), stdout);
  }
  return status;
}

// The output may be replaced: it does not exist, or it is a regular file
// (whose permission bits the salvage keeps).
bool replaceable(const std::string& out, bool& exists, mode_t& mode) {
  struct stat st;
  exists = ::stat(out.c_str(), &st) == 0;
  if (!exists) return true;
  mode = st.st_mode & 07777;
  return S_ISREG(st.st_mode);
}

}  // namespace

std::string unrecovered_text(const volume_config& cfg, const unrecovered_range& r) {
  return format_text("bytes %llu-%llu (%llu bytes): %s", static_cast<unsigned long long>(r.offset),
                     static_cast<unsigned long long>(r.end() - 1), static_cast<unsigned long long>(r.length),
                     reason_text(cfg, r).c_str());
}

int cmd_salvage(const volume_config& cfg, const salvage_options& o) {
  // Replacing one of the volume's own files would destroy what it needs to
  // read anything back.
  if (const std::string role = own_file_role(cfg, o.out, true); !role.empty()) {
    return refuse(o, 1, format_text("refusing to write %s: it is %s of this volume", printable(o.out).c_str(),
                                     role.c_str()));
  }
  bool exists = false;
  mode_t mode = 0;
  if (!replaceable(o.out, exists, mode)) {
    return refuse(o, 1, format_text("refusing to write %s: not a regular file (the salvage replaces it whole)",
                                     printable(o.out).c_str()));
  }
  const volume_lock lock = lock_volume(cfg, lock_mode::shared);
  if (lock.interrupted()) return kExitInterrupted;
  opened_volume vol;
  open_volume_for_lookup(cfg, vol);
  remove_stale_unique(o.out, kReadTempTag);
  temp_file tmp;
  if (tmp.create_unique(o.out, kReadTempTag) != 0) {
    return refuse(o, kScrubFatal, format_text("cannot create a temporary file beside %s: %s",
                                               printable(o.out).c_str(), std::strerror(errno)));
  }
  const chunk_sink into_tmp = [&](const pass_chunk& c) {
    if (write_at(tmp.fd(), c.offset, c.bytes) != 0) return -1;
    return o.zero && (write_zeros(tmp.fd(), c.failed) != 0 || write_zeros(tmp.fd(), c.doubtful) != 0) ? -1 : 0;
  };
  salvaged_file s;
  const verdict v = salvage_file(vol, o.name.c_str(), into_tmp, s);
  if (v.kind == verdict_kind::interrupted) return kExitInterrupted;
  if (v.kind == verdict_kind::sink_failed) {
    return refuse(o, kScrubFatal, format_text("cannot write %s: %s", printable(o.out).c_str(), std::strerror(v.err)));
  }
  if (!s.verified && !s.salvaged) {
    // Nothing to salvage: no such file, a record of another code or of
    // lengths that do not fit, an index that cannot be read.
    return refuse(o, kScrubUnrecovered, describe(v));
  }
  if (!s.verified && exists && !o.force) {
    return refuse(o, kScrubUnrecovered,
                  format_text("%s exists; unverified bytes replace it only with --force", printable(o.out).c_str()));
  }
  // An attempt that did not verify (another record, a longer size) may
  // have written past the end of what is kept.
  if (truncate_fd(tmp.fd(), static_cast<std::int64_t>(s.size)) != 0 || (exists && ::fchmod(tmp.fd(), mode) != 0) ||
      tmp.finish() != 0 || tmp.install() != 0) {
    return refuse(o, kScrubFatal, format_text("cannot write %s: %s", printable(o.out).c_str(), std::strerror(errno)));
  }
  const int status = s.verified ? kScrubClean : kScrubUnrecovered;
  if (o.json)
    print_json(cfg, o, v, s, status);
  else
    print_text(cfg, o, v, s);
  return status;
}
