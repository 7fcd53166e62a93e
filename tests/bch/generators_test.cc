/*
 * Checks the stored generator polynomials twice: against literal bytes for chosen codes, and
 * against polynomials rebuilt by bch_rule from m and t. The rebuilt form has one coefficient per
 * element, so it is packed low bit first before the comparison.
 */
#include "bch/generators.h"

#include <gtest/gtest.h>

#include <vector>

#include "bch/gf2m.h"
#include "bch_rule.h"

namespace {

std::vector<std::uint8_t> bytes_of(const bch_code& c) {
  const auto g = bch_generator_of(c);
  return {g.begin(), g.end()};
}

}  // namespace

TEST(BchGenerators, CheckValues) {
  const struct {
    std::uint16_t id;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {0x01, {0xef}},
      {0x02, {0xed, 0x68}},
      {0x03, {0x2b, 0x01}},
      {0x04, {0xe3, 0xcb, 0x01}},
      {0x29, {0xbd, 0x5f, 0x01}},
      {0x2c,
       {0x91, 0xd9, 0x40, 0x2a, 0x4a, 0xf3, 0xc4, 0x38, 0xad, 0xd2, 0x08, 0x56, 0x5c, 0x52, 0x43,
        0x4f, 0x01}},
      {0x2f, {0xad, 0x11, 0x03}},
  };
  for (const auto& c : cases) EXPECT_EQ(bytes_of(*bch_code_by_id(c.id)), c.bytes) << c.id;

  const std::vector<std::uint8_t> last = bytes_of(*bch_code_by_id(0x52));
  // The last code has m = 22 and t = 32, so W is 704 and the leading 1 needs byte 89. The
  // assertion also guards the iterator offsets below.
  ASSERT_EQ(last.size(), 89u);
  EXPECT_EQ(std::vector<std::uint8_t>(last.begin(), last.begin() + 8),
            (std::vector<std::uint8_t>{0x79, 0x95, 0x98, 0x6f, 0x3f, 0xd2, 0x3e, 0x6f}));
  EXPECT_EQ(std::vector<std::uint8_t>(last.end() - 4, last.end()),
            (std::vector<std::uint8_t>{0x79, 0xd9, 0x60, 0x01}));
  EXPECT_EQ(bch_generator_bytes.size(), 1613u);
}

// Every stored polynomial is the lcm of the minimal polynomials of alpha^1
// to alpha^(2t), has t distinct factors of degree m, and is packed with its
// leading 1 at bit W mod 8 of its last byte.
TEST(BchGenerators, EqualTheRule) {
  for (const bch_code& c : bch_code_table()) {
    int cosets = 0;
    const std::vector<std::uint8_t> g =
        bch_rule::lcm_minimal_polys(2 * c.t, bch_primitive_poly(c.m), c.m, &cosets);
    EXPECT_EQ(cosets, c.t) << c.poly_id;
    ASSERT_EQ(g.size(), c.ecc_bits + 1u) << c.poly_id;
    std::vector<std::uint8_t> packed(c.gen_len, 0);
    for (std::size_t i = 0; i < g.size(); ++i)
      if (g[i]) packed[i / 8] = static_cast<std::uint8_t>(packed[i / 8] | (1u << (i % 8)));
    EXPECT_EQ(bytes_of(c), packed) << c.poly_id;
    const std::uint8_t top = bytes_of(c).back();
    // Equality with 1 shows both that the leading coefficient is set and that no bit lies above
    // it. For W = 17 the last byte 0x03 shifted by 1 gives 1.
    EXPECT_EQ(top >> (c.ecc_bits % 8), 1) << c.poly_id;
    if (c.t == 1) {  // the primitive polynomial itself
      std::uint32_t v = 0;
      // Bytes run from low to high: 0xad, 0x11, 0x03 become 0x311ad. Degree 22 needs three bytes,
      // so the value fits 32 bits.
      for (int i = 0; i < c.gen_len; ++i) v |= std::uint32_t{bytes_of(c)[i]} << (8 * i);
      EXPECT_EQ(v, bch_primitive_poly(c.m)) << c.poly_id;
    }
  }
}
