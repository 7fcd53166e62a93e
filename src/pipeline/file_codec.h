// A stored file's own protection, computed and checked over its bytes in
// memory: the BCH bytes block by block, and the correction and SHA-256 proof
// that retrieval and repair both rely on. Blocks are independent codewords,
// so both directions spread them over threads; the bytes never depend on it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "bch/code_table.h"

// Every block's ECC bytes in block order (blocks of K bytes, the last 1..K);
// none for an empty file.
std::vector<std::uint8_t> file_bch_bytes(std::span<const std::uint8_t> data, const bch_code& code);

enum class verify_result { ok, bch_uncorrectable, sha_mismatch };

// Corrects every BCH block of data in place (bch holds the file's BCH bytes,
// already checked to be expected_bch_len long), adds the flipped bits to
// corrected, then compares the SHA-256 with sha. On bch_uncorrectable the
// data may be partly corrected.
verify_result correct_and_verify(const bch_code& code, std::vector<std::uint8_t>& data,
                                 std::span<const std::uint8_t> bch, const std::uint8_t sha[32],
                                 long long& corrected);
