// Bit-plane transposition throughput, the word-at-a-time reference beside
// the dispatched fast path. Bytes per second count file bytes.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "format/planes.h"

namespace {

// Times the conversion between a file's bytes and its eight bit planes in both directions. A
// fixture fills the file from a fixed seed and splits it with the reference conversion, which
// gives the reverse direction a valid source; the forward direction overwrites those same planes.
// The kernel is a template argument, and comparing it with the dispatched entry point decides
// whether a run gets a label.
struct striped_file {
  std::vector<std::uint8_t> data;
  plane_set planes;

  explicit striped_file(std::size_t n) : data(n) {
    std::mt19937 rng(1);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    for (auto& p : planes) p.resize(stripe_len_for(n));
    // This has to follow the resizing: out() hands over raw pointers into the planes, and a later
    // resize could move their storage.
    to_bit_planes_ref(data.data(), n, out());
  }
  std::array<std::uint8_t*, 8> out() {
    std::array<std::uint8_t*, 8> a;
    for (int k = 0; k < 8; ++k) a[k] = planes[k].data();
    return a;
  }
  std::array<const std::uint8_t*, 8> in() const {
    std::array<const std::uint8_t*, 8> a;
    for (int k = 0; k < 8; ++k) a[k] = planes[k].data();
    return a;
  }
};

// Names the kernel the dispatched entry points chose on this machine.
void label_dispatch(benchmark::State& state, bool dispatched) {
  if (dispatched) state.SetLabel(bit_planes_use_avx2() ? "avx2" : "ref (no avx2)");
}

template <auto Kernel>
void bm_to_planes(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  striped_file f(n);
  const auto dst = f.out();
  for (auto _ : state) {
    Kernel(f.data.data(), n, dst);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  label_dispatch(state, Kernel == &to_bit_planes);
}

template <auto Kernel>
void bm_from_planes(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  striped_file f(n);
  const auto src = f.in();
  std::vector<std::uint8_t> out(n);
  for (auto _ : state) {
    Kernel(src, n, out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  label_dispatch(state, Kernel == &from_bit_planes);
}

void transpose_sizes(benchmark::internal::Benchmark* b) {
  // Range keeps both ends and fills in the powers of 16 between them: 1024, 4096, 65536, 1048576
  // and 16777216 bytes. The first step is therefore only fourfold. The warm-up of 0.05 s runs
  // before measuring and is not counted.
  b->RangeMultiplier(16)->Range(1 << 10, 16 << 20)->MinWarmUpTime(0.05);
}

BENCHMARK(bm_to_planes<to_bit_planes_ref>)->Name("to_bit_planes_ref")->Apply(transpose_sizes);
BENCHMARK(bm_to_planes<to_bit_planes>)->Name("to_bit_planes")->Apply(transpose_sizes);
BENCHMARK(bm_from_planes<from_bit_planes_ref>)
    ->Name("from_bit_planes_ref")
    ->Apply(transpose_sizes);
BENCHMARK(bm_from_planes<from_bit_planes>)->Name("from_bit_planes")->Apply(transpose_sizes);

}  // namespace
