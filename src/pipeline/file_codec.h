// A stored file's own protection, computed and checked over its bytes in
// memory: the BCH bytes block by block, and the correction and SHA-256 proof
// that retrieval and repair both rely on; whole files (spread over threads
// block by block) and single chunks of a stream (one thread each, since the
// chunks themselves run in parallel). The bytes never depend on either.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "bch/code_table.h"
#include "pipeline/heal.h"

#include <array>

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

// One chunk of a file written: its planes (each stripe_len_for(data.size())
// bytes), the parity rows 0..parity_count-1 over them, and its blocks' ECC
// bytes in block order. data starts at a multiple of lcm(K, 8) bytes of the
// file, so the chunk's units are the file's.
void encode_chunk(std::span<const std::uint8_t> data, const bch_code& code, int parity_count,
                  const std::array<std::uint8_t*, 8>& planes, const std::array<std::uint8_t*, 3>& rows,
                  std::uint8_t* bch);

// Only the ECC bytes of one chunk's blocks, in block order.
void encode_chunk_bch(std::span<const std::uint8_t> data, const bch_code& code, std::uint8_t* bch);

// Corrects every block of one chunk in place with its ECC bytes (bch), an
// intact block checked where it lies; adds the flipped bits to corrected.
// 0, or -1 at the first block that cannot be corrected; with failed (a
// salvage), such a block is left as it lies, its range in the chunk noted
// there, and the chunk goes on, and a block whose decode flipped more than
// t/2 bits (which a wrong word may lie within) is noted in doubtful.
int correct_chunk(std::span<std::uint8_t> data, std::span<const std::uint8_t> bch, const bch_code& code,
                  long long& corrected, std::vector<byte_range>* failed = nullptr,
                  std::vector<byte_range>* doubtful = nullptr);

// A whole file's encoded form at once: what a write stores, computed in one
// piece. The yardstick the streamed write is tested against.
struct whole_encoding {
  std::uint8_t sha256[32] = {};
  std::vector<std::uint8_t> bch;
  std::array<std::vector<std::uint8_t>, 8> planes;
  std::vector<std::uint8_t> rows[3];
};
void encode_whole_file(std::span<const std::uint8_t> data, const bch_code& code, int parity_count,
                       whole_encoding& out);
