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
// fewer available rows than dead stripes, or a repeated stripe; also for a
// stripe number outside 0..7 or, when length > 0, a null plane pointer. The
// lowest numbered available rows are used; the order of dead does not
// change the bytes. Works on any chunk of a span.
int reconstruct_stripes(std::span<const int> dead,
                        const std::array<const std::uint8_t*, 3>& rows,
                        const std::array<std::uint8_t*, 8>& planes, std::size_t length);

// The plain reference the fast path is tested against: solves position by
// position (sums S_i of the dead stripes' share in each used row, then the
// inverse matrix times S). Same contract and same bytes as
// reconstruct_stripes.
int reconstruct_stripes_ref(std::span<const int> dead,
                            const std::array<const std::uint8_t*, 3>& rows,
                            const std::array<std::uint8_t*, 8>& planes, std::size_t length);
