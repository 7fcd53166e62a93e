// Systematic BCH encoding: ECC bytes = D(x) * x^W mod g(x), computed by a
// shift register that is fed whole bytes (see encoder.h for the two kernels
// and the register layout; codeword layout in bch.h).
//
// Every table is derived from g(x) alone, so an encoder is built once per
// code and cached: a file of many blocks pays for the tables once, and the
// write path's chunked pipeline can share one encoder across threads since
// nothing in it changes after construction.
#include "bch/encoder.h"

#include "x86.h"
#if PLANESTORE_X86
#include <immintrin.h>
#endif

#include <bit>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "bch/bch.h"
#include "bch/generators.h"

namespace {

std::uint64_t load_be64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

// Eight bytes per step through the slice tables, then single bytes through
// table 0. NW is the register width in words, fixed per code so that the
// row loops unroll.
template <int NW>
void update_words(std::uint64_t* w, const bch_encoder& enc, const std::uint8_t* p,
                  std::size_t len) {
  const std::uint64_t* tab = enc.slice_table.data();
  std::uint64_t r[NW];
#pragma GCC unroll 16
  for (int j = 0; j < NW; ++j) r[j] = w[j];
  for (; len >= kBchSlices; len -= kBchSlices, p += kBchSlices) {
    // The top 64 register bits meet the next 64 data bits; the rest of the
    // register moves up one word, already reduced.
    const std::uint64_t v = r[0] ^ load_be64(p);
    std::uint64_t acc[NW];
#pragma GCC unroll 16
    for (int j = 0; j + 1 < NW; ++j) acc[j] = r[j + 1];
    acc[NW - 1] = 0;
#pragma GCC unroll 16
    for (int k = 0; k < kBchSlices; ++k) {
      const std::uint64_t* row = tab + (std::size_t(k) * 256 + ((v >> (8 * k)) & 0xffu)) * NW;
#pragma GCC unroll 16
      for (int j = 0; j < NW; ++j) acc[j] ^= row[j];
    }
#pragma GCC unroll 16
    for (int j = 0; j < NW; ++j) r[j] = acc[j];
  }
  for (; len > 0; --len, ++p) {
    const std::uint64_t* row = tab + ((r[0] >> 56) ^ *p) * NW;
#pragma GCC unroll 16
    for (int j = 0; j + 1 < NW; ++j) r[j] = (r[j] << 8) | (r[j + 1] >> 56);
    r[NW - 1] <<= 8;
#pragma GCC unroll 16
    for (int j = 0; j < NW; ++j) r[j] ^= row[j];
  }
#pragma GCC unroll 16
  for (int j = 0; j < NW; ++j) w[j] = r[j];
}

constexpr bch_word_kernel kWordKernels[kBchMaxRegWords] = {
    update_words<1>, update_words<2>,  update_words<3>,  update_words<4>,
    update_words<5>, update_words<6>,  update_words<7>,  update_words<8>,
    update_words<9>, update_words<10>, update_words<11>,
};

#if PLANESTORE_X86
void store_be64(std::uint8_t* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(p, &v, sizeof v);
}

// 32 input bytes per step: the kBchFoldWords top words h_s of the
// accumulator a (NW + kBchFoldWords words, least significant first) leave
// as h_s * x^(64 * (NW + kBchFoldWords + s)) and come back as h_s times
// fold_key[s], a polynomial of degree below W; the rest of a moves up and
// the new data words come in at the bottom. The products of one
// destination word pair are summed before they are split into words.
template <int NW>
__attribute__((target("pclmul,sse4.1"))) std::size_t fold_clmul(const bch_encoder& enc,
                                                                const std::uint8_t* p,
                                                                std::size_t len,
                                                                std::uint8_t* head) {
  constexpr int S = kBchFoldWords;
  constexpr int A = NW + S;
  __m128i key[S][NW];
#pragma GCC unroll 16
  for (int s = 0; s < S; ++s)
#pragma GCC unroll 16
    for (int q = 0; q < NW; ++q)
      key[s][q] = _mm_cvtsi64_si128(static_cast<long long>(enc.fold_key[s][q]));
  std::uint64_t a[A] = {};
  const std::size_t steps = len / (8 * S);
  for (std::size_t i = 0; i < steps; ++i, p += 8 * S) {
    __m128i h[S];
#pragma GCC unroll 16
    for (int s = 0; s < S; ++s) h[s] = _mm_cvtsi64_si128(static_cast<long long>(a[NW + s]));
    std::uint64_t next[A];
#pragma GCC unroll 16
    for (int q = 0; q < NW; ++q) next[q + S] = a[q];
#pragma GCC unroll 16
    for (int s = 0; s < S; ++s) next[S - 1 - s] = load_be64(p + 8 * s);
#pragma GCC unroll 16
    for (int q = 0; q < NW; ++q) {
      __m128i x = _mm_clmulepi64_si128(h[0], key[0][q], 0x00);
#pragma GCC unroll 16
      for (int s = 1; s < S; ++s) x = _mm_xor_si128(x, _mm_clmulepi64_si128(h[s], key[s][q], 0x00));
      next[q] ^= static_cast<std::uint64_t>(_mm_cvtsi128_si64(x));
      next[q + 1] ^= static_cast<std::uint64_t>(_mm_extract_epi64(x, 1));
    }
#pragma GCC unroll 16
    for (int q = 0; q < A; ++q) a[q] = next[q];
  }
#pragma GCC unroll 16
  for (int q = 0; q < A; ++q) store_be64(head + 8 * q, a[A - 1 - q]);
  return steps * 8 * S;
}

constexpr bch_fold_kernel kFoldKernels[kBchMaxRegWords] = {
    fold_clmul<1>, fold_clmul<2>, fold_clmul<3>, fold_clmul<4>,  fold_clmul<5>,  fold_clmul<6>,
    fold_clmul<7>, fold_clmul<8>, fold_clmul<9>, fold_clmul<10>, fold_clmul<11>,
};
#endif  // PLANESTORE_X86

// The one place where the kernel is picked for this CPU.
bch_fold_kernel select_fold_kernel(int words) {
#if PLANESTORE_X86
  return bch_have_clmul() ? kFoldKernels[words - 1] : nullptr;
#else
  (void)words;
  return nullptr;
#endif
}

// x^e mod g(x) for the fold keys, bit by bit on a right-aligned register
// (word 0 least significant); g_low holds the coefficients below x^W.
void fill_fold_keys(bch_encoder& enc, const std::uint64_t* g_low) {
  const int W = enc.ecc_bits;
  const int NW = enc.words;
  std::uint64_t r[kBchMaxRegWords] = {1};
  const int first = 64 * (NW + kBchFoldWords);
  for (int e = 0; e <= first + 64 * (kBchFoldWords - 1); ++e) {
    if (e >= first && (e - first) % 64 == 0)
      for (int q = 0; q < NW; ++q) enc.fold_key[(e - first) / 64][q] = r[q];
    const bool carry = (r[(W - 1) / 64] >> ((W - 1) % 64)) & 1u;
    for (int q = NW - 1; q > 0; --q) r[q] = (r[q] << 1) | (r[q - 1] >> 63);
    r[0] <<= 1;
    if (W % 64) r[W / 64] &= (std::uint64_t{1} << (W % 64)) - 1u;
    if (carry)
      for (int q = 0; q < NW; ++q) r[q] ^= g_low[q];
  }
}

// Feeds the start of a stream into the zero register w, folding long inputs
// first where the CPU can (a fold only stands in for a stream's beginning).
void feed_stream_start(std::uint64_t* w, const bch_encoder& enc, const std::uint8_t* data,
                       std::size_t L, bool allow_fold) {
  const std::size_t head_len = std::size_t{8} * (enc.words + kBchFoldWords);
  if (allow_fold && enc.fold != nullptr && L >= 2 * head_len) {
    std::uint8_t head[8 * (kBchMaxRegWords + kBchFoldWords)];
    const std::size_t used = enc.fold(enc, data, L, head);
    enc.update(w, enc, head, head_len);
    data += used;
    L -= used;
  }
  enc.update(w, enc, data, L);
}

// One input bit into the word-held register; gen is table 0 row 1.
void shift_bit_words(std::uint64_t* w, int words, unsigned bit, const std::uint64_t* gen) {
  const unsigned f = static_cast<unsigned>(w[0] >> 63);
  for (int j = 0; j + 1 < words; ++j) w[j] = (w[j] << 1) | (w[j + 1] >> 63);
  w[words - 1] <<= 1;
  if (bit != f)
    for (int j = 0; j < words; ++j) w[j] ^= gen[j];
}

void words_to_bytes(const std::uint64_t* w, int E, std::uint8_t* out) {
  for (int k = 0; k < E; ++k) out[k] = static_cast<std::uint8_t>(w[k / 8] >> (56 - 8 * (k % 8)));
}

void bytes_to_words(const std::uint8_t* in, int E, int words, std::uint64_t* w) {
  for (int j = 0; j < words; ++j) w[j] = 0;
  for (int k = 0; k < E; ++k) w[k / 8] |= std::uint64_t{in[k]} << (56 - 8 * (k % 8));
}

}  // namespace

bool bch_have_clmul() {
#if PLANESTORE_X86
  static const bool have = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return have;
#else
  return false;
#endif
}

std::unique_ptr<bch_encoder> bch_encoder_new(const bch_code& code) {
  auto enc = std::make_unique<bch_encoder>();
  const int W = code.ecc_bits;
  const int E = static_cast<int>(bch_ecc_bytes(code));
  enc->code = &code;
  enc->ecc_bits = W;
  enc->ecc_bytes = E;
  enc->rem_table.assign(std::size_t{256} * E, 0);

  // Coefficient of x^i of g(x) goes to register position W - 1 - i.
  const std::span<const std::uint8_t> g = bch_generator_of(code);
  for (int i = 0; i < W; ++i) {
    if ((g[i / 8] >> (i % 8)) & 1u) {
      const int p = W - 1 - i;
      enc->gen[p / 8] = static_cast<std::uint8_t>(enc->gen[p / 8] | (0x80u >> (p % 8)));
    }
  }
  for (int v = 0; v < 256; ++v) {
    std::uint8_t* row = &enc->rem_table[std::size_t(v) * E];
    for (int b = 7; b >= 0; --b) bch_shift_bit(row, (v >> b) & 1, enc->gen.data(), E);
  }

  const int NW = (W + 63) / 64;
  enc->words = NW;
  enc->slice_table.assign(std::size_t{kBchSlices} * 256 * NW, 0);
  std::uint64_t* tab = enc->slice_table.data();
  for (int v = 0; v < 256; ++v)
    bytes_to_words(&enc->rem_table[std::size_t(v) * E], E, NW, tab + v * NW);
  // Table k is table k - 1 times x^8: one zero byte shifted in.
  for (int k = 1; k < kBchSlices; ++k) {
    for (int v = 0; v < 256; ++v) {
      const std::uint64_t* prev = tab + (std::size_t(k - 1) * 256 + v) * NW;
      std::uint64_t* cur = tab + (std::size_t(k) * 256 + v) * NW;
      const std::uint64_t* red = tab + (prev[0] >> 56) * NW;
      for (int j = 0; j < NW; ++j) {
        const std::uint64_t next = j + 1 < NW ? prev[j + 1] >> 56 : 0;
        cur[j] = ((prev[j] << 8) | next) ^ red[j];
      }
    }
  }
  enc->update = kWordKernels[NW - 1];

  std::uint64_t g_low[kBchMaxRegWords] = {};
  for (int i = 0; i < W; ++i)
    if ((g[i / 8] >> (i % 8)) & 1u) g_low[i / 64] |= std::uint64_t{1} << (i % 64);
  fill_fold_keys(*enc, g_low);
  enc->fold = select_fold_kernel(NW);
  return enc;
}

void bch_encoder_free(std::unique_ptr<bch_encoder> enc) { enc.reset(); }

const bch_encoder& bch_encoder_for(const bch_code& code) {
  static std::once_flag once[kBchCodeCount];
  static std::unique_ptr<bch_encoder> slots[kBchCodeCount];
  const int idx = code.poly_id - 1;
  // A bch_code that is not a table row is a programming error, not input:
  // every code comes from bch_code_by_id.
  if (idx < 0 || idx >= kBchCodeCount) std::abort();
  const bch_code& row = bch_code_table()[idx];
  std::call_once(once[idx], [&] { slots[idx] = bch_encoder_new(row); });
  return *slots[idx];
}

void bch_shift_bit(std::uint8_t* reg, int bit, const std::uint8_t* gen, int E) {
  const int f = reg[0] >> 7;
  for (int k = 0; k + 1 < E; ++k)
    reg[k] = static_cast<std::uint8_t>((reg[k] << 1) | (reg[k + 1] >> 7));
  reg[E - 1] = static_cast<std::uint8_t>(reg[E - 1] << 1);
  if (bit != f)
    for (int k = 0; k < E; ++k) reg[k] ^= gen[k];
}

void bch_shift_byte(std::uint8_t* reg, std::uint8_t byte, const bch_encoder& enc) {
  const int E = enc.ecc_bytes;
  const std::uint8_t* row = &enc.rem_table[std::size_t(byte ^ reg[0]) * E];
  for (int k = 0; k + 1 < E; ++k) reg[k] = reg[k + 1] ^ row[k];
  reg[E - 1] = row[E - 1];
}

void bch_remainder_ref(const std::uint8_t* data, std::size_t L, const std::uint8_t* ecc,
                       const bch_encoder& enc, std::uint8_t* reg) {
  const int W = enc.ecc_bits;
  std::memset(reg, 0, enc.ecc_bytes);
  for (std::size_t i = 0; i < L; ++i) bch_shift_byte(reg, data[i], enc);
  for (int i = 0; i < W / 8; ++i) bch_shift_byte(reg, ecc[i], enc);
  for (int b = 0; b < W % 8; ++b)
    bch_shift_bit(reg, (ecc[W / 8] >> (7 - b)) & 1, enc.gen.data(), enc.ecc_bytes);
}

void bch_remainder(const std::uint8_t* data, std::size_t L, const std::uint8_t* ecc,
                   const bch_encoder& enc, std::uint8_t* reg) {
  const int W = enc.ecc_bits;
  std::uint64_t w[kBchMaxRegWords] = {};
  feed_stream_start(w, enc, data, L, true);
  enc.update(w, enc, ecc, static_cast<std::size_t>(W / 8));
  const std::uint64_t* gen = enc.slice_table.data() + enc.words;  // table 0, row 1
  for (int b = 0; b < W % 8; ++b) shift_bit_words(w, enc.words, (ecc[W / 8] >> (7 - b)) & 1u, gen);
  words_to_bytes(w, enc.ecc_bytes, reg);
}

void bch_encode_ecc_ref(const std::uint8_t* data, std::size_t L, const bch_encoder& enc,
                        std::uint8_t* ecc) {
  std::memset(ecc, 0, enc.ecc_bytes);
  for (std::size_t i = 0; i < L; ++i) bch_shift_byte(ecc, data[i], enc);
}

void bch_encode_ecc_with(const std::uint8_t* data, std::size_t L, const bch_encoder& enc,
                         std::uint8_t* ecc) {
  std::uint64_t w[kBchMaxRegWords] = {};
  feed_stream_start(w, enc, data, L, true);
  words_to_bytes(w, enc.ecc_bytes, ecc);
}

void bch_encode_ecc_words(const std::uint8_t* data, std::size_t L, const bch_encoder& enc,
                          std::uint8_t* ecc) {
  std::uint64_t w[kBchMaxRegWords] = {};
  feed_stream_start(w, enc, data, L, false);
  words_to_bytes(w, enc.ecc_bytes, ecc);
}

void bch_encode_ecc(const std::uint8_t* data, std::size_t L, const bch_code& code,
                    std::uint8_t* ecc) {
  bch_encode_ecc_with(data, L, bch_encoder_for(code), ecc);
}

int bch_encode_block(const std::uint8_t* data, std::size_t L, const bch_code& code,
                     std::uint8_t* out) {
  if (L > bch_data_bytes(code)) return -1;
  // The ECC goes through a local buffer so that out may overlap data.
  std::uint8_t ecc[kBchMaxEccBytes];
  bch_encode_ecc(data, L, code, ecc);
  if (L > 0) std::memmove(out, data, L);
  std::memcpy(out + L, ecc, bch_ecc_bytes(code));
  return 0;
}
