// The one thread facility of the program: how many workers a run may use,
// and small helpers that spread independent work over them. Results never
// depend on how many threads ran them.
#pragma once

#include <cstdint>
#include <functional>

// The CPUs this process may run on (its affinity mask), capped at 16, or
// the test setting when there is one. At least 1.
unsigned worker_count();

// A test-only setting: n workers from now on, whatever the CPUs (0
// restores the default): one, so that a fault countdown meets the same
// call every time, or more than the machine has, to show that results do
// not depend on the number.
void set_worker_count(unsigned n);

// Calls fn(i) for every i in [0, n), on up to worker_count() threads.
void parallel_for(std::uint64_t n, const std::function<void(std::uint64_t)>& fn);

// Runs a and b at the same time (one after the other with one worker) and
// returns when both are done.
void run_concurrently(const std::function<void()>& a, const std::function<void()>& b);
