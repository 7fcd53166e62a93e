// Small helpers to spread independent work over the machine's cores. The
// work items must not depend on each other; results never depend on how
// many threads ran them.
#pragma once

#include <cstdint>
#include <functional>

// Calls fn(i) for every i in [0, n), on up to hardware_concurrency threads.
void parallel_for(std::uint64_t n, const std::function<void(std::uint64_t)>& fn);

// Runs a and b at the same time and returns when both are done.
void run_concurrently(const std::function<void()>& a, const std::function<void()>& b);
