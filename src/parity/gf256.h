// GF(2^8) over x^8 + x^4 + x^3 + x^2 + 1 (0x11d) with generator 2: the field
// of the stripe parity rows.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr unsigned kGf256Poly = 0x11d;

struct gf256_tables {
  std::uint8_t exp[512];  // exp[i] = 2^(i mod 255)
  std::uint8_t log[256];  // log[2^i] = i; log[0] unused
};

// The tables, built once on first use (thread-safe).
const gf256_tables& gf256();

std::uint8_t gf256_mul(std::uint8_t a, std::uint8_t b);
std::uint8_t gf256_inv(std::uint8_t a);  // a != 0 (0 gives 0)

// Weight of data stripe k in parity row r: 1, 2^k, 4^k for rows 0, 1, 2.
// Any other row or stripe number weighs 0.
std::uint8_t parity_coef(int row, int stripe);

// dst[i] ^= c * src[i] for i < length. src and dst are either the same
// buffer or do not overlap. Pure; works on any chunk of a buffer.
void gf256_mul_add_region(std::uint8_t c, const std::uint8_t* src, std::uint8_t* dst,
                          std::size_t length);

// The plain reference the fast path is tested against.
void gf256_mul_add_region_ref(std::uint8_t c, const std::uint8_t* src, std::uint8_t* dst,
                              std::size_t length);
