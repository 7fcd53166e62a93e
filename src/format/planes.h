// Bit-plane striping: data stripe k holds bit k of every byte of a file.
// Eight consecutive file bytes become one byte in each of the eight planes;
// byte m of plane k holds, in bit j, bit k of file byte 8m + j. The kernels
// here are pure: no files, no threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

using plane_set = std::array<std::vector<std::uint8_t>, 8>;

inline std::uint64_t stripe_len_for(std::uint64_t size) { return size / 8 + (size % 8 != 0); }

// The eight planes as the pointer arrays the kernels take.
inline std::array<std::uint8_t*, 8> plane_pointers(plane_set& planes) {
  std::array<std::uint8_t*, 8> p{};
  for (std::size_t k = 0; k < p.size(); ++k) p[k] = planes[k].data();
  return p;
}
inline std::array<const std::uint8_t*, 8> plane_pointers(const plane_set& planes) {
  std::array<const std::uint8_t*, 8> p{};
  for (std::size_t k = 0; k < p.size(); ++k) p[k] = planes[k].data();
  return p;
}

// Transposes the 8x8 bit matrix in x: bit 8r + c moves to bit 8c + r.
std::uint64_t transpose_8x8(std::uint64_t x);

// Fills planes[k][0 .. stripe_len_for(size)) from size file bytes; padding
// bits of a last partial group are 0. Pure: a chunk that starts at a
// multiple of 8 bytes of the file fills the matching chunk of the planes.
void to_bit_planes(const std::uint8_t* data, std::size_t size,
                   const std::array<std::uint8_t*, 8>& planes);
void to_bit_planes_ref(const std::uint8_t* data, std::size_t size,
                       const std::array<std::uint8_t*, 8>& planes);

// The inverse: size bytes out of planes of at least stripe_len_for(size)
// bytes; padding bits are ignored.
void from_bit_planes(const std::array<const std::uint8_t*, 8>& planes, std::size_t size,
                     std::uint8_t* out);
void from_bit_planes_ref(const std::array<const std::uint8_t*, 8>& planes, std::size_t size,
                         std::uint8_t* out);

// True when to_bit_planes/from_bit_planes run the AVX2 kernels on this CPU
// (decided once, on first use). The bytes are the same either way; tests and
// benchmarks use this to know what they are comparing.
bool bit_planes_use_avx2();
