// Parity rows over a file's eight planes. Row 0 is the XOR of the planes;
// rows 1 and 2 weight plane k by 2^k and 4^k. The vector paths keep one
// accumulator per 16 or 32 positions and fetch each plane once, multiplying
// with the split-nibble PSHUFB tables, so a row costs one pass over the
// planes and one store.
#include "parity/parity_row.h"

#include "parity/gf256.h"
#include "parity/simd.h"

#if PLANESTORE_X86
#include <immintrin.h>
#endif

namespace {

constexpr int kPlanes = 8;

}  // namespace

// Works position by position and overwrites out without reading it. With every plane byte equal to
// 1, row 0 gives 0 (eight ones cancel) and row 1 gives 1 ^ 2 ^ 4 ... ^ 0x80 = 0xff. A row outside
// 0 to 2 has zero coefficients and yields zeros.
void compute_parity_row_ref(int row, const std::array<const std::uint8_t*, 8>& planes,
                            std::size_t length, std::uint8_t* out) {
  const gf256_tables& t = gf256();
  std::uint8_t coef[kPlanes];
  for (int k = 0; k < kPlanes; ++k) coef[k] = parity_coef(row, k);
  for (std::size_t i = 0; i < length; ++i) {
    std::uint8_t sum = 0;
    for (int k = 0; k < kPlanes; ++k) {
      const std::uint8_t d = planes[k][i];
      if (row == 0) {
        // Every weight in row 0 is 1, so the byte is added as it is, zero included.
        sum ^= d;
      } else if (d != 0 && coef[k] != 0) {
        sum ^= t.exp[t.log[coef[k]] + t.log[d]];
      }
    }
    out[i] = sum;
  }
}

#if PLANESTORE_X86

namespace {

// The vector paths hand the last partial block to the reference.
std::array<const std::uint8_t*, 8> advanced(const std::array<const std::uint8_t*, 8>& p,
                                            std::size_t by) {
  // Builds a new array, so the caller's pointers stay at the start of the planes.
  std::array<const std::uint8_t*, 8> q{};
  for (int k = 0; k < kPlanes; ++k) q[k] = p[k] + by;
  return q;
}

}  // namespace

// Full 16-byte blocks are done here and the rest by the reference. The block loops advance i, and
// whatever i they leave is where the tail begins.
__attribute__((target("ssse3"))) void compute_parity_row_ssse3(
    int row, const std::array<const std::uint8_t*, 8>& planes, std::size_t length,
    std::uint8_t* out) {
  std::size_t i = 0;
  if (row == 0) {
    for (; i + 16 <= length; i += 16) {
      // Starting from plane 0 saves one XOR; the loop below therefore begins at 1.
      __m128i acc = _mm_loadu_si128(reinterpret_cast<const __m128i*>(planes[0] + i));
      for (int k = 1; k < kPlanes; ++k) {
        acc = _mm_xor_si128(acc, _mm_loadu_si128(reinterpret_cast<const __m128i*>(planes[k] + i)));
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), acc);
    }
  } else if (row == 1 || row == 2) {
    // Coefficients depend on the plane and not on the position, so the eight table pairs are
    // fetched once, ahead of the loop.
    __m128i lo[kPlanes];
    __m128i hi[kPlanes];
    for (int k = 0; k < kPlanes; ++k) {
      const gf256_nibble_mul& nt = gf256_nibble_table(parity_coef(row, k));
      lo[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(nt.lo));
      hi[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(nt.hi));
    }
    const __m128i mask = _mm_set1_epi8(0x0f);
    for (; i + 16 <= length; i += 16) {
      __m128i acc = _mm_setzero_si128();
      for (int k = 0; k < kPlanes; ++k) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(planes[k] + i));
        // The low nibble's product goes in first, the high nibble's next. In row 1, plane 3 has
        // weight 8: byte 0x21 adds lo[1] = 0x08 and hi[2] = 0x1d, together 0x15.
        acc = _mm_xor_si128(acc, _mm_shuffle_epi8(lo[k], _mm_and_si128(s, mask)));
        acc = _mm_xor_si128(acc,
                            _mm_shuffle_epi8(hi[k], _mm_and_si128(_mm_srli_epi16(s, 4), mask)));
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), acc);
    }
  }
  // A row other than 0, 1 or 2 arrives here with i still 0, so the reference handles the whole
  // length.
  compute_parity_row_ref(row, advanced(planes, i), length - i, out + i);
}

// Same steps as the SSSE3 version on 32-byte blocks, leaving up to 31 bytes for the reference.
__attribute__((target("avx2"))) void compute_parity_row_avx2(
    int row, const std::array<const std::uint8_t*, 8>& planes, std::size_t length,
    std::uint8_t* out) {
  std::size_t i = 0;
  if (row == 0) {
    for (; i + 32 <= length; i += 32) {
      __m256i acc = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(planes[0] + i));
      for (int k = 1; k < kPlanes; ++k) {
        acc = _mm256_xor_si256(
            acc, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(planes[k] + i)));
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), acc);
    }
  } else if (row == 1 || row == 2) {
    __m256i lo[kPlanes];
    __m256i hi[kPlanes];
    for (int k = 0; k < kPlanes; ++k) {
      const gf256_nibble_mul& nt = gf256_nibble_table(parity_coef(row, k));
      // Each half of the register is shuffled on its own, so the 16-byte table is repeated in
      // both.
      lo[k] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(nt.lo)));
      hi[k] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(nt.hi)));
    }
    const __m256i mask = _mm256_set1_epi8(0x0f);
    for (; i + 32 <= length; i += 32) {
      __m256i acc = _mm256_setzero_si256();
      for (int k = 0; k < kPlanes; ++k) {
        const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(planes[k] + i));
        acc = _mm256_xor_si256(acc, _mm256_shuffle_epi8(lo[k], _mm256_and_si256(s, mask)));
        // The shift moves 16-bit units, so the mask must follow it to drop bits from the adjacent
        // byte.
        acc = _mm256_xor_si256(
            acc, _mm256_shuffle_epi8(hi[k], _mm256_and_si256(_mm256_srli_epi16(s, 4), mask)));
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), acc);
    }
  }
  compute_parity_row_ref(row, advanced(planes, i), length - i, out + i);
}

#endif

void compute_parity_row(int row, const std::array<const std::uint8_t*, 8>& planes,
                        std::size_t length, std::uint8_t* out) {
#if PLANESTORE_X86
  // Uses the same cached choice as the region kernel, so both run on one instruction set. Each
  // path writes the same bytes; only the speed differs.
  switch (parity_active_isa()) {
    case parity_isa::avx2:
      return compute_parity_row_avx2(row, planes, length, out);
    case parity_isa::ssse3:
      return compute_parity_row_ssse3(row, planes, length, out);
    case parity_isa::portable:
      break;
  }
#endif
  compute_parity_row_ref(row, planes, length, out);
}
