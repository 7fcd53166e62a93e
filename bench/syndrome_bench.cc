// Syndrome and correction throughput over one 4 MiB file span (eight planes
// of 512 KiB), healthy and with wrong bytes scattered over it. Bytes per
// second count the file bytes the call covers (8 x stripe length), as the
// parity benchmarks do.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "parity/parity_row.h"
#include "parity/syndrome.h"

namespace {

constexpr std::size_t kStripe = 512 << 10;

struct damaged_span {
  std::array<std::vector<std::uint8_t>, 8> planes;
  std::array<std::vector<std::uint8_t>, 3> rows;
  struct hit {
    int stripe;
    std::size_t at;
    std::uint8_t by;
  };
  std::vector<hit> hits;  // one wrong data byte at each of these positions

  explicit damaged_span(unsigned wrong_per_million) {
    std::mt19937 rng(3);
    for (auto& p : planes) {
      p.resize(kStripe);
      for (auto& b : p) b = static_cast<std::uint8_t>(rng());
    }
    std::array<const std::uint8_t*, 8> in{};
    for (int k = 0; k < 8; ++k) in[k] = planes[k].data();
    for (int r = 0; r < 3; ++r) {
      rows[r].resize(kStripe);
      compute_parity_row(r, in, kStripe, rows[r].data());
    }
    for (std::size_t i = 0; i < kStripe; ++i) {
      if (rng() % 1000000 < wrong_per_million) {
        hits.push_back(
            {static_cast<int>(rng() % 7), i, static_cast<std::uint8_t>(1 + rng() % 255)});
      }
    }
    spoil();
  }
  // Puts the damage (back) in; stripe 7 is never hit, so it can be dead.
  void spoil() {
    for (const hit& h : hits) planes[h.stripe][h.at] ^= h.by;
  }
  std::array<std::uint8_t*, 8> plane_ptrs() {
    std::array<std::uint8_t*, 8> p{};
    for (int k = 0; k < 8; ++k) p[k] = planes[k].data();
    return p;
  }
  std::array<const std::uint8_t*, 3> row_ptrs() const {
    return {rows[0].data(), rows[1].data(), rows[2].data()};
  }
};

void bm_syndromes(benchmark::State& state) {
  damaged_span s(0);
  std::array<const std::uint8_t*, 8> planes{};
  for (int k = 0; k < 8; ++k) planes[k] = s.planes[k].data();
  std::size_t inconsistent = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(stripe_syndromes(s.row_ptrs(), planes, kStripe, {}, inconsistent));
    benchmark::DoNotOptimize(inconsistent);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 8 * kStripe);
}

// range(0): wrong bytes per million positions; range(1): 1 for stripe 7 dead.
void bm_correct(benchmark::State& state) {
  damaged_span s(static_cast<unsigned>(state.range(0)));
  const std::vector<int> dead = state.range(1) != 0 ? std::vector<int>{7} : std::vector<int>{};
  correction_counts counts;
  for (auto _ : state) {
    if (correct_stripes(dead, s.row_ptrs(), s.plane_ptrs(), kStripe, counts) != 0) {
      state.SkipWithError("correction refused");
      break;
    }
    s.spoil();
    benchmark::ClobberMemory();
  }
  if (counts.uncorrectable != 0) state.SkipWithError("a single wrong byte was left");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 8 * kStripe);
  state.counters["wrong"] = static_cast<double>(s.hits.size());
}

BENCHMARK(bm_syndromes);
BENCHMARK(bm_correct)->ArgsProduct({{0, 100, 1000, 10000}, {0, 1}});

}  // namespace
