// Arithmetic in the binary fields GF(2^m), m = 7..22, behind the BCH codes.
//
// An element is a 32-bit value whose bit i is the coefficient of alpha^i,
// alpha = x being a root of the field's primitive polynomial. Products come
// from exponent/logarithm tables for m <= 16 and from shift-and-add above
// (a 16 MiB table per direction at m = 22 misses the cache on every read,
// while the 22-step loop touches no memory). Both give the same element.
//
// Polynomial arithmetic over the field (the decoder's root finder) takes a
// third way: carry-less products, left unreduced while they are summed, and
// folded back below x^m once per sum through three small tables per field.
// A product by a fixed element then costs one read of a 128-byte table per
// 4 bits of the other factor, whatever m is.
#pragma once

#include <array>
#include <cstddef>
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

// An unreduced carry-less product of two elements has at most 2m - 1 bits;
// bits m and up are folded kGf2mFoldBits at a time.
inline constexpr int kGf2mFoldBits = 8;
inline constexpr int kGf2mFoldTables = (kGf2mMaxDegree - 1 + kGf2mFoldBits - 1) / kGf2mFoldBits;

struct gf2m_field {
  int m = 0;                       // degree
  std::uint32_t n = 0;             // 2^m - 1, the number of nonzero elements
  std::uint32_t prim_poly = 0;     // bch_primitive_poly(m)
  bool shift_multiply = false;     // m > 16: gf2m_mul uses shift-and-add
  std::vector<std::uint32_t> exp;  // 2^m entries: exp[i] = alpha^i, exp[n] = 1
  std::vector<std::uint32_t> log;  // 2^m entries: log[alpha^i] = i, log[0] = 0 (unused)
  // fold[k][v] = v(x) * x^(m + 8k) mod prim_poly: what bits m + 8k.. of an
  // unreduced product are worth below x^m.
  std::array<std::array<std::uint32_t, 1u << kGf2mFoldBits>, kGf2mFoldTables> fold{};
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

// Carry-less product of a and b, both below 2^22: the polynomial product
// over GF(2), up to 43 bits, not reduced. Bit by bit; the plain twin of
// gf2m_scaler.
inline std::uint64_t gf2m_clmul(std::uint32_t a, std::uint32_t b) {
  std::uint64_t r = 0;
  for (int i = 0; i < kGf2mMaxDegree; ++i)
    r ^= (std::uint64_t{a} << i) & (0 - std::uint64_t{(b >> i) & 1u});
  return r;
}

// v modulo the field polynomial, for any v below 2^(2m - 1): an unreduced
// product, or the XOR of any number of them.
inline std::uint32_t gf2m_fold(std::uint64_t v, const gf2m_field& f) {
  constexpr std::uint64_t kMask = (1u << kGf2mFoldBits) - 1u;
  const std::uint64_t hi = v >> f.m;
  static_assert(kGf2mFoldTables == 3);
  return static_cast<std::uint32_t>(v & f.n) ^ f.fold[0][hi & kMask] ^
         f.fold[1][(hi >> kGf2mFoldBits) & kMask] ^ f.fold[2][(hi >> 2 * kGf2mFoldBits) & kMask];
}

// Carry-less products by one fixed element c (below 2^22): its multiples by
// the 16 polynomials of degree < 4, so that a product reads one entry per
// 4 bits of the other factor. Same values as gf2m_clmul(c, b).
class gf2m_scaler {
 public:
  static constexpr int kWindowBits = 4;

  explicit gf2m_scaler(std::uint32_t c) {
    multiple_[0] = 0;
    multiple_[1] = c;
    for (std::size_t v = 2; v < multiple_.size(); v += 2) {
      multiple_[v] = multiple_[v / 2] << 1;
      multiple_[v + 1] = multiple_[v] ^ c;
    }
  }

  // c * b for b below 2^22. A fixed count of windows, whatever m is: the
  // loop unrolls, and the windows above m read the zero entry.
  std::uint64_t clmul(std::uint32_t b) const {
    constexpr std::uint32_t kMask = (1u << kWindowBits) - 1u;
    std::uint64_t r = 0;
    for (int s = 0; s < kGf2mMaxDegree; s += kWindowBits) r ^= multiple_[(b >> s) & kMask] << s;
    return r;
  }

 private:
  std::array<std::uint64_t, 1u << kWindowBits> multiple_{};
};

// a * b through gf2m_clmul and gf2m_fold.
inline std::uint32_t gf2m_mul_fold(std::uint32_t a, std::uint32_t b, const gf2m_field& f) {
  return gf2m_fold(gf2m_clmul(a, b), f);
}
