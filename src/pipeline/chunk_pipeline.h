// An in-order pipeline of chunks over a fixed pool of workers and a fixed
// set of slots: the shape of parallel compressors that keep one sequential
// check value (a serial stage) beside parallel per-chunk work, with a
// token limit on what is in flight.
//
// Chunks 0..count-1 pass through the stages in order. A serial stage runs
// for one chunk at a time, in chunk order (reading a file, a running
// digest, writing a file); a parallel stage runs for any number of chunks
// at once. Chunk i works in slot i % slots and may enter its first stage
// only once chunk i - slots has left the last: memory is slots times
// whatever a slot holds, whatever the count. Workers take the oldest chunk
// with a stage ready, so the serial stages never wait on younger work.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

// What a stage that failed reports: its own reason (the caller's code) and
// the system's error number, which is per thread and so travels here.
struct stage_failure {
  int code = 0;        // 0: none
  int err = 0;         // errno of the failed call, or 0
  int stage = -1;      // the stage that failed
  std::uint64_t chunk = 0;
};

// The code of the failure a run gets when a signal asked it to stop
// (io/interrupt.h): no chunk starts after it; the ones running finish.
inline constexpr int kStageInterrupted = -1;

// What the first stage (serial) returns for a chunk that does not exist:
// an input of unknown length ended before it. The run then has that many
// chunks, and ends without a failure once the earlier ones are done.
inline constexpr int kStageEnd = -2;

struct pipeline_stage {
  bool serial = false;
  // Runs the stage for chunk in slot; returns 0, or a failure code (with
  // errno left set where a call failed).
  std::function<int(std::uint64_t chunk, unsigned slot)> run;
};

// Runs count chunks (at most: see kStageEnd) through the stages with up to workers threads (the
// caller's among them) and slots slots. When a stage fails, no chunk
// starts any more stage; the ones running finish. Returns the failure of
// the lowest chunk among those that failed (code 0 when none did).
stage_failure run_chunks(std::uint64_t count, unsigned slots, unsigned workers,
                         const std::vector<pipeline_stage>& stages);
