// BCH decoding of one received codeword: remainder, syndromes,
// Berlekamp-Massey, the roots of the error locator (a Chien search on short
// words, bch_locator_roots on long ones), and a final remainder check.
//
// The classic scheme for binary BCH codes (see e.g. Lin & Costello, "Error
// Control Coding", ch. 6; Massey, "Shift-register synthesis and BCH
// decoding", IEEE Trans. IT-15, 1969). Every step is exact field arithmetic,
// so how products are formed (tables, shift-and-add, exponent stepping)
// never changes which words are accepted, which bits are flipped or how
// many: only the speed.
#include "bch/decoder.h"

#include <cstring>
#include <vector>

#include "bch/bch.h"
#include "bch/encoder.h"

namespace {

// Above m = 16 and from this many code bits on, the Chien search builds
// per-term product tables. Below, their set-up (products through the 16 MiB
// tables) and their three reads per term and position cost more than the
// exponent walk: measured at m = 17..22, the walk is faster up to 8192 bits
// for every locator length, the tables from about 16384 bits at length 32.
constexpr std::uint32_t kChienTableMinBits = 16384;

// Below this many code bits the walk costs at most a few microseconds more
// than the algebraic root finder, and is faster for long locators; above,
// the algebra wins and its lead grows with N. Measured for m = 8..22: the two
// meet between 1000 and 4000 bits (later for long locators that split, sooner
// for those that do not), and at a million bits the walk is 300 to 1000
// times slower. A locator of length 1 has its root read off directly,
// whatever N is.
constexpr std::uint32_t kChienWalkMaxBits = 2048;

// alpha^(-e) for any e >= 0, as a table index.
std::uint32_t neg_exp_index(std::uint64_t e, std::uint32_t n) {
  return static_cast<std::uint32_t>((n - e % n) % n);
}

bool all_zero(const std::uint8_t* p, int len) {
  for (int i = 0; i < len; ++i)
    if (p[i] != 0) return false;
  return true;
}

}  // namespace

void bch_syndromes(const std::uint8_t* reg, int W, int t, const gf2m_field& f, std::uint32_t* S) {
  // Register bit p is the coefficient of x^(W-1-p); times alpha^(-W*i) the
  // term is alpha^(-i*(p+1)). That exponent steps down by i from bit to bit,
  // which spares a division per bit (i < 2t <= 64 < n).
  for (int i = 1; i < 2 * t; i += 2) {
    const std::uint32_t step = static_cast<std::uint32_t>(i);
    std::uint32_t e = 0;
    std::uint32_t s = 0;
    for (int p = 0; p < W; ++p) {
      e = e >= step ? e - step : e + (f.n - step);
      if ((reg[p / 8] >> (7 - p % 8)) & 1u) s ^= f.exp[e];
    }
    S[i - 1] = s;
  }
  for (int i = 2; i <= 2 * t; i += 2) S[i - 1] = gf2m_mul(S[i / 2 - 1], S[i / 2 - 1], f);
}

void bch_syndromes_ref(const std::uint8_t* reg, int W, int t, const gf2m_field& f,
                       std::uint32_t* S) {
  for (int i = 1; i <= 2 * t; ++i) {
    const std::uint32_t v = gf2m_eval_bits(reg, W, f.exp[i % f.n], f.prim_poly, f.m);
    const std::uint32_t wi = static_cast<std::uint32_t>(std::uint64_t(W) * i % f.n);
    const std::uint32_t scale = wi == 0 ? 1 : f.exp[f.n - wi];
    S[i - 1] = gf2m_mul(v, scale, f);
  }
}

int bch_error_locator(const std::uint32_t* syndromes, int t, const gf2m_field& f,
                      std::uint32_t* locator) {
  constexpr int kTop = kBchLocatorStateSize - 1;
  std::uint32_t C[kBchLocatorStateSize] = {1};
  std::uint32_t B[kBchLocatorStateSize] = {1};
  int L = 0;
  int shift = 1;
  std::uint32_t b = 1;
  for (int r = 0; r < 2 * t; ++r) {
    std::uint32_t d = syndromes[r];
    for (int i = 1; i <= L && i <= r; ++i)
      if (C[i] != 0 && syndromes[r - i] != 0) d ^= gf2m_mul(C[i], syndromes[r - i], f);
    if (d == 0) {
      ++shift;
      continue;
    }
    std::uint32_t T[kBchLocatorStateSize];
    std::memcpy(T, C, sizeof C);
    std::int64_t e = std::int64_t{f.log[d]} - f.log[b];
    if (e < 0) e += f.n;
    const std::uint32_t q = f.exp[static_cast<std::uint32_t>(e)];
    for (int u = shift; u <= kTop; ++u)
      if (B[u - shift] != 0) C[u] ^= gf2m_mul(q, B[u - shift], f);
    if (2 * L > r) {
      ++shift;
      continue;
    }
    L = r + 1 - L;
    std::memcpy(B, T, sizeof T);
    b = d;
    shift = 1;
  }
  if (L <= kBchMaxT)
    for (int i = 0; i <= L; ++i) locator[i] = C[i];
  return L;
}

namespace {

// Chien search over long words: every nonzero term is multiplied by its
// constant alpha^i through per-byte product tables (the map is linear over
// GF(2), so a term's product is the XOR of one entry per 8-bit chunk). At
// m = 22 the exponent-domain walk reads 32 streams of a 16 MiB table, which
// is bound by memory; these tables are 1 KiB per chunk and term. Up to
// m = 16 the exp table stays in cache and the exponent walk, which has no
// load in its dependency chain, is faster.
template <int Chunks>
int chien_by_product_tables(std::uint32_t term0, const std::uint32_t* value,
                            const std::uint32_t* exp_of_step, int terms, int L, std::uint32_t N,
                            const gf2m_field& f, std::uint32_t* pos) {
  std::vector<std::uint32_t> tab(std::size_t(terms) * Chunks * 256);
  std::uint32_t val[kBchMaxT];
  for (int c = 0; c < terms; ++c) {
    val[c] = value[c];
    for (int ch = 0; ch < Chunks; ++ch) {
      std::uint32_t* T = &tab[(std::size_t(c) * Chunks + ch) * 256];
      T[0] = 0;
      for (int b = 0; b < 8 && 8 * ch + b < f.m; ++b) {
        const std::uint32_t base = gf2m_mul_table(1u << (8 * ch + b), exp_of_step[c], f);
        for (std::uint32_t v = 1u << b; v < (2u << b); ++v) T[v] = T[v ^ (1u << b)] ^ base;
      }
    }
  }
  const std::uint32_t* t = tab.data();
  int k = 0;
  for (std::uint32_t j = 0;; ++j) {
    std::uint32_t v = term0;
    for (int c = 0; c < terms; ++c) v ^= val[c];
    if (v == 0) {
      pos[k++] = j;
      if (k == L) break;
    }
    if (j + 1 == N) break;
    for (int c = 0; c < terms; ++c) {
      const std::uint32_t* T = t + std::size_t(c) * Chunks * 256;
      std::uint32_t x = T[val[c] & 0xffu];
      if constexpr (Chunks > 1) x ^= T[256 + ((val[c] >> 8) & 0xffu)];
      if constexpr (Chunks > 2) x ^= T[512 + (val[c] >> 16)];
      val[c] = x;
    }
  }
  return k;
}

}  // namespace

int bch_chien_search(const std::uint32_t* locator, int L, std::uint32_t N, const gf2m_field& f,
                     std::uint32_t* pos) {
  // Term i at position j is Lambda_i * alpha^(i*(j-(N-1))). Zero terms stay
  // zero and are dropped.
  const std::uint32_t n = f.n;
  const std::uint32_t log_beta = neg_exp_index(N - 1, n);
  std::uint32_t e[kBchMaxT];
  std::uint32_t step[kBchMaxT];
  int terms = 0;
  for (int i = 1; i <= L; ++i) {
    if (locator[i] == 0) continue;
    e[terms] = static_cast<std::uint32_t>((f.log[locator[i]] + std::uint64_t(i) * log_beta) % n);
    step[terms] = static_cast<std::uint32_t>(i % n);
    ++terms;
  }
  const std::uint32_t term0 = locator[0];
  if (f.m > kGf2mMaxTableDegree && N >= kChienTableMinBits) {
    std::uint32_t value[kBchMaxT];
    std::uint32_t mult[kBchMaxT];
    for (int c = 0; c < terms; ++c) {
      value[c] = f.exp[e[c]];
      mult[c] = f.exp[step[c]];
    }
    switch ((f.m + 7) / 8) {
      case 1:
        return chien_by_product_tables<1>(term0, value, mult, terms, L, N, f, pos);
      case 2:
        return chien_by_product_tables<2>(term0, value, mult, terms, L, N, f, pos);
      default:
        return chien_by_product_tables<3>(term0, value, mult, terms, L, N, f, pos);
    }
  }
  // Short words: keep each term as its exponent, which advances by i per
  // position; one exp read per term and position.
  const std::uint32_t* exp = f.exp.data();
  int k = 0;
  for (std::uint32_t j = 0;; ++j) {
    std::uint32_t v = term0;
    for (int c = 0; c < terms; ++c) v ^= exp[e[c]];
    if (v == 0) {
      pos[k++] = j;
      if (k == L) break;
    }
    if (j + 1 == N) break;
    for (int c = 0; c < terms; ++c) {
      const std::uint32_t x = e[c] + step[c];
      e[c] = x >= n ? x - n : x;
    }
  }
  return k;
}

int bch_error_positions(const std::uint32_t* locator, int L, std::uint32_t N, const gf2m_field& f,
                        std::uint32_t* pos) {
  // Beyond n, positions would alias and only the walk lists them all.
  if (N > f.n) return bch_chien_search(locator, L, N, f, pos);
  if (L >= 2 && N < kChienWalkMaxBits) return bch_chien_search(locator, L, N, f, pos);
  const int k = bch_locator_roots(locator, L, N, f, pos);
  return k >= 0 ? k : bch_chien_search(locator, L, N, f, pos);
}

int bch_chien_search_ref(const std::uint32_t* locator, int L, std::uint32_t N, const gf2m_field& f,
                         std::uint32_t* pos) {
  const std::uint32_t beta = f.exp[neg_exp_index(N - 1, f.n)];
  std::uint32_t term[kBchLocatorSize];
  std::uint32_t step[kBchLocatorSize];
  for (int i = 0; i <= L; ++i) {
    step[i] = f.exp[static_cast<std::uint32_t>(i) % f.n];
    if (locator[i] == 0) {
      term[i] = 0;
      continue;
    }
    // beta^i by square-and-multiply over the bits of i, lowest first.
    std::uint32_t pw = 1;
    std::uint32_t sq = beta;
    for (int bits = i; bits != 0; bits >>= 1) {
      if (bits & 1) pw = gf2m_mul_shift(pw, sq, f.prim_poly, f.m);
      sq = gf2m_mul_shift(sq, sq, f.prim_poly, f.m);
    }
    term[i] = gf2m_mul(locator[i], pw, f);
  }
  int k = 0;
  for (std::uint32_t j = 0;; ++j) {
    std::uint32_t v = 0;
    for (int i = 0; i <= L; ++i) v ^= term[i];
    if (v == 0) pos[k++] = j;
    for (int i = 1; i <= L; ++i)
      if (term[i] != 0) term[i] = gf2m_mul(term[i], step[i], f);
    if (j + 1 == N || k == L) break;
  }
  return k;
}

int bch_decode_block(const std::uint8_t* codeword, std::size_t size, std::size_t L,
                     const bch_code& code, std::uint8_t* out, int* corrected) {
  if (corrected) *corrected = 0;
  // Beyond K data bytes N would exceed n and positions would alias.
  if (L > bch_data_bytes(code) || size != bch_codeword_bytes(L, code)) return -1;
  const bch_encoder& enc = bch_encoder_for(code);
  const int W = enc.ecc_bits;
  const int E = enc.ecc_bytes;
  std::uint8_t reg[kBchMaxEccBytes];
  bch_remainder(codeword, L, codeword + L, enc, reg);
  if (all_zero(reg, E)) {
    if (L > 0) std::memcpy(out, codeword, L);
    return 0;
  }

  const gf2m_field* f = gf2m_field_get(code.m);
  if (f == nullptr) return -1;
  const int t = code.t;
  std::uint32_t S[2 * kBchMaxT];
  bch_syndromes(reg, W, t, *f, S);
  std::uint32_t lambda[kBchLocatorSize];
  const int L_loc = bch_error_locator(S, t, *f, lambda);
  if (L_loc == 0 || L_loc > t) return -1;

  const std::uint32_t N = static_cast<std::uint32_t>(8 * L + W);
  std::uint32_t pos[kBchMaxT];
  const int k = bch_error_positions(lambda, L_loc, N, *f, pos);
  if (k != L_loc) return -1;
  if (corrected) *corrected = k;

  std::vector<std::uint8_t> work(codeword, codeword + size);
  for (int i = 0; i < k; ++i) work[pos[i] / 8] ^= static_cast<std::uint8_t>(0x80u >> (pos[i] % 8));
  bch_remainder(work.data(), L, work.data() + L, enc, reg);
  if (!all_zero(reg, E)) return -1;
  if (L > 0) std::memcpy(out, work.data(), L);
  return 0;
}

int bch_correct_block(std::uint8_t* data, std::size_t L, const std::uint8_t* ecc, const bch_code& code,
                      int* corrected) {
  if (corrected) *corrected = 0;
  if (L > bch_data_bytes(code)) return -1;
  const bch_encoder& enc = bch_encoder_for(code);
  std::uint8_t reg[kBchMaxEccBytes];
  bch_remainder(data, L, ecc, enc, reg);
  if (all_zero(reg, enc.ecc_bytes)) return 0;
  std::vector<std::uint8_t> word(L + static_cast<std::size_t>(enc.ecc_bytes));
  if (L > 0) std::memcpy(word.data(), data, L);
  std::memcpy(word.data() + L, ecc, static_cast<std::size_t>(enc.ecc_bytes));
  return bch_decode_block(word.data(), word.size(), L, code, data, corrected);
}
