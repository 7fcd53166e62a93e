// The in-order chunk pipeline: serial stages in chunk order one at a time,
// parallel stages overlapping, never more chunks in flight than slots and
// each chunk in its own slot, and a failure reported from the lowest chunk
// that failed, with the errno its own thread left.
//
// Every stage goes through one recorder that checks the rules as the calls
// happen, so a random mix of stage kinds, slot and worker counts and
// failures can be thrown at the pipeline and judged by the same rules.
#include "pipeline/chunk_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::uint32_t kDefaultSeed = 20251223;

// PLANESTORE_SEED=N replays a failure; the seed is printed and in every
// failure message.
std::uint32_t test_seed() {
  const char* s = std::getenv("PLANESTORE_SEED");
  return s != nullptr ? static_cast<std::uint32_t>(std::strtoul(s, nullptr, 10)) : kDefaultSeed;
}

// How long a stage waits for others that a working pipeline runs beside
// it. Never reached unless the pipeline serializes what it must not; then
// the test fails instead of hanging, and once one wait on a gate has run
// out the later ones give up at once.
constexpr auto kPatience = std::chrono::seconds(10);

// Counts arrivals; lets a caller wait until a number of them were seen.
class gate {
 public:
  void arrive() {
    std::lock_guard<std::mutex> lock(mu_);
    ++arrived_;
    cv_.notify_all();
  }
  // True once n have arrived; false when patience ran out first.
  bool wait_for(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    if (broken_) return arrived_ >= n;
    if (!cv_.wait_for(lock, kPatience, [&] { return arrived_ >= n; })) broken_ = true;
    return !broken_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool broken_ = false;
};

// What a stage returned when it failed, as the stage saw it.
struct returned_failure {
  std::uint64_t chunk;
  int stage;
  int code;
  int err;
  std::uint64_t seq;  // of the call among all calls
  std::thread::id thread;
};

// Runs the pipeline with stages that record every call and check, under
// one lock, everything a call may rely on when it starts. "S" and "P" in
// the pattern are serial and parallel stages.
class recorder {
 public:
  recorder(std::uint64_t count, unsigned slots, std::string pattern)
      : count_(count), slots_(slots), pattern_(std::move(pattern)) {
    const std::size_t n = pattern_.size();
    next_stage_.assign(count_, 0);
    failed_.assign(count_, false);
    exited_.assign(count_, false);
    serial_next_.assign(n, 0);
    inside_.assign(n, 0);
    max_inside_.assign(n, 0);
    order_.assign(n, {});
  }

  // The work of a stage, between the checks: returns the stage's code and
  // may set errno. None: every stage succeeds at once.
  std::function<int(std::uint64_t chunk, int stage)> body;

  stage_failure run(unsigned workers) {
    std::vector<pipeline_stage> stages;
    for (std::size_t st = 0; st < pattern_.size(); ++st) {
      pipeline_stage s;
      s.serial = pattern_[st] == 'S';
      s.run = [this, st](std::uint64_t chunk, unsigned slot) { return call(chunk, slot, static_cast<int>(st)); };
      stages.push_back(std::move(s));
    }
    caller_ = std::this_thread::get_id();
    return run_chunks(count_, slots_, workers, stages);
  }

  int last_stage() const { return static_cast<int>(pattern_.size()) - 1; }
  bool serial(int stage) const { return pattern_[static_cast<std::size_t>(stage)] == 'S'; }
  std::thread::id caller() const { return caller_; }

  // Read after the run only.
  const std::vector<std::string>& violations() const { return violations_; }
  const std::vector<returned_failure>& failures() const { return failures_; }
  // Per stage: the chunks in the order their calls started.
  const std::vector<std::uint64_t>& order(int stage) const { return order_[static_cast<std::size_t>(stage)]; }
  int max_inside(int stage) const { return max_inside_[static_cast<std::size_t>(stage)]; }
  std::size_t max_in_flight() const { return max_in_flight_; }
  std::uint64_t calls() const { return seq_; }
  // The seq of the last call to start.
  std::uint64_t last_start() const { return seq_ - 1; }
  int stages_passed(std::uint64_t chunk) const { return next_stage_[chunk]; }

  // The lowest chunk's failure among those the stages returned.
  const returned_failure* lowest_failure() const {
    const returned_failure* best = nullptr;
    for (const returned_failure& f : failures_)
      if (best == nullptr || f.chunk < best->chunk) best = &f;
    return best;
  }

 private:
  void violation(std::uint64_t chunk, int stage, const std::string& what) {
    std::ostringstream m;
    m << "chunk " << chunk << " stage " << stage << ": " << what;
    violations_.push_back(m.str());
  }

  int call(std::uint64_t chunk, unsigned slot, int st) {
    const std::size_t s = static_cast<std::size_t>(st);
    std::uint64_t seq = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      seq = seq_++;
      if (chunk >= count_) {
        violation(chunk, st, "no such chunk");
        return 0;
      }
      if (slot != chunk % slots_) violation(chunk, st, "in slot " + std::to_string(slot));
      if (failed_[chunk]) violation(chunk, st, "runs after its chunk failed");
      if (next_stage_[chunk] != st) violation(chunk, st, "out of order, next is " + std::to_string(next_stage_[chunk]));
      if (st == 0) {
        // A chunk takes its slot from the one slots before it, which must
        // be gone; the chunks between first entry and last exit are a
        // subset of those the pipeline holds, so they never exceed slots.
        if (chunk >= slots_ && !exited_[chunk - slots_])
          violation(chunk, st, "entered before chunk " + std::to_string(chunk - slots_) + " left its slot");
        in_flight_.insert(chunk);
        if (in_flight_.size() > slots_) violation(chunk, st, std::to_string(in_flight_.size()) + " chunks in flight");
        max_in_flight_ = std::max(max_in_flight_, in_flight_.size());
      }
      if (serial(st)) {
        if (inside_[s] != 0) violation(chunk, st, "serial stage entered while running");
        if (serial_next_[s] != chunk) violation(chunk, st, "serial stage expected " + std::to_string(serial_next_[s]));
      }
      ++inside_[s];
      max_inside_[s] = std::max(max_inside_[s], inside_[s]);
      order_[s].push_back(chunk);
    }
    const int code = body ? body(chunk, st) : 0;
    const int err = errno;
    {
      std::lock_guard<std::mutex> lock(mu_);
      --inside_[s];
      if (code != 0) {
        failed_[chunk] = true;
        failures_.push_back({chunk, st, code, err, seq, std::this_thread::get_id()});
      } else {
        ++next_stage_[chunk];
        if (serial(st)) ++serial_next_[s];
        if (st == last_stage()) {
          in_flight_.erase(chunk);
          exited_[chunk] = true;
        }
      }
    }
    // The recorder's own calls must not change what the stage left.
    errno = err;
    return code;
  }

  const std::uint64_t count_;
  const unsigned slots_;
  const std::string pattern_;
  std::thread::id caller_;

  std::mutex mu_;
  std::uint64_t seq_ = 0;
  std::vector<int> next_stage_;    // per chunk
  std::vector<bool> failed_;       // per chunk
  std::vector<bool> exited_;       // per chunk: left the last stage
  std::set<std::uint64_t> in_flight_;
  std::size_t max_in_flight_ = 0;
  std::vector<std::uint64_t> serial_next_;  // per stage
  std::vector<int> inside_;                 // per stage: calls running
  std::vector<int> max_inside_;
  std::vector<std::vector<std::uint64_t>> order_;
  std::vector<std::string> violations_;
  std::vector<returned_failure> failures_;
};

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size() && i < 20; ++i) out += v[i] + "\n";
  return out;
}

// What holds after any run: no rule broken while it ran, and the failure
// reported is the lowest chunk's among those returned, as that stage left
// it (code 0 when none failed).
void expect_consistent(const recorder& rec, const stage_failure& got) {
  EXPECT_TRUE(rec.violations().empty()) << joined(rec.violations());
  const returned_failure* low = rec.lowest_failure();
  if (low == nullptr) {
    EXPECT_EQ(got.code, 0);
    return;
  }
  EXPECT_EQ(got.chunk, low->chunk);
  EXPECT_EQ(got.code, low->code);
  EXPECT_EQ(got.stage, low->stage);
  EXPECT_EQ(got.err, low->err);
}

// After a run without failures: every chunk passed every stage and every
// serial stage saw 0..count-1 in order.
void expect_complete(const recorder& rec, std::uint64_t count) {
  std::vector<std::uint64_t> all(count);
  std::iota(all.begin(), all.end(), std::uint64_t{0});
  for (std::uint64_t c = 0; c < count; ++c) ASSERT_EQ(rec.stages_passed(c), rec.last_stage() + 1) << "chunk " << c;
  for (int st = 0; st <= rec.last_stage(); ++st) {
    if (rec.serial(st)) {
      EXPECT_EQ(rec.order(st), all) << "stage " << st;
    } else {
      std::vector<std::uint64_t> seen = rec.order(st);
      std::sort(seen.begin(), seen.end());
      EXPECT_EQ(seen, all) << "stage " << st;
    }
  }
}

TEST(ChunkPipelineTest, CountZeroRunsNothing) {
  for (const unsigned workers : {1u, 8u}) {
    for (const unsigned slots : {1u, 4u}) {
      recorder rec(0, slots, "SPS");
      rec.body = [](std::uint64_t, int) { return 5; };
      const stage_failure got = rec.run(workers);
      EXPECT_EQ(got.code, 0);
      EXPECT_EQ(rec.calls(), 0u) << "workers " << workers << ", slots " << slots;
    }
  }
}

TEST(ChunkPipelineTest, EveryChunkPassesEveryStageInOrder) {
  const struct {
    std::uint64_t count;
    unsigned slots;
    unsigned workers;
    const char* pattern;
  } cases[] = {
      {1, 1, 1, "S"},      {1, 4, 8, "PSP"},   {10, 1, 8, "SPS"},   {10, 1, 1, "PP"},
      {33, 4, 1, "PS"},    {50, 3, 8, "PSP"},  {64, 8, 8, "SPPS"},  {100, 2, 2, "P"},
      {20, 16, 4, "S"},    {7, 100, 8, "SS"},  {40, 9, 8, "SPSPS"}, {200, 5, 8, "SP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "count " << c.count << ", slots " << c.slots << ", workers " << c.workers
                                      << ", stages " << c.pattern);
    recorder rec(c.count, c.slots, c.pattern);
    // A little scheduling noise, so that chunks overtake each other where
    // the rules let them.
    rec.body = [](std::uint64_t chunk, int stage) {
      for (std::uint64_t i = (chunk * 7 + static_cast<std::uint64_t>(stage) * 3) % 4; i > 0; --i)
        std::this_thread::yield();
      return 0;
    };
    const stage_failure got = rec.run(c.workers);
    expect_consistent(rec, got);
    EXPECT_EQ(got.code, 0);
    expect_complete(rec, c.count);
    EXPECT_LE(rec.max_in_flight(), c.slots);
    for (int st = 0; st <= rec.last_stage(); ++st) {
      if (rec.serial(st)) {
        EXPECT_EQ(rec.max_inside(st), 1) << "stage " << st;
      }
    }
  }
}

TEST(ChunkPipelineTest, ParallelStageRunsChunksAtOnce) {
  // The first `workers` chunks meet inside the parallel stage: each waits
  // there until all of them have arrived. Serial stages around it still
  // take the chunks one at a time.
  for (const unsigned workers : {2u, 4u, 8u}) {
    SCOPED_TRACE(::testing::Message() << "workers " << workers);
    const std::uint64_t count = 3 * workers;
    recorder rec(count, workers, "SPS");
    gate inside;
    bool all_met = true;
    std::mutex mu;
    rec.body = [&](std::uint64_t chunk, int stage) {
      if (stage == 1 && chunk < workers) {
        inside.arrive();
        const bool met = inside.wait_for(static_cast<int>(workers));
        std::lock_guard<std::mutex> lock(mu);
        all_met = all_met && met;
      }
      return 0;
    };
    const stage_failure got = rec.run(workers);
    expect_consistent(rec, got);
    expect_complete(rec, count);
    EXPECT_TRUE(all_met);
    EXPECT_EQ(rec.max_inside(1), static_cast<int>(workers));
    EXPECT_EQ(rec.max_in_flight(), workers);
  }
}

TEST(ChunkPipelineTest, SerialStageRunsAheadOfOlderParallelWork) {
  // Reading chunk 1 must not wait for chunk 0's work: chunk 0's parallel
  // stage holds until chunk 1 has passed the serial stage.
  for (const unsigned workers : {2u, 8u}) {
    recorder rec(6, 2, "SP");
    gate read;
    bool ran_ahead = true;
    rec.body = [&](std::uint64_t chunk, int stage) {
      if (stage == 0 && chunk == 1) read.arrive();
      if (stage == 1 && chunk == 0) ran_ahead = read.wait_for(1);
      return 0;
    };
    const stage_failure got = rec.run(workers);
    expect_consistent(rec, got);
    expect_complete(rec, 6);
    EXPECT_TRUE(ran_ahead) << "workers " << workers;
  }
}

TEST(ChunkPipelineTest, LowestFailingChunkIsReported) {
  // The first `workers` chunks meet in the failing stage, so every listed
  // failure happens (each on its own thread, with its own errno). The
  // lowest of them fails last, after the others have already failed.
  const struct {
    unsigned workers;
    const char* pattern;
    int stage;
    std::vector<std::uint64_t> failing;
  } cases[] = {
      {2, "P", 0, {0, 1}},       {2, "SP", 1, {1, 0}},        {4, "PP", 1, {3, 1, 2}},
      {4, "SPS", 1, {2, 3}},     {8, "SPS", 1, {7, 3, 5}},    {8, "PPP", 0, {6, 4, 5, 7}},
      {8, "SPPS", 2, {1, 2, 3, 4, 5, 6, 7}},
  };
  const int errnos[] = {EIO, ENOSPC, EACCES, EROFS, EXDEV, ENXIO, EMFILE, ENOENT};
  for (const auto& c : cases) {
    const std::uint64_t lowest = *std::min_element(c.failing.begin(), c.failing.end());
    SCOPED_TRACE(::testing::Message() << "workers " << c.workers << ", stages " << c.pattern << ", lowest " << lowest);
    recorder rec(4 * c.workers, c.workers, c.pattern);
    gate met, others_failed;
    const auto fails = [&](std::uint64_t chunk) {
      return std::find(c.failing.begin(), c.failing.end(), chunk) != c.failing.end();
    };
    rec.body = [&](std::uint64_t chunk, int stage) {
      if (stage != c.stage || chunk >= c.workers) return 0;
      met.arrive();
      met.wait_for(static_cast<int>(c.workers));
      if (!fails(chunk)) return 0;
      if (chunk == lowest) {
        others_failed.wait_for(static_cast<int>(c.failing.size()) - 1);
      } else {
        others_failed.arrive();
      }
      errno = errnos[chunk % 8];
      return 100 + static_cast<int>(chunk);
    };
    const stage_failure got = rec.run(c.workers);
    expect_consistent(rec, got);
    EXPECT_EQ(rec.failures().size(), c.failing.size());
    EXPECT_EQ(got.chunk, lowest);
    EXPECT_EQ(got.code, 100 + static_cast<int>(lowest));
    EXPECT_EQ(got.stage, c.stage);
    EXPECT_EQ(got.err, errnos[lowest % 8]);
  }
}

TEST(ChunkPipelineTest, ErrnoOfAWorkerThreadTravels) {
  // Only stages on threads other than the caller's fail, each leaving
  // EXDEV; the caller's own stages leave EPERM and succeed. The report
  // must carry the failing thread's errno, not the caller's.
  for (const unsigned workers : {2u, 4u, 8u}) {
    recorder rec(2 * workers, workers, "PS");
    gate met;
    rec.body = [&](std::uint64_t chunk, int stage) {
      if (stage == 0 && chunk < workers) {
        met.arrive();
        met.wait_for(static_cast<int>(workers));
      }
      if (std::this_thread::get_id() == rec.caller()) {
        errno = EPERM;
        return 0;
      }
      errno = EXDEV;
      return 7;
    };
    const stage_failure got = rec.run(workers);
    expect_consistent(rec, got);
    ASSERT_NE(rec.lowest_failure(), nullptr) << "workers " << workers;
    EXPECT_NE(rec.lowest_failure()->thread, rec.caller());
    EXPECT_EQ(got.code, 7);
    EXPECT_EQ(got.err, EXDEV) << "workers " << workers;
  }
}

TEST(ChunkPipelineTest, NothingStartsAfterAFailure) {
  // With one worker the calls are one after another: the failing call is
  // the last of the run, and no later chunk entered the first stage. With
  // several, a serial stage that failed at a chunk never saw a later one.
  const struct {
    std::uint64_t count;
    unsigned slots;
    unsigned workers;
    const char* pattern;
    std::uint64_t chunk;
    int stage;
  } cases[] = {
      {10, 1, 1, "S", 0, 0},   {10, 1, 1, "PSP", 4, 2}, {10, 3, 1, "PSP", 4, 1}, {10, 4, 1, "SPS", 9, 2},
      {30, 5, 1, "PP", 12, 0}, {30, 5, 8, "SP", 12, 0}, {30, 5, 8, "PPS", 7, 2}, {40, 8, 8, "SPSP", 20, 2},
      {40, 1, 8, "SP", 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "count " << c.count << ", slots " << c.slots << ", workers " << c.workers
                                      << ", stages " << c.pattern << ", failing " << c.chunk << "/" << c.stage);
    recorder rec(c.count, c.slots, c.pattern);
    rec.body = [&](std::uint64_t chunk, int stage) {
      if (chunk != c.chunk || stage != c.stage) return 0;
      errno = ENOSPC;
      return -1;
    };
    const stage_failure got = rec.run(c.workers);
    expect_consistent(rec, got);
    EXPECT_EQ(got.code, -1);
    EXPECT_EQ(got.chunk, c.chunk);
    EXPECT_EQ(got.stage, c.stage);
    EXPECT_EQ(got.err, ENOSPC);
    ASSERT_EQ(rec.failures().size(), 1u);
    if (c.workers == 1) {
      EXPECT_EQ(rec.failures()[0].seq, rec.last_start());
      const std::vector<std::uint64_t>& entered = rec.order(0);
      EXPECT_EQ(*std::max_element(entered.begin(), entered.end()), c.chunk);
    }
    if (rec.serial(c.stage)) {
      const std::vector<std::uint64_t>& seen = rec.order(c.stage);
      EXPECT_EQ(*std::max_element(seen.begin(), seen.end()), c.chunk);
    }
  }
}

TEST(ChunkPipelineTest, RandomRunsKeepEveryRule) {
  const std::uint32_t seed = test_seed();
  std::printf("chunk pipeline seed %u\n", seed);
  SCOPED_TRACE(::testing::Message() << "seed " << seed << " (replay with PLANESTORE_SEED=" << seed << ")");
  std::mt19937 rng(seed);
  for (int run = 0; run < 300; ++run) {
    const std::uint64_t count = rng() % 41;
    const unsigned slots = 1 + rng() % 6;
    const unsigned workers = 1 + rng() % 8;
    std::string pattern;
    for (std::uint32_t n = 1 + rng() % 4; n > 0; --n) pattern += rng() % 2 ? 'S' : 'P';
    // Half the runs fail somewhere, at one to three (chunk, stage) places.
    std::vector<std::pair<std::uint64_t, int>> failing;
    if (count > 0 && rng() % 2)
      for (std::uint32_t n = 1 + rng() % 3; n > 0; --n)
        failing.emplace_back(rng() % count, static_cast<int>(rng() % pattern.size()));
    const std::uint32_t noise = rng();
    SCOPED_TRACE(::testing::Message() << "run " << run << ": count " << count << ", slots " << slots << ", workers "
                                      << workers << ", stages " << pattern << ", failures " << failing.size());
    recorder rec(count, slots, pattern);
    rec.body = [&](std::uint64_t chunk, int stage) {
      // Per-call noise from the call itself: the generator is not shared.
      const std::uint64_t h = (chunk * 0x9e3779b97f4a7c15ull) ^ (static_cast<std::uint64_t>(stage) << 32) ^ noise;
      for (std::uint64_t i = (h >> 17) % 5; i > 0; --i) std::this_thread::yield();
      for (std::size_t i = 0; i < failing.size(); ++i) {
        if (failing[i].first == chunk && failing[i].second == stage) {
          errno = static_cast<int>(1 + i);
          return static_cast<int>(10 + i);
        }
      }
      return 0;
    };
    const stage_failure got = rec.run(workers);
    expect_consistent(rec, got);
    EXPECT_LE(rec.max_in_flight(), slots);
    if (failing.empty()) {
      expect_complete(rec, count);
    } else if (workers == 1) {
      // One thread meets the failures in order: the first is the last call.
      ASSERT_EQ(rec.failures().size(), 1u);
      EXPECT_EQ(rec.failures()[0].seq, rec.last_start());
    }
    for (const returned_failure& f : rec.failures()) {
      if (!rec.serial(f.stage)) continue;
      const std::vector<std::uint64_t>& seen = rec.order(f.stage);
      EXPECT_EQ(*std::max_element(seen.begin(), seen.end()), f.chunk) << "serial stage " << f.stage;
    }
    if (HasFailure()) break;
  }
}

}  // namespace

namespace {

// An input of unknown length: the first stage says where the chunks end
// (kStageEnd), at 0, within the first slots' worth and well after; every
// earlier chunk passes every stage, no later one runs any, and the run
// ends without a failure.
TEST(ChunkPipelineTest, TheFirstStageEndsTheChunks) {
  for (const std::uint64_t end : {0u, 1u, 3u, 57u})
    for (const unsigned workers : {1u, 8u}) {
      SCOPED_TRACE(::testing::Message() << "end at " << end << ", workers " << workers);
      std::mutex mu;
      std::vector<std::uint64_t> passed;  // chunks that left the last stage
      std::uint64_t asked = 0;            // first-stage calls
      const std::vector<pipeline_stage> stages = {
          {true, [&](std::uint64_t c, unsigned) {
             const std::lock_guard<std::mutex> lock(mu);
             ++asked;
             return c < end ? 0 : kStageEnd;
           }},
          {false, [](std::uint64_t, unsigned) { return 0; }},
          {true, [&](std::uint64_t c, unsigned) {
             const std::lock_guard<std::mutex> lock(mu);
             passed.push_back(c);
             return 0;
           }},
      };
      const stage_failure got = run_chunks(std::numeric_limits<std::uint64_t>::max(), 4, workers, stages);
      EXPECT_EQ(got.code, 0);
      EXPECT_EQ(asked, end + 1);
      ASSERT_EQ(passed.size(), end);
      for (std::uint64_t i = 0; i < end; ++i) EXPECT_EQ(passed[i], i);
    }
}

}  // namespace
