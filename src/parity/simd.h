// Vector paths of the parity kernels and the one-time choice among them.
// Internal to src/parity (and its tests and benchmark): callers use the
// portable names in gf256.h and parity_row.h, which pick the path below.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "x86.h"

enum class parity_isa { portable, ssse3, avx2 };

// The path this CPU runs, decided once on first call (thread-safe).
parity_isa parity_active_isa();

// Split-nibble product table of one coefficient c: c * x equals
// lo[x & 15] ^ hi[x >> 4], because multiplying by c is linear over XOR.
// Sixteen-entry tables are what PSHUFB looks up, 16 or 32 bytes at a time.
struct gf256_nibble_mul {
  alignas(16) std::uint8_t lo[16];
  alignas(16) std::uint8_t hi[16];
};

// The table of c, all 256 built once on first use (thread-safe).
const gf256_nibble_mul& gf256_nibble_table(std::uint8_t c);

#if PLANESTORE_X86
// Each may only be called when the CPU has the feature in its name.
void gf256_mul_add_region_ssse3(std::uint8_t c, const std::uint8_t* src, std::uint8_t* dst,
                                std::size_t length);
void gf256_mul_add_region_avx2(std::uint8_t c, const std::uint8_t* src, std::uint8_t* dst,
                               std::size_t length);
void compute_parity_row_ssse3(int row, const std::array<const std::uint8_t*, 8>& planes,
                              std::size_t length, std::uint8_t* out);
void compute_parity_row_avx2(int row, const std::array<const std::uint8_t*, 8>& planes,
                             std::size_t length, std::uint8_t* out);
#endif
