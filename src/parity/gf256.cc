// GF(2^8) arithmetic for the parity rows: the exp/log tables, the
// split-nibble product tables of the vector kernels, the region
// multiply-accumulate that reconstruction is built from, and the single
// place where the vector path is chosen.
//
// All tables are function-local statics: C++ guarantees their one-time
// initialisation is thread-safe, so a chunked, multi-threaded caller needs
// no set-up step, and the bytes never depend on which thread built them.
#include "parity/gf256.h"

#include "parity/simd.h"

#if PLANESTORE_X86
#include <immintrin.h>
#endif

namespace {

constexpr int kFieldOrder = 255;  // non-zero elements; 2 generates them all

// Walks the powers of 2, filling both directions at once. When doubling sets bit 8, the polynomial
// folds it back: 0x80 becomes 0x100 ^ 0x11d = 0x1d, so exp[8] is 0x1d. log[0] keeps its initial 0,
// the same as log[1], which is why users of the tables must test for zero first.
gf256_tables build_tables() {
  gf256_tables t{};
  unsigned x = 1;
  for (int i = 0; i < kFieldOrder; ++i) {
    t.exp[i] = static_cast<std::uint8_t>(x);
    t.log[x] = static_cast<std::uint8_t>(i);
    x <<= 1;
    if (x & 0x100) x ^= kGf256Poly;
  }
  // The doubled exp table lets exp[log a + log b] (index up to 508) and
  // exp[255 - log a] skip the reduction modulo 255.
  for (int i = 0; i <= 256; ++i) t.exp[i + kFieldOrder] = t.exp[i];
  // The copy had to run upwards: its last two reads, exp[255] and exp[256], are entries the same
  // loop wrote at i = 0 and 1.
  return t;
}

struct nibble_tables {
  gf256_nibble_mul by_coef[256];
};

// Multiplication distributes over XOR, so 16 products for the low nibble and 16 for the high one
// cover all 256 bytes. For c = 2 and byte 0x93, lo[3] = 0x06 and hi[9] = 0x3d, and their XOR 0x3b
// is the product.
nibble_tables build_nibble_tables() {
  nibble_tables n{};
  for (unsigned c = 0; c < 256; ++c) {
    for (unsigned x = 0; x < 16; ++x) {
      n.by_coef[c].lo[x] = gf256_mul(static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(x));
      n.by_coef[c].hi[x] =
          gf256_mul(static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(x << 4));
    }
  }
  return n;
}

}  // namespace

const gf256_tables& gf256() {
  static const gf256_tables tables = build_tables();
  return tables;
}

// Adds logarithms: 0x80 * 2 is exp[7 + 1] = 0x1d. Without the zero test, 0 * 2 would read log[0]
// as 0 and give 2.
std::uint8_t gf256_mul(std::uint8_t a, std::uint8_t b) {
  if (a == 0 || b == 0) return 0;
  const gf256_tables& t = gf256();
  return t.exp[t.log[a] + t.log[b]];
}

std::uint8_t gf256_inv(std::uint8_t a) {
  if (a == 0) return 0;
  const gf256_tables& t = gf256();
  // For a = 1 this reads exp[255], which the doubled table holds as 1.
  return t.exp[kFieldOrder - t.log[a]];
}

std::uint8_t parity_coef(int row, int stripe) {
  // Within these bounds the exponent is at most 2 * 7 = 14, so the lookup needs no reduction.
  if (row < 0 || row > 2 || stripe < 0 || stripe > 7) return 0;
  return gf256().exp[row * stripe];  // 2^(row * k): 1, 2^k, 4^k
}

const gf256_nibble_mul& gf256_nibble_table(std::uint8_t c) {
  static const nibble_tables tables = build_nibble_tables();
  return tables.by_coef[c];
}

// AVX2 is asked for first because a CPU that has it has SSSE3 too and would otherwise get the
// narrower kernel. The answer is kept for the life of the process.
parity_isa parity_active_isa() {
  static const parity_isa isa = [] {
#if PLANESTORE_X86
    if (__builtin_cpu_supports("avx2")) return parity_isa::avx2;
    if (__builtin_cpu_supports("ssse3")) return parity_isa::ssse3;
#endif
    return parity_isa::portable;
  }();
  return isa;
}

// Both factors are tested because zero has no logarithm. The vector kernels also call this for
// their tails, so it must give the same bytes as they do.
void gf256_mul_add_region_ref(std::uint8_t c, const std::uint8_t* src, std::uint8_t* dst,
                              std::size_t length) {
  const gf256_tables& t = gf256();
  for (std::size_t i = 0; i < length; ++i) {
    if (c != 0 && src[i] != 0) dst[i] ^= t.exp[t.log[c] + t.log[src[i]]];
  }
}

#if PLANESTORE_X86

__attribute__((target("ssse3"))) void gf256_mul_add_region_ssse3(std::uint8_t c,
                                                                 const std::uint8_t* src,
                                                                 std::uint8_t* dst,
                                                                 std::size_t length) {
  if (c == 0) return;
  std::size_t i = 0;
  // Multiplying by 1 changes nothing, so a plain XOR saves the table lookups.
  if (c == 1) {
    for (; i + 16 <= length; i += 16) {
      const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
      const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_xor_si128(d, s));
    }
  } else {
    const gf256_nibble_mul& nt = gf256_nibble_table(c);
    // This load needs 16-byte alignment, which gf256_nibble_mul must keep for lo and hi; src and
    // dst may start anywhere and use unaligned loads.
    const __m128i lo = _mm_load_si128(reinterpret_cast<const __m128i*>(nt.lo));
    const __m128i hi = _mm_load_si128(reinterpret_cast<const __m128i*>(nt.hi));
    const __m128i mask = _mm_set1_epi8(0x0f);
    for (; i + 16 <= length; i += 16) {
      const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
      // There is no byte-wise shift, so 16-bit units are shifted and bits of the neighbouring byte
      // slide in. The mask clears them; left in, they would spoil the shuffle's index.
      const __m128i p =
          _mm_xor_si128(_mm_shuffle_epi8(lo, _mm_and_si128(s, mask)),
                        _mm_shuffle_epi8(hi, _mm_and_si128(_mm_srli_epi16(s, 4), mask)));
      const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_xor_si128(d, p));
    }
  }
  // Fewer than 16 bytes remain: of 40, two blocks take 32 and this call the last 8.
  gf256_mul_add_region_ref(c, src + i, dst + i, length - i);
}

__attribute__((target("avx2"))) void gf256_mul_add_region_avx2(std::uint8_t c,
                                                               const std::uint8_t* src,
                                                               std::uint8_t* dst,
                                                               std::size_t length) {
  if (c == 0) return;
  std::size_t i = 0;
  if (c == 1) {
    for (; i + 32 <= length; i += 32) {
      const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
      const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_xor_si256(d, s));
    }
  } else {
    const gf256_nibble_mul& nt = gf256_nibble_table(c);
    // The 256-bit shuffle looks up within each 128-bit half separately, so both halves need a copy
    // of the table.
    const __m256i lo =
        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(nt.lo)));
    const __m256i hi =
        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(nt.hi)));
    const __m256i mask = _mm256_set1_epi8(0x0f);
    for (; i + 32 <= length; i += 32) {
      const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
      const __m256i p = _mm256_xor_si256(
          _mm256_shuffle_epi8(lo, _mm256_and_si256(s, mask)),
          _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi16(s, 4), mask)));
      const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_xor_si256(d, p));
    }
  }
  gf256_mul_add_region_ref(c, src + i, dst + i, length - i);
}

#endif

void gf256_mul_add_region(std::uint8_t c, const std::uint8_t* src, std::uint8_t* dst,
                          std::size_t length) {
#if PLANESTORE_X86
  // The AVX2 and SSSE3 kernels are compiled for their own instruction sets and would fault on a
  // CPU without them, so they are reached through this check.
  switch (parity_active_isa()) {
    case parity_isa::avx2:
      return gf256_mul_add_region_avx2(c, src, dst, length);
    case parity_isa::ssse3:
      return gf256_mul_add_region_ssse3(c, src, dst, length);
    case parity_isa::portable:
      break;
  }
#endif
  gf256_mul_add_region_ref(c, src, dst, length);
}
