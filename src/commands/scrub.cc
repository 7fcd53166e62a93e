// planestore-scrub: reads every stored file (or the named ones) as read
// does, then holds the volume's bytes against the verified ones: each data
// stripe's share of each file, each parity stripe's row and BCH bytes and
// its record header. What disagrees is counted per stripe, and with
// --repair rewritten in place, in an order that a run cut short cannot make
// worse: per file, the data stripes' bytes (flushed), then the parity rows
// recomputed from the verified planes (flushed), then the BCH bytes and the
// record headers (flushed). Only bytes of a reconstruction the digest
// proved are written: each repair pass reads the file again and writes a
// chunk only when it is the very chunk the proof saw.
//
// Lengths are -rebuild's business: a missing or wrong-length stripe, a
// parity stripe whose index disagrees, the tails a killed write left, or a
// parity stripe that cannot be read (to be replaced first), is reported
// with the advice to run it and never touched here. Stripes that look
// exchanged are reported and never rewritten: the configuration is what
// is wrong.
//
// A signal that asks the run to stop (io/interrupt.h) lets the repair
// round under way finish with what it wrote flushed; then no further
// round and no further file, and the report of what was done so far.
#include "commands/scrub.h"

#include <fcntl.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bch/bch.h"
#include "digest/sha256.h"
#include "format/volume_config.h"
#include "ui/json.h"
#include "ui/progress.h"
#include "ui/report.h"
#include "commands/guard.h"
#include "recovery/retrieve.h"
#include "commands/status.h"
#include "format/record.h"
#include "format/record_writer.h"
#include "format/volume.h"
#include "io/file.h"
#include "io/interrupt.h"
#include "parity/parity_row.h"
#include "pipeline/file_codec.h"

namespace {

struct data_facts {
  bool missing = false;
  bool wrong_length = false;
  bool ends_in_interrupted_write = false;  // longer than the index says by a killed write's tail
  std::uint64_t unreadable = 0;    // chunks that could not be read back for the comparison
  std::uint64_t bch_bits = 0;      // bits the BCH code corrected in it
  std::uint64_t padding_bits = 0;  // padding bits of a file's last byte here that are not 0
  std::uint64_t parity_bytes = 0;  // bytes found wrong through the parity
  std::uint64_t repaired = 0;      // bytes rewritten
  std::uint64_t left = 0;          // wrong bytes not rewritten (read-only, or not asked)
};

struct parity_facts {
  bool missing = false;
  int error = 0;  // why it cannot be read (its open or its scan failed), else 0
  bool wrong_length = false;
  bool ends_in_interrupted_write = false;  // its records are followed by a killed write's tail
  bool index_agrees = true;
  std::uint64_t row_bytes = 0;  // row bytes found wrong
  std::uint64_t bch_bytes = 0;  // BCH bytes found wrong
  std::uint64_t headers = 0;    // record headers whose fields differ from the verified record
  std::uint64_t repaired = 0;   // bytes rewritten (row, BCH and header bytes)
  std::uint64_t left = 0;
};

struct file_facts {
  std::string name;
  std::uint64_t size = 0;
  bool found = true;
  bool recoverable = true;
  std::string problem;  // why it is not recoverable
  unsigned from_rows = 0;
  std::uint64_t wrong = 0;  // bytes of the volume that disagree with it
  int margin = 0;           // more data stripes it could lose now
  std::vector<std::pair<int, int>> exchanged;
  bool repaired = false;
};

struct scrub_report {
  std::array<data_facts, kDataStripes> data;
  std::array<parity_facts, kMaxParityStripes> parity;
  std::vector<file_facts> files;
  std::vector<std::pair<int, int>> exchanged;  // every pair found, once
  std::uint64_t verified_files = 0, verified_bytes = 0, degraded = 0, unrecoverable = 0;
  int margin = -1;  // smallest over the files; -1 with none
  bool fatal = false;
  std::string fatal_message;
  bool stopped = false;  // a signal cut the run short: the report covers what was done
};

// A chunk's SHA-256, for knowing a later pass hands over the very bytes
// the proof saw (the planes it hands on are split from them).
using chunk_digest = std::array<std::uint8_t, kSha256Bytes>;

chunk_digest digest_of(std::span<const std::uint8_t> bytes) {
  chunk_digest d;
  sha256_digest(bytes.data(), bytes.size(), d.data());
  return d;
}

// What one file's verified chunks say of the volume's bytes. A parity
// stripe that cannot be read is to be replaced, not compared or written.
class file_comparison {
 public:
  file_comparison(const opened_volume& vol, const file_record& rec) : vol_(vol), rec_(rec) {
    for (int k = 0; k < kDataStripes; ++k) holds_[k] = vol.data.holds(k, rec.stripe_off, rec.stripe_len);
    for (int p = 0; p < vol.cfg->parity_count; ++p)
      copies_[p] = parity_read_error(vol, p) == 0 ? usable_copy(vol, p, rec) : nullptr;
  }

  // The sink of a proving pass: chunks arrive in order, and a pass that
  // starts again (the slow path after the plain one) starts the counts again.
  int take(const pass_chunk& c) {
    if (c.offset == 0 && c.plane_offset == 0) reset();
    const std::size_t len = static_cast<std::size_t>(c.plane_length);
    for (int k = 0; k < kDataStripes; ++k) {
      raw_ok_[k] = false;
      differs_[k] = false;
      if (!holds_[k]) continue;
      raw_[k].resize(len);
      if (vol_.data.read(k, rec_.stripe_off + static_cast<std::int64_t>(c.plane_offset), raw_[k]) != 0) {
        // A read the signal cut short says nothing of the stripe.
        if (!interrupted()) ++unreadable_[k];
        continue;
      }
      raw_ok_[k] = true;
      if (std::memcmp(raw_[k].data(), c.planes[k], len) == 0) continue;
      for (std::size_t i = 0; i < len; ++i) {
        const std::uint8_t x = raw_[k][i] ^ c.planes[k][i];
        if (x == 0) continue;
        // Bit j of a plane byte is file byte 8m + j: in the span's last
        // byte, those past the file's end are padding, which no code
        // covers and write leaves 0.
        const std::uint8_t pad = c.plane_offset + i + 1 == rec_.stripe_len ? padding_mask_ : 0;
        differs_[k] = true;
        ++bytes_[k];
        data_bytes_[k] += (x & ~pad) != 0;
        bits_[k] += static_cast<std::uint64_t>(std::popcount(static_cast<std::uint8_t>(x & ~pad)));
        padding_[k] += static_cast<std::uint64_t>(std::popcount(static_cast<std::uint8_t>(x & pad)));
      }
    }
    // Two stripes mounted the wrong way round: nearly every byte either
    // gets wrong is the other's verified byte (other damage on top may
    // spoil a few).
    for (int a = 0; a < kDataStripes; ++a)
      for (int b = a + 1; b < kDataStripes; ++b) {
        if (!differs_[a] || !differs_[b] || !raw_ok_[a] || !raw_ok_[b]) {
          if (differs_[a] || differs_[b]) wrong_[a][b] += len;  // damage on one alone is no exchange
          continue;
        }
        for (std::size_t i = 0; i < len; ++i) {
          const bool wrong = raw_[a][i] != c.planes[a][i] || raw_[b][i] != c.planes[b][i];
          if (!wrong) continue;
          ++wrong_[a][b];
          swapped_[a][b] += raw_[a][i] == c.planes[b][i] && raw_[b][i] == c.planes[a][i];
        }
      }
    row_.resize(len);
    disk_.resize(std::max(len, c.bch.size()));
    bch_.resize(c.bch.size());
    if (!c.bch.empty()) encode_chunk_bch(c.bytes, *vol_.cfg->code, bch_.data());
    for (int p = 0; p < vol_.cfg->parity_count; ++p) {
      const file_record* u = copies_[p];
      if (!u) continue;
      compute_parity_row(p, c.planes, len, row_.data());
      if (read_exact_at(vol_.parity_fd[p].get(), row_start(*u) + c.plane_offset, std::span(disk_.data(), len)) == 0)
        row_wrong_[p] += count_differences(row_.data(), disk_.data(), len);
      if (!c.bch.empty() && read_exact_at(vol_.parity_fd[p].get(), bch_start(*u) + c.bch_offset,
                                          std::span(disk_.data(), bch_.size())) == 0)
        bch_wrong_[p] += count_differences(bch_.data(), disk_.data(), bch_.size());
    }
    digests_.push_back(digest_of(c.bytes));
    return 0;
  }

  bool holds(int k) const { return holds_[k]; }
  const file_record* copy(int p) const { return copies_[p]; }
  std::uint64_t bytes(int k) const { return bytes_[k]; }
  std::uint64_t bits(int k) const { return bits_[k]; }
  std::uint64_t data_bytes(int k) const { return data_bytes_[k]; }  // bytes with a bit of the file wrong
  std::uint64_t padding(int k) const { return padding_[k]; }
  std::uint64_t unreadable(int k) const { return unreadable_[k]; }
  std::uint64_t row_wrong(int p) const { return row_wrong_[p]; }
  std::uint64_t bch_wrong(int p) const { return bch_wrong_[p]; }
  const std::vector<chunk_digest>& digests() const { return digests_; }
  bool exchanged(int a, int b) const { return wrong_[a][b] > 0 && swapped_[a][b] * 10 >= wrong_[a][b] * 9; }

 private:
  static std::uint64_t count_differences(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    if (std::memcmp(a, b, n) == 0) return 0;
    std::uint64_t d = 0;
    for (std::size_t i = 0; i < n; ++i) d += a[i] != b[i];
    return d;
  }

  void reset() {
    bytes_ = {};
    bits_ = {};
    data_bytes_ = {};
    padding_ = {};
    unreadable_ = {};
    row_wrong_ = {};
    bch_wrong_ = {};
    digests_.clear();
    for (auto& row : wrong_) row.fill(0);
    for (auto& row : swapped_) row.fill(0);
  }

  const opened_volume& vol_;
  const file_record& rec_;
  std::array<bool, kDataStripes> holds_{};
  std::array<const file_record*, kMaxParityStripes> copies_{};
  std::array<std::vector<std::uint8_t>, kDataStripes> raw_;
  std::array<bool, kDataStripes> raw_ok_{}, differs_{};
  std::array<std::uint64_t, kDataStripes> bytes_{}, bits_{}, data_bytes_{}, padding_{}, unreadable_{};
  // The padding bits of the span's last byte: those of file bytes past its
  // end (none when the file fills its last group).
  const std::uint8_t padding_mask_ =
      rec_.size % 8 == 0 ? 0 : static_cast<std::uint8_t>(0xff << static_cast<unsigned>(rec_.size % 8));
  std::array<std::uint64_t, kMaxParityStripes> row_wrong_{}, bch_wrong_{};
  // Per pair: bytes either stripe has wrong, and of those, the ones the
  // other stripe holds as verified.
  std::array<std::array<std::uint64_t, kDataStripes>, kDataStripes> wrong_{}, swapped_{};
  std::vector<std::uint8_t> row_, disk_, bch_;
  std::vector<chunk_digest> digests_;  // of each chunk the proof saw, in order
};

// Whether parity stripe p's record of the file states other fields than the
// verified record (its own row and name aside).
bool header_differs(const file_record& mine, const file_record& verified) {
  return mine.size != verified.size || mine.poly_id != verified.poly_id || mine.t != verified.t ||
         mine.parity_count != verified.parity_count ||
         std::memcmp(mine.sha256, verified.sha256, sizeof mine.sha256) != 0;
}

// Whether a copy of the index holds the chosen one's records at the same
// places with the same names and lengths: what -rebuild would otherwise
// rewrite. Fields the scrub itself puts right (the size, the digest, the
// code) are counted as wrong headers instead.
bool same_layout(const volume_index& copy, const volume_index& index) {
  if (!same_footprints(copy, index)) return false;
  for (std::size_t i = 0; i < copy.count(); ++i)
    if (copy.records[i].name != index.records[i].name ||
        copy.records[i].record_offset != index.records[i].record_offset)
      return false;
  return true;
}

class scrubber {
 public:
  scrubber(const volume_config& cfg, const scrub_options& opt, opened_volume& vol, scrub_report& report)
      : cfg_(cfg), opt_(opt), vol_(vol), report_(report) {}

  // The stripes' lengths and copies of the index, with the tails of a
  // killed write (was_killed, its tails to cut in killed) told apart from
  // wrong lengths.
  void survey(bool was_killed, const interrupted_write& killed) {
    const index_extent extent = indexed_extent(vol_.index());
    const auto listed = [](const std::vector<int>& v, int i) { return std::find(v.begin(), v.end(), i) != v.end(); };
    for (int k = 0; k < kDataStripes; ++k) {
      data_facts& d = report_.data[k];
      d.missing = !vol_.data.is_open(k);
      d.ends_in_interrupted_write = listed(killed.data_tails, k);
      d.wrong_length = !d.missing && !d.ends_in_interrupted_write &&
                       static_cast<std::uint64_t>(vol_.data.size(k)) != extent.data;
    }
    for (int p = 0; p < cfg_.parity_count; ++p) {
      parity_facts& f = report_.parity[p];
      const volume_index& own = vol_.own[p];
      f.error = parity_read_error(vol_, p);
      f.missing = !vol_.parity_fd[p] && f.error == 0;
      const bool readable = !f.missing && f.error == 0;
      // Beside the tails -rebuild cuts, a copy of the index followed by
      // anything (the start of a record the earlier order of writing left,
      // which -rebuild rewrites) ends in the same killed write.
      f.ends_in_interrupted_write =
          readable && (listed(killed.parity_tails, p) ||
                       (was_killed && static_cast<std::uint64_t>(vol_.parity_size[p]) > extent.parity &&
                        same_layout(own, vol_.index())));
      f.wrong_length = readable && !f.ends_in_interrupted_write &&
                       static_cast<std::uint64_t>(vol_.parity_size[p]) != extent.parity;
      // The unfinished record of a killed write is the one bad record a
      // copy may end in and still agree: what comes before it is judged.
      f.index_agrees = readable && (!own.ends_in_bad_record || f.ends_in_interrupted_write) &&
                       same_layout(own, vol_.index());
    }
  }

  void scrub_file(const file_record& rec) {
    file_facts f;
    f.name = rec.name;
    f.size = rec.size;
    file_comparison cmp(vol_, rec);
    retrieved_file got;
    const chunk_sink sink = [&](const pass_chunk& c) { return cmp.take(c); };
    if (const verdict v = retrieve_file(vol_, rec.name.c_str(), sink, got); !v.ok()) {
      // A pass the signal stopped proves nothing about the file.
      if (v.kind == verdict_kind::interrupted || interrupted()) {
        report_.stopped = true;
        return;
      }
      f.recoverable = false;
      f.problem = v.kind == verdict_kind::sink_failed ? format_text("cannot read it back: %s", std::strerror(v.err))
                                                      : describe(v);
      ++report_.unrecoverable;
      report_.files.push_back(std::move(f));
      return;
    }
    ++report_.verified_files;
    report_.verified_bytes += rec.size;
    f.from_rows = got.from_rows;
    for (int a = 0; a < kDataStripes; ++a)
      for (int b = a + 1; b < kDataStripes; ++b)
        if (cmp.exchanged(a, b)) {
          f.exchanged.emplace_back(a, b);
          if (std::find(report_.exchanged.begin(), report_.exchanged.end(), std::make_pair(a, b)) ==
              report_.exchanged.end())
            report_.exchanged.emplace_back(a, b);
        }
    // An exchange found in any file is the configuration's: those stripes
    // are written for no file.
    const auto is_exchanged = [&](int k) {
      for (const auto& [a, b] : report_.exchanged)
        if (a == k || b == k) return true;
      return false;
    };

    std::array<bool, kDataStripes> data_to_fix{};
    for (int k = 0; k < kDataStripes; ++k) {
      data_facts& d = report_.data[k];
      d.unreadable += cmp.unreadable(k);
      if (cmp.bytes(k) == 0) continue;
      f.wrong += cmp.bytes(k);
      if (got.from_rows & (1u << k)) d.parity_bytes += cmp.data_bytes(k);
      else d.bch_bits += cmp.bits(k);
      d.padding_bits += cmp.padding(k);
      data_to_fix[k] = cfg_.stripes[k].writable && !is_exchanged(k);
    }
    std::array<bool, kMaxParityStripes> header_wrong{}, rows_to_fix{}, bch_to_fix{}, header_to_fix{};
    for (int p = 0; p < cfg_.parity_count; ++p) {
      parity_facts& q = report_.parity[p];
      q.row_bytes += cmp.row_wrong(p);
      q.bch_bytes += cmp.bch_wrong(p);
      const file_record* mine = cmp.copy(p);
      header_wrong[p] = mine && header_differs(*mine, got.record);
      q.headers += header_wrong[p];
      f.wrong += cmp.row_wrong(p) + cmp.bch_wrong(p) + (header_wrong[p] ? kRecordHeaderSize : 0);
      const bool writable = cfg_.parities[p].writable;
      rows_to_fix[p] = writable && cmp.row_wrong(p) > 0;
      bch_to_fix[p] = writable && cmp.bch_wrong(p) > 0;
      header_to_fix[p] = writable && header_wrong[p];
    }

    // Only a row that agrees with the verified bytes can stand in for a
    // lost stripe.
    int rows_usable = 0;
    for (int p = 0; p < cfg_.parity_count; ++p) rows_usable += cmp.copy(p) != nullptr && cmp.row_wrong(p) == 0;
    int needed = std::popcount(got.from_rows);
    if (f.wrong > 0 || got.from_rows != 0) ++report_.degraded;

    // The repair runs to its end, or stops early: a failure, a chunk that
    // changed, or a signal (then what it wrote is flushed and counted, and
    // the run stops here). The file counts as repaired only when bytes of
    // it were written.
    bool repaired_all = false;
    if (opt_.repair && f.wrong > 0) {
      if (interrupted()) {
        report_.stopped = true;
      } else {
        std::uint64_t written = 0;
        repaired_all = repair(rec, cmp, data_to_fix, rows_to_fix, bch_to_fix, header_to_fix, written);
        f.repaired = written > 0;
        if (!repaired_all && interrupted()) report_.stopped = true;
      }
      if (repaired_all) {
        for (int p = 0; p < cfg_.parity_count; ++p) rows_usable += cmp.copy(p) != nullptr && rows_to_fix[p];
        needed = 0;
        for (int k = 0; k < kDataStripes; ++k)
          if (!cmp.holds(k) || (cmp.bytes(k) > 0 && !data_to_fix[k])) ++needed;
      }
    }
    // What this run did not put right stays for the next one (or for
    // -rebuild), and keeps the exit status at 4.
    for (int k = 0; k < kDataStripes; ++k)
      if (!repaired_all || !data_to_fix[k]) report_.data[k].left += cmp.bytes(k);
    for (int p = 0; p < cfg_.parity_count; ++p)
      if (!repaired_all || !cfg_.parities[p].writable)
        report_.parity[p].left += cmp.row_wrong(p) + cmp.bch_wrong(p) + header_wrong[p];
    f.margin = std::max(0, rows_usable - needed);
    report_.margin = report_.margin < 0 ? f.margin : std::min(report_.margin, f.margin);
    report_.files.push_back(std::move(f));
  }

 private:
  // A pass over the file again whose sink writes, for each chunk that is
  // the one the proof saw, what `write` says. False (nothing more written)
  // when a chunk differs, a write fails (reported) or a signal stopped the
  // pass (not a failure: the caller flushes what was written and stops).
  bool repair_pass(const file_record& rec, const file_comparison& cmp,
                   const std::function<int(const pass_chunk&)>& write) {
    std::size_t i = 0;
    bool same = true;
    const chunk_sink sink = [&](const pass_chunk& c) {
      if (c.offset == 0 && c.plane_offset == 0) i = 0;
      if (i >= cmp.digests().size() || digest_of(c.bytes) != cmp.digests()[i]) {
        same = false;
        errno = ESTALE;
        return -1;
      }
      ++i;
      return write(c);
    };
    retrieved_file got;
    const verdict v = retrieve_file(vol_, rec.name.c_str(), sink, got);
    if (v.ok() && same) return true;
    if (!same || interrupted()) return false;
    fail(format_text("cannot repair '%s': %s", printable(rec.name).c_str(),
                     v.kind == verdict_kind::sink_failed ? std::strerror(v.err) : describe(v).c_str()));
    return false;
  }

  void fail(std::string message) {
    if (!report_.fatal) report_.fatal_message = std::move(message);
    report_.fatal = true;
  }

  bool flush(const char* what, const std::string& path, int fd) {
    if (sync_data(fd) == 0) return true;
    fail(format_text("cannot write %s %s: %s", what, printable(path).c_str(), std::strerror(errno)));
    return false;
  }

  // Rewrites the file's wrong bytes, round by round (see the top of this
  // file). True when every round ran to its end; written counts the bytes
  // rewritten either way. A round, once begun, runs to its end whatever
  // signal comes (then no further round starts); a round a changed chunk
  // stopped has what it wrote flushed and counted all the same (every byte
  // of it is verified).
  bool repair(const file_record& rec, const file_comparison& cmp, const std::array<bool, kDataStripes>& data,
              const std::array<bool, kMaxParityStripes>& rows, const std::array<bool, kMaxParityStripes>& bch,
              const std::array<bool, kMaxParityStripes>& header, std::uint64_t& written_total) {
    // The data stripes: each chunk's plane written where it differs.
    std::array<unique_fd, kDataStripes> dfd;
    bool any = false;
    for (int k = 0; k < kDataStripes; ++k)
      if (data[k]) {
        dfd[k] = open_fd(cfg_.stripes[k].path, O_WRONLY);
        if (!dfd[k]) {
          fail(format_text("cannot open %s for writing: %s", printable(cfg_.stripes[k].path).c_str(),
                           std::strerror(errno)));
          return false;
        }
        any = true;
      }
    std::vector<std::uint8_t> raw;
    std::array<std::uint64_t, kDataStripes> written{};
    if (any) {
      const interrupt_deferral round;
      const bool ok = repair_pass(rec, cmp, [&](const pass_chunk& c) {
        for (int k = 0; k < kDataStripes; ++k) {
          if (!dfd[k]) continue;
          const std::size_t len = static_cast<std::size_t>(c.plane_length);
          const std::int64_t at = rec.stripe_off + static_cast<std::int64_t>(c.plane_offset);
          raw.resize(len);
          if (vol_.data.read(k, at, raw) != 0) return -1;
          if (std::equal(raw.begin(), raw.end(), c.planes[k])) continue;
          std::uint64_t n = 0;
          for (std::size_t j = 0; j < len; ++j) n += raw[j] != c.planes[k][j];
          if (write_at(dfd[k].get(), static_cast<std::uint64_t>(at), std::span(c.planes[k], len)) != 0) return -1;
          written[k] += n;
        }
        return 0;
      });
      if (report_.fatal) return false;
      for (int k = 0; k < kDataStripes; ++k)
        if (dfd[k] && !flush("data stripe", cfg_.stripes[k].path, dfd[k].get())) return false;
      for (int k = 0; k < kDataStripes; ++k) {
        report_.data[k].repaired += written[k];
        written_total += written[k];
      }
      if (!ok) return false;
    }

    // The parity stripes: rows, then BCH bytes, then headers, each flushed.
    std::array<unique_fd, kMaxParityStripes> pfd;
    for (int p = 0; p < cfg_.parity_count; ++p)
      if (rows[p] || bch[p] || header[p]) {
        pfd[p] = open_fd(cfg_.parities[p].path, O_WRONLY);
        if (!pfd[p]) {
          fail(format_text("cannot open %s for writing: %s", printable(cfg_.parities[p].path).c_str(),
                           std::strerror(errno)));
          return false;
        }
      }
    std::vector<std::uint8_t> computed, disk;
    const auto rewrite = [&](bool bch_bytes, const std::array<bool, kMaxParityStripes>& which) {
      bool needed = false;
      for (int p = 0; p < cfg_.parity_count; ++p) needed = needed || which[p];
      if (!needed) return true;
      if (interrupted()) return false;
      const interrupt_deferral round;
      std::array<std::uint64_t, kMaxParityStripes> n{};
      const bool ok = repair_pass(rec, cmp, [&](const pass_chunk& c) {
        const std::size_t len = bch_bytes ? c.bch.size() : static_cast<std::size_t>(c.plane_length);
        computed.resize(len);
        disk.resize(len);
        if (len == 0) return 0;
        if (bch_bytes) encode_chunk_bch(c.bytes, *cfg_.code, computed.data());
        for (int p = 0; p < cfg_.parity_count; ++p) {
          if (!which[p]) continue;
          const file_record& u = *cmp.copy(p);
          if (!bch_bytes) compute_parity_row(p, c.planes, len, computed.data());
          const std::uint64_t at =
              bch_bytes ? bch_start(u) + c.bch_offset : row_start(u) + c.plane_offset;
          if (read_exact_at(vol_.parity_fd[p].get(), at, disk) != 0) return -1;
          if (computed == disk) continue;
          for (std::size_t j = 0; j < len; ++j) n[p] += computed[j] != disk[j];
          if (write_at(pfd[p].get(), at, computed) != 0) return -1;
        }
        return 0;
      });
      if (report_.fatal) return false;
      for (int p = 0; p < cfg_.parity_count; ++p)
        if (which[p] && !flush("parity stripe", cfg_.parities[p].path, pfd[p].get())) return false;
      for (int p = 0; p < cfg_.parity_count; ++p) {
        report_.parity[p].repaired += n[p];
        written_total += n[p];
      }
      return ok;
    };
    if (!rewrite(false, rows) || !rewrite(true, bch)) return false;
    bool headers = false;
    for (int p = 0; p < cfg_.parity_count; ++p) headers = headers || header[p];
    if (headers && interrupted()) return false;
    const interrupt_deferral round;
    for (int p = 0; p < cfg_.parity_count; ++p) {
      if (!header[p]) continue;
      const file_record& mine = *cmp.copy(p);
      file_record fields = mine;
      fields.size = rec.size;
      fields.poly_id = rec.poly_id;
      fields.t = rec.t;
      fields.parity_count = rec.parity_count;
      std::memcpy(fields.sha256, rec.sha256, sizeof fields.sha256);
      std::uint8_t bytes[kRecordHeaderSize];
      encode_record_header(fields, mine.parity_row, mine.name_len, bytes);
      if (write_at(pfd[p].get(), static_cast<std::uint64_t>(mine.record_offset), bytes) != 0) {
        fail(format_text("cannot write parity stripe %s: %s", printable(cfg_.parities[p].path).c_str(),
                         std::strerror(errno)));
        return false;
      }
      if (!flush("parity stripe", cfg_.parities[p].path, pfd[p].get())) return false;
      report_.parity[p].repaired += kRecordHeaderSize;
      written_total += kRecordHeaderSize;
    }
    return true;
  }

  const volume_config& cfg_;
  const scrub_options& opt_;
  opened_volume& vol_;
  scrub_report& report_;
};

const char* plural(std::uint64_t n) { return n == 1 ? "" : "s"; }

// The last words of a stripe's line when a killed write left a tail on it:
// -rebuild cuts it, and the files before it are untouched.
constexpr const char* kInterruptedWrite = ", ends in an interrupted write (run planestore -rebuild)";

std::string data_state(const data_facts& d) {
  if (d.missing) return "missing (run planestore -rebuild)";
  if (d.wrong_length) return "wrong length (run planestore -rebuild)";
  std::string s = d.unreadable ? format_text("unreadable in %llu range%s", static_cast<unsigned long long>(d.unreadable),
                                             plural(d.unreadable))
                               : "ok";
  if (d.bch_bits) s += format_text(", %llu bit%s corrected by BCH", static_cast<unsigned long long>(d.bch_bits), plural(d.bch_bits));
  if (d.padding_bits)
    s += format_text(", %llu padding bit%s wrong", static_cast<unsigned long long>(d.padding_bits), plural(d.padding_bits));
  if (d.parity_bytes)
    s += format_text(", %llu byte%s wrong (found through the parity)", static_cast<unsigned long long>(d.parity_bytes),
                     plural(d.parity_bytes));
  if (d.repaired) s += format_text(", %llu byte%s repaired", static_cast<unsigned long long>(d.repaired), plural(d.repaired));
  if (d.ends_in_interrupted_write) s += kInterruptedWrite;
  return s;
}

std::string parity_state(const parity_facts& f) {
  if (f.missing) return "missing (run planestore -rebuild)";
  if (f.error) return format_text("unreadable (%s; replace it, then run planestore -rebuild)", std::strerror(f.error));
  std::string s = f.wrong_length ? "wrong length (run planestore -rebuild)" : "ok";
  if (f.row_bytes) s += format_text(", %llu row byte%s wrong", static_cast<unsigned long long>(f.row_bytes), plural(f.row_bytes));
  if (f.bch_bytes) s += format_text(", %llu BCH byte%s wrong", static_cast<unsigned long long>(f.bch_bytes), plural(f.bch_bytes));
  if (f.headers) s += format_text(", %llu record header%s wrong", static_cast<unsigned long long>(f.headers), plural(f.headers));
  if (f.repaired) s += format_text(", %llu byte%s repaired", static_cast<unsigned long long>(f.repaired), plural(f.repaired));
  s += f.index_agrees ? ", index agrees" : ", index differs (run planestore -rebuild)";
  if (f.ends_in_interrupted_write) s += kInterruptedWrite;
  return s;
}

// The text report, written in one piece: to a reader that stopped reading,
// a second signal then ends the write instead of each line waiting anew.
void print_text(const volume_config& cfg, const scrub_report& r) {
  std::string out;
  out += "data stripes:\n";
  for (int k = 0; k < kDataStripes; ++k)
    out += format_text("  %s (%s): %s\n", printable(cfg.stripes[k].label).c_str(), printable(cfg.stripes[k].path).c_str(),
                       data_state(r.data[k]).c_str());
  out += "parity stripes:\n";
  for (int p = 0; p < cfg.parity_count; ++p)
    out += format_text("  %s (%s): %s\n", printable(cfg.parities[p].label).c_str(), printable(cfg.parities[p].path).c_str(),
                       parity_state(r.parity[p]).c_str());
  bool header = false;
  std::vector<std::pair<int, int>> told;  // each exchange is said once
  for (const file_facts& f : r.files) {
    if (!f.found || (f.recoverable && f.wrong == 0 && f.from_rows == 0)) continue;
    if (!header) out += "files:\n";
    header = true;
    if (!f.recoverable) {
      if (f.name.empty()) out += format_text("  unrecoverable: %s\n", f.problem.c_str());
      else out += format_text("  '%s': unrecoverable: %s\n", printable(f.name).c_str(), f.problem.c_str());
      continue;
    }
    std::string stripes;
    for (int k = 0; k < kDataStripes; ++k)
      if (f.from_rows & (1u << k)) stripes += (stripes.empty() ? "" : ", ") + printable(cfg.stripes[k].label);
    out += format_text("  '%s': damaged, recoverable%s%s%s\n", printable(f.name).c_str(),
                       stripes.empty() ? "" : " (rebuilt from parity: ", stripes.c_str(), stripes.empty() ? "" : ")");
    for (const auto& pair : f.exchanged) {
      if (std::find(told.begin(), told.end(), pair) != told.end()) continue;
      told.push_back(pair);
      out += format_text("  data stripes %s and %s look exchanged; swap their paths in the configuration\n",
                         printable(cfg.stripes[pair.first].label).c_str(), printable(cfg.stripes[pair.second].label).c_str());
    }
    if (f.repaired) out += format_text("  '%s': repaired\n", printable(f.name).c_str());
  }
  out += format_text("%llu file(s) verified (%llu bytes), %llu degraded but recoverable, %llu unrecoverable",
                     static_cast<unsigned long long>(r.verified_files), static_cast<unsigned long long>(r.verified_bytes),
                     static_cast<unsigned long long>(r.degraded), static_cast<unsigned long long>(r.unrecoverable));
  if (r.margin >= 0) out += format_text("; margin %d (data stripes each file can still lose)", r.margin);
  out += "\n";
  std::fputs(out.c_str(), stdout);
}

void print_json(const volume_config& cfg, const scrub_report& r, int status) {
  json_writer w;
  w.begin_object();
  w.bytes_member("config", cfg.config_path);
  w.key("data_stripes");
  w.begin_array();
  for (int k = 0; k < kDataStripes; ++k) {
    const data_facts& d = r.data[k];
    w.begin_object();
    w.bytes_member("label", cfg.stripes[k].label);
    w.bytes_member("path", cfg.stripes[k].path);
    w.key("state");
    w.string(d.missing ? "missing" : d.wrong_length ? "wrong_length" : d.unreadable ? "unreadable" : "ok");
    w.key("interrupted_write");
    w.boolean(d.ends_in_interrupted_write);
    w.key("unreadable_ranges");
    w.unsigned_integer(d.unreadable);
    w.key("bch_corrected_bits");
    w.unsigned_integer(d.bch_bits);
    w.key("padding_wrong_bits");
    w.unsigned_integer(d.padding_bits);
    w.key("parity_wrong_bytes");
    w.unsigned_integer(d.parity_bytes);
    w.key("repaired_bytes");
    w.unsigned_integer(d.repaired);
    w.end_object();
  }
  w.end_array();
  w.key("parity_stripes");
  w.begin_array();
  for (int p = 0; p < cfg.parity_count; ++p) {
    const parity_facts& f = r.parity[p];
    w.begin_object();
    w.bytes_member("label", cfg.parities[p].label);
    w.bytes_member("path", cfg.parities[p].path);
    w.key("state");
    w.string(f.missing ? "missing" : f.error ? "unreadable" : f.wrong_length ? "wrong_length" : "ok");
    if (f.error) {
      w.key("error");
      w.string(std::strerror(f.error));
    }
    w.key("interrupted_write");
    w.boolean(f.ends_in_interrupted_write);
    w.key("row_wrong_bytes");
    w.unsigned_integer(f.row_bytes);
    w.key("bch_wrong_bytes");
    w.unsigned_integer(f.bch_bytes);
    w.key("wrong_headers");
    w.unsigned_integer(f.headers);
    w.key("repaired_bytes");
    w.unsigned_integer(f.repaired);
    w.key("index_agrees");
    w.boolean(f.index_agrees);
    w.end_object();
  }
  w.end_array();
  w.key("files");
  w.begin_array();
  for (const file_facts& f : r.files) {
    if (f.found && f.recoverable && f.wrong == 0 && f.from_rows == 0) continue;
    w.begin_object();
    w.bytes_member("name", f.name);
    w.key("state");
    w.string(!f.found ? "not_found" : !f.recoverable ? "unrecoverable" : f.repaired ? "repaired" : "recoverable");
    if (!f.recoverable && f.found) {
      w.key("problem");
      w.string(f.problem);
    }
    // Stripes by label, each with its exact bytes beside the text.
    const auto stripe = [&](int k) {
      w.begin_object();
      w.bytes_member("label", cfg.stripes[k].label);
      w.end_object();
    };
    w.key("rebuilt_from_parity");
    w.begin_array();
    for (int k = 0; k < kDataStripes; ++k)
      if (f.from_rows & (1u << k)) stripe(k);
    w.end_array();
    w.key("exchanged");
    w.begin_array();
    for (const auto& [a, b] : f.exchanged) {
      w.begin_array();
      stripe(a);
      stripe(b);
      w.end_array();
    }
    w.end_array();
    w.key("margin");
    if (f.found) w.integer(f.margin);
    else w.null();
    w.end_object();
  }
  w.end_array();
  w.key("summary");
  w.begin_object();
  w.key("verified_files");
  w.unsigned_integer(r.verified_files);
  w.key("verified_bytes");
  w.unsigned_integer(r.verified_bytes);
  w.key("degraded_recoverable");
  w.unsigned_integer(r.degraded);
  w.key("unrecoverable");
  w.unsigned_integer(r.unrecoverable);
  w.key("margin");
  if (r.margin >= 0) w.integer(r.margin);
  else w.null();
  w.key("exit_status");
  w.integer(status);
  w.end_object();
  w.end_object();
  std::fputs(w.text().c_str(), stdout);
}

}  // namespace

int cmd_scrub(const volume_config& cfg, const scrub_options& options) {
  const volume_lock lock = lock_volume(cfg, options.repair ? lock_mode::exclusive : lock_mode::shared);
  if (lock.interrupted()) return kExitInterrupted;
  opened_volume vol;
  open_volume(cfg, vol);
  // A killed write's tails are damage -rebuild cuts, not lost files; the
  // first write of a volume killed leaves no index at all, only them.
  std::array<std::int64_t, kDataStripes> data_size{};
  for (int k = 0; k < kDataStripes; ++k) data_size[k] = vol.data.size(k);
  interrupted_write killed;
  const bool was_killed = find_interrupted_write(vol, data_size, killed);
  if (!was_killed) killed = interrupted_write{};
  if (!vol.have_index && !was_killed) {
    // Each stripe that is there but cannot be read says why.
    for (int p = 0; p < cfg.parity_count; ++p)
      if (const int err = parity_read_error(vol, p))
        std::fprintf(stderr, "%s: cannot read parity stripe %s (%s): %s\n", program_name(),
                     printable(cfg.parities[p].label).c_str(), printable(cfg.parities[p].path).c_str(),
                     std::strerror(err));
    std::fprintf(stderr, "%s: no readable parity stripe; cannot scrub (index lives in the parity stripes)\n",
                 program_name());
    if (options.json) {
      // Scripts get a document whatever happened.
      json_writer w;
      w.begin_object();
      w.bytes_member("config", cfg.config_path);
      w.key("error");
      w.string("no readable parity stripe");
      w.key("summary");
      w.begin_object();
      w.key("exit_status");
      w.integer(kScrubUnrecovered);
      w.end_object();
      w.end_object();
      std::fputs(w.text().c_str(), stdout);
    }
    return kScrubUnrecovered;
  }
  scrub_report report;
  scrubber s(cfg, options, vol, report);
  s.survey(was_killed, killed);
  // A name stands for the index's record of it, else for the first parity
  // stripe's copy that holds it.
  const auto record_of = [&](const std::string& name) {
    const file_record* rec = find_record(vol.index(), name.c_str());
    for (int p = 0; p < cfg.parity_count && !rec; ++p) rec = find_record(vol.own[p], name.c_str());
    return rec;
  };
  // Every file: the index's, then any a copy holds that the index lacks
  // (a record damaged on the index's stripe, found through another).
  std::vector<const file_record*> every;
  for (const file_record& rec : vol.index().records) every.push_back(&rec);
  const std::size_t in_index = every.size();
  for (int p = 0; p < cfg.parity_count; ++p)
    for (const file_record& rec : vol.own[p].records)
      if (!find_record(vol.index(), rec.name.c_str()) &&
          std::none_of(every.begin(), every.end(), [&](const file_record* r) { return r->name == rec.name; }))
        every.push_back(&rec);
  // The line's work: each file to scrub once (the repair passes start a
  // file's count again).
  std::uint64_t total = 0;
  const auto count = [&](const file_record* rec) {
    if (rec) total = rec->size > UINT64_MAX - total ? UINT64_MAX : total + rec->size;
  };
  if (options.names.empty())
    for (const file_record* rec : every) count(rec);
  for (const std::string& name : options.names) count(record_of(name));
  progress().start(total, total);
  // False once the run is to go no further: a fatal error, or a signal
  // (no file is begun after it).
  const auto scrub = [&](const file_record& rec) {
    if (interrupted()) report.stopped = true;
    if (report.stopped) return false;
    progress().begin_item(rec.size);
    s.scrub_file(rec);
    return !report.fatal && !report.stopped;
  };
  // A stretch the index's scan stepped over after its last record is the
  // killed write's unfinished record when one was recognised: it hides no
  // file.
  const auto hides_a_file = [&](const index_gap& gap) {
    return !was_killed || gap.records_before < vol.index().count();
  };
  bool not_found = false;
  if (options.names.empty()) {
    for (const file_record* rec : every)
      if (!scrub(*rec)) break;
    // Damage the index had to step over, with no copy holding a record
    // the index lacks: the file it described is gone with its record.
    if (!report.fatal && every.size() == in_index &&
        std::any_of(vol.index().gaps.begin(), vol.index().gaps.end(), hides_a_file)) {
      file_facts lost;
      lost.name = "";
      lost.recoverable = false;
      lost.problem = "a damaged record on every parity stripe hides a file; it cannot be named or read";
      ++report.unrecoverable;
      report.files.push_back(std::move(lost));
    }
  } else {
    for (const std::string& name : options.names) {
      const file_record* rec = record_of(name);
      if (!rec) {
        std::fflush(stdout);
        print_line(stderr, "%s: no such file '%s' in the volume\n", program_name(), printable(name).c_str());
        not_found = true;
        file_facts missing;
        missing.name = name;
        missing.found = false;
        missing.recoverable = false;
        report.files.push_back(std::move(missing));
        continue;
      }
      if (!scrub(*rec)) break;
    }
  }
  progress().stop();

  bool left = false;
  for (const data_facts& d : report.data)
    left = left || d.missing || d.wrong_length || d.ends_in_interrupted_write || d.left > 0 || d.unreadable;
  for (int p = 0; p < cfg.parity_count; ++p) {
    const parity_facts& f = report.parity[p];
    left = left || f.missing || f.error || f.wrong_length || f.ends_in_interrupted_write || !f.index_agrees ||
           f.left > 0;
  }
  for (const file_facts& f : report.files) left = left || !f.exchanged.empty();
  int status = kScrubClean;
  if (report.fatal) status = kScrubFatal;
  else if (report.unrecoverable > 0 || not_found) status = kScrubUnrecovered;
  else if (left) status = kScrubRepairable;
  // The program ends by the signal once this returns (io/interrupt.h); the
  // document says so, as the shell will.
  if (interrupted()) status = 128 + interrupt_signal();

  if (options.json) print_json(cfg, report, status);
  else print_text(cfg, report);
  if (report.fatal) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", program_name(), report.fatal_message.c_str());
  }
  if (report.stopped) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: interrupted; stopped before the end (run planestore-scrub%s again to finish)\n",
                 program_name(), options.repair ? " --repair" : "");
  }
  return status;
}
