// Parity rows: byte i of row r is the sum over the eight data stripes k of
// coef(r, k) * plane_k[i] in GF(2^8).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Writes length bytes of parity row `row` (0, 1 or 2) to out. Each plane
// holds at least length bytes. Pure; works on any chunk of a file's span.
void compute_parity_row(int row, const std::array<const std::uint8_t*, 8>& planes,
                        std::size_t length, std::uint8_t* out);

// The plain reference the fast path is tested against.
void compute_parity_row_ref(int row, const std::array<const std::uint8_t*, 8>& planes,
                            std::size_t length, std::uint8_t* out);
