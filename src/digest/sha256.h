// SHA-256 (FIPS 180-4). The portable compression function is the reference;
// where the CPU has the x86 SHA extensions a fast path is chosen once at run
// time. Both give identical digests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr std::size_t kSha256Bytes = 32;
inline constexpr std::size_t kSha256HexBytes = 65;  // 64 hex digits + NUL

struct sha256_context {
  std::uint32_t state[8];   // running hash H0..H7
  std::uint64_t bit_count;  // message bits already compressed
  std::uint8_t block[64];   // block being filled
  std::uint32_t fill;       // bytes held in block (0..63)
};

void sha256_init(sha256_context& ctx);
void sha256_update(sha256_context& ctx, const std::uint8_t* data, std::size_t len);
void sha256_final(sha256_context& ctx, std::uint8_t out[kSha256Bytes]);
void sha256_digest(const std::uint8_t* data, std::size_t len, std::uint8_t out[kSha256Bytes]);
// 64 lowercase hex digits and a NUL.
void sha256_hex(const std::uint8_t digest[kSha256Bytes], char out[kSha256HexBytes]);
