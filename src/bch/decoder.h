// The steps of BCH decoding, exposed for tests and benchmarks; the commands
// call bch_decode_block (bch.h) only.
//
// Syndromes S_1..S_2t of the received word r(x) come from its remainder
// register, Berlekamp-Massey turns them into the error locator Lambda(x),
// and its roots among the N code-bit positions name the wrong bits: root
// alpha^(-(N-1-j)) means code bit j (degree N-1-j) is wrong. The roots are
// found by a Chien search (trying every position) on short words and by
// algebra (bch_locator_roots) on long ones, with the same result.
#pragma once

#include <cstdint>

#include "bch/gf2m.h"

inline constexpr int kBchMaxT = 32;
// Lambda_0..Lambda_32 as delivered by bch_error_locator.
inline constexpr int kBchLocatorSize = kBchMaxT + 1;
// The locator state inside Berlekamp-Massey holds 2t + 1 coefficients for
// the largest t: the length can pass t (and 32) before the last step, and
// the discrepancy sum reads C_1..C_L.
inline constexpr int kBchLocatorStateSize = 2 * kBchMaxT + 1;

// S[0..2t-1] = S_1..S_2t from the W-bit remainder register reg (register
// layout of encoder.h): S_i = reg(alpha^i) * alpha^(-W*i), which equals
// r(alpha^i) since g(alpha^i) = 0. The fast form sums table powers over the
// register's set bits for odd i and squares for even i (r has binary
// coefficients, so S_2i = S_i^2); the reference evaluates with
// gf2m_eval_bits for every i. Same values.
void bch_syndromes(const std::uint8_t* reg, int W, int t, const gf2m_field& f, std::uint32_t* S);
void bch_syndromes_ref(const std::uint8_t* reg, int W, int t, const gf2m_field& f,
                       std::uint32_t* S);

// Berlekamp-Massey (Massey's form) over all 2t syndromes S[0..2t-1];
// t in 1..32. Returns the locator length L (0..2t) and writes
// Lambda_0..Lambda_L to locator (kBchLocatorSize entries) when L <= 32;
// locator is left alone when L > 32, which no decoder accepts.
int bch_error_locator(const std::uint32_t* syndromes, int t, const gf2m_field& f,
                      std::uint32_t* locator);

// Chien search of Lambda_0..Lambda_L (L in 1..32) over code-bit positions
// j = 0..N-1 (N <= n), in increasing j, stopping at the L-th root. Writes
// the positions found to pos (room for L) and returns their number. The
// fast form steps every nonzero term in the exponent domain (one table read
// per term and position); the reference multiplies the terms as written,
// with gf2m_mul. Same positions.
int bch_chien_search(const std::uint32_t* locator, int L, std::uint32_t N, const gf2m_field& f,
                     std::uint32_t* pos);
int bch_chien_search_ref(const std::uint32_t* locator, int L, std::uint32_t N, const gf2m_field& f,
                         std::uint32_t* pos);

// The positions of the Chien search, found without trying them: the
// distinct roots of Lambda in GF(2^m) by gcd(Lambda, x^(2^m) - x) and
// Berlekamp's trace algorithm, mapped to positions, those in [0, N) kept
// in increasing order. Same count and positions as bch_chien_search for
// every locator of field elements and N <= n; the cost grows with m * L^2
// instead of N * L. -1 would mean the trace splitting left a factor
// unsplit, which the algebra rules out; it is reported rather than hidden
// so that tests see it.
int bch_locator_roots(const std::uint32_t* locator, int L, std::uint32_t N, const gf2m_field& f,
                      std::uint32_t* pos);

// The decoder's root search: the result of bch_chien_search, computed by
// it or by bch_locator_roots, whichever is cheaper for this m, N and L
// (the walk also for N > n, and should bch_locator_roots ever fail).
int bch_error_positions(const std::uint32_t* locator, int L, std::uint32_t N, const gf2m_field& f,
                        std::uint32_t* pos);
