// Bit-plane striping: the word transpose, file bytes <-> planes (reference
// and fast kernels), and loading a file's span with the dead-stripe rule.
#include "format/planes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "cli/config.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// The same seed gives the same bytes on every run, so a failing size can be reproduced. Each byte
// is the low eight bits of one generator draw.
bytes random_data(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Eight planes, each its own allocation of exactly stripe_len bytes, so a
// kernel that touches a byte past a plane's end trips the sanitizer.
struct planes_buf {
  explicit planes_buf(std::size_t size) {
    // The nonzero fill makes a plane byte that a kernel leaves unwritten show up as 0xA5 where
    // zeros or computed bits are expected. For size 0 the planes are empty.
    for (auto& p : planes) p.assign(stripe_len_for(size), 0xA5);
  }
  // The pointers borrow from planes and hold only while those vectors are neither resized nor
  // destroyed.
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
  plane_set planes;
};

// The bit mapping written out one bit at a time, independent of the word
// transpose: bit j of plane k byte m is bit k of file byte 8m + j.
plane_set planes_by_definition(const bytes& file) {
  plane_set p;
  // Bits are only ORed in below, so the planes must start at zero; this also leaves the padding
  // bits of the last byte zero.
  for (auto& v : p) v.assign(stripe_len_for(file.size()), 0);
  for (std::size_t i = 0; i < file.size(); ++i)
    for (int k = 0; k < 8; ++k)
      if (file[i] >> k & 1) p[k][i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  return p;
}

// Bit 8r + c moves to bit 8c + r. Input 2 is row 0, column 1, so it lands in row 1, column 0,
// which is bit 8, or 256.
TEST(Transpose, CheckValues) {
  const struct {
    std::uint64_t in, out;
  } cases[] = {
      {0, 0},
      {~0ull, ~0ull},
      {1, 1},
      {2, 256},
      {128, 1ull << 56},
      {0x8000000000000000ull, 0x8000000000000000ull},
      {0xFF, 0x0101010101010101ull},  // one row becomes one column
  };
  for (const auto& c : cases) EXPECT_EQ(transpose_8x8(c.in), c.out) << std::hex << c.in;
}

TEST(Transpose, MovesEveryBitAndIsItsOwnInverse) {
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c)
      EXPECT_EQ(transpose_8x8(1ull << (8 * r + c)), 1ull << (8 * c + r)) << r << "," << c;
  // Single bits fix the mapping; random words then check that many bits moved together do not
  // disturb one another.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 1000; ++i) {
    const std::uint64_t w = rng();
    EXPECT_EQ(transpose_8x8(transpose_8x8(w)), w);
  }
}

TEST(BitPlanes, StripeLen) {
  EXPECT_EQ(stripe_len_for(0), 0u);
  EXPECT_EQ(stripe_len_for(1), 1u);
  EXPECT_EQ(stripe_len_for(8), 1u);
  EXPECT_EQ(stripe_len_for(9), 2u);
  // Rounding up by adding 7 first would wrap around here and give 0 instead of 2^61.
  EXPECT_EQ(stripe_len_for(~0ull), 1ull << 61);
}

// In "ABCDEFGH" (0x41 to 0x48) bit 0 is set in bytes 0, 2, 4 and 6, so plane 0 is 0x55; only H has
// bit 3, so plane 3 is 0x80.
TEST(BitPlanes, WorkedExamples) {
  const struct {
    std::string file;
    std::array<std::uint8_t, 8> stripes;
  } cases[] = {
      {"ABCDEFGH", {0x55, 0x66, 0x78, 0x80, 0x00, 0x00, 0xFF, 0x00}},
      {"abc", {0x05, 0x06, 0x00, 0x00, 0x00, 0x07, 0x07, 0x00}},
  };
  for (const auto& c : cases) {
    const bytes file(c.file.begin(), c.file.end());
    for (auto to : {to_bit_planes_ref, to_bit_planes}) {
      planes_buf p(file.size());
      to(file.data(), file.size(), p.out());
      for (int k = 0; k < 8; ++k) {
        ASSERT_EQ(p.planes[k].size(), 1u);
        EXPECT_EQ(p.planes[k][0], c.stripes[k]) << c.file << " plane " << k;
      }
    }
    for (auto from : {from_bit_planes_ref, from_bit_planes}) {
      std::array<const std::uint8_t*, 8> in;
      // Each plane is a single byte here, so the address of the expected value serves as the whole
      // plane.
      for (int k = 0; k < 8; ++k) in[k] = &c.stripes[k];
      bytes back(file.size());
      from(in, back.size(), back.data());
      EXPECT_EQ(back, file) << c.file;
    }
  }
}

TEST(BitPlanes, ReferenceMatchesBitMappingAndRoundTrips) {
  std::vector<std::size_t> sizes;
  for (std::size_t n = 0; n <= 100; ++n) sizes.push_back(n);
  for (std::size_t n : {4095u, 4096u, 65537u, (1u << 20) + 3}) sizes.push_back(n);
  for (std::size_t n : sizes) {
    const bytes file = random_data(n, static_cast<std::uint32_t>(n));
    planes_buf p(n);
    to_bit_planes_ref(file.data(), n, p.out());
    // A round trip alone would accept a wrong mapping that its inverse undoes, so the smaller
    // sizes are also compared with the bit-by-bit definition, which is slow for large files.
    if (n <= 4096) {
      ASSERT_EQ(p.planes, planes_by_definition(file)) << n;
    }
    bytes back(n);
    from_bit_planes_ref(p.in(), n, back.data());
    ASSERT_EQ(back, file) << n;
  }
}

TEST(BitPlanes, FastMatchesReference) {
  if (!bit_planes_use_avx2()) GTEST_SKIP() << "no AVX2 on this CPU";
  std::vector<std::size_t> sizes;
  for (std::size_t n = 0; n <= 300; ++n) sizes.push_back(n);
  for (std::size_t n : {4096u, 65536u + 63, (1u << 20) + 5, (3u << 20) + 64}) sizes.push_back(n);
  for (std::size_t n : sizes) {
    const bytes file = random_data(n, static_cast<std::uint32_t>(n * 31 + 1));
    planes_buf ref(n), fast(n);
    to_bit_planes_ref(file.data(), n, ref.out());
    to_bit_planes(file.data(), n, fast.out());
    ASSERT_EQ(fast.planes, ref.planes) << n;

    // Random planes, padding bits included, exercise the inverse on inputs
    // the forward direction never produces.
    planes_buf noisy(n);
    // Seeds differ per plane, so swapped planes cannot go unnoticed. When n is not a multiple of
    // 8, the unused high bits of the last bytes are random too.
    for (int k = 0; k < 8; ++k)
      noisy.planes[k] = random_data(noisy.planes[k].size(), static_cast<std::uint32_t>(n + k));
    bytes out_ref(n), out_fast(n);
    from_bit_planes_ref(noisy.in(), n, out_ref.data());
    from_bit_planes(noisy.in(), n, out_fast.data());
    ASSERT_EQ(out_fast, out_ref) << n;
  }
}

TEST(BitPlanes, PaddingBitsAreZeroAndIgnored) {
  for (std::size_t n = 1; n < 8; ++n) {
    const bytes file(n, 0xFF);
    planes_buf p(n);
    to_bit_planes(file.data(), n, p.out());
    // For n = 3 each plane byte is 0b111; the five bits above belong to no file byte.
    for (int k = 0; k < 8; ++k) EXPECT_EQ(p.planes[k][0], (1u << n) - 1) << n;
    // Setting the padding bits must change nothing in the bytes read back.
    for (auto& plane : p.planes) plane[0] = 0xFF;
    bytes back(n);
    from_bit_planes(p.in(), n, back.data());
    EXPECT_EQ(back, file);
  }
}

TEST(BitPlanes, ChunksAtMultiplesOfEightAgreeWithOnePass) {
  const std::size_t n = 1000 + 3;
  const bytes file = random_data(n, 99);
  planes_buf whole(n), chunked(n);
  to_bit_planes(file.data(), n, whole.out());
  // A chunk has to start on a multiple of 8 to begin on a whole plane byte: 136 file bytes fill 17
  // bytes per plane. Only the last chunk, 51 bytes at offset 952, may end inside one; it fills
  // plane bytes 119 to 125.
  for (std::size_t at = 0; at < n; at += 136) {
    const std::size_t len = std::min<std::size_t>(136, n - at);
    std::array<std::uint8_t*, 8> dst = chunked.out();
    for (auto& d : dst) d += at / 8;
    to_bit_planes(file.data() + at, len, dst);
  }
  EXPECT_EQ(chunked.planes, whole.planes);
}

}  // namespace
