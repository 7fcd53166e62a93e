// SHA-256 throughput: the portable reference beside the digest the program
// uses (the SHA-extension kernel where the CPU has it), 64 B to 16 MiB.
#include "digest/sha256.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

// One timed loop hashes a fixed-seed pseudo-random buffer again and again, and the digest function
// is a template argument, so both registered benchmarks run the same code on identical input at
// each size.
std::vector<std::uint8_t> random_input(std::size_t n) {
  std::mt19937 rng(1);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

template <void (*Digest)(const std::uint8_t*, std::size_t, std::uint8_t*)>
void run_digest(benchmark::State& state) {
  const auto input = random_input(static_cast<std::size_t>(state.range(0)));
  std::uint8_t out[kSha256Bytes];
  for (auto _ : state) {
    Digest(input.data(), input.size(), out);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_sha256_digest_ref(benchmark::State& state) { run_digest<sha256_digest_ref>(state); }

void BM_sha256_digest(benchmark::State& state) {
  state.SetLabel(sha256_cpu_has_sha_ni() ? "sha-ni" : "portable");
  run_digest<sha256_digest>(state);
}

// 64 is 8 to the power 2 and 16 MiB is 8 to the power 8, so the range gives seven sizes, each
// exactly 8 times the one before.
BENCHMARK(BM_sha256_digest_ref)->RangeMultiplier(8)->Range(64, 16 << 20);
BENCHMARK(BM_sha256_digest)->RangeMultiplier(8)->Range(64, 16 << 20);

}  // namespace
