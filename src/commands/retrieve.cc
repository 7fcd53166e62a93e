// read <name> <out> and check <name>, on one retrieval.
#include "commands/retrieve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "ui/progress.h"
#include "ui/report.h"
#include "commands/commands.h"
#include "commands/guard.h"
#include "commands/status.h"
#include "io/interrupt.h"
#include "io/temp_file.h"
#include "parity/reconstruct.h"
#include "pipeline/file_codec.h"

namespace {

void report_unreadable_record(const char* name, char msg[kRetrieveMessageBytes]) {
  std::snprintf(msg, kRetrieveMessageBytes, "cannot read parity record for '%s'", printable(name).c_str());
}

// The verdicts the whole-file and the streamed retrieval share.
void report_too_many_dead(int dead, int parity_count, const char* name, char msg[kRetrieveMessageBytes]) {
  std::snprintf(msg, kRetrieveMessageBytes, "%d data stripes dead for '%s', only %d parity stripes can rebuild that many",
                dead, printable(name).c_str(), parity_count);
}

void report_cannot_rebuild(int dead, const char* name, char msg[kRetrieveMessageBytes]) {
  std::snprintf(msg, kRetrieveMessageBytes, "cannot rebuild %d dead stripe(s) for '%s' (not enough surviving parity)",
                dead, printable(name).c_str());
}

void report_uncorrectable(const char* name, char msg[kRetrieveMessageBytes]) {
  std::snprintf(msg, kRetrieveMessageBytes, "file '%s': BCH uncorrectable (too many bit errors)", printable(name).c_str());
}

void report_mismatch(const char* name, char msg[kRetrieveMessageBytes]) {
  std::snprintf(msg, kRetrieveMessageBytes, "file '%s': SHA-256 mismatch (data corrupt)", printable(name).c_str());
}

// The file's record: the first parity stripe in configuration order whose
// own index holds the name, and its first record of that name.
const file_record* locate(opened_volume& vol, const char* name, int& stripe) {
  for (stripe = 0; stripe < vol.cfg->parity_count; ++stripe) {
    scan_own(vol, stripe);
    if (const file_record* r = find_record(vol.own[stripe], name)) return r;
  }
  return nullptr;
}

// The record's code must be the volume's and its lengths its size's. False
// with the message.
bool check_record(const opened_volume& vol, const char* name, const file_record& rec,
                  char msg[kRetrieveMessageBytes]) {
  const volume_config& cfg = *vol.cfg;
  if (rec.poly_id != cfg.code->poly_id || rec.t != cfg.t) {
    std::snprintf(msg, kRetrieveMessageBytes, "file '%s' uses poly 0x%04x (t=%d), config uses 0x%04x (t=%d)", printable(name).c_str(),
                  rec.poly_id, rec.t, cfg.code->poly_id, cfg.t);
    return false;
  }
  if (!record_lengths_fit(*cfg.code, rec)) {
    std::snprintf(msg, kRetrieveMessageBytes, "file '%s': record lengths do not match its size", printable(name).c_str());
    return false;
  }
  return true;
}

// Its BCH bytes come from its own stripe, which must hold them all.
bool bch_bytes_present(const opened_volume& vol, const file_record& rec, int stripe) {
  return rec.bch_len == 0 || payload_present(vol, stripe, rec);
}

// The file's BCH bytes whole, for the whole-file retrieval; the record has
// been checked. False with the message.
bool read_bch(const opened_volume& vol, const char* name, const file_record& rec, int stripe,
              std::vector<std::uint8_t>& bch, char msg[kRetrieveMessageBytes]) {
  bch.assign(static_cast<std::size_t>(rec.bch_len), 0);
  if (rec.bch_len == 0 || (bch_bytes_present(vol, rec, stripe) && read_payload(vol, stripe, rec, {}, bch) == 0))
    return true;
  report_unreadable_record(name, msg);
  return false;
}

// Recomputes the d dead planes from the parity rows each stripe's own
// record lends (a record that disagrees with rec's lengths lends none).
bool repair(opened_volume& vol, const char* name, const file_record& rec, std::span<const int> dead,
            plane_set& planes, char msg[kRetrieveMessageBytes]) {
  const int d = static_cast<int>(dead.size());
  const std::size_t len = static_cast<std::size_t>(rec.stripe_len);
  std::vector<std::uint8_t> rows[kMaxParityStripes];
  std::array<const std::uint8_t*, 3> row_ptrs{};
  for (int l = 0; l < vol.cfg->parity_count; ++l) {
    scan_own(vol, l);
    const file_record* own = usable_copy(vol, l, rec);
    if (!own) continue;
    // At least one byte, so that a 0-byte file's row is there (non-null).
    rows[l].resize(std::max<std::size_t>(len, 1));
    if (read_payload(vol, l, *own, std::span(rows[l].data(), len), {}) == 0) row_ptrs[l] = rows[l].data();
  }
  for (int k : dead) planes[k].resize(len);
  if (reconstruct_stripes(dead, row_ptrs, plane_pointers(planes), len) != 0) {
    report_cannot_rebuild(d, name, msg);
    return false;
  }
  return true;
}

const char* plural(long long n) { return n == 1 ? "" : "s"; }

// When every parity stripe that is there could not be read (a read error,
// a directory in its place, no permission), "no such file" would hide
// that the index itself is out of reach: prints that instead and returns
// true. A missing stripe file, or any copy read whole, keeps the verdict.
bool report_unreadable_index(opened_volume& vol) {
  const volume_config& cfg = *vol.cfg;
  int err = 0;
  const std::string* path = nullptr;
  for (int p = 0; p < cfg.parity_count; ++p) {
    scan_own(vol, p);
    const int e = parity_read_error(vol, p);
    if (e == 0 && vol.parity_fd[p]) return false;
    if (e != 0 && err == 0) {
      err = e;
      path = &cfg.parities[p].path;
    }
  }
  if (err == 0) return false;
  report_error("cannot read the index: %s: %s", printable(*path).c_str(), std::strerror(err));
  return true;
}

// The size of the file retrieval will find under name (0 when none), for
// the progress line's total.
std::uint64_t stored_size(opened_volume& vol, const char* name) {
  int stripe = 0;
  const file_record* found = locate(vol, name, stripe);
  return found ? found->size : 0;
}

}  // namespace

int retrieve_file_whole(opened_volume& vol, const char* name, retrieved_file& out, char msg[kRetrieveMessageBytes]) {
  out = retrieved_file{};
  const volume_config& cfg = *vol.cfg;
  int stripe = 0;
  const file_record* found = locate(vol, name, stripe);
  if (!found) {
    std::snprintf(msg, kRetrieveMessageBytes, "no such file '%s' in the volume", printable(name).c_str());
    return -1;
  }
  const file_record& rec = *found;
  out.record = rec;
  out.record_stripe = stripe;
  std::vector<std::uint8_t> bch;
  if (!check_record(vol, name, rec, msg) || !read_bch(vol, name, rec, stripe, bch, msg)) return -1;

  plane_set planes;
  std::array<int, 8> dead{};
  const int d = load_file_planes(vol.data, rec.stripe_off, rec.stripe_len, planes, dead);
  if (d > cfg.parity_count) {
    report_too_many_dead(d, cfg.parity_count, name, msg);
    return -1;
  }
  if (d >= 1) {
    if (!repair(vol, name, rec, std::span<const int>(dead.data(), d), planes, msg)) return -1;
    out.rebuilt = d;
  }

  out.size = rec.size;
  out.data.resize(static_cast<std::size_t>(rec.size));
  from_bit_planes(plane_pointers(std::as_const(planes)), out.data.size(), out.data.data());
  planes = plane_set{};
  switch (correct_and_verify(*cfg.code, out.data, bch, rec.sha256, out.corrected)) {
    case verify_result::ok: return 0;
    case verify_result::bch_uncorrectable:
      report_uncorrectable(name, msg);
      return -1;
    case verify_result::sha_mismatch:
      report_mismatch(name, msg);
      return -1;
  }
  return -1;
}

namespace {

// One retrieval through one record (of parity stripe `stripe`): the plain
// one first, the slow path where it fails (or at once). check_failed tells
// a record refused before any byte was read (msg then set).
// How a retrieval through one record may take the slow path.
enum class slow_path { after_plain, at_once, never };

stream_result retrieve_through(opened_volume& vol, const char* name, const file_record& rec, int stripe,
                               const chunk_sink& sink, slow_path slow, retrieved_file& out,
                               char msg[kRetrieveMessageBytes], bool& check_failed,
                               const span_hypothesis& h = span_hypothesis{}) {
  const bool heal_at_once = slow == slow_path::at_once;
  const volume_config& cfg = *vol.cfg;
  out.record = rec;
  out.record_stripe = stripe;
  out.size = rec.size;
  check_failed = !check_record(vol, name, rec, msg);
  if (check_failed) return {};
  if (!bch_bytes_present(vol, rec, stripe)) {
    stream_result missing;
    missing.outcome = stream_outcome::bch_unreadable;
    return missing;
  }

  stream_source src;
  src.vol = &vol;
  src.rec = &rec;
  src.rec_stripe = stripe;
  src.source = h.source;
  src.erased = h.erased;
  out.used = h;
  // The rows (the other copies of the index) are read only once a stripe
  // is dead for the file, which a healthy volume never needs.
  const auto lend_rows = [&] {
    for (int l = 0; l < cfg.parity_count; ++l) {
      scan_own(vol, l);
      src.rows[l] = h.rows >> l & 1 ? usable_copy(vol, l, rec) : nullptr;
    }
  };
  bool lent = false;
  for (int k = 0; k < kDataStripes && !lent; ++k)
    if (h.erased[k] || !vol.data.is_open(k) || rec.stripe_off < 0 ||
        (rec.stripe_len != 0 && !vol.data.holds(k, rec.stripe_off, rec.stripe_len))) {
      lend_rows();
      lent = true;
    }
  if (heal_at_once && !lent) {
    lend_rows();
    lent = true;
  }
  stream_result r = heal_at_once ? stream_file(src, sink, true) : stream_file(src, sink);
  out.healed = heal_at_once;
  if (r.outcome == stream_outcome::cannot_rebuild && !lent) {
    // A stripe turned out dead part-way: its rows were not read yet.
    lend_rows();
    lent = true;
    r = stream_file(src, sink);
  }
  // Damage the lengths do not show (a garbage range, exchanged stripes,
  // bytes of one copy's BCH bytes): everything the volume holds is tried,
  // and what it finds is kept only where the digest proves it. A failure
  // there leaves today's verdict as it was.
  if (slow == slow_path::after_plain &&
      (r.outcome == stream_outcome::bch_uncorrectable || r.outcome == stream_outcome::sha_mismatch)) {
    if (!lent) lend_rows();
    const stream_result healed = stream_file(src, sink, true);
    if (healed.outcome == stream_outcome::ok || healed.outcome == stream_outcome::sink_failed ||
        healed.outcome == stream_outcome::interrupted) {
      r = healed;
      out.healed = true;
    }
  }
  return r;
}

// Failures another stripe's record of the file may not share: its BCH
// bytes missing or unreadable here, or a digest or bytes that do not
// verify against this record's fields.
bool another_record_may_help(bool check_failed, const stream_result& r) {
  return !check_failed &&
         (r.outcome == stream_outcome::bch_unreadable || r.outcome == stream_outcome::bch_uncorrectable ||
          r.outcome == stream_outcome::sha_mismatch);
}

}  // namespace

namespace {

// The hypotheses over the whole span, in the order tried: each pair of
// stripes that hold the span exchanged, each such stripe taken as lost,
// each proper subset of the rows the volume lends (largest first).
std::vector<span_hypothesis> span_hypotheses(const opened_volume& vol, const file_record& rec) {
  std::vector<span_hypothesis> all;
  std::array<bool, kDataStripes> holds{};
  for (int k = 0; k < kDataStripes; ++k)
    holds[k] = vol.data.is_open(k) && rec.stripe_off >= 0 &&
               (rec.stripe_len == 0 || vol.data.holds(k, rec.stripe_off, rec.stripe_len));
  for (int a = 0; a < kDataStripes; ++a)
    for (int b = a + 1; b < kDataStripes; ++b) {
      if (!holds[a] || !holds[b]) continue;
      span_hypothesis h;
      std::swap(h.source[a], h.source[b]);
      all.push_back(h);
    }
  for (int k = 0; k < kDataStripes; ++k) {
    if (!holds[k]) continue;
    span_hypothesis h;
    h.erased[k] = true;
    all.push_back(h);
  }
  const unsigned every = (1u << vol.cfg->parity_count) - 1;
  for (int size = vol.cfg->parity_count - 1; size >= 0; --size)
    for (unsigned rows = 0; rows < every; ++rows)
      if (std::popcount(rows) == size) {
        span_hypothesis h;
        h.rows = rows;
        all.push_back(h);
      }
  return all;
}

bool failed_on_the_bytes(const stream_result& r) {
  return r.outcome == stream_outcome::bch_uncorrectable || r.outcome == stream_outcome::sha_mismatch;
}

}  // namespace

int retrieve_file(opened_volume& vol, const char* name, const chunk_sink& sink, retrieved_file& out,
                  char msg[kRetrieveMessageBytes], bool heal_at_once, int from_stripe, const span_hypothesis* replay) {
  out = retrieved_file{};
  msg[0] = '\0';
  const volume_config& cfg = *vol.cfg;
  int stripe = 0;
  const file_record* found = nullptr;
  if (from_stripe >= 0 && from_stripe < cfg.parity_count) {
    scan_own(vol, from_stripe);
    found = find_record(vol.own[from_stripe], name);
    stripe = from_stripe;
  }
  if (!found) found = locate(vol, name, stripe);
  if (!found) {
    out.not_found = true;
    std::snprintf(msg, kRetrieveMessageBytes, "no such file '%s' in the volume", printable(name).c_str());
    return -1;
  }
  bool check_failed = false;
  stream_result r = retrieve_through(vol, name, *found, stripe, sink,
                                     heal_at_once ? slow_path::at_once : slow_path::after_plain, out, msg,
                                     check_failed, replay ? *replay : span_hypothesis{});
  const auto stop = [&] {
    out.interrupted = true;
    std::snprintf(msg, kRetrieveMessageBytes, "interrupted");
    return -1;
  };
  if (r.outcome == stream_outcome::interrupted) return stop();
  // The record read finds first may be the one that is damaged (its BCH
  // bytes cut short, a digest edited under a valid CRC) while another
  // parity stripe holds the file's record intact: each other one is tried
  // through the slow path, and today's verdict stands where none verifies.
  if (another_record_may_help(check_failed, r) && from_stripe < 0 && !replay) {
    for (int q = 0; q < cfg.parity_count; ++q) {
      if (q == stripe) continue;
      scan_own(vol, q);
      const file_record* other = find_record(vol.own[q], name);
      if (!other) continue;
      retrieved_file alt;
      char alt_msg[kRetrieveMessageBytes] = "";
      bool alt_check_failed = false;
      const stream_result a =
          retrieve_through(vol, name, *other, q, sink, slow_path::at_once, alt, alt_msg, alt_check_failed);
      if (a.outcome == stream_outcome::interrupted) return stop();
      if (!alt_check_failed && a.outcome == stream_outcome::ok) {
        out = alt;
        r = a;
        check_failed = false;
        msg[0] = '\0';
        break;
      }
    }
  }
  // Damage no block-by-block hypothesis sees through (with a code as
  // short as t = 1, every block decodes under some wrong one): the
  // hypotheses over the whole span, each proved by the digest.
  // Each first as a plain pass (a hypothesis that is the answer needs
  // nothing more, and a plain pass costs little), then through the slow
  // path, for damage on top of it.
  if (!check_failed && !replay && failed_on_the_bytes(r)) {
    const file_record rec = out.record;
    const int rec_stripe = out.record_stripe;
    const std::vector<span_hypothesis> hypotheses = span_hypotheses(vol, rec);
    bool found_one = false;
    for (const slow_path slow : {slow_path::never, slow_path::at_once}) {
      for (const span_hypothesis& h : hypotheses) {
        retrieved_file alt;
        char alt_msg[kRetrieveMessageBytes] = "";
        bool alt_check_failed = false;
        const stream_result a = retrieve_through(vol, name, rec, rec_stripe, sink, slow, alt, alt_msg, alt_check_failed, h);
        if (a.outcome == stream_outcome::interrupted) return stop();
        if (!alt_check_failed && a.outcome == stream_outcome::ok) {
          out = alt;
          r = a;
          found_one = true;
          break;
        }
      }
      if (found_one) break;
    }
  }
  if (check_failed) return -1;
  out.corrected = r.corrected;
  out.rebuilt = r.outcome == stream_outcome::ok ? r.dead : 0;
  out.from_rows = r.outcome == stream_outcome::ok ? r.from_rows : 0;
  switch (r.outcome) {
    case stream_outcome::ok: return 0;
    case stream_outcome::too_many_dead:
      report_too_many_dead(r.dead, cfg.parity_count, name, msg);
      return -1;
    case stream_outcome::cannot_rebuild:
      report_cannot_rebuild(r.dead, name, msg);
      return -1;
    case stream_outcome::bch_unreadable:
      report_unreadable_record(name, msg);
      return -1;
    case stream_outcome::bch_uncorrectable:
      report_uncorrectable(name, msg);
      return -1;
    case stream_outcome::sha_mismatch:
      report_mismatch(name, msg);
      return -1;
    case stream_outcome::sink_failed:
      out.sink_errno = r.sink_errno;
      return -1;
    case stream_outcome::interrupted:
      return stop();
  }
  return -1;
}

namespace {

void print_read_line(const char* name, const char* out_path, const retrieved_file& file) {
  std::printf("read '%s': %zu bytes -> %s", printable(name).c_str(), static_cast<std::size_t>(file.size), printable(out_path).c_str());
  if (file.rebuilt > 0) std::printf(" (rebuilt %d dead stripe%s)", file.rebuilt, plural(file.rebuilt));
  if (file.corrected > 0) std::printf(" (BCH corrected %lld bit%s)", file.corrected, plural(file.corrected));
  std::printf("\n");
}

// The output can be replaced whole through a temporary file beside it: it
// does not exist yet, or it is a regular file of one link that this
// process owns (whose permission bits the replacement takes over). A pipe,
// a terminal, a file with other links or another owner is written in
// place.
bool replaceable(const char* out_path, mode_t& mode, bool& exists) {
  struct stat st;
  exists = ::stat(out_path, &st) == 0;
  if (!exists) return true;
  mode = st.st_mode & 07777;
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid();
}

}  // namespace

int cmd_read(const volume_config& cfg, command_args args) {
  if (args.size() < 2) {
    std::fprintf(stderr, "%s: read needs <name> <out>\n", program_name());
    return kExitUsage;
  }
  const char* name = args[0];
  const char* out_path = args[1];
  // Replacing one of the volume's own files with a stored file would
  // destroy what the volume needs to read anything back.
  if (const std::string role = own_file_role(cfg, out_path, true); !role.empty()) {
    report_error("refusing to write %s: it is %s of this volume", printable(out_path).c_str(), role.c_str());
    return kExitFailed;
  }
  const volume_lock lock = lock_volume(cfg, lock_mode::shared);
  if (lock.interrupted()) return kExitInterrupted;
  opened_volume vol;
  open_volume_for_lookup(cfg, vol);
  const std::uint64_t size = stored_size(vol, name);
  retrieved_file file;
  char msg[kRetrieveMessageBytes];
  const auto retrieval_failed = [&] {
    progress().stop();
    // Stopped by a signal: the temporary file goes with its owner, the
    // output stays as it was, and the program ends by the signal.
    if (file.interrupted) return static_cast<int>(kExitInterrupted);
    if (msg[0] == '\0') {
      report_error("cannot write %s: %s", printable(out_path).c_str(), std::strerror(file.sink_errno));
      return static_cast<int>(kExitFailed);
    }
    if (file.not_found && report_unreadable_index(vol)) return static_cast<int>(kExitUnrecovered);
    std::fprintf(stderr, "%s: %s\n", program_name(), msg);
    return static_cast<int>(kExitUnrecovered);
  };

  // The file goes into a temporary file beside the output, which replaces
  // the output only once the digest matched: a failed read leaves it as it
  // was. What a killed read left beside this output goes first.
  mode_t mode = 0;
  bool exists = false;
  temp_file tmp;
  const bool replace = replaceable(out_path, mode, exists);
  if (replace) remove_stale_unique(out_path, kReadTempTag);
  if (replace && tmp.create_unique(out_path, kReadTempTag) == 0) {
    const chunk_sink into_tmp = [&](const pass_chunk& c) { return write_at(tmp.fd(), c.offset, c.bytes); };
    progress().start(size, size);
    progress().begin_item(size);
    if (retrieve_file(vol, name, into_tmp, file, msg) != 0) return retrieval_failed();
    // An attempt that did not verify (another record, a longer size) may
    // have written past the end of the one that did.
    if (truncate_fd(tmp.fd(), static_cast<std::int64_t>(file.size)) != 0 ||
        (exists && ::fchmod(tmp.fd(), mode) != 0) || tmp.finish() != 0 || tmp.install() != 0) {
      report_error("cannot write %s: %s", printable(out_path).c_str(), std::strerror(errno));
      return kExitFailed;
    }
    progress().stop();
    print_read_line(name, out_path, file);
    return kExitOk;
  }

  // In place: proved first without a byte written, then written in a
  // second pass that proves the bytes again. Only a failure of that pass
  // can leave a partial output. Both passes are the line's work.
  progress().start(size > UINT64_MAX / 2 ? UINT64_MAX : 2 * size, size);
  progress().begin_item(size);
  if (retrieve_file(vol, name, {}, file, msg) != 0) return retrieval_failed();
  if (interrupted()) {
    progress().stop();
    return kExitInterrupted;
  }
  unique_fd f = open_fd(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!f) {
    report_error("cannot open %s for writing: %s", printable(out_path).c_str(), std::strerror(errno));
    return kExitFailed;
  }
  // The file's bytes on a terminal would run through the line.
  if (::isatty(f.get()) == 1) progress().stop();
  progress().begin_item(size);
  // A regular file (one of several links) takes each attempt at its
  // offsets and is cut to the verified length after; a stream cannot take
  // a chunk twice, so there a pass started again is a failure.
  struct stat st;
  const bool seekable = ::fstat(f.get(), &st) == 0 && S_ISREG(st.st_mode);
  // The file opened for writing in place is emptied already: a signal now
  // would leave it neither as it was nor whole, so this pass runs to its
  // end. (Into a pipe or a terminal, what was written stays either way, and
  // the reader may never drain it.)
  std::optional<interrupt_deferral> whole;
  if (seekable) whole.emplace();
  std::uint64_t written = 0;
  const chunk_sink in_place = [&](const pass_chunk& c) {
    if (seekable) return write_at(f.get(), c.offset, c.bytes);
    if (c.offset != written) {
      errno = EIO;
      return -1;
    }
    written += c.bytes.size();
    return write_all(f.get(), c.bytes);
  };
  // A stream cannot be started again, so a file that needed the slow path
  // takes it from its first chunk.
  // And a proof under a hypothesis over the whole span takes that one.
  const span_hypothesis used = file.used;
  const bool exact = used.rows != span_hypothesis{}.rows || used.source != span_hypothesis{}.source ||
                     used.erased != span_hypothesis{}.erased;
  if (retrieve_file(vol, name, in_place, file, msg, file.healed, file.healed || exact ? file.record_stripe : -1,
                    exact ? &used : nullptr) != 0)
    return retrieval_failed();
  if (seekable && truncate_fd(f.get(), static_cast<std::int64_t>(file.size)) != 0) {
    report_error("cannot write %s: %s", printable(out_path).c_str(), std::strerror(errno));
    return kExitFailed;
  }
  if (close_fd(f) != 0) {
    report_error("cannot close %s: %s", printable(out_path).c_str(), std::strerror(errno));
    return kExitFailed;
  }
  progress().stop();
  print_read_line(name, out_path, file);
  return kExitOk;
}

int cmd_check(const volume_config& cfg, command_args args) {
  if (args.empty()) {
    std::fprintf(stderr, "%s: check needs <name>\n", program_name());
    return kExitUsage;
  }
  const char* name = args[0];
  const volume_lock lock = lock_volume(cfg, lock_mode::shared);
  if (lock.interrupted()) return kExitInterrupted;
  opened_volume vol;
  open_volume_for_lookup(cfg, vol);
  const std::uint64_t size = stored_size(vol, name);
  retrieved_file file;
  char msg[kRetrieveMessageBytes];
  progress().start(size, size);
  progress().begin_item(size);
  const int got = retrieve_file(vol, name, {}, file, msg);
  progress().stop();
  if (got != 0) {
    if (file.interrupted) return kExitInterrupted;
    if (file.not_found && report_unreadable_index(vol)) return kExitUnrecovered;
    std::fprintf(stderr, "%s: check '%s' FAILED: %s\n", program_name(), printable(name).c_str(), msg);
    return kExitUnrecovered;
  }
  std::printf("check '%s': OK (%zu bytes, sha256 verified)", printable(name).c_str(), static_cast<std::size_t>(file.size));
  if (file.rebuilt > 0) std::printf(", rebuilt %d dead stripe%s", file.rebuilt, plural(file.rebuilt));
  if (file.corrected > 0) std::printf(", BCH corrected %lld bit%s", file.corrected, plural(file.corrected));
  std::printf("\n");
  return kExitOk;
}
