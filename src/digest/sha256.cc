// SHA-256 as published in FIPS 180-4 (Secure Hash Standard, NIST 2015):
// initial hash value in section 5.3.3, round constants in 4.2.2, padding in
// 5.1.1, compression in 6.2.2.
//
// Two compression kernels produce the same state from the same blocks: the
// portable one follows the standard's loop word for word, and the fast one
// uses the x86 SHA extensions (Intel, "New Instructions Supporting the
// Secure Hash Algorithm on Intel Architecture Processors", 2013). The fast
// kernel is picked once per process; the streaming code above the kernels
// hands them as many whole blocks as it can straight from the caller's
// buffer, because the per-call cost of the SHA instructions' state shuffle
// is only worth paying over many blocks.
#include "digest/sha256.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "x86.h"
#if PLANESTORE_X86
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

using compress_fn = void (*)(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t n);

constexpr std::uint32_t kInitialState[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// Sixteen-byte alignment lets the fast kernel load four constants at a time.
alignas(16) constexpr std::uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Byte shifts rather than a cast keep the reference independent of host
// byte order and alignment.
std::uint32_t get_u32be(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

void put_u32be(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

void put_u64be(std::uint8_t* p, std::uint64_t v) {
  put_u32be(p, static_cast<std::uint32_t>(v >> 32));
  put_u32be(p + 4, static_cast<std::uint32_t>(v));
}

#if PLANESTORE_X86

#define SHA_NI_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// Four rounds, numbered 4g .. 4g+3. msg[g % 4] holds schedule words 4g ..
// 4g+3 on entry. Along the way the schedule for later rounds is extended
// in the same rotation: msg2 finishes words 4(g+1) .. 4(g+1)+3 from the
// msg1 partial sums started two groups earlier, and msg1 starts those of
// group g+3. Written as a template so that every register index is a
// constant and the whole block unrolls into registers.
template <int G>
SHA_NI_TARGET __attribute__((always_inline)) inline void sha_ni_four_rounds(
    __m128i& abef, __m128i& cdgh, __m128i (&msg)[4], const std::uint8_t* block) {
  constexpr int cur = G % 4;
  constexpr int next = (G + 1) % 4;
  constexpr int prev = (G + 3) % 4;
  if constexpr (G < 4) {
    // Message words are big-endian; this mask reverses the bytes of each.
    const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    msg[cur] = _mm_shuffle_epi8(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * G)), bswap);
  }
  __m128i wk = _mm_add_epi32(
      msg[cur], _mm_load_si128(reinterpret_cast<const __m128i*>(kRoundConstants + 4 * G)));
  cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
  if constexpr (G >= 3 && G <= 14) {
    const __m128i carry = _mm_alignr_epi8(msg[cur], msg[prev], 4);
    msg[next] = _mm_sha256msg2_epu32(_mm_add_epi32(msg[next], carry), msg[cur]);
  }
  wk = _mm_shuffle_epi32(wk, 0x0e);
  abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
  if constexpr (G >= 1 && G <= 12) {
    msg[prev] = _mm_sha256msg1_epu32(msg[prev], msg[cur]);
  }
}

template <int... G>
SHA_NI_TARGET __attribute__((always_inline)) inline void sha_ni_block(
    __m128i& abef, __m128i& cdgh, const std::uint8_t* block, std::integer_sequence<int, G...>) {
  __m128i msg[4];
  (sha_ni_four_rounds<G>(abef, cdgh, msg, block), ...);
}

#endif  // PLANESTORE_X86

compress_fn choose_compress() {
  return sha256_cpu_has_sha_ni() ? sha256_compress_sha_ni : sha256_compress_ref;
}

// The one place the kernel is chosen. A function-local static is
// initialised exactly once even when several threads arrive together.
compress_fn active_compress() {
  static const compress_fn chosen = choose_compress();
  return chosen;
}

void update_with(sha256_context& ctx, const std::uint8_t* data, std::size_t len,
                 compress_fn compress) {
  if (len == 0) return;  // data may be null then
  if (ctx.fill != 0) {
    const std::size_t take = std::min<std::size_t>(kSha256BlockBytes - ctx.fill, len);
    std::memcpy(ctx.block + ctx.fill, data, take);
    ctx.fill += static_cast<std::uint32_t>(take);
    data += take;
    len -= take;
    if (ctx.fill < kSha256BlockBytes) return;
    compress(ctx.state, ctx.block, 1);
    ctx.bit_count += 8 * kSha256BlockBytes;
    ctx.fill = 0;
  }
  // Whole blocks are compressed in place in the caller's buffer: no copy.
  const std::size_t blocks = len / kSha256BlockBytes;
  if (blocks != 0) {
    compress(ctx.state, data, blocks);
    ctx.bit_count += std::uint64_t{blocks} * 8 * kSha256BlockBytes;
    data += blocks * kSha256BlockBytes;
    len -= blocks * kSha256BlockBytes;
  }
  if (len != 0) {
    std::memcpy(ctx.block, data, len);
    ctx.fill = static_cast<std::uint32_t>(len);
  }
}

// Byte 56 of the last block is where the 64-bit message length starts.
constexpr std::size_t kLengthOffset = kSha256BlockBytes - 8;

void final_with(sha256_context& ctx, std::uint8_t out[kSha256Bytes], compress_fn compress) {
  const std::uint32_t fill = ctx.fill;
  ctx.block[fill] = 0x80;
  if (fill >= kLengthOffset) {
    std::memset(ctx.block + fill + 1, 0, kSha256BlockBytes - fill - 1);
    compress(ctx.state, ctx.block, 1);
    std::memset(ctx.block, 0, kLengthOffset);
  } else {
    std::memset(ctx.block + fill + 1, 0, kLengthOffset - fill - 1);
  }
  ctx.bit_count += std::uint64_t{fill} * 8;
  put_u64be(ctx.block + kLengthOffset, ctx.bit_count);
  compress(ctx.state, ctx.block, 1);
  for (int w = 0; w < 8; ++w) put_u32be(out + 4 * w, ctx.state[w]);
}

}  // namespace

void sha256_compress_ref(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t n) {
  for (std::size_t b = 0; b < n; ++b, blocks += kSha256BlockBytes) {
    std::uint32_t w[64];
    for (int t = 0; t < 16; ++t) w[t] = get_u32be(blocks + 4 * t);
    for (int t = 16; t < 64; ++t) {
      const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    std::uint32_t a = state[0], b_ = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
      const std::uint32_t sum1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
      const std::uint32_t ch = (e & f) ^ (~e & g);
      const std::uint32_t t1 = h + sum1 + ch + kRoundConstants[t] + w[t];
      const std::uint32_t sum0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
      const std::uint32_t maj = (a & b_) ^ (a & c) ^ (b_ & c);
      const std::uint32_t t2 = sum0 + maj;
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b_;
      b_ = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b_;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#if PLANESTORE_X86

SHA_NI_TARGET void sha256_compress_sha_ni(std::uint32_t state[8], const std::uint8_t* blocks,
                                          std::size_t n) {
  // The round instructions want the state as two registers {A,B,E,F} and
  // {C,D,G,H}; rearrange once per call, not per block.
  const __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  const __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xb1);
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1b);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xf0);

  for (std::size_t b = 0; b < n; ++b, blocks += kSha256BlockBytes) {
    const __m128i abef_in = abef;
    const __m128i cdgh_in = cdgh;
    sha_ni_block(abef, cdgh, blocks, std::make_integer_sequence<int, 16>{});
    abef = _mm_add_epi32(abef, abef_in);
    cdgh = _mm_add_epi32(cdgh, cdgh_in);
  }

  const __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xf0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

bool sha256_cpu_has_sha_ni() {
  // g++ 12's __builtin_cpu_supports does not know "sha", so the SHA bit
  // (leaf 7, sub-leaf 0, EBX bit 29) is read from cpuid directly.
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool sha = (ebx & (1u << 29)) != 0;
  return sha && __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3");
}

#else  // no x86 SHA extensions on this architecture

void sha256_compress_sha_ni(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t n) {
  sha256_compress_ref(state, blocks, n);
}

bool sha256_cpu_has_sha_ni() { return false; }

#endif  // PLANESTORE_X86

void sha256_init(sha256_context& ctx) {
  std::memcpy(ctx.state, kInitialState, sizeof ctx.state);
  ctx.bit_count = 0;
  ctx.fill = 0;
}

void sha256_update(sha256_context& ctx, const std::uint8_t* data, std::size_t len) {
  update_with(ctx, data, len, active_compress());
}

void sha256_final(sha256_context& ctx, std::uint8_t out[kSha256Bytes]) {
  final_with(ctx, out, active_compress());
}

void sha256_digest(const std::uint8_t* data, std::size_t len, std::uint8_t out[kSha256Bytes]) {
  sha256_context ctx;
  sha256_init(ctx);
  sha256_update(ctx, data, len);
  sha256_final(ctx, out);
}

void sha256_digest_ref(const std::uint8_t* data, std::size_t len,
                       std::uint8_t out[kSha256Bytes]) {
  sha256_context ctx;
  sha256_init(ctx);
  update_with(ctx, data, len, sha256_compress_ref);
  final_with(ctx, out, sha256_compress_ref);
}

void sha256_hex(const std::uint8_t digest[kSha256Bytes], char out[kSha256HexBytes]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < kSha256Bytes; ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
  out[2 * kSha256Bytes] = '\0';
}
