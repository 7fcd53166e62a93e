/*
 * Checks GF(2^m) arithmetic for m = 7 to 22, from the primitive polynomials through the exp and
 * log tables to the products built on them. Shift-and-add multiplication serves as the yardstick
 * for the table and carry-less routes, exhaustively at m = 7 and by sampling elsewhere. Fields are
 * obtained through gf2m_field_get, which returns one shared object per m, so tests also check that
 * pointers stay the same across calls and threads.
 */
#include "bch/gf2m.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

TEST(Gf2m, PrimitivePolynomials) {
  // Bit i is the coefficient of x^i, and the first entry belongs to m = 7. Thus 0xef is x^7 + x^6
  // + x^5 + x^3 + x^2 + x + 1.
  const std::uint32_t expected[] = {0xef,    0x12b,    0x3e3,    0x74d,   0xe27,   0x1745,
                                    0x294b,  0x4627,   0xb3d7,   0x15fbd, 0x311ad, 0x4f0cf,
                                    0xa4dd5, 0x170a57, 0x3d4fd9, 0x45df9d};
  for (int m = 7; m <= 22; ++m) {
    EXPECT_EQ(bch_primitive_poly(m), expected[m - 7]) << m;
    EXPECT_EQ(bch_primitive_poly(m) >> m, 1u) << m;  // degree exactly m
  }
  // Degrees just outside the range are reported as 0 or nullptr, so a caller with an unchecked m
  // has to test the result.
  EXPECT_EQ(bch_primitive_poly(6), 0u);
  EXPECT_EQ(bch_primitive_poly(23), 0u);
  EXPECT_EQ(gf2m_field_get(6), nullptr);
  EXPECT_EQ(gf2m_field_get(23), nullptr);
}

// exp lists every nonzero element once (so x is primitive), log inverts it.
TEST(Gf2m, TablesOfEveryField) {
  for (int m = 7; m <= 22; ++m) {
    const gf2m_field* f = gf2m_field_get(m);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->m, m);
    EXPECT_EQ(f->n, (1u << m) - 1u);
    EXPECT_EQ(f->prim_poly, bch_primitive_poly(m));
    EXPECT_EQ(f->shift_multiply, m > 16);
    ASSERT_EQ(f->exp.size(), std::size_t{1} << m);
    ASSERT_EQ(f->log.size(), std::size_t{1} << m);
    EXPECT_EQ(f->exp[0], 1u);
    EXPECT_EQ(f->exp[1], 2u);
    // There are n = 2^m - 1 distinct powers but 2^m entries; the last one repeats exp[0] because
    // alpha^n = 1.
    EXPECT_EQ(f->exp[f->n], 1u);
    // Reducing x^m leaves the polynomial without its top term: for m = 7, 0xef - 0x80 = 0x6f.
    EXPECT_EQ(f->exp[m], f->prim_poly - (1u << m));
    // Zero has no logarithm. Its entry equals that of 1, so code using log must handle zero
    // separately.
    EXPECT_EQ(f->log[0], 0u);
    EXPECT_EQ(f->log[1], 0u);
    EXPECT_EQ(f->log[2], 1u);
    // Raw pointers keep the 4-million-step loops quick in sanitizer builds.
    std::vector<std::uint8_t> seen(std::size_t{1} << m, 0);
    const std::uint32_t* exp = f->exp.data();
    const std::uint32_t* log = f->log.data();
    std::uint8_t* s = seen.data();
    bool ok = true;
    for (std::uint32_t i = 0; i < f->n; ++i) {
      const std::uint32_t v = exp[i];
      // The range tests come first so that a bad v never indexes s or log. With n values, all
      // nonzero, in range and unrepeated, every nonzero element must have appeared.
      if (v == 0 || v > f->n || s[v] || log[v] != i) ok = false;
      // The mask keeps the write inside the table even when v was out of range and ok is already
      // false.
      s[v & f->n] = 1;
    }
    EXPECT_TRUE(ok) << m;
  }
  EXPECT_EQ(gf2m_field_get(8)->exp[8], 0x2bu);
  EXPECT_EQ(gf2m_field_get(16)->exp[16], 0x5fbdu);
}

TEST(Gf2m, FieldIsBuiltOnceAndShared) {
  const gf2m_field* first = gf2m_field_get(16);
  EXPECT_EQ(gf2m_field_get(22), gf2m_field_get(22));
  EXPECT_EQ(gf2m_field_get(16), first);  // another m does not invalidate it
  EXPECT_EQ(first->exp[16], 0x5fbdu);

  std::vector<const gf2m_field*> got(8 * 16);
  std::vector<std::thread> threads;
  for (int k = 0; k < 8; ++k)
    threads.emplace_back([&got, k] {
      // Thread k owns slots 16k to 16k + 15, one per degree, so no two threads write the same
      // element. For k = 1 and m = 22 the slot is 31.
      for (int m = 7; m <= 22; ++m) got[k * 16 + (m - 7)] = gf2m_field_get(m);
    });
  for (auto& th : threads) th.join();
  for (int k = 0; k < 8; ++k)
    for (int m = 7; m <= 22; ++m) EXPECT_EQ(got[k * 16 + (m - 7)], gf2m_field_get(m));
}

TEST(Gf2m, TableAndShiftProductsAgreeOnEveryPairOfM7) {
  const gf2m_field& f = *gf2m_field_get(7);
  // Zero is included on purpose: its log entry looks like that of 1, so a table product without a
  // zero case would return the other factor.
  for (std::uint32_t a = 0; a <= f.n; ++a)
    for (std::uint32_t b = 0; b <= f.n; ++b) {
      const std::uint32_t s = gf2m_mul_shift(a, b, f.prim_poly, 7);
      ASSERT_EQ(gf2m_mul_table(a, b, f), s) << a << " " << b;
      ASSERT_EQ(gf2m_mul(a, b, f), s);
    }
}

// The carry-less route of the root finder: the windowed product equals the
// bit-by-bit one, and folding a product, or a sum of unreduced products,
// gives what shift-and-add gives. Every m, with the extreme elements.
TEST(Gf2m, FoldedProductsMatchShiftAndAdd) {
  std::mt19937 rng(8);
  for (int m = kGf2mMinDegree; m <= kGf2mMaxDegree; ++m) {
    const gf2m_field& f = *gf2m_field_get(m);
    for (int k = 0; k < kGf2mFoldTables; ++k)
      EXPECT_EQ(f.fold[k][1], f.exp[(m + kGf2mFoldBits * k) % f.n]) << m << " " << k;
    std::uniform_int_distribution<std::uint32_t> el(0, f.n);
    std::vector<std::uint32_t> edge = {0, 1, 2, f.n, f.n - 1, 1u << (m - 1)};
    for (int i = 0; i < 120; ++i) edge.push_back(el(rng));
    for (std::size_t i = 0; i < edge.size(); ++i) {
      const std::uint32_t a = edge[i];
      const gf2m_scaler s(a);
      std::uint64_t sum = 0;
      std::uint32_t expected_sum = 0;
      // The step varies from 1 to 7 with i, which thins the pairs and gives sums of different
      // lengths.
      for (std::size_t j = 0; j < edge.size(); j += 1 + i % 7) {
        const std::uint32_t b = edge[j];
        const std::uint32_t p = gf2m_mul_shift(a, b, f.prim_poly, m);
        ASSERT_EQ(s.clmul(b), gf2m_clmul(a, b)) << m << " " << a << " " << b;
        ASSERT_EQ(gf2m_fold(gf2m_clmul(a, b), f), p) << m << " " << a << " " << b;
        ASSERT_EQ(gf2m_mul_fold(a, b, f), p);
        // Reduction is linear over XOR, so unreduced products can be summed and folded once. A
        // product of two m-bit values has at most 2m - 1 bits and XOR does not widen it, so the
        // sum stays within 64 bits.
        sum ^= s.clmul(b);
        expected_sum ^= p;
      }
      ASSERT_EQ(gf2m_fold(sum, f), expected_sum) << m << " " << a;
    }
  }
}

TEST(Gf2m, FieldLaws) {
  std::mt19937 rng(7);
  // The degrees lie on both sides of m = 16, above which shift_multiply is set.
  for (int m : {8, 13, 16, 17, 22}) {
    const gf2m_field& f = *gf2m_field_get(m);
    std::uniform_int_distribution<std::uint32_t> el(0, f.n);
    for (int k = 0; k < 2000; ++k) {
      const std::uint32_t a = el(rng), b = el(rng), c = el(rng);
      ASSERT_EQ(gf2m_mul_table(a, b, f), gf2m_mul_shift(a, b, f.prim_poly, m));
      ASSERT_EQ(gf2m_mul(a, b, f), gf2m_mul(b, a, f));
      ASSERT_EQ(gf2m_mul(gf2m_mul(a, b, f), c, f), gf2m_mul(a, gf2m_mul(b, c, f), f));
      ASSERT_EQ(gf2m_mul(a, b ^ c, f), gf2m_mul(a, b, f) ^ gf2m_mul(a, c, f));
      if (a != 0) {
        // The inverse of alpha^k is alpha^(n-k). The final modulo maps a = 1, whose log is 0, from
        // index n back to 0.
        const std::uint32_t inv = f.exp[(f.n - f.log[a]) % f.n];
        ASSERT_EQ(gf2m_mul(a, inv, f), 1u);
      }
    }
  }
  // Every nonzero element of GF(2^8) has an inverse.
  const gf2m_field& f8 = *gf2m_field_get(8);
  for (std::uint32_t a = 1; a <= f8.n; ++a)
    EXPECT_EQ(gf2m_mul(a, f8.exp[(f8.n - f8.log[a]) % f8.n], f8), 1u) << a;
}

TEST(Gf2m, EvalBits) {
  const gf2m_field& f = *gf2m_field_get(16);
  const std::uint8_t bits[] = {0xa0, 0xff, 0x5a};
  // A count of zero or less is the empty polynomial, whose value is 0.
  EXPECT_EQ(gf2m_eval_bits(bits, 0, 5, f.prim_poly, 16), 0u);
  EXPECT_EQ(gf2m_eval_bits(bits, -3, 5, f.prim_poly, 16), 0u);
  EXPECT_EQ(gf2m_eval_bits(bits, 1, 5, f.prim_poly, 16), 1u);
  // "101" is x^2 + 1.
  const std::uint32_t x = 0x1234;
  EXPECT_EQ(gf2m_eval_bits(bits, 3, x, f.prim_poly, 16), gf2m_mul(x, x, f) ^ 1u);
  // x = 0 leaves the constant term, the last bit.
  EXPECT_EQ(gf2m_eval_bits(bits, 24, 0, f.prim_poly, 16), 0u);
  // Bits are read from the high end of each byte. Of the last byte 0x5a = 01011010, count 23 ends
  // on its seventh bit, a 1, and count 24 on its eighth, a 0.
  EXPECT_EQ(gf2m_eval_bits(bits, 23, 0, f.prim_poly, 16), 1u);
  // x = 1 gives the parity of the bits.
  EXPECT_EQ(gf2m_eval_bits(bits, 24, 1, f.prim_poly, 16), (2u + 8u + 4u) % 2u);

  // Against a direct sum of powers, for a table field and a shift field.
  std::mt19937 rng(3);
  for (int m : {9, 16, 22}) {
    const gf2m_field& g = *gf2m_field_get(m);
    std::vector<std::uint8_t> buf(40);
    for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
    // The counts cover both sides of a byte boundary, a length ending mid-byte, and all 40 bytes.
    for (int count : {1, 7, 8, 9, 100, 320}) {
      const std::uint32_t i = rng() % g.n;
      std::uint32_t sum = 0;
      // Bit p has degree count - 1 - p, so with count = 9 the first bit stands for x^8. At x =
      // alpha^i that term is alpha^(8i), with the exponent taken mod n.
      for (int p = 0; p < count; ++p)
        if ((buf[p / 8] >> (7 - p % 8)) & 1)
          sum ^= g.exp[(std::uint64_t{i} * (count - 1 - p)) % g.n];
      EXPECT_EQ(gf2m_eval_bits(buf.data(), count, g.exp[i], g.prim_poly, m), sum)
          << m << " " << count;
    }
  }
}
