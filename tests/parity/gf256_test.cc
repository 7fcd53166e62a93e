// GF(2^8) tables, field laws and the region multiply-accumulate kernel.
#include "parity/gf256.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "parity/simd.h"

namespace {

// Shift-and-add product reduced by the field polynomial: an independent
// definition of the field, not using the tables.
std::uint8_t slow_mul(std::uint8_t a, std::uint8_t b) {
  // x holds a times 2^bit and r gathers the x of each set bit in b. For 0x80 * 2, bit 0 adds
  // nothing, x doubles to 0x100 and is reduced, and bit 1 adds that to r, which must give the 0x1d
  // pinned below as exp[8].
  unsigned x = a, r = 0;
  for (int bit = 0; bit < 8; ++bit) {
    if (b & (1u << bit)) r ^= x;
    x <<= 1;
    // Reducing after each doubling keeps x within eight bits, so the final cast drops nothing.
    if (x & 0x100) x ^= kGf256Poly;
  }
  return static_cast<std::uint8_t>(r);
}

std::vector<std::uint8_t> random_bytes(std::mt19937& rng, std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

TEST(Gf256, PinnedTableEntries) {
  const gf256_tables& t = gf256();
  EXPECT_EQ(t.exp[0], 1);
  EXPECT_EQ(t.exp[1], 2);
  EXPECT_EQ(t.exp[8], 0x1d);
  // 0x8e is the inverse of 2, the last power before the cycle returns to 1.
  EXPECT_EQ(t.exp[254], 0x8e);
  EXPECT_EQ(t.exp[255], 1);
  // The powers repeat every 255 entries, and 510 is twice that. Two logs add up to at most 254 +
  // 254 = 508, so a sum of logs can index exp without a modulo.
  EXPECT_EQ(t.exp[510], 1);
  EXPECT_EQ(t.exp[511], 2);
  EXPECT_EQ(t.log[1], 0);
  EXPECT_EQ(t.log[2], 1);
  EXPECT_EQ(t.log[0x1d], 8);
}

TEST(Gf256, ExpIsAPermutationOfTheNonZeroBytesAndLogInvertsIt) {
  const gf256_tables& t = gf256();
  std::set<int> seen;
  for (int i = 0; i < 255; ++i) {
    EXPECT_NE(t.exp[i], 0) << i;
    seen.insert(t.exp[i]);
    // Only non-zero bytes are looked up, since zero is no power of 2 and has no logarithm.
    EXPECT_EQ(t.log[t.exp[i]], i);
  }
  EXPECT_EQ(seen.size(), 255u);
  for (int i = 255; i < 512; ++i) EXPECT_EQ(t.exp[i], t.exp[i - 255]) << i;
}

TEST(Gf256, MulMatchesShiftAndAddForAllPairs) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      // All 65536 pairs are compared, zero operands included, where a product through logarithms
      // needs a special case.
      ASSERT_EQ(gf256_mul(a, b), slow_mul(a, b)) << a << " * " << b;
    }
  }
}

TEST(Gf256, FieldLawsOverAllElements) {
  // Full 256^3 triples are checked through a 256x256 product table so the
  // loop stays cheap under sanitizers.
  std::vector<std::uint8_t> mul(256 * 256);
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) mul[a * 256 + b] = gf256_mul(a, b);
  }
  auto m = [&](int a, int b) { return mul[a * 256 + b]; };
  for (int a = 0; a < 256; ++a) {
    EXPECT_EQ(m(a, 1), a);
    EXPECT_EQ(m(a, 0), 0);
    // Zero has no inverse, so it is left out.
    if (a != 0) {
      EXPECT_EQ(gf256_mul(a, gf256_inv(a)), 1) << a;
    }
    for (int b = 0; b < 256; ++b) {
      ASSERT_EQ(m(a, b), m(b, a));
      for (int c = 0; c < 256; ++c) {
        ASSERT_EQ(m(m(a, b), c), m(a, m(b, c))) << a << " " << b << " " << c;
        // Addition in the field is XOR, so this is the distributive law. The parity sums and the
        // split into nibble tables both rest on it.
        ASSERT_EQ(m(a, b ^ c), m(a, b) ^ m(a, c)) << a << " " << b << " " << c;
      }
    }
  }
  EXPECT_EQ(gf256_inv(1), 1);
}

TEST(Gf256, ParityCoefficients) {
  // Entry [r][k] is 2^(r*k). Row 2, column 4 is 2^8, which reduces to 0x1d, and row 2, column 7 is
  // 2^14, which reduces to 0x13.
  const std::uint8_t expected[3][8] = {
      {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01},
      {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80},
      {0x01, 0x04, 0x10, 0x40, 0x1d, 0x74, 0xcd, 0x13},
  };
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 8; ++k) EXPECT_EQ(parity_coef(r, k), expected[r][k]) << r << "," << k;
  }
  // A row or column out of range gives weight 0 instead of reading outside a table.
  EXPECT_EQ(parity_coef(3, 1), 0);
  EXPECT_EQ(parity_coef(-1, 1), 0);
  EXPECT_EQ(parity_coef(1, 8), 0);
}

TEST(Gf256, NibbleTablesSplitEveryProduct) {
  for (int c = 0; c < 256; ++c) {
    const gf256_nibble_mul& nt = gf256_nibble_table(c);
    for (int x = 0; x < 256; ++x) {
      // A byte is the XOR of its low and high nibble parts, so two 16-entry lookups give the
      // product. For x = 0xca they are lo[10] and hi[12], the latter standing for c * 0xc0.
      ASSERT_EQ(nt.lo[x & 15] ^ nt.hi[x >> 4], gf256_mul(c, x)) << c << " " << x;
    }
  }
}

TEST(Gf256, TablesAreTheSameFromConcurrentThreads) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates under them.
  std::vector<const gf256_tables*> seen(4);
  for (int i = 0; i < 4; ++i) {
    // i is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&seen, i] { seen[i] = &gf256(); });
  }
  for (auto& th : threads) th.join();
  for (auto* p : seen) EXPECT_EQ(p, &gf256());
}

TEST(Gf256MulAddRegion, RefIsTheBytewiseProduct) {
  std::mt19937 rng(7);
  const auto src = random_bytes(rng, 300);
  // Factor 0 must leave dst as it was and factor 1 must be a plain XOR.
  for (int c : {0, 1, 2, 0x1d, 0x8e, 0xff}) {
    auto dst = random_bytes(rng, src.size());
    // The region call adds to what dst already holds, so the expected bytes start from a copy of
    // it.
    auto expected = dst;
    for (std::size_t i = 0; i < src.size(); ++i) expected[i] ^= gf256_mul(c, src[i]);
    gf256_mul_add_region_ref(c, src.data(), dst.data(), dst.size());
    EXPECT_EQ(dst, expected) << c;
  }
}

TEST(Gf256MulAddRegion, SameBufferAsSourceAndDestination) {
  std::mt19937 rng(8);
  std::array<std::uint8_t, 100> buf{}, expected{};
  for (std::size_t i = 0; i < buf.size(); ++i) {
    buf[i] = static_cast<std::uint8_t>(rng());
    // With one buffer in both roles each byte b becomes b ^ 0x53*b. The product must use b before
    // it is overwritten. At 100 bytes, both 16-byte and 32-byte steps leave a tail of 4.
    expected[i] = buf[i] ^ gf256_mul(0x53, buf[i]);
  }
  gf256_mul_add_region(0x53, buf.data(), buf.data(), buf.size());
  EXPECT_EQ(buf, expected);
}

using region_fn = void (*)(std::uint8_t, const std::uint8_t*, std::uint8_t*, std::size_t);

struct region_path {
  const char* name;
  region_fn fn;
  // Found at run time: a path can be compiled in and still use instructions this CPU lacks, so the
  // tests must check this flag before calling fn.
  bool available;
};

// Named in test listings by the path, not by the bytes of the struct.
void PrintTo(const region_path& p, std::ostream* os) { *os << p.name; }

std::vector<region_path> region_paths() {
  std::vector<region_path> paths = {{"dispatch", gf256_mul_add_region, true}};
#if PLANESTORE_X86
  paths.push_back({"ssse3", gf256_mul_add_region_ssse3,
                   static_cast<bool>(__builtin_cpu_supports("ssse3"))});
  paths.push_back({"avx2", gf256_mul_add_region_avx2,
                   static_cast<bool>(__builtin_cpu_supports("avx2"))});
#endif
  return paths;
}

class Gf256RegionPath : public testing::TestWithParam<region_path> {};

// Every buffer is exactly sized, so it ends where its allocation ends and
// any read or write past it trips the sanitizer.
void expect_matches_ref(const region_path& path, std::uint8_t c, std::size_t n,
                        std::mt19937& rng) {
  const auto src = random_bytes(rng, n);
  // Random old content in dst shows up a path that overwrites instead of accumulating.
  auto dst = random_bytes(rng, n);
  auto expected = dst;
  gf256_mul_add_region_ref(c, src.data(), expected.data(), n);
  path.fn(c, src.data(), dst.data(), n);
  ASSERT_EQ(dst, expected) << path.name << " c=" << int(c) << " n=" << n;
}

TEST_P(Gf256RegionPath, MatchesRefOnRandomInput) {
  const region_path& path = GetParam();
  if (!path.available) GTEST_SKIP() << path.name << " not supported by this CPU";
  std::mt19937 rng(9);
  // Lengths 0 to 200 cover every remainder of a 16-byte or 32-byte step, as well as inputs shorter
  // than one vector.
  for (std::size_t n = 0; n <= 200; ++n) {
    for (int c : {0, 1, 2, 0xca, static_cast<int>(rng() & 0xff)}) {
      expect_matches_ref(path, static_cast<std::uint8_t>(c), n, rng);
    }
  }
  // The odd additions make long runs end in a partial vector as well.
  for (std::size_t n : {4096u, 65536u + 13u, (1u << 20) + 31u}) {
    expect_matches_ref(path, 0x8e, n, rng);
    expect_matches_ref(path, 1, n, rng);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, Gf256RegionPath, testing::ValuesIn(region_paths()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Gf256, DispatchPicksTheWidestPathTheCpuHas) {
#if PLANESTORE_X86
  // AVX2 is asked for first because a CPU that has it also reports SSSE3.
  const parity_isa expected = __builtin_cpu_supports("avx2")    ? parity_isa::avx2
                              : __builtin_cpu_supports("ssse3") ? parity_isa::ssse3
                                                                : parity_isa::portable;
  EXPECT_EQ(parity_active_isa(), expected);
#else
  EXPECT_EQ(parity_active_isa(), parity_isa::portable);
#endif
}

}  // namespace
