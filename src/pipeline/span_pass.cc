#include "pipeline/span_pass.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "format/planes.h"
#include "io/interrupt.h"
#include "io/workers.h"
#include "parity/reconstruct.h"
#include "pipeline/chunk_pipeline.h"
#include "pipeline/chunking.h"
#include "pipeline/file_codec.h"
#include "pipeline/heal.h"

namespace {

pass_progress g_progress;

// Stage failures, by cause; a stripe's or a row's number is added.
enum : int { kBchFailed = 1, kSinkFailed = 2, kBchReadFailed = 3, kDataReadFailed = 100, kRowReadFailed = 200 };

struct pass_slot {
  std::array<chunk_buffer, kDataStripes> planes;
  std::array<chunk_buffer, kMaxParityStripes> rows;
  std::array<bool, kMaxParityStripes> row_read{};  // the slow path's rows this chunk
  std::array<chunk_buffer, kMaxParityStripes> other_bch;
  std::array<bool, kMaxParityStripes> other_bch_read{};
  chunk_buffer data;
  chunk_buffer bch;
  chunk_buffer scratch;
  chunk_facts facts;
  std::uint8_t sha256[kSha256Bytes];
};

// The chunks of the pass: the file's, or for planes alone, as many plane
// bytes each as the file's would have.
chunk_plan plan_for(const span_pass& pass, bool by_size) {
  const bch_code& code = *pass.vol->cfg->code;
  if (by_size) return plan_chunks(pass.size, code);
  chunk_plan plan = plan_chunks(pass.stripe_len * 8, code);
  plan.size = pass.stripe_len * 8;
  return plan;
}

// What the correction of one chunk changed: its planes as read (or
// solved) against its corrected bytes, a few hundred bytes at a time. Run
// only where something was corrected; a healthy chunk costs nothing.
void note_changes(const std::array<const std::uint8_t*, 8>& planes, std::span<const std::uint8_t> data,
                  std::uint64_t offset, chunk_facts& facts) {
  constexpr std::size_t kPiece = 512;  // bytes, a whole number of groups
  std::uint8_t joined[kPiece];
  for (std::size_t at = 0; at < data.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, data.size() - at);
    std::array<const std::uint8_t*, 8> from;
    for (int k = 0; k < 8; ++k) from[k] = planes[k] + at / 8;
    from_bit_planes(from, n, joined);
    if (std::memcmp(joined, data.data() + at, n) == 0) continue;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t x = joined[i] ^ data[at + i];
      if (x == 0) continue;
      facts.wrong |= x;  // bit j of a byte is plane j's
      facts.note_changed(offset + at + i, 1);
    }
  }
}

// The padding bits of a chunk's last plane byte, where the file ends
// inside a group: those of bytes past its end, which no code covers and
// which write leaves zero.
std::uint8_t padding_set(const std::array<const std::uint8_t*, 8>& planes, std::size_t bytes) {
  if (bytes % 8 == 0) return 0;
  const auto pad = static_cast<std::uint8_t>(0xff << (bytes % 8));
  std::uint8_t set = 0;
  for (int k = 0; k < 8; ++k)
    if (planes[k][bytes / 8] & pad) set |= static_cast<std::uint8_t>(1u << k);
  return set;
}

}  // namespace

void chunk_facts::note_changed(std::uint64_t at, std::uint64_t n) {
  if (changed_count > 0 && changed[changed_count - 1].end() >= at) {
    byte_range& last = changed[changed_count - 1];
    last.length = std::max(last.end(), at + n) - last.offset;
  } else if (changed_count < kMaxRanges) {
    changed[changed_count++] = {at, n};
  } else {
    byte_range& last = changed[kMaxRanges - 1];
    last.length = std::max(last.end(), at + n) - last.offset;
    more = true;
  }
}

pass_result run_span_pass(const span_pass& pass, const pass_sink& sink) {
  const opened_volume& vol = *pass.vol;
  const bch_code& code = *vol.cfg->code;
  pass_result result;
  const bool by_size = pass.correct || pass.digest || pass.bch_record != nullptr;
  if (!by_size && pass.stripe_len > UINT64_MAX / 16) {
    result.end = pass_end::sink_failed;
    result.err = EOVERFLOW;
    return result;
  }
  const chunk_plan plan = plan_for(pass, by_size);
  const bool correct = pass.correct && pass.bch_record != nullptr;
  const bool heal = correct && pass.heal;
  const bool join = correct || pass.digest;
  std::vector<int> unread;
  std::uint8_t unread_mask = 0;
  for (int k = 0; k < kDataStripes; ++k)
    if (pass.unread[k]) {
      unread.push_back(k);
      unread_mask |= static_cast<std::uint8_t>(1u << k);
    }
  std::array<const std::uint8_t*, 3> no_rows{};
  int row_count = 0;
  for (const file_record* r : pass.rows) row_count += r != nullptr;
  const bool solve = !unread.empty() && row_count > 0 && (join || sink);
  if (join && !unread.empty() && row_count < static_cast<int>(unread.size())) {
    result.end = pass_end::sink_failed;
    result.err = EINVAL;  // the caller gave fewer rows than unread stripes
    return result;
  }

  const unsigned workers = worker_count();
  std::vector<pass_slot> slots(
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(chunk_slots(plan, workers), plan.count)));
  for (pass_slot& s : slots) {
    for (auto& p : s.planes) p.allocate(plan.plane_length(0));
    for (int r = 0; r < kMaxParityStripes; ++r) {
      if (pass.rows[r] || (heal && pass.heal_rows[r])) s.rows[r].allocate(plan.plane_length(0));
      if (heal && pass.heal_bch[r]) s.other_bch[r].allocate(plan.bch_length(0));
    }
    if (join) s.data.allocate(plan.length(0));
    if (pass.bch_record) s.bch.allocate(plan.bch_length(0));
    if (sink) s.scratch.allocate(std::max(plan.plane_length(0), by_size ? plan.bch_length(0) : 0));
  }

  sha256_context digest;
  sha256_init(digest);
  std::atomic<long long> corrected{0};
  std::atomic<unsigned> replaced{0};
  std::vector<pipeline_stage> stages;
  stages.push_back({false, [&](std::uint64_t i, unsigned si) {
                      pass_slot& s = slots[si];
                      const std::uint64_t at = plan.plane_offset(i);
                      const std::uint64_t len = plan.plane_length(i);
                      for (int k = 0; k < kDataStripes; ++k)
                        if (!pass.unread[k] && vol.data.read(pass.source[k], pass.stripe_off + static_cast<std::int64_t>(at),
                                                             std::span(s.planes[k].data(), len)) != 0)
                          return kDataReadFailed + k;
                      for (int r = 0; r < kMaxParityStripes; ++r)
                        if (pass.rows[r] && read_exact_at(vol.parity_fd[r].get(), row_start(*pass.rows[r]) + at,
                                                          std::span(s.rows[r].data(), len)) != 0)
                          return kRowReadFailed + r;
                      if (pass.bch_record &&
                          read_exact_at(vol.parity_fd[pass.bch_stripe].get(),
                                        bch_start(*pass.bch_record) +
                                            plan.bch_offset(i),
                                        std::span(s.bch.data(), plan.bch_length(i))) != 0)
                        return static_cast<int>(kBchReadFailed);
                      if (heal)
                        for (int r = 0; r < kMaxParityStripes; ++r) {
                          const file_record* row = pass.rows[r] ? pass.rows[r] : pass.heal_rows[r];
                          s.row_read[r] = row && (pass.rows[r] || read_exact_at(vol.parity_fd[r].get(),
                                                                                row_start(*row) + at,
                                                                                std::span(s.rows[r].data(), len)) == 0);
                          const file_record* other = pass.heal_bch[r];
                          s.other_bch_read[r] =
                              other && read_exact_at(vol.parity_fd[r].get(),
                                                     bch_start(*other) + plan.bch_offset(i),
                                                     std::span(s.other_bch[r].data(), plan.bch_length(i))) == 0;
                        }
                      return 0;
                    }});
  if (solve || join)
    stages.push_back({false, [&](std::uint64_t i, unsigned si) {
                        pass_slot& s = slots[si];
                        const std::size_t len = static_cast<std::size_t>(plan.plane_length(i));
                        s.facts = chunk_facts{};
                        s.facts.solved = unread_mask;
                        std::array<std::uint8_t*, 8> planes;
                        for (int k = 0; k < kDataStripes; ++k) planes[k] = s.planes[k].data();
                        if (solve) {
                          std::array<const std::uint8_t*, 3> rows = no_rows;
                          for (int r = 0; r < kMaxParityStripes; ++r)
                            if (pass.rows[r]) rows[r] = s.rows[r].data();
                          reconstruct_stripes(unread, rows, planes, len);
                        }
                        if (!join) return 0;
                        std::array<const std::uint8_t*, 8> in;
                        for (int k = 0; k < kDataStripes; ++k) in[k] = planes[k];
                        const std::span<std::uint8_t> data(s.data.data(), plan.length(i));
                        from_bit_planes(in, data.size(), data.data());
                        const auto done = [&] {
                          if (pass.chunk_digests) sha256_digest(data.data(), data.size(), s.sha256);
                          return 0;
                        };
                        if (!correct) return done();
                        s.facts.padding = padding_set(in, data.size());
                        if (heal) {
                          heal_inputs h;
                          h.code = &code;
                          h.planes = in;
                          h.plane_length = len;
                          h.dead = pass.unread;
                          for (int r = 0; r < kMaxParityStripes; ++r)
                            if (s.row_read[r]) h.rows[r] = s.rows[r].data();
                          h.bch.push_back(std::span(s.bch.data(), plan.bch_length(i)));
                          for (int r = 0; r < kMaxParityStripes; ++r)
                            if (s.other_bch_read[r]) h.bch.push_back(std::span(s.other_bch[r].data(), plan.bch_length(i)));
                          heal_outcome o;
                          if (heal_chunk(h, data, o) != 0) return static_cast<int>(kBchFailed);
                          s.facts.corrected = o.corrected;
                          s.facts.solved |= static_cast<std::uint8_t>(o.replaced);
                          s.facts.hypotheses = o.hypotheses;
                          note_changes(in, data, plan.offset(i), s.facts);
                          to_bit_planes(data.data(), data.size(), planes);
                          corrected += o.corrected;
                          replaced |= o.replaced;
                          return done();
                        }
                        long long n = 0;
                        if (correct_chunk(data, std::span(s.bch.data(), plan.bch_length(i)), code, n) != 0)
                          return static_cast<int>(kBchFailed);
                        // The planes of the corrected bytes, always: where BCH
                        // changed nothing they may still differ from those read
                        // in the padding bits of a last partial group, which no
                        // code covers and which write leaves zero. What is
                        // written from a pass is the verified bytes' planes.
                        s.facts.corrected = n;
                        if (n > 0) note_changes(in, data, plan.offset(i), s.facts);
                        to_bit_planes(data.data(), data.size(), planes);
                        corrected += n;
                        return done();
                      }});
  if (pass.digest)
    stages.push_back({true, [&](std::uint64_t i, unsigned si) {
                        sha256_update(digest, slots[si].data.data(), plan.length(i));
                        return 0;
                      }});
  if (sink)
    stages.push_back({pass.sink_in_order, [&](std::uint64_t i, unsigned si) {
                        pass_slot& s = slots[si];
                        pass_chunk c;
                        c.offset = plan.offset(i);
                        c.plane_offset = plan.plane_offset(i);
                        c.plane_length = plan.plane_length(i);
                        for (int k = 0; k < kDataStripes; ++k) c.planes[k] = s.planes[k].data();
                        if (join) c.bytes = std::span(s.data.data(), plan.length(i));
                        if (by_size) c.bch_offset = plan.bch_offset(i);
                        if (pass.bch_record) c.bch = std::span(s.bch.data(), plan.bch_length(i));
                        c.scratch = std::span(s.scratch.data(), s.scratch.size);
                        if (join) c.facts = s.facts;
                        else c.facts.solved = unread_mask;
                        if (pass.chunk_digests && join) c.sha256 = s.sha256;
                        return sink(c) == 0 ? 0 : static_cast<int>(kSinkFailed);
                      }});

  // A chunk counts on the progress line once it has left the last stage;
  // this pass starts the file's count again (progress.h).
  stages.back().run = [last = std::move(stages.back().run), &plan](std::uint64_t i, unsigned si) {
    const int r = last(i, si);
    if (r == 0 && g_progress.add) g_progress.add(plan.length(i));
    return r;
  };
  if (g_progress.restart_item) g_progress.restart_item();
  const stage_failure f = run_chunks(plan.count, static_cast<unsigned>(slots.size()), workers, stages);
  result.corrected = corrected;
  result.replaced = replaced;
  result.err = f.err;
  result.failed_chunk = f.chunk;
  // Whatever failed once a signal came (a read the signal cut short among
  // them) says nothing about the volume.
  if (f.code == kStageInterrupted || (f.code != 0 && interrupted())) {
    result.end = pass_end::interrupted;
  } else if (f.code >= kRowReadFailed) {
    result.end = pass_end::read_failed;
    result.failed = pass_read::row;
    result.failed_index = f.code - kRowReadFailed;
  } else if (f.code >= kDataReadFailed) {
    result.end = pass_end::read_failed;
    result.failed = pass_read::data;
    result.failed_index = f.code - kDataReadFailed;
  } else if (f.code == kBchReadFailed) {
    result.end = pass_end::read_failed;
    result.failed = pass_read::bch;
    result.failed_index = pass.bch_stripe;
  } else if (f.code == kBchFailed) {
    result.end = pass_end::bch_failed;
  } else if (f.code == kSinkFailed) {
    result.end = pass_end::sink_failed;
  } else if (pass.digest) {
    sha256_final(digest, result.digest);
  }
  return result;
}

void set_pass_progress(const pass_progress& progress) { g_progress = progress; }
