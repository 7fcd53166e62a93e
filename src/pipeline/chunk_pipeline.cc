#include "pipeline/chunk_pipeline.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "io/interrupt.h"

namespace {

struct run_state {
  std::uint64_t count = 0;
  const std::vector<pipeline_stage>* stages = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t started = 0;             // chunks that entered the first stage
  std::uint64_t finished = 0;            // chunks 0..finished-1 left the last stage (in order)
  std::vector<std::uint64_t> chunk_of;   // per slot: the chunk in it
  std::vector<int> next_stage;           // per slot: its chunk's next stage (stages.size(): done)
  std::vector<bool> busy;                // per slot: a stage of its chunk is running
  std::vector<std::uint64_t> serial_next;  // per stage: the chunk a serial stage takes next
  std::vector<bool> done;                // per slot: the chunk passed every stage
  bool stopping = false;
  int running = 0;
  stage_failure failure;

  unsigned slots() const { return static_cast<unsigned>(chunk_of.size()); }

  // The oldest chunk with a stage it may run now: its slot, or -1.
  int pick() {
    const int last = static_cast<int>(stages->size());
    for (std::uint64_t c = finished; c < started; ++c) {
      const unsigned s = static_cast<unsigned>(c % slots());
      if (busy[s] || next_stage[s] >= last) continue;
      const int st = next_stage[s];
      if ((*stages)[st].serial && serial_next[st] != c) continue;
      return static_cast<int>(s);
    }
    return -1;
  }

  // Frees the slots of the finished chunks in order, and lets new ones in.
  void retire_and_admit() {
    const int last = static_cast<int>(stages->size());
    while (finished < started && next_stage[finished % slots()] >= last && !busy[finished % slots()]) ++finished;
    while (!stopping && started < count && started < finished + slots()) {
      // A run asked to stop starts no more chunks; those under way finish.
      if (interrupted()) {
        if (failure.code == 0) failure = stage_failure{kStageInterrupted, EINTR, 0, started};
        stopping = true;
        break;
      }
      const unsigned s = static_cast<unsigned>(started % slots());
      chunk_of[s] = started;
      next_stage[s] = 0;
      ++started;
    }
  }

  void work() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      retire_and_admit();
      const int s = stopping ? -1 : pick();
      if (s < 0) {
        if (running == 0 && (stopping || finished == count)) {
          cv.notify_all();
          return;
        }
        cv.wait(lock);
        continue;
      }
      const unsigned slot = static_cast<unsigned>(s);
      const std::uint64_t chunk = chunk_of[slot];
      const int st = next_stage[slot];
      busy[slot] = true;
      ++running;
      lock.unlock();
      errno = 0;
      const int code = (*stages)[st].run(chunk, slot);
      const int err = errno;
      lock.lock();
      --running;
      busy[slot] = false;
      if (code == kStageEnd && st == 0) {
        // The chunks end here; younger ones admitted have run no stage
        // (the first is serial), so they are simply not there.
        count = std::min(count, chunk);
        started = std::min(started, chunk);
      } else if (code != 0) {
        if (failure.code == 0 || chunk < failure.chunk) failure = stage_failure{code, err, st, chunk};
        stopping = true;
      } else {
        ++next_stage[slot];
        if ((*stages)[st].serial) ++serial_next[st];
      }
      cv.notify_all();
    }
  }
};

}  // namespace

stage_failure run_chunks(std::uint64_t count, unsigned slots, unsigned workers,
                         const std::vector<pipeline_stage>& stages) {
  run_state state;
  state.count = count;
  state.stages = &stages;
  slots = std::max(1u, slots);
  state.chunk_of.assign(slots, 0);
  state.next_stage.assign(slots, static_cast<int>(stages.size()));
  state.busy.assign(slots, false);
  state.serial_next.assign(stages.size(), 0);
  if (count == 0 || stages.empty()) return {};
  // A chunk's stages run one after another: more threads than chunks
  // would only wait (a small file is one chunk, on the caller's thread).
  workers = static_cast<unsigned>(std::min<std::uint64_t>(workers, count));
  std::vector<std::thread> threads;
  for (unsigned w = 1; w < workers; ++w) {
    try {
      threads.emplace_back([&state] {
        const worker_signal_scope worker;
        state.work();
      });
    } catch (const std::system_error&) {
      break;  // fewer threads only make it slower
    }
  }
  state.work();
  for (std::thread& t : threads) t.join();
  return state.failure;
}
