/*
 * Pins the BCH encoder to fixed vectors, then checks its faster routes against slower ones that
 * are easier to reason about. Tables are compared with the stored generator, byte steps with
 * single-bit steps, and the fast and word kernels with bch_encode_ecc_ref over many lengths. Other
 * tests rest on polynomial division: a codeword leaves remainder zero, a flipped code bit does
 * not, and the ECC of an XOR is the XOR of the ECCs. Encoders come from the shared cache behind
 * bch_encoder_for, and fixed seeds make the random data repeatable.
 */
#include "bch/encoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "bch/bch.h"
#include "bch/generators.h"

namespace {

using bytes = std::vector<std::uint8_t>;

bytes random_bytes(std::size_t len, std::mt19937& rng) {
  bytes b(len);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

const bch_code& code(std::uint16_t id) { return *bch_code_by_id(id); }

bytes ecc_of(const bytes& data, const bch_code& c) {
  bytes ecc(bch_ecc_bytes(c));
  bch_encode_ecc(data.data(), data.size(), c, ecc.data());
  return ecc;
}

// Bits are numbered from the high end of each byte, in transmission order, so bit 10 is mask 0x20
// in byte 1.
void flip(bytes& b, std::size_t bit) {
  b[bit / 8] ^= static_cast<std::uint8_t>(0x80u >> (bit % 8));
}

bool is_zero(const bytes& b) {
  for (auto x : b)
    if (x) return false;
  return true;
}

}  // namespace

TEST(BchEncoder, GenAndTableCheckValues) {
  const bch_encoder& e1 = bch_encoder_for(code(0x01));
  EXPECT_EQ(e1.ecc_bits, 7);
  EXPECT_EQ(e1.ecc_bytes, 1);
  // The register form drops the leading 1 and is left-aligned. The polynomial 0xef has degree 7;
  // without x^7 it is 0x6f, and one padding bit on the right makes it 0xde.
  EXPECT_EQ(e1.gen[0], 0xde);
  // Row v holds v(x) * x^7 mod g, left-aligned in the same way. Row 0x80 is x^14 mod g = 0x3d,
  // stored as 0x7a; row 0xff is the XOR of the eight single-bit rows.
  EXPECT_EQ(e1.rem_table[0x80], 0x7a);
  EXPECT_EQ(e1.rem_table[0xff], 0xac);

  const bch_encoder& e = bch_encoder_for(code(0x2c));
  const bytes gen = {0x4f, 0x43, 0x52, 0x5c, 0x56, 0x08, 0xd2, 0xad,
                     0x38, 0xc4, 0xf3, 0x4a, 0x2a, 0x40, 0xd9, 0x91};
  EXPECT_EQ(bytes(e.gen.begin(), e.gen.begin() + 16), gen);
  // Rows are 16 bytes wide here, so bytes 16 to 31 are row 1, which is x^128 mod g and therefore
  // the generator without its leading term.
  EXPECT_EQ(bytes(e.rem_table.begin() + 16, e.rem_table.begin() + 32), gen);
}

TEST(BchEncoder, EveryCodeTablesAreConsistent) {
  for (const bch_code& c : bch_code_table()) {
    const bch_encoder& e = bch_encoder_for(c);
    const int E = e.ecc_bytes;
    // Compares addresses, so c has to be a reference into the code table; a loop copy would fail
    // here even with equal contents.
    EXPECT_EQ(e.code, &c);
    EXPECT_EQ(e.ecc_bits, c.ecc_bits);
    EXPECT_EQ(E, int(bch_ecc_bytes(c)));
    ASSERT_EQ(e.rem_table.size(), std::size_t(256) * E);
    for (int k = 0; k < E; ++k) {
      EXPECT_EQ(e.rem_table[k], 0) << c.poly_id;
      EXPECT_EQ(e.rem_table[E + k], e.gen[k]) << c.poly_id;
    }
    for (int k = E; k < kBchMaxEccBytes; ++k) EXPECT_EQ(e.gen[k], 0);
    if (c.ecc_bits % 8 == 0) {
      const auto g = bch_generator_of(c);
      // The stored generator has its lowest coefficients first and the register its highest first,
      // hence the reversal. With W a multiple of 8 the leading 1 sits alone in g[E], which the
      // index never reaches; for other W the bytes would also need shifting.
      for (int k = 0; k < E; ++k) EXPECT_EQ(e.gen[k], g[E - 1 - k]) << c.poly_id;
    }
    // Padding positions of every row stay 0.
    const std::uint8_t pad =
        static_cast<std::uint8_t>(0xffu >> (c.ecc_bits % 8 ? c.ecc_bits % 8 : 8));
    // With W = 7 the mask is 0xff >> 7 = 0x01. When W is a multiple of 8 the shift is 8 and the
    // mask 0, so the check holds trivially.
    for (int v = 0; v < 256; ++v) ASSERT_EQ(e.rem_table[v * E + E - 1] & pad, 0) << c.poly_id;
  }
}

TEST(BchEncoder, CachedEncoderIsBuiltOnceAndEqualsAFreshOne) {
  const bch_code& c = code(0x31);
  std::vector<const bch_encoder*> got(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot of a vector sized beforehand, so the slots need no lock.
  // k is captured by value because the loop changes it while threads run.
  for (int k = 0; k < 8; ++k) threads.emplace_back([&got, &c, k] { got[k] = &bch_encoder_for(c); });
  for (auto& th : threads) th.join();
  for (auto* p : got) EXPECT_EQ(p, &bch_encoder_for(c));
  auto fresh = bch_encoder_new(c);
  EXPECT_EQ(fresh->gen, got[0]->gen);
  EXPECT_EQ(fresh->rem_table, got[0]->rem_table);
  EXPECT_EQ(fresh->slice_table, got[0]->slice_table);
  // Ownership of fresh is given up by the move, so the comparisons with the cached encoder have to
  // come before it.
  bch_encoder_free(std::move(fresh));
}

TEST(BchEncoder, AbcCheckValues) {
  const struct {
    std::uint16_t id;
    bytes ecc;
  } cases[] = {
      {0x01, {0x46}},
      {0x02, {0x5f, 0x24}},
      {0x03, {0x92}},
      {0x11, {0x82, 0xe0}},
      {0x2c,
       {0xba, 0xf4, 0xe9, 0xa9, 0xd1, 0xe9, 0x1f, 0xd6, 0x9f, 0x7a, 0x69, 0x60, 0x88, 0xaa, 0xb5,
        0x9f}},
      {0x2f, {0xe3, 0xfb, 0x80}},
  };
  const bytes abc = {'a', 'b', 'c'};
  // Three routes must give the same bytes: the public ECC call, the reference and the whole block.
  // For code 0x01 the left-aligned remainder is 0x8a after 'a', 0x78 after 'b' and 0x46 after 'c'.
  for (const auto& k : cases) {
    const bch_code& c = code(k.id);
    EXPECT_EQ(ecc_of(abc, c), k.ecc) << k.id;
    bytes ref(bch_ecc_bytes(c));
    bch_encode_ecc_ref(abc.data(), 3, bch_encoder_for(c), ref.data());
    EXPECT_EQ(ref, k.ecc) << k.id;
    bytes out(3 + k.ecc.size());
    ASSERT_EQ(bch_encode_block(abc.data(), 3, c, out.data()), 0);
    bytes want = abc;
    want.insert(want.end(), k.ecc.begin(), k.ecc.end());
    EXPECT_EQ(out, want) << k.id;
  }
}

TEST(BchEncoder, EmptyBlockAndBlockLimits) {
  std::mt19937 rng(1);
  for (const bch_code& c : bch_code_table()) {
    const std::size_t E = bch_ecc_bytes(c);
    // The nonzero fill shows that the ECC is really written for an empty block. Its value is zero
    // because the remainder of the zero polynomial is zero.
    bytes out(E, 0xaa);
    ASSERT_EQ(bch_encode_block(nullptr, 0, c, out.data()), 0);
    EXPECT_TRUE(is_zero(out)) << c.poly_id;
  }
  // More than K data bytes have no codeword; out stays as it was.
  const bch_code& c = code(0x01);
  // Code 0x01 has at most 127 bits, 7 of them ECC, which leaves 120 bits or 15 whole data bytes.
  // Sixteen is thus the first length refused.
  const bytes data = random_bytes(16, rng);
  bytes out(17, 0x55);
  EXPECT_EQ(bch_encode_block(data.data(), 16, c, out.data()), -1);
  EXPECT_EQ(out, bytes(17, 0x55));
  // In place: out may start at data.
  bytes buf = random_bytes(15, rng);
  const bytes want_ecc = ecc_of(buf, c);
  const bytes orig = buf;
  // Makes room for the ECC byte behind the data. The resize may move the buffer, so data() is
  // taken again afterwards.
  buf.resize(16);
  ASSERT_EQ(bch_encode_block(buf.data(), 15, c, buf.data()), 0);
  EXPECT_EQ(bytes(buf.begin(), buf.begin() + 15), orig);
  EXPECT_EQ(buf[15], want_ecc[0]);
}

TEST(BchEncoder, ShiftByteEqualsEightBitSteps) {
  std::mt19937 rng(2);
  for (std::uint16_t id : {0x01, 0x02, 0x07, 0x10, 0x2c, 0x35, 0x52}) {
    const bch_encoder& e = bch_encoder_for(code(id));
    const int E = e.ecc_bytes;
    bytes a = random_bytes(E, rng);
    // A valid register has zero padding.
    if (e.ecc_bits % 8)
      a[E - 1] = static_cast<std::uint8_t>(a[E - 1] & (0xff00u >> (e.ecc_bits % 8)));
    bytes b = a;
    // The registers carry over from byte to byte, so a difference in one step would also spoil
    // later ones. Bits of v enter high bit first, matching the order in which the byte step
    // consumes them.
    for (int k = 0; k < 200; ++k) {
      const std::uint8_t v = static_cast<std::uint8_t>(rng());
      bch_shift_byte(a.data(), v, e);
      for (int bit = 7; bit >= 0; --bit) bch_shift_bit(b.data(), (v >> bit) & 1, e.gen.data(), E);
      ASSERT_EQ(a, b) << id;
    }
  }
}

// The fast kernels against the byte-step reference on random data: every
// length 0..80, every length around the point where the carry-less fold
// starts (and one fold step either side), and a few long ones; the input sits
// at the very end of its allocation so that an overread trips the sanitizer.
TEST(BchEncoder, FastMatchesReference) {
  std::mt19937 rng(3);
  for (const bch_code& c : bch_code_table()) {
    const bch_encoder& e = bch_encoder_for(c);
    const std::size_t E = e.ecc_bytes;
    const std::size_t K = bch_data_bytes(c);
    const std::size_t fold_start = 16 * std::size_t(e.words + kBchFoldWords);
    std::vector<std::size_t> lengths;
    for (std::size_t L = 0; L <= 80; ++L) lengths.push_back(L);
    // Lengths are unsigned and the lists may overlap; a repeated length just runs again with new
    // data. Those beyond the code's K are dropped in the loop below.
    for (std::size_t L = fold_start - 2; L <= fold_start + 8 * kBchFoldWords + 2; ++L)
      lengths.push_back(L);
    for (std::size_t L : {std::size_t{1001}, std::size_t{4099}}) lengths.push_back(L);
    // Full-length blocks are costly for the slow reference on large codes, so above 8192 bytes
    // only ids divisible by 9 run one.
    if (K <= 8192 || c.poly_id % 9 == 0) lengths.push_back(K);
    for (std::size_t L : lengths) {
      if (L > K) continue;
      const bytes data = random_bytes(L, rng);
      bytes fast(E), words(E), ref(E);
      bch_encode_ecc_with(data.data(), L, e, fast.data());
      bch_encode_ecc_words(data.data(), L, e, words.data());
      bch_encode_ecc_ref(data.data(), L, e, ref.data());
      ASSERT_EQ(fast, ref) << c.poly_id << " L " << L;
      ASSERT_EQ(words, ref) << c.poly_id << " L " << L;
      // Remainders of a random received word (ECC bytes with padding set).
      const bytes ecc = random_bytes(E, rng);
      // Padding bits are not code bits, so both routes must treat them alike even when the
      // received bytes have them set. The encoder's own output would never exercise that.
      bch_remainder(data.data(), L, ecc.data(), e, fast.data());
      bch_remainder_ref(data.data(), L, ecc.data(), e, ref.data());
      ASSERT_EQ(fast, ref) << c.poly_id << " L " << L;
    }
  }
}

TEST(BchEncoder, CarrylessFoldIsChosenWhereTheCpuHasIt) {
  const bch_encoder& e = bch_encoder_for(code(0x2c));
  if (!bch_have_clmul()) {
    EXPECT_EQ(e.fold, nullptr);
    GTEST_SKIP() << "no PCLMULQDQ on this CPU";
  }
  ASSERT_NE(e.fold, nullptr);
  // The folded head is congruent to the prefix it stands for: same ECC.
  std::mt19937 rng(9);
  const bytes data = random_bytes(1000, rng);
  std::uint8_t head[8 * (kBchMaxRegWords + kBchFoldWords)];
  const std::size_t used = e.fold(e, data.data(), data.size(), head);
  // Only whole fold steps are consumed, so the count is 1000 rounded down to a multiple of 8 *
  // kBchFoldWords. The remaining bytes must be fed in after the head.
  EXPECT_EQ(used, 1000u / (8 * kBchFoldWords) * (8 * kBchFoldWords));
  // head is sized for the widest register, but only e.words + kBchFoldWords words are filled for
  // this code. Taking the whole array would append unwritten bytes and change the remainder.
  bytes stream(head, head + 8 * (e.words + kBchFoldWords));
  stream.insert(stream.end(), data.begin() + used, data.end());
  bytes a(16), b(16);
  bch_encode_ecc_ref(stream.data(), stream.size(), e, a.data());
  bch_encode_ecc_ref(data.data(), data.size(), e, b.data());
  EXPECT_EQ(a, b);
}

TEST(BchEncoder, CodewordsHaveZeroRemainderAndEveryBitCounts) {
  std::mt19937 rng(4);
  for (std::uint16_t id : {0x01, 0x02, 0x05, 0x0b, 0x16, 0x2c, 0x2f, 0x4d}) {
    const bch_code& c = code(id);
    const bch_encoder& e = bch_encoder_for(c);
    const std::size_t E = e.ecc_bytes;
    const std::size_t L = std::min<std::size_t>(bch_data_bytes(c), 20);
    bytes word(L + E);
    const bytes data = random_bytes(L, rng);
    ASSERT_EQ(bch_encode_block(data.data(), L, c, word.data()), 0);
    if (c.ecc_bits % 8) {
      EXPECT_EQ(word.back() & (0xffu >> (c.ecc_bits % 8)), 0u) << id;
    }
    bytes reg(E);
    bch_remainder(word.data(), L, word.data() + L, e, reg.data());
    EXPECT_TRUE(is_zero(reg)) << id;
    // Bits from N on are padding. For code 0x01, L = 15 gives N = 127 in a 16-byte word, so
    // flipping bit 127 must leave the remainder zero while bits 0 to 126 must not.
    const std::size_t N = 8 * L + c.ecc_bits;
    for (std::size_t bit = 0; bit < 8 * word.size(); ++bit) {
      bytes bad = word;
      flip(bad, bit);
      bch_remainder(bad.data(), L, bad.data() + L, e, reg.data());
      // One flipped code bit adds a single power of x, which a generator with a constant term and
      // other terms cannot divide.
      ASSERT_EQ(is_zero(reg), bit >= N) << id << " bit " << bit;
    }
  }
}

TEST(BchEncoder, Linear) {
  std::mt19937 rng(5);
  for (const bch_code& c : bch_code_table()) {
    // The length is at least 1 and is capped at K, since short codes hold fewer than 200 bytes.
    const std::size_t L = std::min<std::size_t>(bch_data_bytes(c), 1 + rng() % 200);
    const bytes a = random_bytes(L, rng), b = random_bytes(L, rng);
    bytes x(L);
    for (std::size_t i = 0; i < L; ++i) x[i] = a[i] ^ b[i];
    const bytes ea = ecc_of(a, c), eb = ecc_of(b, c), ex = ecc_of(x, c);
    // Holds because the register starts at zero and nothing is XORed in at the end; a nonzero
    // start value would break it.
    for (std::size_t k = 0; k < ex.size(); ++k) ASSERT_EQ(ex[k], ea[k] ^ eb[k]) << c.poly_id;
  }
}

// Padding bits of the last ECC byte are written 0 for every code whose W is
// not a multiple of 8.
TEST(BchEncoder, PaddingBitsAreZero) {
  std::mt19937 rng(6);
  for (const bch_code& c : bch_code_table()) {
    if (c.ecc_bits % 8 == 0) continue;
    for (int k = 0; k < 20; ++k) {
      const bytes data = random_bytes(std::min<std::size_t>(bch_data_bytes(c), rng() % 64), rng);
      // With W = 17 one bit of the last byte is used and the mask is 0x7f. A drawn length of 0 is
      // valid too and gives an all-zero ECC.
      EXPECT_EQ(ecc_of(data, c).back() & (0xffu >> (c.ecc_bits % 8)), 0u) << c.poly_id;
    }
  }
}
