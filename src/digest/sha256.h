// SHA-256 (FIPS 180-4). The portable compression function is the reference;
// where the CPU has the x86 SHA extensions a fast path is chosen once at run
// time. Both give identical digests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr std::size_t kSha256Bytes = 32;
inline constexpr std::size_t kSha256HexBytes = 65;  // 64 hex digits + NUL
inline constexpr std::size_t kSha256BlockBytes = 64;

struct sha256_context {
  std::uint32_t state[8];   // running hash H0..H7
  std::uint64_t bit_count;  // message bits already compressed
  std::uint8_t block[64];   // block being filled
  std::uint32_t fill;       // bytes held in block (0..63)
};

// Streaming form: init, any number of updates, one final. The context is
// the caller's and holds no heap memory.
void sha256_init(sha256_context& ctx);
// Appends len bytes (data may be null when len is 0). Whole blocks are
// compressed straight from data; only a trailing part block is copied.
void sha256_update(sha256_context& ctx, const std::uint8_t* data, std::size_t len);
// Pads, writes the 32-byte digest (big-endian words H0..H7) to out, and
// leaves ctx unusable until the next sha256_init.
void sha256_final(sha256_context& ctx, std::uint8_t out[kSha256Bytes]);
// One shot over a whole buffer: init, one update, final.
void sha256_digest(const std::uint8_t* data, std::size_t len, std::uint8_t out[kSha256Bytes]);
// 64 lowercase hex digits and a NUL.
void sha256_hex(const std::uint8_t digest[kSha256Bytes], char out[kSha256HexBytes]);

// The same digest computed with the portable compression function only,
// whatever the CPU offers; the yardstick for the fast path.
void sha256_digest_ref(const std::uint8_t* data, std::size_t len, std::uint8_t out[kSha256Bytes]);

// Compression kernels: fold n whole 64-byte blocks, read from blocks[0 ..
// 64n), into state. They touch nothing else and keep no state of their own,
// so any number of threads may run them on separate states.
void sha256_compress_ref(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t n);
// Uses the x86 SHA extensions; call it only when sha256_cpu_has_sha_ni()
// says the CPU has them.
void sha256_compress_sha_ni(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t n);
// True when this CPU runs sha256_compress_sha_ni (SHA, SSE4.1 and SSSE3).
bool sha256_cpu_has_sha_ni();
