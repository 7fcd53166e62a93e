// The algebraic root finder (bch_locator_roots) and the decoder's choice
// between it and the walk (bch_error_positions), against the reference
// Chien search: same count, same positions, for locators of correctable
// words, of words with more than t errors, and for polynomials with
// repeated roots, irreducible factors, roots outside the word, a factor x,
// or no coefficient at all. Then whole decodes against a decode that uses
// the reference search.
//
// The reference search costs N * (L + 1) products, so it is asked only
// where that stays small (long m = 22 words would take seconds, more under
// the sanitizers); long words are checked against the positions their
// locators were built from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "bch/bch.h"
#include "bch/decoder.h"
#include "bch/encoder.h"
#include "bch_rule.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using coeffs = std::vector<std::uint32_t>;  // Lambda_0..Lambda_L

constexpr std::uint32_t kDefaultSeed = 20251;
// Largest N * (L + 1) handed to the reference search.
constexpr std::uint64_t kReferenceSteps = std::uint64_t{1} << 18;

// PLANESTORE_SEED=N replays a failure; the seed is in every failure message.
std::uint32_t test_seed() {
  const char* s = std::getenv("PLANESTORE_SEED");
  return s != nullptr ? static_cast<std::uint32_t>(std::strtoul(s, nullptr, 10)) : kDefaultSeed;
}

const bch_code& code(std::uint16_t id) { return *bch_code_by_id(id); }

std::uint32_t code_bits(std::size_t L, const bch_code& c) {
  return static_cast<std::uint32_t>(8 * L + c.ecc_bits);
}

// Test-side products, independent of the library's tables and folds.
std::uint32_t mul(std::uint32_t a, std::uint32_t b, const gf2m_field& f) {
  return bch_rule::mul(a, b, f.prim_poly, f.m);
}

coeffs poly_mul(const coeffs& a, const coeffs& b, const gf2m_field& f) {
  coeffs r(a.size() + b.size() - 1, 0);
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < b.size(); ++j) r[i + j] ^= mul(a[i], b[j], f);
  return r;
}

// Product of (1 + alpha^d x) over the degrees d: root alpha^(-d), which is
// code bit N-1-d when d < N.
coeffs from_degrees(const std::vector<std::uint32_t>& degrees, const gf2m_field& f) {
  coeffs r{1};
  for (std::uint32_t d : degrees) r = poly_mul(r, {1, bch_rule::power(2, d, f.prim_poly, f.m)}, f);
  return r;
}

// The positions of those degrees inside a word of N bits, each once, sorted.
std::vector<std::uint32_t> positions_of(const std::vector<std::uint32_t>& degrees,
                                        std::uint32_t N) {
  std::set<std::uint32_t> s;
  for (std::uint32_t d : degrees)
    if (d < N) s.insert(N - 1 - d);
  return {s.begin(), s.end()};
}

// count distinct values in [lo, hi).
std::vector<std::uint32_t> distinct(std::size_t count, std::uint32_t lo, std::uint32_t hi,
                                    std::mt19937& rng) {
  std::set<std::uint32_t> s;
  std::uniform_int_distribution<std::uint32_t> d(lo, hi - 1);
  while (s.size() < count) s.insert(d(rng));
  std::vector<std::uint32_t> v(s.begin(), s.end());
  std::shuffle(v.begin(), v.end(), rng);
  return v;
}

// x^2 + x + c with Tr(c) = 1 has no root in GF(2^m).
coeffs irreducible_quadratic(const gf2m_field& f, std::mt19937& rng) {
  for (;;) {
    const std::uint32_t c = 1 + rng() % f.n;
    std::uint32_t tr = 0;
    std::uint32_t p = c;
    for (int i = 0; i < f.m; ++i) {
      tr ^= p;
      p = mul(p, p, f);
    }
    if (tr == 1) return {c, 1, 1};
  }
}

// Runs both entry points on lambda and compares them with the reference
// search where it is affordable and with the known positions where given.
// At least one of the two must apply.
void check_roots(const char* what, const coeffs& lambda, std::uint32_t N, const gf2m_field& f,
                 const std::optional<std::vector<std::uint32_t>>& known) {
  SCOPED_TRACE(testing::Message() << what << ", m " << f.m << ", N " << N << ", L "
                                  << lambda.size() - 1);
  ASSERT_GE(lambda.size(), 2u);
  ASSERT_LE(lambda.size(), std::size_t{kBchLocatorSize});
  const int L = static_cast<int>(lambda.size()) - 1;
  const bool use_reference = std::uint64_t{N} * lambda.size() <= kReferenceSteps;
  ASSERT_TRUE(use_reference || known.has_value());
  std::uint32_t loc[kBchLocatorSize] = {};
  std::copy(lambda.begin(), lambda.end(), loc);
  std::uint32_t got[kBchMaxT];
  std::uint32_t chosen[kBchMaxT];
  const int k = bch_locator_roots(loc, L, N, f, got);
  const int kc = bch_error_positions(loc, L, N, f, chosen);
  ASSERT_GE(k, 0) << "the trace splitting did not finish";
  ASSERT_GE(kc, 0);
  const std::vector<std::uint32_t> a(got, got + std::max(k, 0));
  const std::vector<std::uint32_t> b(chosen, chosen + std::max(kc, 0));
  if (use_reference) {
    std::uint32_t ref[kBchMaxT];
    const int kr = bch_chien_search_ref(loc, L, N, f, ref);
    const std::vector<std::uint32_t> r(ref, ref + kr);
    EXPECT_EQ(a, r);
    EXPECT_EQ(b, r);
  }
  if (known) {
    EXPECT_EQ(a, *known);
    EXPECT_EQ(b, *known);
  }
}

// The locator Berlekamp-Massey makes for `flips` random errors in a word of
// `L` data bytes; empty when its length passes 32 or is 0.
coeffs locator_of_errors(std::size_t L, int flips, const bch_code& c, std::mt19937& rng) {
  bytes word(L + bch_ecc_bytes(c), 0);  // the zero codeword
  for (std::uint32_t p : distinct(flips, 0, code_bits(L, c), rng))
    word[p / 8] ^= static_cast<std::uint8_t>(0x80u >> (p % 8));
  const bch_encoder& enc = bch_encoder_for(c);
  std::uint8_t reg[kBchMaxEccBytes];
  bch_remainder(word.data(), L, word.data() + L, enc, reg);
  const gf2m_field& f = *gf2m_field_get(c.m);
  std::uint32_t S[2 * kBchMaxT];
  bch_syndromes(reg, c.ecc_bits, c.t, f, S);
  std::uint32_t lambda[kBchLocatorSize] = {};
  const int len = bch_error_locator(S, c.t, f, lambda);
  if (len == 0 || len > kBchMaxT) return {};
  return coeffs(lambda, lambda + len + 1);
}

// bch_decode_block assembled from its steps with the reference search: the
// behaviour the decoder must keep, whatever finds its roots.
int decode_with_reference_search(const bytes& cw, std::size_t L, const bch_code& c, bytes& out,
                                 int& corrected) {
  corrected = 0;
  const bch_encoder& enc = bch_encoder_for(c);
  const auto zero = [&](const std::uint8_t* r) {
    return std::all_of(r, r + enc.ecc_bytes, [](std::uint8_t v) { return v == 0; });
  };
  std::uint8_t reg[kBchMaxEccBytes];
  bch_remainder(cw.data(), L, cw.data() + L, enc, reg);
  if (zero(reg)) {
    out.assign(cw.begin(), cw.begin() + L);
    return 0;
  }
  const gf2m_field& f = *gf2m_field_get(c.m);
  std::uint32_t S[2 * kBchMaxT];
  bch_syndromes(reg, c.ecc_bits, c.t, f, S);
  std::uint32_t lambda[kBchLocatorSize] = {};
  const int len = bch_error_locator(S, c.t, f, lambda);
  if (len == 0 || len > c.t) return -1;
  std::uint32_t pos[kBchMaxT];
  const int k = bch_chien_search_ref(lambda, len, code_bits(L, c), f, pos);
  if (k != len) return -1;
  corrected = k;
  bytes work = cw;
  for (int i = 0; i < k; ++i) work[pos[i] / 8] ^= static_cast<std::uint8_t>(0x80u >> (pos[i] % 8));
  bch_remainder(work.data(), L, work.data() + L, enc, reg);
  if (!zero(reg)) return -1;
  out.assign(work.begin(), work.begin() + L);
  return 0;
}

// Error counts to try on a code: every one up to t + 3 for small t, a
// spread over the range for t = 16, 32.
std::vector<int> error_counts(int t, std::mt19937& rng) {
  std::vector<int> w;
  if (t <= 8) {
    for (int i = 0; i <= t + 3; ++i) w.push_back(i);
  } else {
    w = {0, 1, 2, 3, t / 2, t - 1, t, t + 1, t + 2, t + 3};
    w.push_back(1 + static_cast<int>(rng() % t));
  }
  return w;
}

// {code, data bytes}; 0 bytes means K (a full-length word).
struct word_case {
  std::uint16_t id;
  std::size_t bytes;
};

std::size_t data_bytes(const word_case& w) {
  return w.bytes == 0 ? bch_data_bytes(code(w.id)) : w.bytes;
}

}  // namespace

// m = 7, 10, 16, 21 and 22, t = 1..32, short and full-length words.
TEST(BchLocatorRoots, MatchesReferenceSearch) {
  const std::uint32_t seed = test_seed();
  SCOPED_TRACE(testing::Message() << "seed " << seed << " (replay with PLANESTORE_SEED=" << seed
                                  << ")");
  std::mt19937 rng(seed);
  const word_case cases[] = {{0x01, 0}, {0x0b, 0},   {0x0b, 20},  {0x2c, 0}, {0x2c, 120},
                             {0x2e, 0}, {0x2e, 120}, {0x4c, 120}, {0x4c, 0}, {0x4d, 40},
                             {0x4d, 0}, {0x52, 120}, {0x52, 0}};
  for (const word_case& wc : cases) {
    const bch_code& c = code(wc.id);
    const gf2m_field& f = *gf2m_field_get(c.m);
    const std::size_t L = data_bytes(wc);
    const std::uint32_t N = code_bits(L, c);
    SCOPED_TRACE(testing::Message() << "code " << c.poly_id);
    // Berlekamp-Massey may return any length up to 32.
    const bool reference = std::uint64_t{N} * kBchLocatorSize <= kReferenceSteps;
    const int t = c.t;
    const int max_deg = kBchMaxT;

    // Correctable words: 1..t positions inside the word.
    for (int w : {1, 2, t / 2, t - 1, t, 1 + static_cast<int>(rng() % t)}) {
      if (w < 1 || w > t) continue;
      std::vector<std::uint32_t> d = distinct(w, 0, N, rng);
      if (w >= 2) {
        d[0] = 0;      // the last code bit
        d[1] = N - 1;  // the first
      }
      check_roots("t errors", from_degrees(d, f), N, f, positions_of(d, N));
    }
    // Some roots beyond the word's start, where a shortened word has no bits.
    if (N < f.n) {
      std::vector<std::uint32_t> d = distinct(std::min(t, 4), 0, N, rng);
      const std::uint32_t outside = std::min<std::uint32_t>(std::min(t, 3), f.n - N);
      for (std::uint32_t x : distinct(outside, N, f.n, rng)) d.push_back(x);
      check_roots("roots outside", from_degrees(d, f), N, f, positions_of(d, N));
    }
    // Fewer distinct roots than the degree: a repeated root, an irreducible
    // quadratic factor, and both.
    {
      std::vector<std::uint32_t> d = distinct(std::min(t, max_deg - 1), 0, N, rng);
      d.push_back(d.front());
      check_roots("repeated root", from_degrees(d, f), N, f, positions_of(d, N));
      d = distinct(std::min(t, max_deg - 2), 0, N, rng);
      check_roots("irreducible factor",
                  poly_mul(from_degrees(d, f), irreducible_quadratic(f, rng), f), N, f,
                  positions_of(d, N));
      d = distinct(std::min(t, 8), 0, N, rng);
      d.push_back(d.front());
      d.push_back(d.front());
      coeffs q = irreducible_quadratic(f, rng);
      check_roots("square and quadratic", poly_mul(from_degrees(d, f), poly_mul(q, q, f), f), N, f,
                  positions_of(d, N));
    }
    // A factor x (Lambda_0 = 0), zero top coefficients, no coefficient at all.
    {
      std::vector<std::uint32_t> d = distinct(std::min(t, 5), 0, N, rng);
      coeffs p = poly_mul(from_degrees(d, f), {0, 1}, f);
      p.push_back(0);
      check_roots("factor x, zero top", p, N, f, positions_of(d, N));
      const int L0 = std::min(t, 6);
      std::vector<std::uint32_t> all;
      for (std::uint32_t j = 0; j < std::min<std::uint32_t>(L0, N); ++j) all.push_back(j);
      check_roots("zero polynomial", coeffs(L0 + 1, 0), N, f, all);
      check_roots("constant", coeffs{static_cast<std::uint32_t>(1 + rng() % f.n), 0}, N, f,
                  std::vector<std::uint32_t>{});
    }
    if (!reference) continue;
    // Unknown answers, left to the reference: locators of words with more
    // than t errors, and random polynomials.
    for (int extra : {1, 2, 3, t}) {
      const coeffs p = locator_of_errors(L, std::min<int>(t + extra, N), c, rng);
      if (!p.empty()) check_roots("more than t errors", p, N, f, std::nullopt);
    }
    for (int trial = 0; trial < 4; ++trial) {
      coeffs p(1 + 1 + rng() % t);
      for (auto& x : p) x = rng() % (f.n + 1);
      if (trial == 0) p[0] = 1;
      check_roots("random polynomial", p, N, f, std::nullopt);
    }
  }
}

// Either side of the length where the decoder changes method, for locator
// lengths 1 (always the algebra) to 32: both entry points give the
// reference's answer.
TEST(BchLocatorRoots, EitherSideOfTheWalkLimit) {
  constexpr std::uint32_t kWalkLimit = 2048;  // the decoder's, in decoder.cc
  const std::uint32_t seed = test_seed();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  for (int m : {12, 16, 22}) {
    const gf2m_field& f = *gf2m_field_get(m);
    for (std::uint32_t N : {kWalkLimit - 1, kWalkLimit}) {
      for (int L : {1, 2, 9, 32}) {
        const std::vector<std::uint32_t> d = distinct(L, 0, N, rng);
        check_roots("limit", from_degrees(d, f), N, f, positions_of(d, N));
      }
    }
  }
}

// Whole decodes, 0..t+3 flips, against the decode with the reference
// search: same return value, bytes and count, miscorrections included.
// m = 22 words are short here (the reference over a full one takes
// seconds); full-length m = 22 decodes are in BchDecoder.FullLengthBlocks.
TEST(BchLocatorRoots, DecodeMatchesDecodeWithReferenceSearch) {
  const std::uint32_t seed = test_seed();
  SCOPED_TRACE(testing::Message() << "seed " << seed << " (replay with PLANESTORE_SEED=" << seed
                                  << ")");
  std::mt19937 rng(seed);
  const word_case cases[] = {{0x01, 0},   {0x0b, 0},   {0x0b, 40},  {0x2c, 0},   {0x2c, 300},
                             {0x2e, 300}, {0x40, 300}, {0x4c, 300}, {0x4d, 300}, {0x52, 300}};
  for (const word_case& wc : cases) {
    const bch_code& c = code(wc.id);
    const std::size_t L = data_bytes(wc);
    const std::uint32_t N = code_bits(L, c);
    bytes data(L);
    for (auto& x : data) x = static_cast<std::uint8_t>(rng());
    bytes word(L + bch_ecc_bytes(c));
    ASSERT_EQ(bch_encode_block(data.data(), L, c, word.data()), 0);
    for (int w : error_counts(c.t, rng)) {
      SCOPED_TRACE(testing::Message()
                   << "code " << c.poly_id << ", " << L << " bytes, " << w << " flips");
      bytes bad = word;
      for (std::uint32_t p : distinct(std::min<std::uint32_t>(w, N), 0, N, rng))
        bad[p / 8] ^= static_cast<std::uint8_t>(0x80u >> (p % 8));
      bytes ref_out;
      int ref_corrected = -1;
      const int ref_rc = decode_with_reference_search(bad, L, c, ref_out, ref_corrected);
      bytes out(L, 0xa5);
      int corrected = -1;
      const int rc = bch_decode_block(bad.data(), bad.size(), L, c, out.data(), &corrected);
      ASSERT_EQ(rc, ref_rc);
      EXPECT_EQ(corrected, ref_corrected);
      if (rc == 0) {
        EXPECT_TRUE(out == ref_out);
      } else {
        EXPECT_TRUE(out == bytes(L, 0xa5));
      }
      if (w <= c.t) {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(corrected, w);
        EXPECT_TRUE(out == data);
      }
    }
  }
}
