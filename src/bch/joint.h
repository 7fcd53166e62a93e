// Joint decoding of one block: the BCH code's syndrome together with what
// a parity row knows. Row 0 of a block's plane bytes names every data byte
// holding an odd number of wrong bits (bit b of the row's syndrome at plane
// byte j is data byte 8j + b), so where each named byte holds one wrong bit
// (or none, when the row's own bit is the one that flipped) only 3 bits of
// each are unknown, and the W = m t check bits are W linear equations over
// GF(2) on them: enough to place far more errors than the t the decoder
// alone can, since the row has already said where they are.
//
// The error bits of the named bytes are the unknowns; the syndrome (the ECC
// of the data as read against the ECC bytes as read) is the right side;
// elimination gives the solutions, and those of the model (at most one
// flip per named byte) are counted over the solution space when it is
// small. Where the model alone has no solution, one error beside it is
// looked for, of the kinds the row cannot see: a flip among the ECC bits,
// one flip in a byte not named (the row's own flip hid it), two in one
// byte. What such an error leaves of the syndrome in the left null space
// of the named bytes' columns is matched against each candidate's
// projection, and the model is solved for the rest.
//
// A solution is taken only when it is the one pattern that matches and at
// least spare_bits of the syndrome are left over what the model could
// explain by chance: W - f log2(9) - [log2(W + 36 (L - f) + 1) with an
// error beside it] >= spare_bits, for f named bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "bch/code_table.h"

// The error bits of the block the syndrome and the named bytes determine:
// 0 with data (L bytes) corrected in place and the bits flipped (ECC bits
// included) in *flipped; -1 (data untouched) with no solution of the
// model, more than one, too few bits to spare, or too many named bytes to
// solve for. named: the offsets in the block of the named bytes, ascending.
int bch_joint_decode(std::uint8_t* data, std::size_t L, const std::uint8_t* ecc, const bch_code& code,
                     std::span<const std::uint32_t> named, int spare_bits, int* flipped);

// The same by trying every pattern of the model (at most one flip per
// named byte, at most one among the ECC bits): the reference the
// elimination is tested against, for a few named bytes only.
int bch_joint_decode_ref(std::uint8_t* data, std::size_t L, const std::uint8_t* ecc, const bch_code& code,
                         std::span<const std::uint32_t> named, int spare_bits, int* flipped);

// Whether f named bytes of a block of L (with one error beside the model
// or not) leave spare_bits to spare.
bool bch_joint_worth(const bch_code& code, std::size_t L, std::size_t f, bool residual, int spare_bits);

// The same where a row other than row 0 is what locates, with the data
// stripes some rows solved: each position the row disagrees at is a group
// of candidate errors (a flipped bit of one symbol, with what the solve
// carried of it into the solved stripes: a few bits of one data byte, or
// none for a flip of the row itself), at most one of them true. Taken only
// as the one choice that fits the syndrome, with W - sum log2(candidates +
// 1) >= spare_bits.
struct joint_candidate {
  // The bits it flips in the eight data bytes from first on (a position's
  // bytes: those outside the block are left out).
  std::int64_t first = 0;
  std::array<std::uint8_t, 8> mask{};
};
struct joint_group {
  std::span<const joint_candidate> candidates;
};
int bch_joint_decode_groups(std::uint8_t* data, std::size_t L, const std::uint8_t* ecc, const bch_code& code,
                            std::span<const joint_group> groups, int spare_bits, int* flipped);
// Its reference: every choice tried by encoding.
int bch_joint_decode_groups_ref(std::uint8_t* data, std::size_t L, const std::uint8_t* ecc, const bch_code& code,
                                std::span<const joint_group> groups, int spare_bits, int* flipped);
bool bch_joint_groups_worth(const bch_code& code, std::span<const joint_group> groups, int spare_bits);
