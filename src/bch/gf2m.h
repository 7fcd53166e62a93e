// Arithmetic in the binary fields GF(2^m), m = 7..22, behind the BCH codes.
//
// An element is a 32-bit value whose bit i is the coefficient of alpha^i,
// alpha = x being a root of the field's primitive polynomial. Products come
// from exponent/logarithm tables for m <= 16 and from shift-and-add above
// (a 16 MiB table per direction at m = 22 misses the cache on every read,
// while the 22-step loop touches no memory). Both give the same element.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

inline constexpr int kGf2mMinDegree = 7;
inline constexpr int kGf2mMaxDegree = 22;
// Largest m whose products are taken from the tables.
inline constexpr int kGf2mMaxTableDegree = 16;

// The primitive polynomial of GF(2^m), bit i the coefficient of x^i (x^m
// included); indexed by m, 0 below kGf2mMinDegree. In each field x has order
// exactly 2^m - 1.
inline constexpr std::array<std::uint32_t, kGf2mMaxDegree + 1> kBchPrimitivePoly = {
    0,       0,       0,       0,       0,        0,        0,        0xef,
    0x12b,   0x3e3,   0x74d,   0xe27,   0x1745,   0x294b,   0x4627,   0xb3d7,
    0x15fbd, 0x311ad, 0x4f0cf, 0xa4dd5, 0x170a57, 0x3d4fd9, 0x45df9d,
};

// kBchPrimitivePoly[m] for m in 7..22, else 0.
std::uint32_t bch_primitive_poly(int m);

struct gf2m_field {
  int m = 0;                       // degree
  std::uint32_t n = 0;             // 2^m - 1, the number of nonzero elements
  std::uint32_t prim_poly = 0;     // bch_primitive_poly(m)
  bool shift_multiply = false;     // m > 16: gf2m_mul uses shift-and-add
  std::vector<std::uint32_t> exp;  // 2^m entries: exp[i] = alpha^i, exp[n] = 1
  std::vector<std::uint32_t> log;  // 2^m entries: log[alpha^i] = i, log[0] = 0 (unused)
};

// The field of degree m (7..22), or nullptr for any other m. Each field is
// built once, on first use, and then kept unchanged until the process ends,
// so the reference stays valid and may be shared by any number of threads.
// Both tables are built for every m: the decoder looks powers of alpha up in
// exp and divides with log even where products use shift-and-add.
const gf2m_field* gf2m_field_get(int m);

// a * alpha, the step of every shift-and-add product.
inline std::uint32_t gf2m_mul_alpha(std::uint32_t a, std::uint32_t prim_poly, int m) {
  const std::uint32_t n = (1u << m) - 1u;
  return (a >> (m - 1)) & 1u ? ((a << 1) ^ prim_poly) & n : (a << 1) & n;
}

// Shift-and-add product: needs no tables, only the polynomial and m.
std::uint32_t gf2m_mul_shift(std::uint32_t a, std::uint32_t b, std::uint32_t prim_poly, int m);

// Product through exp/log, whatever m is.
inline std::uint32_t gf2m_mul_table(std::uint32_t a, std::uint32_t b, const gf2m_field& f) {
  if (a == 0 || b == 0) return 0;
  std::uint32_t s = f.log[a] + f.log[b];
  if (s >= f.n) s -= f.n;
  return f.exp[s];
}

// a * b in the field: tables for m <= 16, shift-and-add above.
inline std::uint32_t gf2m_mul(std::uint32_t a, std::uint32_t b, const gf2m_field& f) {
  return f.shift_multiply ? gf2m_mul_shift(a, b, f.prim_poly, f.m) : gf2m_mul_table(a, b, f);
}

// Value at x of the polynomial whose coefficients are the first count bits
// of bits, most significant bit of byte 0 first and highest power first
// (Horner's rule, shift-and-add products). 0 when count <= 0. The caller
// provides (count + 7) / 8 bytes.
std::uint32_t gf2m_eval_bits(const std::uint8_t* bits, int count, std::uint32_t x,
                             std::uint32_t prim_poly, int m);
