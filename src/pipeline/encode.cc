#include "pipeline/encode.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "format/planes.h"
#include "io/file.h"
#include "io/interrupt.h"
#include "io/workers.h"
#include "pipeline/chunk_pipeline.h"
#include "pipeline/chunking.h"
#include "pipeline/file_codec.h"

namespace {

// One chunk of the file in flight, and what it becomes.
struct encode_slot {
  chunk_buffer input;
  std::array<chunk_buffer, kDataStripes> planes;
  chunk_buffer rows[kMaxParityStripes];
  chunk_buffer bch;
};

// Stage failures, by cause; a stripe's number is added.
enum : int {
  kInputFailed = 1,
  kInputChanged = 2,
  kTooLarge = 3,
  kDataFailed = 100,
  kParityFailed = 200,
  kBchFailed = 300,
};

// Whether the input ends where its size said: one more byte read there
// means it grew (or never had a size to tell, as the files of /proc).
// 0 at the end, kInputChanged beyond it, kInputFailed on a read error.
int check_input_end(int fd, std::uint64_t size) {
  std::uint8_t byte = 0;
  const std::int64_t got = read_at(fd, size, std::span(&byte, 1));
  if (got < 0) return kInputFailed;
  return got == 0 ? 0 : static_cast<int>(kInputChanged);
}

encode_result result_of(int code, int err) {
  encode_result r;
  r.err = err;
  if (code == kStageInterrupted || (code != 0 && interrupted())) r.failure = encode_failure::interrupted;
  else if (code == kInputChanged) r.failure = encode_failure::input_changed;
  else if (code == kInputFailed) r.failure = encode_failure::input_failed;
  else if (code == kTooLarge) r.failure = encode_failure::too_large;
  else if (code >= kBchFailed) {
    r.failure = encode_failure::bch_failed;
    r.index = code - kBchFailed;
  } else if (code >= kParityFailed) {
    r.failure = encode_failure::parity_failed;
    r.index = code - kParityFailed;
  } else if (code >= kDataFailed) {
    r.failure = encode_failure::data_failed;
    r.index = code - kDataFailed;
  }
  return r;
}

}  // namespace

encode_result encode_file(const encode_job& job) {
  const volume_config& cfg = *job.cfg;
  const chunk_plan plan = plan_chunks(job.size, *cfg.code);
  if (plan.count == 0) {
    errno = 0;
    const int end = check_input_end(job.input_fd, job.size);
    encode_result r = result_of(end, errno);
    sha256_digest(nullptr, 0, r.sha256);
    return r;
  }
  const unsigned workers = worker_count();
  // The first chunk is the largest.
  std::vector<encode_slot> slots(std::min<std::uint64_t>(chunk_slots(plan, workers), plan.count));
  for (encode_slot& s : slots) {
    s.input.allocate(plan.length(0));
    for (auto& p : s.planes) p.allocate(plan.plane_length(0));
    for (int p = 0; p < cfg.parity_count; ++p) s.rows[p].allocate(plan.plane_length(0));
    s.bch.allocate(plan.bch_length(0));
  }
  sha256_context digest;
  sha256_init(digest);
  std::vector<pipeline_stage> stages;
  stages.push_back({true, [&](std::uint64_t i, unsigned s) {
                      const std::span<std::uint8_t> buf(slots[s].input.data(), plan.length(i));
                      if (read_exact_at(job.input_fd, plan.offset(i), buf) == 0)
                        return i + 1 == plan.count ? check_input_end(job.input_fd, job.size) : 0;
                      // The file ended early: it shrank since its size was taken.
                      return errno == 0 ? static_cast<int>(kInputChanged) : static_cast<int>(kInputFailed);
                    }});
  stages.push_back({true, [&](std::uint64_t i, unsigned s) {
                      sha256_update(digest, slots[s].input.data(), plan.length(i));
                      return 0;
                    }});
  stages.push_back({false, [&](std::uint64_t i, unsigned s) {
                      encode_slot& w = slots[s];
                      std::array<std::uint8_t*, 8> planes;
                      for (int k = 0; k < kDataStripes; ++k) planes[k] = w.planes[k].data();
                      std::array<std::uint8_t*, 3> rows{};
                      for (int p = 0; p < cfg.parity_count; ++p) rows[p] = w.rows[p].data();
                      encode_chunk(std::span(w.input.data(), plan.length(i)), *cfg.code, cfg.parity_count, planes,
                                   rows, w.bch.data());
                      return 0;
                    }});
  for (int k = 0; k < kDataStripes; ++k)
    stages.push_back({true, [&, k](std::uint64_t i, unsigned s) {
                        const std::span<const std::uint8_t> plane(slots[s].planes[k].data(), plan.plane_length(i));
                        return write_at(job.data_fd[k], job.stripe_off + plan.plane_offset(i), plane) == 0
                                   ? 0
                                   : kDataFailed + k;
                      }});
  for (int p = 0; p < cfg.parity_count; ++p)
    stages.push_back({true, [&, p](std::uint64_t i, unsigned s) {
                        const std::span<const std::uint8_t> row(slots[s].rows[p].data(), plan.plane_length(i));
                        const std::span<const std::uint8_t> bch(slots[s].bch.data(), plan.bch_length(i));
                        return job.writers[p].put_row(plan.plane_offset(i), row) == 0 &&
                                       job.writers[p].put_bch(plan.bch_offset(i), bch) == 0
                                   ? 0
                                   : kParityFailed + p;
                      }});
  // A chunk counts once its last parity bytes went out: the stage is
  // serial, so the count grows in file order.
  stages.back().run = [last = std::move(stages.back().run), &plan, &job](std::uint64_t i, unsigned s) {
    const int r = last(i, s);
    if (r == 0 && job.on_chunk) job.on_chunk(plan.length(i));
    return r;
  };
  const stage_failure f = run_chunks(plan.count, static_cast<unsigned>(slots.size()), workers, stages);
  encode_result r = result_of(f.code, f.err);
  sha256_final(digest, r.sha256);
  return r;
}

encode_result encode_stream(const encode_job& job) {
  const volume_config& cfg = *job.cfg;
  const chunk_plan plan = plan_chunks(0, *cfg.code);  // the chunks' length; their count is the input's
  const std::uint64_t bch_bytes = (plan.bytes + plan.k - 1) / plan.k * plan.e;
  const unsigned workers = worker_count();
  std::vector<encode_slot> slots(chunk_slots(plan, workers));
  std::vector<std::uint64_t> length(slots.size());  // the bytes read into each slot's chunk
  for (encode_slot& s : slots) {
    s.input.allocate(plan.bytes);
    for (auto& p : s.planes) p.allocate(plan.bytes / 8);
    for (int p = 0; p < cfg.parity_count; ++p) s.rows[p].allocate(plan.bytes / 8);
    s.bch.allocate(bch_bytes);
  }
  sha256_context digest;
  sha256_init(digest);
  std::uint64_t total = 0;  // read so far (the first stage's alone: it is serial)
  bool ended = false;
  std::vector<pipeline_stage> stages;
  stages.push_back({true, [&](std::uint64_t, unsigned s) {
                      if (ended) return kStageEnd;
                      const std::int64_t n = read_stream(job.input_fd, std::span(slots[s].input.data(), plan.bytes));
                      if (n < 0) return static_cast<int>(kInputFailed);
                      const std::uint64_t got = static_cast<std::uint64_t>(n);
                      ended = got < plan.bytes;  // a short chunk is the last
                      if (got == 0) return kStageEnd;
                      total += got;
                      length[s] = got;
                      return stripe_len_for(total) > job.room ? static_cast<int>(kTooLarge) : 0;
                    }});
  stages.push_back({true, [&](std::uint64_t, unsigned s) {
                      sha256_update(digest, slots[s].input.data(), length[s]);
                      return 0;
                    }});
  stages.push_back({false, [&](std::uint64_t, unsigned s) {
                      encode_slot& w = slots[s];
                      std::array<std::uint8_t*, 8> planes;
                      for (int k = 0; k < kDataStripes; ++k) planes[k] = w.planes[k].data();
                      std::array<std::uint8_t*, 3> rows{};
                      for (int p = 0; p < cfg.parity_count; ++p) rows[p] = w.rows[p].data();
                      encode_chunk(std::span(w.input.data(), length[s]), *cfg.code, cfg.parity_count, planes, rows,
                                   w.bch.data());
                      return 0;
                    }});
  const auto plane_length = [&](unsigned s) { return stripe_len_for(length[s]); };
  for (int k = 0; k < kDataStripes; ++k)
    stages.push_back({true, [&, k](std::uint64_t i, unsigned s) {
                        const std::span<const std::uint8_t> plane(slots[s].planes[k].data(), plane_length(s));
                        return write_at(job.data_fd[k], job.stripe_off + plan.plane_offset(i), plane) == 0
                                   ? 0
                                   : kDataFailed + k;
                      }});
  for (int p = 0; p < cfg.parity_count; ++p)
    stages.push_back({true, [&, p](std::uint64_t i, unsigned s) {
                        const std::span<const std::uint8_t> row(slots[s].rows[p].data(), plane_length(s));
                        const std::span<const std::uint8_t> bch(slots[s].bch.data(),
                                                                (length[s] + plan.k - 1) / plan.k * plan.e);
                        if (job.writers[p].put_row(plan.plane_offset(i), row) != 0) return kParityFailed + p;
                        if (write_at(job.bch_fd[p], plan.bch_offset(i), bch) != 0) return kBchFailed + p;
                        if (p + 1 == cfg.parity_count && job.on_chunk) job.on_chunk(length[s]);
                        return 0;
                      }});
  const stage_failure f =
      run_chunks(std::numeric_limits<std::uint64_t>::max(), static_cast<unsigned>(slots.size()), workers, stages);
  encode_result r = result_of(f.code, f.err);
  r.size = total;
  sha256_final(digest, r.sha256);
  return r;
}
