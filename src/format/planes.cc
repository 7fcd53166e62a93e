// Bit-plane striping: the 8x8 bit transposition between file bytes and the
// eight data stripes.
//
// Eight file bytes read as a little-endian word form an 8x8 bit matrix (row
// = byte, column = bit); its transpose holds in byte k the k-th bit of each
// of the eight bytes, which is exactly one byte of plane k. The word
// transpose is the classic three-step exchange (Hacker's Delight, 7-3):
// swap bits across 2x2 blocks, then 2x2 blocks across 4x4, then 4x4 across
// the whole matrix.
//
// The AVX2 kernels work on 64 file bytes at a time. Forward: the sign bit
// of every byte is gathered by movemask, so shifting each byte left by 7-k
// (by repeated doubling) yields bit k of 32 consecutive bytes, which is 4
// bytes of plane k. Inverse: each plane byte is spread over the eight
// output bytes it feeds by a byte shuffle and a per-byte bit test. Both
// fall back to the word-at-a-time reference for the last partial block, so
// every path produces the same bytes.
#include "format/planes.h"

#include <cstring>

#include "x86.h"
#if PLANESTORE_X86
#include <immintrin.h>
#endif


namespace {

constexpr std::size_t kGroup = 8;  // file bytes per stripe byte

std::uint64_t load_group(const std::uint8_t* p, std::size_t n) {
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < n; ++i) w |= std::uint64_t{p[i]} << (8 * i);
  return w;
}

void store_group(std::uint64_t w, std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(w >> (8 * i));
}

#if PLANESTORE_X86

constexpr std::size_t kAvx2Block = 64;  // file bytes per kernel iteration

__attribute__((target("avx2"))) void to_bit_planes_avx2(
    const std::uint8_t* data, std::size_t size, const std::array<std::uint8_t*, 8>& planes) {
  const std::size_t blocks = size / kAvx2Block;
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::uint8_t* src = data + b * kAvx2Block;
    __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
    __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32));
    // Plane 7 first: the sign bits as loaded; each doubling brings the next
    // lower bit of every byte up to the sign position.
    for (int k = 7; k >= 0; --k) {
      const std::uint64_t m =
          std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(lo))} |
          std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(hi))} << 32;
      std::memcpy(planes[k] + b * (kAvx2Block / kGroup), &m, sizeof m);  // x86: little-endian
      lo = _mm256_add_epi8(lo, lo);
      hi = _mm256_add_epi8(hi, hi);
    }
  }
  const std::size_t done = blocks * kAvx2Block;
  if (done == size) return;
  std::array<std::uint8_t*, 8> rest;
  for (int k = 0; k < 8; ++k) rest[k] = planes[k] + done / kGroup;
  to_bit_planes_ref(data + done, size - done, rest);
}

__attribute__((target("avx2"))) void from_bit_planes_avx2(
    const std::array<const std::uint8_t*, 8>& planes, std::size_t size, std::uint8_t* out) {
  // After broadcasting 8 plane bytes to every 64-bit lane, output byte i of
  // the first (second) 32-byte half needs plane byte i / 8 (4 + i / 8).
  // vpshufb indexes within each 128-bit lane, which holds all 8 bytes.
  const __m256i spread_lo = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,  //
                                             2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
  const __m256i spread_hi = _mm256_setr_epi8(4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5, 5, 5,  //
                                             6, 6, 6, 6, 6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 7);
  // Output byte 8m + j takes bit j of plane byte m.
  const __m256i bit_of_byte = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
  const std::size_t blocks = size / kAvx2Block;
  for (std::size_t b = 0; b < blocks; ++b) {
    __m256i lo = _mm256_setzero_si256();
    __m256i hi = _mm256_setzero_si256();
    // Plane 7 first: doubling the accumulator moves earlier planes' bits
    // up one place; subtracting a 0xFF (-1) test result adds the new bit.
    for (int k = 7; k >= 0; --k) {
      std::uint64_t w;
      std::memcpy(&w, planes[k] + b * (kAvx2Block / kGroup), sizeof w);
      const __m256i all = _mm256_set1_epi64x(static_cast<long long>(w));
      const __m256i tl = _mm256_and_si256(_mm256_shuffle_epi8(all, spread_lo), bit_of_byte);
      const __m256i th = _mm256_and_si256(_mm256_shuffle_epi8(all, spread_hi), bit_of_byte);
      lo = _mm256_sub_epi8(_mm256_add_epi8(lo, lo), _mm256_cmpeq_epi8(tl, bit_of_byte));
      hi = _mm256_sub_epi8(_mm256_add_epi8(hi, hi), _mm256_cmpeq_epi8(th, bit_of_byte));
    }
    std::uint8_t* dst = out + b * kAvx2Block;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), lo);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32), hi);
  }
  const std::size_t done = blocks * kAvx2Block;
  if (done == size) return;
  std::array<const std::uint8_t*, 8> rest;
  for (int k = 0; k < 8; ++k) rest[k] = planes[k] + done / kGroup;
  from_bit_planes_ref(rest, size - done, out + done);
}

#endif  // PLANESTORE_X86

struct plane_kernels {
  void (*to)(const std::uint8_t*, std::size_t, const std::array<std::uint8_t*, 8>&);
  void (*from)(const std::array<const std::uint8_t*, 8>&, std::size_t, std::uint8_t*);
  bool avx2;
};

// The one place the kernels are chosen; a function-local static is built
// once even when several threads get here first.
const plane_kernels& kernels() {
  static const plane_kernels chosen = [] {
#if PLANESTORE_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
      return plane_kernels{to_bit_planes_avx2, from_bit_planes_avx2, true};
#endif
    return plane_kernels{to_bit_planes_ref, from_bit_planes_ref, false};
  }();
  return chosen;
}

}  // namespace

std::uint64_t transpose_8x8(std::uint64_t x) {
  std::uint64_t t;
  t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
  x = x ^ t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
  x = x ^ t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
  x = x ^ t ^ (t << 28);
  return x;
}

void to_bit_planes_ref(const std::uint8_t* data, std::size_t size,
                       const std::array<std::uint8_t*, 8>& planes) {
  const std::size_t groups = size / kGroup;
  for (std::size_t m = 0; m < groups; ++m) {
    const std::uint64_t v = transpose_8x8(load_group(data + m * kGroup, kGroup));
    for (int k = 0; k < 8; ++k) planes[k][m] = static_cast<std::uint8_t>(v >> (8 * k));
  }
  const std::size_t r = size % kGroup;
  if (r != 0) {
    // The missing high bytes stay 0, which makes the padding bits 0.
    const std::uint64_t v = transpose_8x8(load_group(data + groups * kGroup, r));
    for (int k = 0; k < 8; ++k) planes[k][groups] = static_cast<std::uint8_t>(v >> (8 * k));
  }
}

void from_bit_planes_ref(const std::array<const std::uint8_t*, 8>& planes, std::size_t size,
                         std::uint8_t* out) {
  const std::size_t groups = size / kGroup;
  for (std::size_t m = 0; m < groups; ++m) {
    std::uint64_t w = 0;
    for (int k = 0; k < 8; ++k) w |= std::uint64_t{planes[k][m]} << (8 * k);
    store_group(transpose_8x8(w), out + m * kGroup, kGroup);
  }
  const std::size_t r = size % kGroup;
  if (r != 0) {
    std::uint64_t w = 0;
    for (int k = 0; k < 8; ++k) w |= std::uint64_t{planes[k][groups]} << (8 * k);
    store_group(transpose_8x8(w), out + groups * kGroup, r);
  }
}

void to_bit_planes(const std::uint8_t* data, std::size_t size,
                   const std::array<std::uint8_t*, 8>& planes) {
  kernels().to(data, size, planes);
}

void from_bit_planes(const std::array<const std::uint8_t*, 8>& planes, std::size_t size,
                     std::uint8_t* out) {
  kernels().from(planes, size, out);
}

bool bit_planes_use_avx2() { return kernels().avx2; }
