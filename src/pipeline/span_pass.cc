#include "pipeline/span_pass.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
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
  // A salvage's: blocks that did not decode and blocks healed only by an
  // unconfirmed candidate, in the file; stripes whose read failed in this
  // chunk, and the chunk's unread stripes and whether they were solved.
  std::vector<byte_range> failed, doubtful;
  std::uint8_t failed_reads = 0;
  std::uint8_t unread = 0;
  bool unsolved = false;
};

// The chunks of the pass: the file's, or for planes alone, as many plane
// bytes each as the file's would have.
chunk_plan plan_for(const span_pass& pass, bool by_size) {
  const bch_code& code = *pass.vol->cfg->code;
  if (by_size) return plan_chunks(pass.size, code);
  // Each plane byte stands for 8 file bytes, so a stripe_len of 100 is planned as 800 bytes and
  // the chunks' plane lengths add up to 100 again.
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
    // Once the ranges are all taken (the last stretched), only the planes
    // wrong and the last byte changed are left to learn: word by word.
    if (facts.more) {
      std::uint64_t any = 0;  // the OR of every changed byte, in each of its bytes
      std::size_t last_word = 0;
      for (std::size_t i = 0; i + 8 <= n; i += 8) {
        std::uint64_t a, b;
        std::memcpy(&a, joined + i, 8);
        std::memcpy(&b, data.data() + at + i, 8);
        if ((a ^ b) == 0) continue;
        any |= a ^ b;
        last_word = i;
      }
      std::size_t last = last_word;
      for (std::size_t i = last_word; i < n; ++i)
        if (joined[i] != data[at + i]) {
          if (i >= n / 8 * 8) any |= static_cast<std::uint8_t>(joined[i] ^ data[at + i]);
          last = i;
        }
      for (int s = 0; s < 64; s += 8) facts.wrong |= static_cast<std::uint8_t>(any >> s);  // bit j of a byte is plane j's
      facts.note_changed(offset + at + last, 1);
      continue;
    }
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

namespace {

// One pass's run: its chunk plan and slots, and the stages every chunk
// goes through: read, repair (solve, join, correct, split again), digest
// in order, hand on to the sink.
class pass_run {
 public:
  pass_run(const span_pass& pass, const pass_sink& sink, bool by_size)
      : pass_(pass),
        sink_(sink),
        vol_(*pass.vol),
        code_(*vol_.cfg->code),
        by_size_(by_size),
        plan_(plan_for(pass, by_size)),
        correct_(pass.correct && pass.bch_record != nullptr),
        join_(correct_ || pass.digest) {
    for (int k = 0; k < kDataStripes; ++k)
      if (pass.unread[k]) {
        unread_.push_back(k);
        unread_mask_ |= static_cast<std::uint8_t>(1u << k);
      }
    for (const file_record* r : pass.rows) row_count_ += r != nullptr;
    const bool too_few_rows = row_count_ < static_cast<int>(unread_.size());
    unsolved_ = pass.salvage && too_few_rows;
    heal_ = correct_ && pass.heal && !unsolved_;
    solve_ = !unread_.empty() && row_count_ > 0 && (join_ || sink_) && !unsolved_;
    probing_ = pass.probe_chunk != span_pass::kNoProbe;
  }

  // The caller gave fewer rows than there are unread stripes to solve.
  bool short_of_rows() const {
    return join_ && !pass_.salvage && !unread_.empty() && row_count_ < static_cast<int>(unread_.size());
  }

  pass_result run() {
    if (probing_) return probe();
    const unsigned workers = worker_count();
    allocate(workers);
    sha256_init(digest_);
    std::vector<pipeline_stage> stages;
    stages.push_back({false, [this](std::uint64_t i, unsigned si) { return read(i, slots_[si]); }});
    if (solve_ || join_)
      stages.push_back({false, [this](std::uint64_t i, unsigned si) { return repair(i, slots_[si]); }});
    if (pass_.digest)
      stages.push_back({true, [this](std::uint64_t i, unsigned si) {
                          sha256_update(digest_, slots_[si].data.data(), plan_.length(i));
                          return 0;
                        }});
    if (sink_)
      stages.push_back(
          {pass_.sink_in_order, [this](std::uint64_t i, unsigned si) { return hand_on(i, slots_[si]); }});
    // A chunk counts on the progress line once it has left the last stage;
    // this pass starts the file's count again (progress.h).
    stages.back().run = [last = std::move(stages.back().run), this](std::uint64_t i, unsigned si) {
      const int r = last(i, si);
      if (r == 0 && g_progress.add) g_progress.add(plan_.length(i));
      return r;
    };
    if (g_progress.restart_item) g_progress.restart_item();
    return result_of(run_chunks(plan_.count, static_cast<unsigned>(slots_.size()), workers, stages));
  }

 private:
  // The one chunk of a probe, read and repaired on this thread.
  pass_result probe() {
    const std::uint64_t i = pass_.probe_chunk;
    stage_failure f;
    if (i >= plan_.count) return result_of(f);
    allocate(1);
    f.chunk = i;
    errno = 0;
    f.code = read(i, slots_[0]);
    if (f.code == 0 && (solve_ || join_)) f.code = repair(i, slots_[0]);
    f.err = f.code != 0 ? errno : 0;
    if (f.code == 0 && interrupted()) f.code = kStageInterrupted;
    return result_of(f);
  }

  void allocate(unsigned workers) {
    slots_.resize(std::max<std::uint64_t>(1, std::min<std::uint64_t>(chunk_slots(plan_, workers), plan_.count)));
    for (pass_slot& s : slots_) {
      for (auto& p : s.planes) p.allocate(plan_.plane_length(0));
      for (int r = 0; r < kMaxParityStripes; ++r) {
        if (pass_.rows[r] || (heal_ && pass_.heal_rows[r])) s.rows[r].allocate(plan_.plane_length(0));
        if (heal_ && pass_.heal_bch[r]) s.other_bch[r].allocate(plan_.bch_length(0));
      }
      if (join_) s.data.allocate(plan_.length(0));
      if (pass_.bch_record) s.bch.allocate(plan_.bch_length(0));
      if (sink_) s.scratch.allocate(std::max(plan_.plane_length(0), by_size_ ? plan_.bch_length(0) : 0));
      // Failed blocks merge where they touch, so a chunk has at most one
      // range for every two of its blocks, and one more: reserved here,
      // so that the stages never allocate.
      if (pass_.salvage) {
        s.failed.reserve(static_cast<std::size_t>(plan_.length(0) / bch_data_bytes(code_) / 2 + 2));
        s.doubtful.reserve(s.failed.capacity());
      }
    }
  }

  // The chunk's planes, rows and BCH bytes; with the slow path, every row
  // and other copy's BCH bytes it can get (one that cannot be read is
  // left out).
  int read(std::uint64_t i, pass_slot& s) const {
    const std::uint64_t at = plan_.plane_offset(i);
    const std::uint64_t len = plan_.plane_length(i);
    if (unsolved_)
      for (int k : unread_) std::fill_n(s.planes[k].data(), len, std::uint8_t{0});
    s.failed_reads = 0;
    for (int k = 0; k < kDataStripes; ++k)
      if (!pass_.unread[k] && vol_.data.read(pass_.source[k], pass_.stripe_off + static_cast<std::int64_t>(at),
                                             std::span(s.planes[k].data(), len)) != 0) {
        // A salvage takes a stripe whose read fails as lost for this
        // chunk only: the chunks it reads in stay its own.
        if (!pass_.salvage || interrupted()) return kDataReadFailed + k;
        s.failed_reads |= static_cast<std::uint8_t>(1u << k);
      }
    for (int r = 0; r < kMaxParityStripes; ++r)
      if (pass_.rows[r] &&
          read_exact_at(vol_.parity_fd[r].get(), row_start(*pass_.rows[r]) + at, std::span(s.rows[r].data(), len)) != 0)
        return kRowReadFailed + r;
    if (pass_.bch_record && read_exact_at(vol_.parity_fd[pass_.bch_stripe].get(),
                                          bch_start(*pass_.bch_record) + plan_.bch_offset(i),
                                          std::span(s.bch.data(), plan_.bch_length(i))) != 0)
      return static_cast<int>(kBchReadFailed);
    // What only the slow path reads waits for a block that needs it
    // (heal_chunk asks), except in a salvage, whose lost stripes may need
    // every row at once.
    if (heal_) {
      for (int r = 0; r < kMaxParityStripes; ++r) {
        s.row_read[r] = pass_.rows[r] != nullptr;
        s.other_bch_read[r] = false;
      }
      if (pass_.salvage) read_heal_extras(i, s);
    }
    return 0;
  }

  // Every other row and other copy's BCH bytes of chunk i the slow path
  // can get; one that cannot be read is left out.
  void read_heal_extras(std::uint64_t i, pass_slot& s) const {
    const std::uint64_t at = plan_.plane_offset(i);
    const std::uint64_t len = plan_.plane_length(i);
    for (int r = 0; r < kMaxParityStripes; ++r) {
      const file_record* row = pass_.rows[r] ? pass_.rows[r] : pass_.heal_rows[r];
      s.row_read[r] = row && (pass_.rows[r] || read_exact_at(vol_.parity_fd[r].get(), row_start(*row) + at,
                                                             std::span(s.rows[r].data(), len)) == 0);
      const file_record* other = pass_.heal_bch[r];
      s.other_bch_read[r] = other && read_exact_at(vol_.parity_fd[r].get(), bch_start(*other) + plan_.bch_offset(i),
                                                   std::span(s.other_bch[r].data(), plan_.bch_length(i))) == 0;
    }
  }

  // The unread planes solved, the bytes joined and, when the pass
  // corrects, corrected (through the slow path with heal) and split into
  // planes again: always, so that what is handed on is the verified
  // bytes' planes, padding bits past a last partial group zero as write
  // leaves them (no code covers them) whatever the stripes held there.
  int repair(std::uint64_t i, pass_slot& s) {
    const std::size_t len = static_cast<std::size_t>(plan_.plane_length(i));
    s.facts = chunk_facts{};
    s.failed.clear();
    s.doubtful.clear();
    s.unread = unread_mask_;
    s.unsolved = unsolved_;
    std::array<std::uint8_t*, 8> planes;
    for (int k = 0; k < kDataStripes; ++k) planes[k] = s.planes[k].data();
    if (s.failed_reads != 0) {
      solve_lost_in_chunk(s, planes, len);
    } else if (solve_) {
      std::array<const std::uint8_t*, 3> rows{};
      for (int r = 0; r < kMaxParityStripes; ++r)
        if (pass_.rows[r]) rows[r] = s.rows[r].data();
      reconstruct_stripes(unread_, rows, planes, len);
    }
    if (!join_) return 0;
    std::array<const std::uint8_t*, 8> in;
    for (int k = 0; k < kDataStripes; ++k) in[k] = planes[k];
    const std::span<std::uint8_t> data(s.data.data(), plan_.length(i));
    from_bit_planes(in, data.size(), data.data());
    s.facts.solved = s.unsolved ? 0 : s.unread;
    if (correct_) {
      s.facts.padding = padding_set(in, data.size());
      if (heal_ && !s.unsolved ? heal(i, s, in, data) != 0 : correct(i, s, in, data) != 0)
        return static_cast<int>(kBchFailed);
      to_bit_planes(data.data(), data.size(), planes);
      // The failed blocks' places, from the chunk's to the file's.
      for (byte_range& f : s.failed) f.offset += plan_.offset(i);
      for (byte_range& f : s.doubtful) f.offset += plan_.offset(i);
    } else if (pass_.salvage && !data.empty()) {
      s.failed.push_back({plan_.offset(i), data.size()});  // nothing to decode the blocks with
    }
    if (pass_.chunk_digests) sha256_digest(data.data(), data.size(), s.sha256);
    return 0;
  }

  // A salvage's chunk where reads of some stripes failed: those are lost
  // here, with the pass's unread ones, and solved from every row the chunk
  // has where there are as many, else zeros (the chunk unsolved).
  void solve_lost_in_chunk(pass_slot& s, const std::array<std::uint8_t*, 8>& planes, std::size_t len) const {
    s.unread = static_cast<std::uint8_t>(unread_mask_ | s.failed_reads);
    std::array<const std::uint8_t*, 3> rows{};
    int have = 0;
    for (int r = 0; r < kMaxParityStripes; ++r)
      if (pass_.rows[r] || (heal_ && s.row_read[r])) {
        rows[r] = s.rows[r].data();
        ++have;
      }
    int lost[kDataStripes];
    int n = 0;
    for (int k = 0; k < kDataStripes; ++k)
      if (s.unread >> k & 1) lost[n++] = k;
    const std::span<const int> list(lost, static_cast<std::size_t>(n));
    s.unsolved = n > have || reconstruct_stripes(list, rows, planes, len) != 0;
    if (s.unsolved)
      for (int k : list) std::fill_n(planes[k], len, std::uint8_t{0});
  }

  int correct(std::uint64_t i, pass_slot& s, const std::array<const std::uint8_t*, 8>& in,
              std::span<std::uint8_t> data) {
    long long n = 0;
    if (correct_chunk(data, std::span(s.bch.data(), plan_.bch_length(i)), code_, n,
                      pass_.salvage ? &s.failed : nullptr, pass_.salvage ? &s.doubtful : nullptr) != 0)
      return -1;
    s.facts.corrected = n;
    if (n > 0) note_changes(in, data, plan_.offset(i), s.facts);
    corrected_ += n;
    return 0;
  }

  int heal(std::uint64_t i, pass_slot& s, const std::array<const std::uint8_t*, 8>& in, std::span<std::uint8_t> data) {
    heal_inputs h;
    h.code = &code_;
    h.planes = in;
    h.plane_length = static_cast<std::size_t>(plan_.plane_length(i));
    for (int k = 0; k < kDataStripes; ++k) h.dead[k] = (s.unread >> k & 1) != 0;
    const auto sources = [&](heal_inputs& to) {
      to.rows = {};
      for (int r = 0; r < kMaxParityStripes; ++r)
        if (s.row_read[r]) to.rows[r] = s.rows[r].data();
      to.bch.clear();
      to.bch.push_back(std::span(s.bch.data(), plan_.bch_length(i)));
      for (int r = 0; r < kMaxParityStripes; ++r)
        if (s.other_bch_read[r]) to.bch.push_back(std::span(s.other_bch[r].data(), plan_.bch_length(i)));
    };
    sources(h);
    const std::function<void(heal_inputs&)> more = [&](heal_inputs& to) {
      read_heal_extras(i, s);
      sources(to);
    };
    if (!pass_.salvage) h.more = &more;
    if (probing_) h.first_block = pass_.probe_block;
    h.located_first = pass_.located_first;
    // Cores the pass's chunks leave idle heal stretches of this one.
    const unsigned workers = worker_count();
    if (probing_) h.stretches = workers;
    else if (plan_.count < workers) h.stretches = workers / static_cast<unsigned>(plan_.count);
    if (pass_.salvage) {
      h.failed = &s.failed;
      h.doubtful = &s.doubtful;
    }
    heal_outcome o;
    if (heal_chunk(h, data, o) != 0) {
      note_failed_block(i, o.failed_block);
      return -1;
    }
    s.facts.corrected = o.corrected;
    s.facts.solved |= static_cast<std::uint8_t>(o.replaced);
    s.facts.hypotheses = o.hypotheses;
    note_changes(in, data, plan_.offset(i), s.facts);
    corrected_ += o.corrected;
    replaced_ |= o.replaced;
    return 0;
  }

  int hand_on(std::uint64_t i, pass_slot& s) const {
    pass_chunk c;
    c.offset = plan_.offset(i);
    c.plane_offset = plan_.plane_offset(i);
    c.plane_length = plan_.plane_length(i);
    for (int k = 0; k < kDataStripes; ++k) c.planes[k] = s.planes[k].data();
    if (join_) c.bytes = std::span(s.data.data(), plan_.length(i));
    if (by_size_) c.bch_offset = plan_.bch_offset(i);
    if (pass_.bch_record) c.bch = std::span(s.bch.data(), plan_.bch_length(i));
    c.scratch = std::span(s.scratch.data(), s.scratch.size);
    if (join_) c.facts = s.facts;
    else c.facts.solved = unread_mask_;
    if (pass_.chunk_digests && join_) c.sha256 = s.sha256;
    if (pass_.salvage) {
      c.failed = s.failed;
      c.doubtful = s.doubtful;
      c.unread = s.unread;
      c.unsolved = s.unsolved;
    }
    return sink_(c) == 0 ? 0 : static_cast<int>(kSinkFailed);
  }

  // The first chunk's block that failed through the slow path, kept for
  // the result (which names only the lowest failing chunk).
  void note_failed_block(std::uint64_t chunk, std::size_t block) {
    const std::lock_guard<std::mutex> hold(failed_lock_);
    if (chunk < failed_block_chunk_) {
      failed_block_chunk_ = chunk;
      failed_block_ = block;
    }
  }

  pass_result result_of(const stage_failure& f) {
    pass_result result;
    {
      const std::lock_guard<std::mutex> hold(failed_lock_);
      if (f.code != 0 && f.chunk == failed_block_chunk_) result.failed_block = failed_block_;
    }
    result.corrected = corrected_;
    result.replaced = replaced_;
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
      result.failed_index = pass_.bch_stripe;
    } else if (f.code == kBchFailed) {
      result.end = pass_end::bch_failed;
    } else if (f.code == kSinkFailed) {
      result.end = pass_end::sink_failed;
    } else if (pass_.digest && !probing_) {
      sha256_final(digest_, result.digest);
    }
    return result;
  }

  const span_pass& pass_;
  const pass_sink& sink_;
  const opened_volume& vol_;
  const bch_code& code_;
  const bool by_size_;
  const chunk_plan plan_;
  const bool correct_, join_;
  bool heal_ = false;
  std::vector<int> unread_;
  std::uint8_t unread_mask_ = 0;
  int row_count_ = 0;
  bool unsolved_ = false;  // a salvage with fewer rows than unread stripes: those are zeros
  bool probing_ = false;
  bool solve_ = false;
  std::vector<pass_slot> slots_;
  sha256_context digest_;
  std::atomic<long long> corrected_{0};
  std::atomic<unsigned> replaced_{0};
  std::mutex failed_lock_;
  std::uint64_t failed_block_chunk_ = UINT64_MAX;
  std::size_t failed_block_ = heal_inputs::kNoBlock;
};

}  // namespace

pass_result run_span_pass(const span_pass& pass, const pass_sink& sink) {
  pass_result refused;
  const bool by_size = pass.correct || pass.digest || pass.bch_record != nullptr;
  if (!by_size && pass.stripe_len > UINT64_MAX / 16) {
    refused.end = pass_end::sink_failed;
    refused.err = EOVERFLOW;
    return refused;
  }
  pass_run run(pass, sink, by_size);
  if (run.short_of_rows()) {
    refused.end = pass_end::sink_failed;
    refused.err = EINVAL;
    return refused;
  }
  return run.run();
}

void set_pass_progress(const pass_progress& progress) { g_progress = progress; }
