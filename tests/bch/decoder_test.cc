#include "bch/decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "bch/bch.h"
#include "bch/encoder.h"
#include "bch_rule.h"

namespace {

using bytes = std::vector<std::uint8_t>;

bool soak() {
  const char* s = std::getenv("PLANESTORE_SOAK");
  return s != nullptr && std::strcmp(s, "1") == 0;
}

const bch_code& code(std::uint16_t id) { return *bch_code_by_id(id); }

bytes random_bytes(std::size_t len, std::mt19937& rng) {
  bytes b(len);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

void flip(bytes& b, std::size_t bit) {
  b[bit / 8] ^= static_cast<std::uint8_t>(0x80u >> (bit % 8));
}

bytes encode(const bytes& data, const bch_code& c) {
  bytes word(data.size() + bch_ecc_bytes(c));
  EXPECT_EQ(bch_encode_block(data.data(), data.size(), c, word.data()), 0);
  return word;
}

// count distinct positions in [lo, hi).
std::vector<std::size_t> random_positions(std::size_t count, std::size_t lo, std::size_t hi,
                                          std::mt19937& rng) {
  std::set<std::size_t> s;
  std::uniform_int_distribution<std::size_t> d(lo, hi - 1);
  while (s.size() < count) s.insert(d(rng));
  return {s.begin(), s.end()};
}

std::size_t code_bits(std::size_t L, const bch_code& c) { return 8 * L + c.ecc_bits; }

std::size_t distance(const bytes& a, const bytes& b) {
  std::size_t d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d += __builtin_popcount(a[i] ^ b[i]);
  return d;
}

// The decoding steps written out one by one with the plainest parts: the
// byte-step remainder, syndromes by Horner evaluation, Berlekamp-Massey on
// 33-coefficient arrays (the discrepancy sum stops at the array's end, which
// only matters once the length is past 32 and the word is lost anyway), and
// a Chien search that multiplies every term and flips as it goes.
int decode_literal(const bytes& cw, std::size_t L, const bch_code& c, bytes& out, int& corrected) {
  corrected = 0;
  const int E = static_cast<int>(bch_ecc_bytes(c));
  const int W = c.ecc_bits;
  const int t = c.t;
  if (cw.size() != L + E) return -1;
  const bch_encoder& enc = bch_encoder_for(c);
  bytes reg(E);
  bch_remainder_ref(cw.data(), L, cw.data() + L, enc, reg.data());
  if (std::all_of(reg.begin(), reg.end(), [](std::uint8_t v) { return v == 0; })) {
    out.assign(cw.begin(), cw.begin() + L);
    return 0;
  }
  bytes work = cw;
  const gf2m_field& f = *gf2m_field_get(c.m);
  const std::uint32_t n = f.n;
  std::uint32_t S[64];
  for (int i = 1; i <= 2 * t; ++i) {
    const std::uint32_t v = gf2m_eval_bits(reg.data(), W, f.exp[i % n], f.prim_poly, f.m);
    const std::uint32_t wi = static_cast<std::uint32_t>(std::uint64_t(W) * i % n);
    S[i - 1] = gf2m_mul(v, wi == 0 ? 1 : f.exp[n - wi], f);
  }
  std::uint32_t C[33] = {1}, B[33] = {1}, T[33];
  int Ll = 0, shift = 1;
  std::uint32_t b = 1;
  for (int r = 0; r < 2 * t; ++r) {
    std::uint32_t d = S[r];
    for (int i = 1; i <= Ll && i <= 32; ++i)
      if (C[i] && r - i >= 0 && S[r - i]) d ^= gf2m_mul_shift(C[i], S[r - i], f.prim_poly, f.m);
    if (d == 0) {
      ++shift;
      continue;
    }
    std::copy(C, C + 33, T);
    std::int64_t e = std::int64_t{f.log[d]} - f.log[b];
    if (e < 0) e += n;
    const std::uint32_t q = f.exp[e];
    for (int u = shift; u <= 32; ++u) C[u] ^= gf2m_mul_shift(q, B[u - shift], f.prim_poly, f.m);
    if (2 * Ll > r) {
      ++shift;
      continue;
    }
    Ll = r + 1 - Ll;
    std::copy(T, T + 33, B);
    b = d;
    shift = 1;
  }
  if (Ll == 0 || Ll > t) return -1;
  const std::uint32_t N = static_cast<std::uint32_t>(code_bits(L, c));
  const std::uint32_t beta = f.exp[(n - ((N - 1) % n)) % n];
  std::uint32_t term[33], step[33];
  for (int i = 0; i <= Ll; ++i) {
    std::uint32_t p = 1;
    for (int k = 0; k < i; ++k) p = gf2m_mul(p, beta, f);
    term[i] = gf2m_mul(C[i], p, f);
    step[i] = f.exp[i % n];
  }
  int k = 0;
  for (std::uint32_t j = 0;; ++j) {
    std::uint32_t v = 0;
    for (int i = 0; i <= Ll; ++i) v ^= term[i];
    if (v == 0) {
      work[j / 8] ^= static_cast<std::uint8_t>(0x80u >> (j % 8));
      ++k;
    }
    for (int i = 1; i <= Ll; ++i) term[i] = gf2m_mul(term[i], step[i], f);
    if (j + 1 == N || k == Ll) break;
  }
  if (k != Ll) return -1;
  corrected = k;
  bch_remainder_ref(work.data(), L, work.data() + L, enc, reg.data());
  if (!std::all_of(reg.begin(), reg.end(), [](std::uint8_t v) { return v == 0; })) return -1;
  out.assign(work.begin(), work.begin() + L);
  return 0;
}

struct outcome {
  int rc;
  int corrected;
  bytes out;
};

// Decodes into a buffer that exactly fits, pre-filled so that "untouched"
// can be checked.
outcome decode(const bytes& cw, std::size_t L, const bch_code& c) {
  outcome o{0, -7, bytes(L, 0xa5)};
  o.rc = bch_decode_block(cw.data(), cw.size(), L, c, o.out.data(), &o.corrected);
  if (o.rc != 0) {
    EXPECT_EQ(o.out, bytes(L, 0xa5)) << "out changed on failure, code " << c.poly_id;
    o.out.clear();
  }
  return o;
}

// More than t flips: never reported intact; a "success" must be another
// codeword within t of the received word.
void expect_not_silently_intact(const bytes& data, const bytes& received, std::size_t L,
                                const bch_code& c) {
  const outcome o = decode(received, L, c);
  if (o.rc != 0) return;
  EXPECT_GE(o.corrected, 1) << c.poly_id;
  EXPECT_LE(o.corrected, c.t) << c.poly_id;
  EXPECT_NE(o.out, data) << c.poly_id;
  const bytes again = encode(o.out, c);
  EXPECT_EQ(distance(again, received), std::size_t(o.corrected)) << c.poly_id;
}

}  // namespace

TEST(BchDecoder, SyndromesFastMatchReference) {
  std::mt19937 rng(11);
  for (const bch_code& c : bch_code_table()) {
    if (c.poly_id % 3 != 0 && c.m > 10) continue;
    const gf2m_field& f = *gf2m_field_get(c.m);
    const int E = static_cast<int>(bch_ecc_bytes(c));
    bytes reg = random_bytes(E, rng);
    if (c.ecc_bits % 8)
      reg[E - 1] = static_cast<std::uint8_t>(reg[E - 1] & (0xff00u >> (c.ecc_bits % 8)));
    std::uint32_t a[64], b[64];
    bch_syndromes(reg.data(), c.ecc_bits, c.t, f, a);
    bch_syndromes_ref(reg.data(), c.ecc_bits, c.t, f, b);
    for (int i = 0; i < 2 * c.t; ++i) ASSERT_EQ(a[i], b[i]) << c.poly_id << " S_" << i + 1;
  }
}

TEST(BchDecoder, SingleErrorLocator) {
  const gf2m_field& f = *gf2m_field_get(13);
  const std::uint32_t X = f.exp[1234];
  std::uint32_t S[64];
  for (int i = 1; i <= 64; ++i) S[i - 1] = f.exp[(1234u * i) % f.n];
  std::uint32_t lambda[kBchLocatorSize] = {};
  EXPECT_EQ(bch_error_locator(S, 32, f, lambda), 1);
  EXPECT_EQ(lambda[0], 1u);
  EXPECT_EQ(lambda[1], X);
  std::fill(S, S + 64, 0u);
  EXPECT_EQ(bch_error_locator(S, 32, f, lambda), 0);
}

// Short words for every kind of field, and a few long ones above m = 16,
// where the search switches to product tables. Those get short locators:
// the reference over 16384 positions is slow, and the tables are built per
// term, so a few terms cover them.
TEST(BchDecoder, ChienFastMatchesReference) {
  std::mt19937 rng(12);
  const struct {
    int m;
    int trials;
    std::uint32_t min_bits;
    std::uint32_t max_bits;
    int max_len;
  } cases[] = {{7, 40, 1, 3000, 32},     {9, 40, 1, 3000, 32},    {12, 40, 1, 3000, 32},
               {16, 40, 1, 3000, 32},    {17, 40, 1, 3000, 32},   {20, 40, 1, 3000, 32},
               {17, 2, 16384, 17000, 8}, {22, 2, 16384, 17000, 8}};
  for (const auto& k : cases) {
    const int m = k.m;
    const gf2m_field& f = *gf2m_field_get(m);
    for (int trial = 0; trial < k.trials; ++trial) {
      const int L = 1 + static_cast<int>(rng() % k.max_len);
      const std::uint32_t N =
          k.min_bits + rng() % (std::min<std::uint32_t>(f.n, k.max_bits) - k.min_bits + 1);
      std::uint32_t lambda[kBchLocatorSize] = {1};
      if (trial % 2 == 0 && std::uint32_t(L) <= N) {
        // Product of (1 + X_k x) for distinct X_k = alpha^(N-1-j_k): L roots.
        int deg = 0;
        for (std::size_t j : random_positions(L, 0, N, rng)) {
          const std::uint32_t X = f.exp[(N - 1 - j) % f.n];
          for (int i = ++deg; i >= 1; --i) lambda[i] ^= gf2m_mul(lambda[i - 1], X, f);
        }
      } else {
        for (int i = 1; i <= L; ++i) lambda[i] = rng() % (f.n + 1);
      }
      std::uint32_t a[kBchMaxT], b[kBchMaxT];
      const int ka = bch_chien_search(lambda, L, N, f, a);
      const int kb = bch_chien_search_ref(lambda, L, N, f, b);
      ASSERT_EQ(ka, kb) << m;
      for (int i = 0; i < ka; ++i) ASSERT_EQ(a[i], b[i]) << m;
      if (trial % 2 == 0 && std::uint32_t(L) <= N) {
        EXPECT_EQ(ka, L);
      }
    }
  }
}

TEST(BchDecoder, WrongSizeOrTooLongFailsAtOnce) {
  const bch_code& c = code(0x2c);
  std::mt19937 rng(13);
  const bytes word = encode(random_bytes(40, rng), c);
  int corrected = -3;
  bytes out(64, 0x77);
  EXPECT_EQ(bch_decode_block(word.data(), word.size() - 1, 40, c, out.data(), &corrected), -1);
  EXPECT_EQ(corrected, 0);
  EXPECT_EQ(bch_decode_block(word.data(), word.size(), 39, c, out.data(), &corrected), -1);
  EXPECT_EQ(bch_decode_block(word.data(), word.size(), 41, c, out.data(), nullptr), -1);
  EXPECT_EQ(out, bytes(64, 0x77));
  // L = K + 1 is refused even when the size matches.
  const std::size_t K = bch_data_bytes(code(0x01));
  bytes big(K + 2, 0);
  EXPECT_EQ(bch_decode_block(big.data(), big.size(), K + 1, code(0x01), out.data(), &corrected),
            -1);
  // A size so large that L + E wraps around.
  EXPECT_EQ(bch_decode_block(big.data(), 0, SIZE_MAX, c, out.data(), &corrected), -1);
}

TEST(BchDecoder, Code01EverySingleBit) {
  const bch_code& c = code(0x01);
  std::mt19937 rng(14);
  const bytes data = random_bytes(15, rng);
  const bytes word = encode(data, c);
  ASSERT_EQ(word.size(), 16u);
  for (std::size_t bit = 0; bit < 128; ++bit) {
    bytes bad = word;
    flip(bad, bit);
    const outcome o = decode(bad, 15, c);
    ASSERT_EQ(o.rc, 0) << bit;
    EXPECT_EQ(o.out, data);
    EXPECT_EQ(o.corrected, bit == 127 ? 0 : 1) << bit;  // bit 127: padding
  }
}

// For every code: intact words, 1..t random flips among the N code bits,
// a padding flip, t + 1 flips, and L = 0; each result also equals the
// step-by-step decoder's.
TEST(BchDecoder, EveryCodeCorrectsUpToT) {
  std::mt19937 rng(15);
  for (const bch_code& c : bch_code_table()) {
    const std::size_t K = bch_data_bytes(c);
    for (std::size_t L : {std::size_t{0}, std::min<std::size_t>(K, 1 + rng() % 48)}) {
      const bytes data = random_bytes(L, rng);
      const bytes word = encode(data, c);
      const std::size_t N = code_bits(L, c);
      const outcome intact = decode(word, L, c);
      ASSERT_EQ(intact.rc, 0) << c.poly_id;
      EXPECT_EQ(intact.corrected, 0);
      EXPECT_EQ(intact.out, data);
      std::vector<int> weights = {1, c.t, c.t + 1};
      if (c.t > 2) weights.push_back(1 + static_cast<int>(rng() % c.t));
      for (int w : weights) {
        if (std::size_t(w) > N) continue;
        bytes bad = word;
        for (std::size_t p : random_positions(w, 0, N, rng)) flip(bad, p);
        if (w > c.t) {
          expect_not_silently_intact(data, bad, L, c);
        } else {
          const outcome o = decode(bad, L, c);
          ASSERT_EQ(o.rc, 0) << c.poly_id << " w " << w << " L " << L;
          EXPECT_EQ(o.corrected, w);
          EXPECT_EQ(o.out, data);
        }
        bytes lit_out;
        int lit_corrected = 0;
        const int lit = decode_literal(bad, L, c, lit_out, lit_corrected);
        const outcome o = decode(bad, L, c);
        EXPECT_EQ(o.rc, lit) << c.poly_id;
        if (lit == 0) {
          EXPECT_EQ(o.corrected, lit_corrected);
          EXPECT_EQ(o.out, lit_out);
        }
      }
      if (c.ecc_bits % 8) {
        bytes pad = word;
        flip(pad, 8 * pad.size() - 1);
        const outcome o = decode(pad, L, c);
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(o.corrected, 0);
        EXPECT_EQ(o.out, data);
      }
    }
  }
}

// Many weights around t on a few codes, against the step-by-step decoder:
// same result, same count, same data, including miscorrections.
TEST(BchDecoder, SameResultsAsStepByStep) {
  std::mt19937 rng(16);
  const int rounds = soak() ? 400 : 25;
  for (std::uint16_t id : {0x02, 0x04, 0x07, 0x0b, 0x10, 0x16, 0x2c, 0x34, 0x40, 0x52}) {
    const bch_code& c = code(id);
    for (int round = 0; round < rounds; ++round) {
      const std::size_t L = std::min<std::size_t>(bch_data_bytes(c), rng() % 40);
      const bytes data = random_bytes(L, rng);
      bytes bad = encode(data, c);
      const std::size_t N = code_bits(L, c);
      const std::size_t w = std::min<std::size_t>(N, rng() % (c.t + 4));
      for (std::size_t p : random_positions(w, 0, N, rng)) flip(bad, p);
      bytes lit_out;
      int lit_corrected = 0;
      const int lit = decode_literal(bad, L, c, lit_out, lit_corrected);
      const outcome o = decode(bad, L, c);
      ASSERT_EQ(o.rc, lit) << id << " w " << w;
      if (lit == 0) {
        EXPECT_EQ(o.corrected, lit_corrected);
        EXPECT_EQ(o.out, lit_out);
      }
      if (w <= c.t) {
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(o.corrected, int(w));
        EXPECT_EQ(o.out, data);
      }
    }
  }
}

// Full-length blocks with t flips: K data bytes, N up to n, up to 4 million
// code bits at m = 22, where the roots come from bch_locator_roots.
TEST(BchDecoder, FullLengthBlocks) {
  std::mt19937 rng(17);
  const struct {
    std::uint16_t id;
    int flips;
  } cases[] = {{0x01, 1},  {0x0b, 8}, {0x16, 32}, {0x2c, 8}, {0x34, 32},
               {0x4c, 32}, {0x4d, 1}, {0x4f, 4},  {0x52, 32}};
  for (const auto& k : cases) {
    const bch_code& c = code(k.id);
    const std::size_t L = bch_data_bytes(c);
    const bytes data = random_bytes(L, rng);
    const bytes word = encode(data, c);
    const std::size_t N = code_bits(L, c);
    const outcome intact = decode(word, L, c);
    ASSERT_EQ(intact.rc, 0);
    EXPECT_EQ(intact.corrected, 0);
    EXPECT_TRUE(intact.out == data) << k.id;
    bytes bad = word;
    // First and last code bit included: the ends of the Chien search.
    std::vector<std::size_t> pos = random_positions(k.flips, 0, N, rng);
    pos.front() = 0;
    if (pos.size() > 1) pos.back() = N - 1;
    for (std::size_t p : pos) flip(bad, p);
    const outcome o = decode(bad, L, c);
    ASSERT_EQ(o.rc, 0) << k.id;
    EXPECT_EQ(o.corrected, k.flips);
    EXPECT_TRUE(o.out == data) << k.id;
  }
}

// A t = 32 received word whose first 62 syndromes look like one error: the
// product of the distinct minimal polynomials of alpha^1, alpha^3, ...,
// alpha^61 in the lowest degrees, plus the highest code bit. The locator
// length jumps to 62 at the 63rd step, and the discrepancy sums after that
// reach C_62: the word must be refused without reading past the state.
TEST(BchDecoder, LocatorLongerThan32IsRefusedSafely) {
  for (std::uint16_t id : {0x16, 0x28, 0x52}) {
    const bch_code& c = code(id);
    ASSERT_EQ(c.t, 32);
    const std::size_t L = id == 0x52 ? 0 : 5;
    const std::size_t N = code_bits(L, c);
    int cosets = 0;
    const std::vector<std::uint8_t> p =
        bch_rule::lcm_minimal_polys(62, bch_primitive_poly(c.m), c.m, &cosets);
    ASSERT_EQ(cosets, 31);
    ASSERT_LT(p.size(), N);
    bytes word(L + bch_ecc_bytes(c), 0);
    for (std::size_t d = 0; d < p.size(); ++d)
      if (p[d]) flip(word, N - 1 - d);
    flip(word, 0);

    const bch_encoder& enc = bch_encoder_for(c);
    bytes reg(enc.ecc_bytes);
    bch_remainder(word.data(), L, word.data() + L, enc, reg.data());
    const gf2m_field& f = *gf2m_field_get(c.m);
    std::uint32_t S[64];
    bch_syndromes(reg.data(), c.ecc_bits, 32, f, S);
    for (int i = 1; i <= 62; ++i)
      ASSERT_EQ(S[i - 1], f.exp[(std::uint64_t(N - 1) * i) % f.n]) << id << " S_" << i;
    std::uint32_t lambda[kBchLocatorSize] = {};
    EXPECT_EQ(bch_error_locator(S, 32, f, lambda), 62) << id;

    const outcome o = decode(word, L, c);
    EXPECT_EQ(o.rc, -1) << id;
    EXPECT_EQ(o.corrected, 0);
    bytes lit_out;
    int lit_corrected = 0;
    EXPECT_EQ(decode_literal(word, L, c, lit_out, lit_corrected), -1);
  }
}

TEST(BchDecoder, ConcurrentDecodesAgree) {
  std::mt19937 rng(18);
  const bch_code& c = code(0x3a);  // m = 18, t = 32
  const std::size_t L = 3000;
  const bytes data = random_bytes(L, rng);
  const bytes word = encode(data, c);
  std::vector<bytes> bad(8, word);
  for (auto& b : bad)
    for (std::size_t p : random_positions(1 + rng() % 32, 0, code_bits(L, c), rng)) flip(b, p);
  std::vector<int> rc(8, -9);
  std::vector<bytes> out(8, bytes(L));
  std::vector<std::thread> threads;
  for (int k = 0; k < 8; ++k)
    threads.emplace_back([&, k] {
      rc[k] = bch_decode_block(bad[k].data(), bad[k].size(), L, c, out[k].data(), nullptr);
    });
  for (auto& th : threads) th.join();
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(rc[k], 0);
    EXPECT_TRUE(out[k] == data);
  }
}
