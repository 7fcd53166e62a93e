// Parity row and reconstruction throughput, reference beside fast path.
// Bytes per second count the span's bytes over all eight data stripes
// (8 x stripe length), i.e. the stored file bytes the call covers.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "parity/gf256.h"
#include "parity/parity_row.h"
#include "parity/reconstruct.h"

namespace {

// Times three operations: computing one parity row from eight planes, rebuilding up to three
// planes from the rows, and multiply-and-add over a single region. A fixture fills the planes from
// a fixed seed and derives three rows from them with the fast path, so reconstruction starts from
// rows that belong to the planes. Kernels arrive as function pointers, which lets the fast and
// reference variants share one body, and each is called once before its timed loop.
constexpr int kPlanes = 8;

struct span_data {
  std::array<std::vector<std::uint8_t>, kPlanes> planes;
  std::array<std::vector<std::uint8_t>, 3> rows;

  explicit span_data(std::size_t n) {
    std::mt19937 rng(1);
    for (auto& p : planes) {
      p.resize(n);
      for (auto& b : p) b = static_cast<std::uint8_t>(rng());
    }
    // The pointers are taken only after every plane has its final size, since resizing a vector
    // can move its bytes.
    const auto in = inputs();
    for (int r = 0; r < 3; ++r) {
      rows[r].resize(n);
      compute_parity_row(r, in, n, rows[r].data());
    }
  }
  std::array<const std::uint8_t*, kPlanes> inputs() const {
    std::array<const std::uint8_t*, kPlanes> in{};
    for (int k = 0; k < kPlanes; ++k) in[k] = planes[k].data();
    return in;
  }
};

using row_fn = void (*)(int, const std::array<const std::uint8_t*, 8>&, std::size_t,
                        std::uint8_t*);

void bm_parity_row(benchmark::State& state, row_fn fn, int row) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const span_data data(n);
  const auto in = data.inputs();
  std::vector<std::uint8_t> out(n);
  fn(row, in, n, out.data());  // warm caches and tables
  for (auto _ : state) {
    fn(row, in, n, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // The count does not depend on which row is computed: with n = 4096, each iteration counts 8 x
  // 4096 = 32768 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPlanes *
                          static_cast<std::int64_t>(n));
}

using solve_fn = int (*)(std::span<const int>, const std::array<const std::uint8_t*, 3>&,
                         const std::array<std::uint8_t*, 8>&, std::size_t);

void bm_reconstruct(benchmark::State& state, solve_fn fn, int dead_count) {
  const auto n = static_cast<std::size_t>(state.range(0));
  span_data data(n);
  // The first dead_count entries are used: 1 loses plane 1, 2 loses planes 1 and 4, and 3 loses
  // all of 1, 4 and 6. The span below would run past this list for a count above 3.
  const std::vector<int> dead = {1, 4, 6};
  const std::span<const int> lost(dead.data(), static_cast<std::size_t>(dead_count));
  std::array<std::uint8_t*, kPlanes> planes{};
  // The solver takes writable planes and rebuilds in place, so the fixture is not const here. The
  // lost planes are not cleared between iterations; they still hold their earlier contents when
  // the next call starts.
  for (int k = 0; k < kPlanes; ++k) planes[k] = data.planes[k].data();
  const std::array<const std::uint8_t*, 3> rows = {data.rows[0].data(), data.rows[1].data(),
                                                   data.rows[2].data()};
  // Besides warming up, this call is the one whose result is checked. A refusal marks the
  // benchmark as failed and keeps the timed loop from running, so the loop itself need not test
  // each result.
  if (fn(lost, rows, planes, n) != 0) state.SkipWithError("reconstruction refused");
  for (auto _ : state) {
    benchmark::DoNotOptimize(fn(lost, rows, planes, n));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPlanes *
                          static_cast<std::int64_t>(n));
}

using region_kernel = void (*)(std::uint8_t, const std::uint8_t*, std::uint8_t*, std::size_t);

// Bytes here are the source region's bytes.
void bm_mul_add_region(benchmark::State& state, region_kernel fn) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const span_data data(n);
  std::vector<std::uint8_t> dst(n);
  // dst starts as zeros and is not reset between calls, so each iteration adds into what the one
  // before left.
  fn(0x8e, data.planes[0].data(), dst.data(), n);
  for (auto _ : state) {
    fn(0x8e, data.planes[0].data(), dst.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(n));
}

// With a multiplier of 4 the fast variants run at seven sizes, from 4096 to 16777216 bytes, and
// the reference variants at the first five, up to 1048576.
constexpr std::int64_t kMin = 4 << 10;
constexpr std::int64_t kMax = 16 << 20;
constexpr std::int64_t kRefMax = 1 << 20;  // the byte-at-a-time paths are slow

// One use registers two benchmarks; r is both pasted into their names and passed as the row, so 0
// gives row0_fast and row0_ref. The last statement has no semicolon because the use supplies it.
#define PARITY_ROW_BENCH(r)                                                       \
  BENCHMARK_CAPTURE(bm_parity_row, row##r##_fast, compute_parity_row, r)        \
      ->RangeMultiplier(4)                                                          \
      ->Range(kMin, kMax);                                                          \
  BENCHMARK_CAPTURE(bm_parity_row, row##r##_ref, compute_parity_row_ref, r)     \
      ->RangeMultiplier(4)                                                          \
      ->Range(kMin, kRefMax)

PARITY_ROW_BENCH(0);
PARITY_ROW_BENCH(1);
PARITY_ROW_BENCH(2);

// n becomes dead_count in bm_reconstruct, so it must lie between 1 and 3.
#define RECONSTRUCT_BENCH(n)                                                      \
  BENCHMARK_CAPTURE(bm_reconstruct, dead##n##_fast, reconstruct_stripes, n)    \
      ->RangeMultiplier(4)                                                           \
      ->Range(kMin, kMax);                                                           \
  BENCHMARK_CAPTURE(bm_reconstruct, dead##n##_ref, reconstruct_stripes_ref, n) \
      ->RangeMultiplier(4)                                                           \
      ->Range(kMin, kRefMax)

RECONSTRUCT_BENCH(1);
RECONSTRUCT_BENCH(2);
RECONSTRUCT_BENCH(3);

BENCHMARK_CAPTURE(bm_mul_add_region, fast, gf256_mul_add_region)
    ->RangeMultiplier(4)
    ->Range(kMin, kMax);
BENCHMARK_CAPTURE(bm_mul_add_region, ref, gf256_mul_add_region_ref)
    ->RangeMultiplier(4)
    ->Range(kMin, kRefMax);

}  // namespace
