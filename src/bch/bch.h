// BCH encoder and decoder over the codes of code_table.h.
//
// Codeword layout: L data bytes then E ECC bytes, read as a bit string from
// bit 7 of byte 0; the first N = 8L + W bits are code bits (bit j is the
// coefficient of x^(N-1-j)), the low 8E - W bits of the last ECC byte are
// padding, written 0 and never read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bch/code_table.h"

// Writes the codeword of the L data bytes (L data bytes then E ECC bytes)
// to out. L <= K; out holds L + E bytes. Returns 0.
int bch_encode_block(const std::uint8_t* data, std::size_t L, const bch_code& code,
                     std::uint8_t* out);

// Only the E ECC bytes of the L data bytes.
void bch_encode_ecc(const std::uint8_t* data, std::size_t L, const bch_code& code,
                    std::uint8_t* ecc);

// Decodes one received codeword of size bytes holding L data bytes. 0 on
// success with the corrected L bytes in out and the flipped-bit count in
// *corrected (if given); -1 when size != L + E, L > K, or the word cannot
// be corrected, with out untouched.
int bch_decode_block(const std::uint8_t* codeword, std::size_t size, std::size_t L,
                     const bch_code& code, std::uint8_t* out, int* corrected);
