#include "pipeline/stream.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "digest/sha256.h"
#include "format/planes.h"
#include "io/workers.h"
#include "parity/reconstruct.h"
#include "pipeline/chunk_pipeline.h"
#include "pipeline/chunking.h"
#include "pipeline/file_codec.h"

namespace {

// Stage failures, by cause; a stripe's or a row's number is added.
enum : int { kBchFailed = 1, kSinkFailed = 2, kStripeFailed = 100, kRowFailed = 200 };

struct stream_slot {
  std::array<chunk_buffer, kDataStripes> planes;
  std::array<chunk_buffer, kMaxParityStripes> rows;
  chunk_buffer data;
};

// Where row r's bytes for the file start in its parity stripe.
std::uint64_t row_start(const file_record& row) {
  return static_cast<std::uint64_t>(row.record_offset) + kRecordHeaderSize + row.name_len;
}

// Reads chunk i's span of every live stripe and of the rows in use into
// slot s. 0, or the failure code of the first read that failed.
int load_chunk(const stream_source& src, const chunk_plan& plan, const std::array<bool, kDataStripes>& dead,
               const std::vector<int>& rows, stream_slot& s, std::uint64_t i) {
  const std::uint64_t at = plan.plane_offset(i);
  const std::uint64_t len = plan.plane_length(i);
  for (int k = 0; k < kDataStripes; ++k) {
    if (dead[k]) continue;
    if (src.vol->data.read(k, src.rec->stripe_off + static_cast<std::int64_t>(at), std::span(s.planes[k].data(), len)) !=
        0)
      return kStripeFailed + k;
  }
  for (int r : rows)
    if (read_exact_at(src.vol->parity_fd[r].get(), row_start(*src.rows[r]) + at, std::span(s.rows[r].data(), len)) != 0)
      return kRowFailed + r;
  return 0;
}

}  // namespace

stream_result stream_file(const stream_source& src, const chunk_sink& sink) {
  const volume_config& cfg = *src.vol->cfg;
  const file_record& rec = *src.rec;
  const data_stripes& stripes = src.vol->data;
  const chunk_plan plan = plan_chunks(rec.size, *cfg.code);

  // Dead from the start: missing, or too short for the span.
  std::array<bool, kDataStripes> dead{};
  for (int k = 0; k < kDataStripes; ++k)
    dead[k] = !stripes.is_open(k) || rec.stripe_off < 0 ||
              (rec.stripe_len != 0 && !stripes.holds(k, rec.stripe_off, rec.stripe_len));
  std::array<bool, kMaxParityStripes> row_ok{};
  for (int r = 0; r < cfg.parity_count; ++r) row_ok[r] = src.rows[r] != nullptr;

  const unsigned workers = worker_count();
  std::vector<stream_slot> slots(std::max<std::uint64_t>(1, std::min<std::uint64_t>(chunk_slots(plan, workers), plan.count)));
  for (stream_slot& s : slots) {
    for (auto& p : s.planes) p.allocate(plan.plane_length(0));
    s.data.allocate(plan.length(0));
  }

  for (;;) {
    stream_result result;
    std::vector<int> dead_list;
    for (int k = 0; k < kDataStripes; ++k)
      if (dead[k]) dead_list.push_back(k);
    result.dead = static_cast<int>(dead_list.size());
    if (result.dead > cfg.parity_count) {
      result.outcome = stream_outcome::too_many_dead;
      return result;
    }
    // The lowest usable rows, as many as stripes are dead.
    std::vector<int> rows;
    for (int r = 0; r < cfg.parity_count && rows.size() < dead_list.size(); ++r)
      if (row_ok[r]) rows.push_back(r);
    if (rows.size() < dead_list.size()) {
      result.outcome = stream_outcome::cannot_rebuild;
      return result;
    }
    for (stream_slot& s : slots)
      for (int r : rows)
        if (!s.rows[r].bytes) s.rows[r].allocate(plan.plane_length(0));

    sha256_context digest;
    sha256_init(digest);
    std::atomic<long long> corrected{0};
    std::vector<pipeline_stage> stages;
    stages.push_back({false, [&](std::uint64_t i, unsigned s) { return load_chunk(src, plan, dead, rows, slots[s], i); }});
    stages.push_back({false, [&](std::uint64_t i, unsigned s) {
                        stream_slot& slot = slots[s];
                        const std::size_t len = static_cast<std::size_t>(plan.plane_length(i));
                        std::array<std::uint8_t*, 8> planes;
                        for (int k = 0; k < kDataStripes; ++k) planes[k] = slot.planes[k].data();
                        if (!dead_list.empty()) {
                          std::array<const std::uint8_t*, 3> row_ptrs{};
                          for (int r : rows) row_ptrs[r] = slot.rows[r].data();
                          reconstruct_stripes(dead_list, row_ptrs, planes, len);
                        }
                        std::array<const std::uint8_t*, 8> in;
                        for (int k = 0; k < kDataStripes; ++k) in[k] = planes[k];
                        const std::span<std::uint8_t> data(slot.data.data(), plan.length(i));
                        from_bit_planes(in, data.size(), data.data());
                        long long n = 0;
                        if (correct_chunk(data, src.bch.subspan(plan.bch_offset(i), plan.bch_length(i)), *cfg.code,
                                          n) != 0)
                          return static_cast<int>(kBchFailed);
                        corrected += n;
                        return 0;
                      }});
    stages.push_back({true, [&](std::uint64_t i, unsigned s) {
                        sha256_update(digest, slots[s].data.data(), plan.length(i));
                        return 0;
                      }});
    if (sink)
      stages.push_back({true, [&](std::uint64_t i, unsigned s) {
                          return sink(plan.offset(i), std::span(slots[s].data.data(), plan.length(i))) == 0
                                     ? 0
                                     : static_cast<int>(kSinkFailed);
                        }});
    const stage_failure f = run_chunks(plan.count, static_cast<unsigned>(slots.size()), workers, stages);

    if (f.code == kBchFailed) {
      // A whole-file read would have met every read error before any BCH
      // block: look for one anywhere in the file (chunks the stop left
      // unread included) before blaming BCH.
      int later = 0;
      for (std::uint64_t i = 0; i < plan.count && later == 0; ++i)
        if (i != f.chunk) later = load_chunk(src, plan, dead, rows, slots[0], i);
      if (later == 0) {
        result.outcome = stream_outcome::bch_uncorrectable;
        return result;
      }
      if (later >= kRowFailed) row_ok[later - kRowFailed] = false;
      else dead[later - kStripeFailed] = true;
      continue;
    }
    if (f.code >= kRowFailed) {
      row_ok[f.code - kRowFailed] = false;
      continue;
    }
    if (f.code >= kStripeFailed) {
      dead[f.code - kStripeFailed] = true;
      continue;
    }
    if (f.code == kSinkFailed) {
      result.outcome = stream_outcome::sink_failed;
      result.sink_errno = f.err;
      return result;
    }
    std::uint8_t got[kSha256Bytes];
    sha256_final(digest, got);
    result.corrected = corrected;
    result.outcome =
        std::memcmp(got, rec.sha256, kSha256Bytes) == 0 ? stream_outcome::ok : stream_outcome::sha_mismatch;
    return result;
  }
}
