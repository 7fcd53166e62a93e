// The 82 binary BCH codes a volume can use, and their size arithmetic.
//
// Each code is a narrow-sense primitive BCH code of length n = 2^m - 1 bits
// (m = 7..22) correcting t bit errors (t = 1, 2, 4, 8, 16, 32), used in
// shortened systematic form: a codeword is up to K data bytes followed by
// E ECC bytes holding the W = m*t check bits.
#pragma once

#include <cstdint>
#include <span>

struct bch_code {
  std::uint16_t poly_id;   // 0x01..0x52, the poly of a parity line
  std::uint8_t m;          // field degree, 7..22
  std::uint8_t t;          // bit errors corrected per codeword
  std::uint16_t ecc_bits;  // W = m * t
  std::uint32_t n;         // 2^m - 1
  std::uint16_t gen_len;   // bytes of the generator polynomial: W / 8 + 1
  std::uint16_t gen_off;   // its offset in bch_generator_bytes
};

inline constexpr int kBchCodeCount = 82;
inline constexpr int kBchGeneratorBytes = 1613;

// All rows in ascending poly id order.
std::span<const bch_code> bch_code_table();

// The row whose poly_id equals id, or nullptr.
const bch_code* bch_code_by_id(std::uint16_t id);

// error_level 0..7 -> t (0, 1, 2, 4, 8, 16, 32, 32); -1 above 7.
int bch_t_for_level(unsigned level);

// E: ECC bytes per codeword, (W + 7) / 8.
inline std::uint32_t bch_ecc_bytes(const bch_code& c) { return (c.ecc_bits + 7u) / 8u; }

// K: the largest number of data bytes per codeword, (n - W) / 8.
std::uint32_t bch_data_bytes(const bch_code& c);

// len + E: the codeword size of a block of len data bytes.
std::uint64_t bch_codeword_bytes(std::uint64_t len, const bch_code& c);

// size + E * ceil(size / K); E for size 0.
std::uint64_t bch_total_bytes(std::uint64_t size, const bch_code& c);

// The BCH bytes a file of size bytes has: E per block, none for 0 bytes.
// False when that does not fit in 64 bits (only a damaged record states
// such a size).
bool bch_file_ecc_bytes(std::uint64_t size, const bch_code& c, std::uint64_t& bytes);
