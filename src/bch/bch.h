// BCH encoder and decoder over the codes of code_table.h.
//
// Codeword layout: L data bytes then E ECC bytes, read as a bit string from
// bit 7 of byte 0; the first N = 8L + W bits are code bits (bit j is the
// coefficient of x^(N-1-j)), the low 8E - W bits of the last ECC byte are
// padding, written 0 and never read. The codeword polynomial is
// D(x) * x^W + (D(x) * x^W mod g(x)), a multiple of the generator g(x).
//
// All functions are safe to call from several threads at once; the tables
// they use are built once per code (and per field) and then only read.
// Running out of memory ends the program through the one out-of-memory
// path; it is never reported as -1.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bch/code_table.h"

// Writes the codeword of the L data bytes (L data bytes then E ECC bytes)
// to out; out may overlap data. Returns 0, or -1 with out untouched when
// L > K. out holds L + E bytes.
int bch_encode_block(const std::uint8_t* data, std::size_t L, const bch_code& code,
                     std::uint8_t* out);

// Only the E ECC bytes of the L data bytes (L <= K).
void bch_encode_ecc(const std::uint8_t* data, std::size_t L, const bch_code& code,
                    std::uint8_t* ecc);

// Decodes one received codeword of size bytes holding L data bytes; the
// codeword itself is never changed. 0 on success with the corrected L bytes
// in out and the flipped-bit count (check bits included) in *corrected (if
// given); -1 when L > K, size != L + E, or the word cannot be corrected,
// with out untouched. *corrected is 0 after a failure, except when the
// error positions were found but the corrected word failed the final
// remainder check: then it holds the number of bits flipped in the
// discarded copy. More than t errors can be miscorrected into another
// codeword; only a digest over the data catches that.
int bch_decode_block(const std::uint8_t* codeword, std::size_t size, std::size_t L,
                     const bch_code& code, std::uint8_t* out, int* corrected);

// Corrects the L data bytes of one block in place, given its E ECC bytes
// stored apart from it: an intact block is checked where it lies, and only
// a block with errors is copied into a codeword and decoded. 0 with the
// flipped-bit count in *corrected (when given), or -1 (data untouched) as
// bch_decode_block fails.
int bch_correct_block(std::uint8_t* data, std::size_t L, const std::uint8_t* ecc, const bch_code& code,
                      int* corrected);
