/*
 * The table of BCH codes is checked against a rule recomputed here, then against fixed rows and
 * worked sizes, so a mistake shared by the table and the rule can still show. The lookup by id,
 * the mapping from level to t and the block size functions are tested on the same rows.
 */
#include "bch/code_table.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <vector>

TEST(BchCodeTable, RowsFollowTheRule) {
  // Only m below 12 is listed, and larger m takes all six values of t. That makes 16 rows here and
  // 11 * 6 = 66 after them, 82 in all, so the last id is 0x52.
  const std::map<int, std::vector<int>> t_of_m = {
      {7, {1, 2}}, {8, {1, 2}}, {9, {1, 2, 4}}, {10, {1, 2, 4, 8}}, {11, {1, 2, 4, 8, 16}},
  };
  const auto table = bch_code_table();
  ASSERT_EQ(table.size(), std::size_t{kBchCodeCount});
  std::size_t i = 0;
  unsigned off = 0;
  for (int m = 7; m <= 22; ++m) {
    const auto it = t_of_m.find(m);
    const std::vector<int> ts =
        it != t_of_m.end() ? it->second : std::vector<int>{1, 2, 4, 8, 16, 32};
    for (int t : ts) {
      ASSERT_LT(i, table.size());
      const bch_code& c = table[i];
      EXPECT_EQ(c.poly_id, i + 1);
      EXPECT_EQ(c.m, m);
      EXPECT_EQ(c.t, t);
      EXPECT_EQ(c.ecc_bits, m * t);
      EXPECT_EQ(c.n, (1u << m) - 1u);
      // A generator of degree m * t has m * t + 1 coefficients, hence the extra byte when m * t is
      // a multiple of 8: 128 gives 17 bytes.
      EXPECT_EQ(c.gen_len, m * t / 8 + 1);
      EXPECT_EQ(c.gen_off, off);
      if (m >= 12) {
        // For m = 16 and t = 8 this is 17 + 24 + 3 = 44, or 0x2c.
        EXPECT_EQ(c.poly_id, 0x11 + 6 * (m - 12) + __builtin_ctz(unsigned(t)));
      }
      // Comparing addresses proves that the lookup returns the table's own row and not a copy.
      EXPECT_EQ(bch_code_by_id(c.poly_id), &c);
      off += c.gen_len;
      ++i;
    }
  }
  EXPECT_EQ(i, table.size());
  EXPECT_EQ(off, unsigned{kBchGeneratorBytes});
  EXPECT_EQ(kBchGeneratorBytes, 1613);
}

TEST(BchCodeTable, PinnedRows) {
  const bch_code* c = bch_code_by_id(0x2c);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->m, 16);
  EXPECT_EQ(c->t, 8);
  EXPECT_EQ(c->ecc_bits, 128);
  EXPECT_EQ(c->n, 65535u);
  EXPECT_EQ(c->gen_len, 17);
  EXPECT_EQ(c->gen_off, 547);

  const bch_code* last = bch_code_by_id(0x52);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->m, 22);
  EXPECT_EQ(last->t, 32);
  EXPECT_EQ(last->gen_off, 1524);
  EXPECT_EQ(last->gen_len, 89);
  EXPECT_EQ(last->gen_off + last->gen_len, kBchGeneratorBytes);

  // Ids run from 0x01 to 0x52, so these probe just outside both ends and far beyond.
  EXPECT_EQ(bch_code_by_id(0x00), nullptr);
  EXPECT_EQ(bch_code_by_id(0x53), nullptr);
  EXPECT_EQ(bch_code_by_id(0xffff), nullptr);
}

TEST(BchCodeTable, TForLevel) {
  // Levels 6 and 7 share t = 32, and the first level past the end gives -1.
  const int expected[] = {0, 1, 2, 4, 8, 16, 32, 32};
  for (unsigned level = 0; level < 8; ++level) EXPECT_EQ(bch_t_for_level(level), expected[level]);
  EXPECT_EQ(bch_t_for_level(8), -1);
  EXPECT_EQ(bch_t_for_level(UINT_MAX), -1);
}

TEST(BchCodeTable, SizeArithmetic) {
  const struct {
    std::uint16_t id;
    std::uint32_t E, K;
  } worked[] = {{0x01, 1, 15}, {0x2c, 16, 8175}, {0x52, 88, 524199}};
  // For 0x2c, n leaves 65535 - 128 = 65407 bits for data, which is 8175 whole bytes with 7 bits
  // unused.
  for (const auto& w : worked) {
    const bch_code& c = *bch_code_by_id(w.id);
    EXPECT_EQ(bch_ecc_bytes(c), w.E) << w.id;
    EXPECT_EQ(bch_data_bytes(c), w.K) << w.id;
    // A full codeword never has more code bits than n.
    EXPECT_LE(8u * w.K + c.ecc_bits, c.n);
    EXPECT_EQ(bch_codeword_bytes(w.K, c), w.K + w.E);
  }
  for (const bch_code& c : bch_code_table()) {
    const std::uint64_t E = bch_ecc_bytes(c);
    const std::uint64_t K = bch_data_bytes(c);
    EXPECT_EQ(E, (c.ecc_bits + 7u) / 8u);
    EXPECT_LE(8 * K + c.ecc_bits, c.n);
    // K must also be the largest that fits: one more byte would overrun n.
    EXPECT_GT(8 * (K + 1) + c.ecc_bits, c.n);
    // Empty data still takes one block's BCH bytes, and a second block starts only at K + 1.
    EXPECT_EQ(bch_total_bytes(0, c), E);
    EXPECT_EQ(bch_total_bytes(1, c), 1 + E);
    EXPECT_EQ(bch_total_bytes(K, c), K + E);
    EXPECT_EQ(bch_total_bytes(K + 1, c), K + 1 + 2 * E);
    EXPECT_EQ(bch_total_bytes(3 * K, c), 3 * K + 3 * E);
  }
  const bch_code& c = *bch_code_by_id(0x2c);
  // 100000 bytes fill 12 blocks of 8175 and part of a 13th, adding 13 * 16 = 208.
  EXPECT_EQ(bch_total_bytes(100000, c), 100208u);
  EXPECT_EQ(bch_total_bytes(8175, c), 8175u + 16u);
  EXPECT_EQ(bch_total_bytes(8176, c), 8176u + 32u);
  EXPECT_EQ(bch_total_bytes(1048576, c), 1048576u + 2064u);
}
