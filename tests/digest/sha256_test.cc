// SHA-256: published vectors, padding boundaries, streaming against one
// shot, the SHA-extension kernel against the portable one, and the hex form.
#include "digest/sha256.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// True only when PLANESTORE_SOAK is exactly "1"; unset, empty or "true" keeps the short run. It
// raises RandomPiecesEqualOneShot from 100 to 2000 rounds and the top length in
// FastDigestEqualsRef from 1100 to 20000.
bool soak() {
  const char* v = std::getenv("PLANESTORE_SOAK");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Takes the generator by reference, so successive calls continue one sequence. With the fixed
// seeds the tests use, a failing round comes back on the next run with the same bytes. Each byte
// costs one draw, of which the low 8 bits are kept.
std::vector<std::uint8_t> random_vector(std::size_t n, std::mt19937& rng) {
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// The returned string is built from a C string, so this relies on sha256_hex writing the
// terminating NUL; HexForm checks that.
std::string hex_digest(const std::vector<std::uint8_t>& msg) {
  std::uint8_t d[kSha256Bytes];
  sha256_digest(msg.data(), msg.size(), d);
  char hex[kSha256HexBytes];
  sha256_hex(d, hex);
  return hex;
}

std::string hex_digest_ref(const std::vector<std::uint8_t>& msg) {
  std::uint8_t d[kSha256Bytes];
  sha256_digest_ref(msg.data(), msg.size(), d);
  char hex[kSha256HexBytes];
  sha256_hex(d, hex);
  return hex;
}

std::vector<std::uint8_t> repeated(char c, std::size_t n) { return std::vector<std::uint8_t>(n, c); }

// Unlike a run of one letter, these bytes differ by position, so swapped or misplaced input bytes
// change the digest. The case labels give the last value, not the length: "0..54" is counting(55).
std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i);
  return v;
}

struct vector_case {
  const char* what;
  std::vector<std::uint8_t> message;
  const char* hex;
};

// FIPS 180-4 example messages, and inputs either side of the point where
// the 64-bit length no longer fits in the last block (digests pinned from
// this machine's sha256sum).
std::vector<vector_case> known_vectors() {
  // Padding adds one marker byte and an 8-byte length. 55 + 1 + 8 = 64 just fills a block, while
  // 56 bytes already need a second one; 63, 64 and 65 straddle the block edge itself.
  return {
      {"empty", {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", bytes_of("abc"),
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448-bit", bytes_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"896-bit",
       bytes_of("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopq"
                "klmnopqrlmnopqrsmnopqrstnopqrstu"),
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {"a x 55", repeated('a', 55),
       "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {"a x 56", repeated('a', 56),
       "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {"a x 63", repeated('a', 63),
       "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {"a x 64", repeated('a', 64),
       "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {"a x 65", repeated('a', 65),
       "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
      {"0..54", counting(55), "463eb28e72f82e0a96c0a4cc53690c571281131f672aa229e0d45ae59b598b59"},
      {"0..55", counting(56), "da2ae4d6b36748f2a318f23e7ab1dfdf45acdc9d049bd80e59de82a60895f562"},
      {"0..62", counting(63), "29af2686fd53374a36b0846694cc342177e428d1647515f078784d69cdb9e488"},
      {"0..63", counting(64), "fdeab9acf3710362bd2658cdc9a29e8f9c757fcf9811603a8c447cd1d9151108"},
      {"0..64", counting(65), "4bfd2c8b6f1eec7a2afeb48b934ee4b2694182027e6d0fc075074f2fabb31781"},
      {"0..126", counting(127),
       "92ca0fa6651ee2f97b884b7246a562fa71250fedefe5ebf270d31c546bfea976"},
      {"0..127", counting(128),
       "471fb943aa23c511f6f72f8d1652d9c880cfa392ad80503120547703e56a2be5"},
      {"a x 1000000", repeated('a', 1000000),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
}

TEST(Sha256, KnownVectors) {
  for (const auto& c : known_vectors()) {
    // Both implementations are held to the pinned digest rather than to each other, so a mistake
    // they share still fails.
    EXPECT_EQ(hex_digest(c.message), c.hex) << c.what;
    EXPECT_EQ(hex_digest_ref(c.message), c.hex) << c.what;
  }
}

TEST(Sha256, KnownVectorsByteAtATime) {
  for (const auto& c : known_vectors()) {
    // Leaves out the million-byte message, which would take a million update calls here;
    // KnownVectors still covers it in one shot.
    if (c.message.size() > 1000) continue;
    sha256_context ctx;
    sha256_init(ctx);
    for (std::uint8_t b : c.message) sha256_update(ctx, &b, 1);
    std::uint8_t d[kSha256Bytes];
    sha256_final(ctx, d);
    char hex[kSha256HexBytes];
    sha256_hex(d, hex);
    EXPECT_STREQ(hex, c.hex) << c.what;
  }
}

TEST(Sha256, InitSetsInitialHashValue) {
  sha256_context ctx;
  // Dirties the context first, so a field that sha256_init leaves unset shows up as a5 bytes
  // instead of passing by luck on zeroed memory.
  std::memset(&ctx, 0xa5, sizeof ctx);
  sha256_init(ctx);
  const std::uint32_t h0[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(ctx.state[i], h0[i]) << i;
  EXPECT_EQ(ctx.bit_count, 0u);
  EXPECT_EQ(ctx.fill, 0u);
}

// fill and bit_count follow the bytes fed so far, whatever the piece sizes,
// and a zero-length update (even with a null pointer) changes nothing.
TEST(Sha256, UpdateKeepsCountAndFill) {
  std::mt19937 rng(7);
  const auto msg = random_vector(3000, rng);
  sha256_context ctx;
  sha256_init(ctx);
  std::size_t fed = 0;
  while (fed < msg.size()) {
    // A piece is 0 to 199 bytes, cut to what is left. A draw of 0 makes no progress but still
    // checks that an empty update in mid-message leaves both counters right.
    const std::size_t piece = std::min<std::size_t>(rng() % 200, msg.size() - fed);
    sha256_update(ctx, msg.data() + fed, piece);
    fed += piece;
    EXPECT_EQ(ctx.fill, fed % 64);
    // bit_count covers only whole blocks, not the bytes still waiting in the context: after 130
    // bytes fill is 2 and bit_count is 1024, not 1040.
    EXPECT_EQ(ctx.bit_count, (fed / 64) * 512);
  }
  // After 3000 bytes fill is 56, so the null update is tried on a context with a partial block
  // pending. Comparing the whole object also catches changes to members the checks above don't
  // name.
  const sha256_context before = ctx;
  sha256_update(ctx, nullptr, 0);
  EXPECT_EQ(std::memcmp(&before, &ctx, sizeof ctx), 0);
}

TEST(Sha256, RandomPiecesEqualOneShot) {
  std::mt19937 rng(12345);
  const int rounds = soak() ? 2000 : 100;
  for (int round = 0; round < rounds; ++round) {
    const auto msg = random_vector(rng() % 5000, rng);
    std::uint8_t whole[kSha256Bytes];
    sha256_digest(msg.data(), msg.size(), whole);

    // Small pieces land in the block buffer; large ones take the path that
    // compresses straight from the caller's memory.
    const std::size_t max_piece = (round % 2 == 0) ? 70 : 700;
    sha256_context ctx;
    sha256_init(ctx);
    std::size_t fed = 0;
    while (fed < msg.size()) {
      // The + 1 makes max_piece itself reachable and, with 0 included, mixes in empty updates.
      // Even in the small-piece rounds a piece of 65 to 70 bytes can span more than a block.
      const std::size_t piece = std::min<std::size_t>(rng() % (max_piece + 1), msg.size() - fed);
      // Each piece lives in its own allocation so an overread trips ASan.
      const std::vector<std::uint8_t> copy(msg.begin() + fed, msg.begin() + fed + piece);
      sha256_update(ctx, copy.data(), copy.size());
      fed += piece;
    }
    std::uint8_t pieces[kSha256Bytes];
    sha256_final(ctx, pieces);
    ASSERT_EQ(std::memcmp(whole, pieces, kSha256Bytes), 0)
        << "round " << round << " length " << msg.size();
  }
}

// The message occupies the tail of its allocation, starting at every
// alignment, so reading one byte too far is caught by the sanitizer.
void expect_fast_equals_ref(std::size_t len, std::size_t offset, std::mt19937& rng) {
  auto buf = random_vector(offset + len, rng);
  const std::uint8_t* msg = buf.data() + offset;
  std::uint8_t fast[kSha256Bytes];
  std::uint8_t ref[kSha256Bytes];
  sha256_digest(msg, len, fast);
  sha256_digest_ref(msg, len, ref);
  // ASSERT_EQ returns from this helper only, so the caller's loop goes on to the remaining lengths
  // after a mismatch.
  ASSERT_EQ(std::memcmp(fast, ref, kSha256Bytes), 0) << "length " << len << " offset " << offset;
}

TEST(Sha256, FastDigestEqualsRef) {
  if (!sha256_cpu_has_sha_ni()) GTEST_SKIP() << "CPU lacks the SHA extensions";
  std::mt19937 rng(99);
  const std::size_t all_up_to = soak() ? 20000 : 1100;
  // The offset follows the length, so length 55 is read from offset 7 and all 16 offsets recur
  // throughout the range.
  for (std::size_t len = 0; len <= all_up_to; ++len) expect_fast_equals_ref(len, len % 16, rng);
  // These lengths leave 0, 13 and 63 bytes after the last whole block; with 63 left, the padding
  // spills into an extra block.
  for (std::size_t len : {std::size_t{1} << 16, (std::size_t{1} << 20) + 13,
                          (std::size_t{3} << 20) + 63}) {
    expect_fast_equals_ref(len, 0, rng);
    expect_fast_equals_ref(len, 5, rng);
  }
}

// The kernels directly: random starting states, many blocks per call.
TEST(Sha256, FastCompressEqualsRef) {
  // This has to come before the direct call to sha256_compress_sha_ni, since running SHA
  // instructions on a CPU without them would kill the test process.
  if (!sha256_cpu_has_sha_ni()) GTEST_SKIP() << "CPU lacks the SHA extensions";
  std::mt19937 rng(2024);
  // Starts at 0 blocks, where both kernels must still end with the same state.
  for (std::size_t n = 0; n <= 40; ++n) {
    for (std::size_t offset : {0, 1, 7}) {
      auto buf = random_vector(offset + n * kSha256BlockBytes, rng);
      const std::uint8_t* blocks = buf.data() + offset;
      std::uint32_t ref[8];
      for (auto& w : ref) w = static_cast<std::uint32_t>(rng());
      std::uint32_t fast[8];
      // The copy must be taken before sha256_compress_ref runs, because each kernel updates its
      // state array in place and both need the same start.
      std::memcpy(fast, ref, sizeof ref);
      sha256_compress_ref(ref, blocks, n);
      sha256_compress_sha_ni(fast, blocks, n);
      for (int i = 0; i < 8; ++i) ASSERT_EQ(fast[i], ref[i]) << "n " << n << " word " << i;
    }
  }
}

TEST(Sha256, HexForm) {
  std::uint8_t d[kSha256Bytes];
  // The cast wraps the sum to a byte: i = 15 gives 0x109, stored as 09, and i = 16 gives 1a. Bytes
  // such as 0a, 09 and 08 prove that a leading zero digit is kept.
  for (std::size_t i = 0; i < kSha256Bytes; ++i) d[i] = static_cast<std::uint8_t>(i * 0x11 + 0x0a);
  char hex[kSha256HexBytes];
  std::memset(hex, 'x', sizeof hex);
  sha256_hex(d, hex);
  EXPECT_STREQ(hex, "0a1b2c3d4e5f708192a3b4c5d6e7f8091a2b3c4d5e6f8091a2b3c4d5e6f70819");

  std::mt19937 rng(5);
  for (int round = 0; round < 200; ++round) {
    const auto msg = random_vector(rng() % 300, rng);
    sha256_digest(msg.data(), msg.size(), d);
    // Refilled each round, so neither a digit nor the NUL left from the previous round can hide
    // one that was not written.
    std::memset(hex, 'x', sizeof hex);
    sha256_hex(d, hex);
    // Checked before strlen, which could otherwise run past the buffer; strlen then rules out an
    // earlier NUL.
    ASSERT_EQ(hex[64], '\0');
    ASSERT_EQ(std::strlen(hex), 64u);
    for (int i = 0; i < 64; ++i) {
      const char c = hex[i];
      // Uppercase digits fail too, as the known vectors are compared as lowercase text.
      ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << hex;
    }
  }
}

}  // namespace
