// Erasure reconstruction: recomputes up to three dead data stripes of one
// file from the surviving stripes and the available parity rows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// dead: the dead stripe numbers (distinct, any order). rows[r]: parity row r
// (length bytes) or nullptr when unavailable. planes[k]: the surviving
// stripes' bytes; for every dead stripe d, planes[d] must point to a
// caller-owned buffer of length bytes, overwritten on success.
// Returns 0, or -1 (writing nothing) for 0 or more than 3 dead stripes,
// fewer available rows than dead stripes, or a repeated stripe. The lowest
// numbered available rows are used. Works on any chunk of a span.
int reconstruct_stripes(std::span<const int> dead,
                        const std::array<const std::uint8_t*, 3>& rows,
                        const std::array<std::uint8_t*, 8>& planes, std::size_t length);
