// Parity rows: pinned values, the reference against the definition, and
// every vector path against the reference.
#include "parity/parity_row.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "parity/gf256.h"
#include "parity/simd.h"

namespace {

using plane_ptrs = std::array<const std::uint8_t*, 8>;

// Eight planes of n random bytes, each its own exactly sized allocation so
// that reading past position n - 1 trips the sanitizer.
struct random_planes {
  // ptrs holds addresses inside these vectors, so a copy of the struct would still point into the
  // original's planes. Keep the original alive as long as ptrs is used.
  std::array<std::vector<std::uint8_t>, 8> bytes;
  plane_ptrs ptrs{};
  random_planes(std::mt19937& rng, std::size_t n) {
    for (int k = 0; k < 8; ++k) {
      bytes[k].resize(n);
      for (auto& b : bytes[k]) b = static_cast<std::uint8_t>(rng());
      ptrs[k] = bytes[k].data();
    }
  }
};

TEST(ParityRow, PinnedExample) {
  const std::uint8_t stripe[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  plane_ptrs planes{};
  for (int k = 0; k < 8; ++k) planes[k] = &stripe[k];
  // Each plane is a single byte long. Row 0 has weight 1 throughout, so it is the plain XOR: 0x11
  // ^ 0x22 ^ 0x33 is 0, 0x44 ^ 0x55 ^ 0x66 ^ 0x77 is 0 too, and 0x88 remains.
  const std::uint8_t expected[3] = {0x88, 0x0d, 0xeb};
  for (int row = 0; row < 3; ++row) {
    std::uint8_t out = 0, out_ref = 0;
    compute_parity_row(row, planes, 1, &out);
    compute_parity_row_ref(row, planes, 1, &out_ref);
    EXPECT_EQ(out, expected[row]) << "row " << row;
    EXPECT_EQ(out_ref, expected[row]) << "row " << row;
  }
}

TEST(ParityRow, ZeroStripesGiveZeroAndLengthZeroWritesNothing) {
  const std::vector<std::uint8_t> zeros(100, 0);
  plane_ptrs planes{};
  for (auto& p : planes) p = zeros.data();
  for (int row = 0; row < 3; ++row) {
    // The non-zero fill shows that a row is overwritten, not accumulated into: XORing zeros into
    // it would leave 0xa5.
    std::vector<std::uint8_t> out(100, 0xa5);
    compute_parity_row(row, planes, out.size(), out.data());
    EXPECT_EQ(out, zeros) << "row " << row;

    std::uint8_t sentinel = 0x5a;
    compute_parity_row(row, planes, 0, &sentinel);
    compute_parity_row_ref(row, planes, 0, &sentinel);
    EXPECT_EQ(sentinel, 0x5a);
    // Null planes and a null output must be accepted at length zero, since an empty vector's
    // data() may be null.
    plane_ptrs none{};
    compute_parity_row(row, none, 0, nullptr);  // nothing may be touched
  }
}

TEST(ParityRow, RefIsTheWeightedSumOfThePlanes) {
  std::mt19937 rng(11);
  random_planes in(rng, 257);
  for (int row = 0; row < 3; ++row) {
    std::vector<std::uint8_t> out(257);
    compute_parity_row_ref(row, in.ptrs, out.size(), out.data());
    for (std::size_t i = 0; i < out.size(); ++i) {
      std::uint8_t sum = 0;
      // The definition itself: output byte i depends only on byte i of each plane, weighted by the
      // row's coefficient and summed with XOR.
      for (int k = 0; k < 8; ++k) sum ^= gf256_mul(parity_coef(row, k), in.bytes[k][i]);
      ASSERT_EQ(out[i], sum) << "row " << row << " at " << i;
    }
  }
}

TEST(ParityRow, SingleStripeContributesItsWeight) {
  // One non-zero stripe at a time: the row is exactly coef * byte.
  for (int k = 0; k < 8; ++k) {
    std::array<std::vector<std::uint8_t>, 8> bytes;
    plane_ptrs planes{};
    for (int s = 0; s < 8; ++s) {
      // A byte of 1 times a weight is the weight itself, so the output shows the coefficient
      // directly. For k = 3 the three rows must be filled with 0x01, 0x08 and 0x40.
      bytes[s].assign(64, s == k ? 0x01 : 0x00);
      planes[s] = bytes[s].data();
    }
    for (int row = 0; row < 3; ++row) {
      std::vector<std::uint8_t> out(64);
      compute_parity_row(row, planes, out.size(), out.data());
      EXPECT_EQ(out, std::vector<std::uint8_t>(64, parity_coef(row, k))) << row << "," << k;
    }
  }
}

using row_fn = void (*)(int, const plane_ptrs&, std::size_t, std::uint8_t*);

struct row_path {
  const char* name;
  row_fn fn;
  // Decided on the running CPU. Tests skip a path when this is false, since calling it could hit
  // an instruction the CPU does not have.
  bool available;
};

// Named in test listings by the path, not by the bytes of the struct.
void PrintTo(const row_path& p, std::ostream* os) { *os << p.name; }

std::vector<row_path> row_paths() {
  // The dispatching entry point is listed on every platform, so the suite is never empty even
  // where no vector path is built.
  std::vector<row_path> paths = {{"dispatch", compute_parity_row, true}};
#if PLANESTORE_X86
  paths.push_back(
      {"ssse3", compute_parity_row_ssse3, static_cast<bool>(__builtin_cpu_supports("ssse3"))});
  paths.push_back(
      {"avx2", compute_parity_row_avx2, static_cast<bool>(__builtin_cpu_supports("avx2"))});
#endif
  return paths;
}

class ParityRowPath : public testing::TestWithParam<row_path> {};

void expect_matches_ref(const row_path& path, int row, std::size_t n, std::mt19937& rng) {
  // Fresh planes of exactly n bytes for each call, so a read past the end cannot land in the spare
  // room of a longer buffer.
  random_planes in(rng, n);
  std::vector<std::uint8_t> out(n), expected(n);
  compute_parity_row_ref(row, in.ptrs, n, expected.data());
  path.fn(row, in.ptrs, n, out.data());
  ASSERT_EQ(out, expected) << path.name << " row " << row << " length " << n;
}

TEST_P(ParityRowPath, MatchesRefOnRandomInput) {
  const row_path& path = GetParam();
  if (!path.available) GTEST_SKIP() << path.name << " not supported by this CPU";
  std::mt19937 rng(12);
  for (int row = 0; row < 3; ++row) {
    // Every length up to 200 is tried, so each possible tail after 16-byte or 32-byte steps
    // occurs, including inputs too short for a single step.
    for (std::size_t n = 0; n <= 200; ++n) expect_matches_ref(path, row, n, rng);
    // Two of these lengths are not multiples of a vector, so the switch from long runs to the tail
    // is covered too.
    for (std::size_t n : {4096u, 65536u + 7u, (1u << 19) + 31u}) {
      expect_matches_ref(path, row, n, rng);
    }
  }
}

// Because no output byte depends on its neighbours, a row computed in pieces must equal the row
// computed whole. This is what lets a caller split a span.
TEST_P(ParityRowPath, WorksOnAnyChunkOfASpan) {
  const row_path& path = GetParam();
  if (!path.available) GTEST_SKIP() << path.name << " not supported by this CPU";
  std::mt19937 rng(13);
  const std::size_t n = 1000;
  random_planes in(rng, n);
  for (int row = 0; row < 3; ++row) {
    std::vector<std::uint8_t> whole(n), pieces(n);
    compute_parity_row_ref(row, in.ptrs, n, whole.data());
    for (std::size_t off = 0; off < n;) {
      // Pieces are 1 to 77 bytes, cut to what is left. The 1 keeps the loop moving, and the uneven
      // lengths make later pieces start at unaligned addresses.
      const std::size_t len = std::min<std::size_t>(n - off, 1 + rng() % 77);
      plane_ptrs chunk{};
      // All eight pointers and the output move by the same offset; otherwise bytes from different
      // positions would be mixed.
      for (int k = 0; k < 8; ++k) chunk[k] = in.ptrs[k] + off;
      path.fn(row, chunk, len, pieces.data() + off);
      off += len;
    }
    EXPECT_EQ(pieces, whole) << path.name << " row " << row;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, ParityRowPath, testing::ValuesIn(row_paths()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
