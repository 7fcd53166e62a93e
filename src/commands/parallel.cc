#include "commands/parallel.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace {

unsigned worker_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n, 1u, 16u);
}

}  // namespace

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
      threads.emplace_back(drain);
    } catch (const std::system_error&) {
      break;  // fewer threads only make it slower
    }
  }
  drain();
  for (std::thread& t : threads) t.join();
}

void run_concurrently(const std::function<void()>& a, const std::function<void()>& b) {
  std::thread other;
  try {
    other = std::thread(a);
  } catch (const std::system_error&) {
    a();
  }
  b();
  if (other.joinable()) other.join();
}
