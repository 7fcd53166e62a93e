// BCH encoder state and the remainder register shared with the decoder.
//
// The remainder register is E bytes laid out like the ECC bytes: string
// position p (most significant bit of byte 0 first) holds the coefficient of
// x^(W-1-p); positions W..8E-1 are padding and always 0. The ECC bytes of a
// block are D(x) * x^W mod g(x), D the polynomial of its data bits.
//
// Two kernels compute it. The reference consumes one byte per step through
// the 256-row rem_table, as the obvious byte-wise shift register. The fast
// one holds the register left-aligned in 64-bit words and consumes eight
// bytes per step through eight tables of x^(W + 8k) multiples (the
// slicing-by-8 idea of table-driven CRCs): per 8 bytes, eight row loads of
// ceil(W / 64) words instead of eight full E-byte register shifts. On CPUs
// with PCLMULQDQ, long inputs are first folded 32 bytes at a time by
// carry-less products with the constants x^k mod g(x) (as CRC folding does;
// Gopal et al., "Fast CRC computation for generic polynomials using
// PCLMULQDQ", Intel 2009) into a short polynomial congruent mod g(x), which
// the word kernel then finishes. All give the same bytes for every input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "bch/code_table.h"

// The largest E of the table is 88 (W = 704).
inline constexpr int kBchMaxEccBytes = 96;
// 64-bit words of the largest word-held register: ceil(704 / 64).
inline constexpr int kBchMaxRegWords = 11;
// Bytes consumed per step of the fast kernel, one table each.
inline constexpr int kBchSlices = 8;
// 64-bit words folded per step of the carry-less multiply kernel.
inline constexpr int kBchFoldWords = 4;

struct bch_encoder;

// Fast remainder update: feeds len bytes into the word-held register w.
using bch_word_kernel = void (*)(std::uint64_t* w, const bch_encoder& enc, const std::uint8_t* p,
                                 std::size_t len);
// Folds the longest prefix of p that is a whole number of steps into a
// words + kBchFoldWords word polynomial congruent to it mod g(x), written as
// big-endian bytes to head; returns the prefix length.
using bch_fold_kernel = std::size_t (*)(const bch_encoder& enc, const std::uint8_t* p,
                                        std::size_t len, std::uint8_t* head);

struct bch_encoder {
  const bch_code* code = nullptr;  // the code; not owned
  int ecc_bits = 0;                // W
  int ecc_bytes = 0;               // E
  // g(x) without its leading x^W term, in register layout; bytes beyond E are 0.
  std::array<std::uint8_t, kBchMaxEccBytes> gen{};
  // 256 rows of E bytes: row v is the register after shifting byte v into zero.
  std::vector<std::uint8_t> rem_table;
  int words = 0;  // ceil(W / 64): 64-bit words of the word-held register
  // kBchSlices tables of 256 rows of `words` words, left-aligned (bit 63 of
  // word 0 is the coefficient of x^(W-1)): table k row v is v * x^(W + 8k)
  // mod g(x). Table 0 is rem_table in word form.
  std::vector<std::uint64_t> slice_table;
  bch_word_kernel update = nullptr;  // chosen once for `words`
  // fold_key[s] = x^(64 * (words + kBchFoldWords + s)) mod g(x), `words`
  // words, least significant word first.
  std::array<std::array<std::uint64_t, kBchMaxRegWords>, kBchFoldWords> fold_key{};
  // Carry-less multiply kernel for long inputs, or nullptr when the CPU has
  // no PCLMULQDQ; chosen once when the encoder is built.
  bch_fold_kernel fold = nullptr;
};

// Whether this CPU runs the carry-less multiply kernel.
bool bch_have_clmul();

// A new encoder for the code. Allocation failure takes the program's one
// out-of-memory exit; there is no null return.
std::unique_ptr<bch_encoder> bch_encoder_new(const bch_code& code);

// Releases an encoder made by bch_encoder_new (dropping the pointer does
// the same).
void bch_encoder_free(std::unique_ptr<bch_encoder> enc);

// The prepared encoder of a table row, built once per code on first use and
// kept for the life of the process; safe to call from several threads.
// code must be a row of bch_code_table() (as every bch_code_by_id result is).
const bch_encoder& bch_encoder_for(const bch_code& code);

// Shifts one input bit (0 or 1) into the E-byte register reg.
void bch_shift_bit(std::uint8_t* reg, int bit, const std::uint8_t* gen, int E);

// Shifts one input byte into the encoder's E-byte register reg (equal to
// eight bch_shift_bit calls, most significant bit first).
void bch_shift_byte(std::uint8_t* reg, std::uint8_t byte, const bch_encoder& enc);

// Fills the E-byte register reg with the remainder of the received word of
// L data bytes followed by the ECC bytes at ecc: the data bytes and the
// first W / 8 ECC bytes by byte steps, then the W mod 8 high bits of the
// next ECC byte; padding bits are never read. All zero exactly when the
// word is a multiple of g(x). ecc holds E bytes.
void bch_remainder(const std::uint8_t* data, std::size_t L, const std::uint8_t* ecc,
                   const bch_encoder& enc, std::uint8_t* reg);
// The same through bch_shift_byte / bch_shift_bit only.
void bch_remainder_ref(const std::uint8_t* data, std::size_t L, const std::uint8_t* ecc,
                       const bch_encoder& enc, std::uint8_t* reg);

// The E ECC bytes of L data bytes (padding bits 0): the fastest kernel this
// CPU has, the portable word kernel alone, and the byte-step reference.
void bch_encode_ecc_with(const std::uint8_t* data, std::size_t L, const bch_encoder& enc,
                         std::uint8_t* ecc);
void bch_encode_ecc_words(const std::uint8_t* data, std::size_t L, const bch_encoder& enc,
                          std::uint8_t* ecc);
void bch_encode_ecc_ref(const std::uint8_t* data, std::size_t L, const bch_encoder& enc,
                        std::uint8_t* ecc);
