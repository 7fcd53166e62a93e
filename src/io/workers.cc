#include "io/workers.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "io/interrupt.h"

namespace {

constexpr unsigned kMaxWorkers = 16;

std::atomic<unsigned> g_count{0};

// The affinity mask is what the scheduler will actually give us;
// hardware_concurrency counts every CPU of the machine, which under a
// restricted mask (taskset, cgroups cpusets) starts threads that only wait
// for each other. A container's CPU quota is not visible here.
unsigned allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace

unsigned worker_count() {
  static const unsigned cpus = std::min(allowed_cpus(), kMaxWorkers);
  const unsigned set = g_count.load();
  return set != 0 ? set : cpus;
}

void set_worker_count(unsigned n) { g_count = n; }

void parallel_for(std::uint64_t n, const std::function<void(std::uint64_t)>& fn) {
  const unsigned workers = static_cast<unsigned>(std::min<std::uint64_t>(worker_count(), n));
  if (workers <= 1) {
    for (std::uint64_t i = 0; i < n; ++i) fn(i);
    return;
  }
  // Items are handed out in batches so tiny items do not all contend on the
  // counter, while a few batches per worker still even out the load.
  const std::uint64_t batch = std::max<std::uint64_t>(1, n / (std::uint64_t{workers} * 8));
  std::atomic<std::uint64_t> next{0};
  auto drain = [&] {
    for (;;) {
      const std::uint64_t first = next.fetch_add(batch);
      if (first >= n) return;
      const std::uint64_t last = std::min(n, first + batch);
      for (std::uint64_t i = first; i < last; ++i) fn(i);
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  for (unsigned w = 1; w < workers; ++w) {
    try {
      threads.emplace_back([&drain] {
        const worker_signal_scope worker;
        drain();
      });
    } catch (const std::system_error&) {
      break;  // fewer threads only make it slower
    }
  }
  drain();
  for (std::thread& t : threads) t.join();
}

void run_concurrently(const std::function<void()>& a, const std::function<void()>& b) {
  std::thread other;
  if (worker_count() > 1) {
    try {
      other = std::thread([&a] {
        const worker_signal_scope worker;
        a();
      });
    } catch (const std::system_error&) {
    }
  }
  if (!other.joinable()) a();
  b();
  if (other.joinable()) other.join();
}
