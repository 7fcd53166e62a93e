#include "pipeline/stream.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <vector>

#include "pipeline/span_pass.h"

stream_result stream_file(const stream_source& src, const chunk_sink& sink, bool heal) {
  const volume_config& cfg = *src.vol->cfg;
  const file_record& rec = *src.rec;
  const data_stripes& stripes = src.vol->data;

  // Dead from the start: missing, or too short for the span.
  std::array<bool, kDataStripes> dead{};
  const std::array<bool, kDataStripes> lost = stripes.dead_for(rec.stripe_off, rec.stripe_len);
  for (int k = 0; k < kDataStripes; ++k) dead[k] = src.erased[k] || lost[src.source[k]];
  std::array<bool, kMaxParityStripes> row_ok{};
  for (int r = 0; r < cfg.parity_count; ++r) row_ok[r] = src.rows[r] != nullptr;
  std::array<int, kDataStripes> read_errno{};
  unsigned read_dead = 0;

  const bool salvage = src.salvage;
  if (salvage) heal = true;
  // The BCH bytes come from the record's own stripe; a salvage whose read
  // of them fails takes another stripe's copy in turn, and only with none
  // left goes on without.
  bool bch_ok = true;
  int bch_stripe = src.rec_stripe;
  const file_record* bch_record = &rec;
  unsigned bch_tried = src.rec_stripe >= 0 ? 1u << src.rec_stripe : 0;
  for (;;) {
    stream_result result;
    result.read_errno = read_errno;
    result.read_dead = read_dead;
    int d = 0;
    for (bool k : dead) d += k;
    result.dead = d;
    result.without_bch = !bch_ok;
    if (d > cfg.parity_count && !salvage) {
      result.outcome = stream_outcome::too_many_dead;
      return result;
    }
    span_pass pass;
    pass.vol = src.vol;
    pass.stripe_off = rec.stripe_off;
    pass.stripe_len = rec.stripe_len;
    pass.size = rec.size;
    pass.unread = dead;
    pass.source = src.source;
    // The lowest usable rows, as many as stripes are dead.
    int picked = 0;
    for (int r = 0; r < cfg.parity_count && picked < d; ++r)
      if (row_ok[r]) {
        pass.rows[r] = src.rows[r];
        ++picked;
      }
    if (picked < d && !salvage) {
      result.outcome = stream_outcome::cannot_rebuild;
      return result;
    }
    if (bch_ok) {
      pass.bch_stripe = bch_stripe;
      pass.bch_record = bch_record;
    }
    pass.correct = true;
    pass.digest = true;
    pass.chunk_digests = src.chunk_digests;
    pass.salvage = salvage;
    const bool probe = src.probe_chunk != span_pass::kNoProbe;
    pass.probe_chunk = src.probe_chunk;
    pass.probe_block = src.probe_block;
    pass.located_first = src.located_first;
    if (probe) pass.digest = false;
    if (heal) {
      pass.heal = true;
      for (int q = 0; q < cfg.parity_count; ++q) {
        if (!row_ok[q]) continue;
        pass.heal_rows[q] = src.rows[q];
        if (q != bch_stripe) pass.heal_bch[q] = q == src.rec_stripe ? &rec : src.rows[q];
      }
    }
    pass_result r = run_span_pass(pass, sink);

    if (r.end == pass_end::bch_failed && probe) {
      result.outcome = stream_outcome::bch_uncorrectable;
      result.failed_chunk = r.failed_chunk;
      result.failed_block = r.failed_block;
      return result;
    }
    if (r.end == pass_end::bch_failed) {
      const std::uint64_t failed_chunk = r.failed_chunk;
      const std::size_t failed_block = r.failed_block;
      // A whole-file read would have met every read error before any BCH
      // block: look for one anywhere in the file (chunks the stop left
      // unread included) before blaming BCH.
      span_pass reads = pass;
      reads.correct = false;
      reads.digest = false;
      r = run_span_pass(reads, {});
      if (r.end != pass_end::read_failed && r.end != pass_end::interrupted) {
        result.outcome = stream_outcome::bch_uncorrectable;
        result.failed_chunk = failed_chunk;
        result.failed_block = failed_block;
        return result;
      }
    }
    switch (r.end) {
      case pass_end::read_failed:
        if (r.failed == pass_read::bch && salvage) {
          bch_ok = false;
          for (int q = 0; q < cfg.parity_count && !bch_ok; ++q)
            if (src.rows[q] && !(bch_tried >> q & 1)) {
              bch_tried |= 1u << q;
              bch_stripe = q;
              bch_record = src.rows[q];
              bch_ok = true;
            }
          continue;
        }
        if (r.failed == pass_read::bch) {
          result.outcome = stream_outcome::bch_unreadable;
          return result;
        }
        if (r.failed == pass_read::row) {
          row_ok[r.failed_index] = false;
        } else {
          dead[r.failed_index] = true;
          read_dead |= 1u << r.failed_index;
          read_errno[src.source[r.failed_index]] = r.err != 0 ? r.err : EIO;
        }
        continue;
      case pass_end::sink_failed:
        result.outcome = stream_outcome::sink_failed;
        result.sink_errno = r.err;
        return result;
      case pass_end::interrupted:
        result.outcome = stream_outcome::interrupted;
        return result;
      case pass_end::bch_failed:  // handled above
      case pass_end::done:
        break;
    }
    result.corrected = r.corrected;
    if (heal) {
      unsigned from_rows = r.replaced;
      for (int k = 0; k < kDataStripes; ++k)
        if (dead[k]) from_rows |= 1u << k;
      result.dead = std::popcount(from_rows);
      result.from_rows = from_rows;
    } else {
      for (int k = 0; k < kDataStripes; ++k)
        if (dead[k]) result.from_rows |= 1u << k;
    }
    if (probe) {
      result.outcome = stream_outcome::ok;
      return result;
    }
    result.outcome =
        std::memcmp(r.digest, rec.sha256, kSha256Bytes) == 0 ? stream_outcome::ok : stream_outcome::sha_mismatch;
    return result;
  }
}
