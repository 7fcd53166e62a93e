// A file's protection computed chunk by chunk against the whole file at
// once: the planes, parity rows and BCH bytes of every chunk put at its
// offsets must be the whole file's, and correcting chunk by chunk must
// flip exactly the bits the whole-file correction flips, and fail on a
// block with more errors than the code corrects.
#include "pipeline/file_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <set>
#include <span>
#include <vector>

#include "bch/code_table.h"
#include "digest/sha256.h"
#include "format/planes.h"
#include "io/workers.h"
#include "pipeline/chunking.h"

namespace {

using bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kDefaultSeed = 20251224;
// What buffers hold before a kernel writes them: a byte left unwritten
// shows up as a mismatch.
constexpr std::uint8_t kUnwritten = 0xa5;

// PLANESTORE_SEED=N replays a failure; the seed is printed and in every
// failure message.
std::uint32_t test_seed() {
  const char* s = std::getenv("PLANESTORE_SEED");
  return s != nullptr ? static_cast<std::uint32_t>(std::strtoul(s, nullptr, 10)) : kDefaultSeed;
}

const bch_code& code(std::uint16_t id) { return *bch_code_by_id(id); }

std::uint64_t unit_of(const bch_code& c) { return std::lcm<std::uint64_t>(bch_data_bytes(c), 8); }

bytes random_bytes(std::uint64_t n, std::mt19937& rng) {
  bytes b(static_cast<std::size_t>(n));
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// The file sizes every code is tried on: empty, one byte, a block short of
// one and one block, just past one unit, and several units with an odd
// tail that ends inside a block and inside an 8-byte group.
std::vector<std::uint64_t> sizes_for(const bch_code& c) {
  const std::uint64_t k = bch_data_bytes(c);
  const std::uint64_t unit = unit_of(c);
  return {0, 1, k - 1, k, unit + 3, 4 * unit + k / 2 + 5};
}

class FileCodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_ = test_seed();
    std::printf("file codec seed %u\n", seed_);
  }
  void TearDown() override {
    set_chunk_target(0);
    set_worker_count(0);
  }
  std::uint32_t seed_ = 0;
};

// One chunk encoded into buffers of exactly its own size (so a write past
// its share trips the sanitizer or shows as a mismatch elsewhere), then
// copied to its offsets in the file's buffers.
void encode_by_chunks(const bytes& data, const bch_code& c, int parity_count, whole_encoding& out) {
  const chunk_plan plan = plan_chunks(data.size(), c);
  const std::uint64_t stripe_len = stripe_len_for(data.size());
  for (auto& p : out.planes) p.assign(stripe_len, kUnwritten);
  for (int r = 0; r < parity_count; ++r) out.rows[r].assign(stripe_len, kUnwritten);
  std::uint64_t ecc = 0;
  ASSERT_TRUE(bch_file_ecc_bytes(data.size(), c, ecc));
  out.bch.assign(ecc, kUnwritten);
  for (std::uint64_t i = 0; i < plan.count; ++i) {
    const std::uint64_t plane_len = plan.plane_length(i);
    std::array<bytes, 8> planes;
    std::array<bytes, 3> rows;
    bytes bch(plan.bch_length(i), kUnwritten);
    std::array<std::uint8_t*, 8> plane_ptrs{};
    // Rows past parity_count are null: encode_chunk must not touch them.
    std::array<std::uint8_t*, 3> row_ptrs{};
    for (int k = 0; k < 8; ++k) {
      planes[k].assign(plane_len, kUnwritten);
      plane_ptrs[k] = planes[k].data();
    }
    for (int r = 0; r < parity_count; ++r) {
      rows[r].assign(plane_len, kUnwritten);
      row_ptrs[r] = rows[r].data();
    }
    const std::span<const std::uint8_t> chunk(data.data() + plan.offset(i), plan.length(i));
    encode_chunk(chunk, c, parity_count, plane_ptrs, row_ptrs, bch.data());
    for (int k = 0; k < 8; ++k)
      std::copy(planes[k].begin(), planes[k].end(), out.planes[k].begin() + static_cast<std::ptrdiff_t>(plan.plane_offset(i)));
    for (int r = 0; r < parity_count; ++r)
      std::copy(rows[r].begin(), rows[r].end(), out.rows[r].begin() + static_cast<std::ptrdiff_t>(plan.plane_offset(i)));
    std::copy(bch.begin(), bch.end(), out.bch.begin() + static_cast<std::ptrdiff_t>(plan.bch_offset(i)));

    // The BCH bytes alone are the same as those encode_chunk wrote.
    bytes only(plan.bch_length(i), kUnwritten);
    encode_chunk_bch(chunk, c, only.data());
    ASSERT_EQ(only, bch) << "chunk " << i;
  }
}

TEST_F(FileCodecTest, EncodeChunksMatchWholeFile) {
  const struct {
    std::uint16_t code;
    std::uint64_t units;  // per chunk
    int parity_count;
    unsigned workers;
  } cases[] = {
      {0x01, 1, 3, 1}, {0x01, 3, 1, 8}, {0x05, 1, 2, 8}, {0x0f, 1, 3, 8},
      {0x0f, 2, 1, 1}, {0x16, 1, 2, 4}, {0x2c, 1, 3, 8}, {0x2c, 3, 2, 1},
  };
  std::mt19937 rng(seed_);
  for (const auto& cs : cases) {
    const bch_code& c = code(cs.code);
    const std::uint64_t unit = unit_of(c);
    set_chunk_target(cs.units * unit);
    set_worker_count(cs.workers);
    for (const std::uint64_t size : sizes_for(c)) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed_ << ", code 0x" << std::hex << cs.code << std::dec
                                        << ", units " << cs.units << ", parity " << cs.parity_count << ", workers "
                                        << cs.workers << ", size " << size);
      const bytes data = random_bytes(size, rng);
      whole_encoding whole;
      encode_whole_file(data, c, cs.parity_count, whole);
      whole_encoding chunked;
      encode_by_chunks(data, c, cs.parity_count, chunked);
      if (HasFatalFailure()) return;
      for (int k = 0; k < 8; ++k) EXPECT_EQ(chunked.planes[k], whole.planes[k]) << "plane " << k;
      for (int r = 0; r < cs.parity_count; ++r) EXPECT_EQ(chunked.rows[r], whole.rows[r]) << "row " << r;
      EXPECT_EQ(chunked.bch, whole.bch);
      EXPECT_EQ(file_bch_bytes(data, c), whole.bch);
      EXPECT_EQ(whole.planes[0].size(), stripe_len_for(size));
    }
  }
}

// Bits of one block flipped in the data and in its ECC bytes. ECC bit j is
// bit 7 - j % 8 of ECC byte j / 8; the code bits are j < W, and the bits
// past W in the last byte are padding.
struct damage {
  bytes data;
  bytes bch;
  long long code_bits = 0;  // code bits flipped in all (what a decoder counts)
};

void flip_data(damage& d, std::uint64_t byte_off, std::uint64_t bit) {
  d.data[byte_off + bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
}
void flip_ecc(damage& d, std::uint64_t ecc_off, std::uint64_t j) {
  d.bch[ecc_off + j / 8] ^= static_cast<std::uint8_t>(0x80u >> (j % 8));
}

// Flips n distinct code bits of block b (of len data bytes); with n >= 2
// the first and last data bits are among them, so damage sits right at
// the block's edges (and so at chunk edges).
void damage_block(damage& d, const bch_code& c, std::uint64_t b, std::uint64_t len, unsigned n, std::mt19937& rng,
                  bool data_only) {
  const std::uint64_t k = bch_data_bytes(c);
  const std::uint64_t e = bch_ecc_bytes(c);
  const std::uint64_t data_bits = 8 * len;
  const std::uint64_t bits = data_bits + (data_only ? 0 : c.ecc_bits);
  std::set<std::uint64_t> at;
  if (n >= 2) {
    at.insert(0);
    at.insert(data_bits - 1);
  }
  while (at.size() < std::min<std::uint64_t>(n, bits)) at.insert(rng() % bits);
  for (const std::uint64_t p : at) {
    if (p < data_bits) {
      flip_data(d, b * k, p);
    } else {
      flip_ecc(d, b * e, p - data_bits);
    }
  }
  d.code_bits += static_cast<long long>(at.size());
}

// Padding bits are not code bits: flipping them changes nothing a decoder
// reads. Flips every padding bit of block b's ECC bytes.
void damage_padding(damage& d, const bch_code& c, std::uint64_t b) {
  const std::uint64_t e = bch_ecc_bytes(c);
  for (std::uint64_t j = c.ecc_bits; j < 8 * e; ++j) flip_ecc(d, b * e, j);
}

// Corrects every chunk of the file with its own BCH bytes; the chunks'
// results in order.
std::vector<int> correct_by_chunks(bytes& data, const bytes& bch, const bch_code& c, long long& corrected) {
  const chunk_plan plan = plan_chunks(data.size(), c);
  std::vector<int> results;
  for (std::uint64_t i = 0; i < plan.count; ++i) {
    const std::span<std::uint8_t> chunk(data.data() + plan.offset(i), plan.length(i));
    const std::span<const std::uint8_t> ecc(bch.data() + plan.bch_offset(i), plan.bch_length(i));
    results.push_back(correct_chunk(chunk, ecc, c, corrected));
  }
  return results;
}

TEST_F(FileCodecTest, CorrectChunksMatchWholeFileCorrection) {
  // Blocks get from none up to t flipped bits, every third block exactly
  // t; codes with padding in their last ECC byte get it flipped too.
  const struct {
    std::uint16_t code;
    std::uint64_t units;
    unsigned workers;
  } cases[] = {
      {0x01, 1, 1}, {0x01, 2, 8}, {0x05, 1, 8}, {0x0f, 1, 8}, {0x0f, 3, 1}, {0x16, 1, 4}, {0x2c, 1, 8},
  };
  std::mt19937 rng(seed_);
  for (const auto& cs : cases) {
    const bch_code& c = code(cs.code);
    const std::uint64_t k = bch_data_bytes(c);
    set_chunk_target(cs.units * unit_of(c));
    set_worker_count(cs.workers);
    for (const std::uint64_t size : sizes_for(c)) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed_ << ", code 0x" << std::hex << cs.code << std::dec
                                        << ", units " << cs.units << ", workers " << cs.workers << ", size " << size);
      const bytes data = random_bytes(size, rng);
      const bytes bch = file_bch_bytes(data, c);
      std::uint8_t sha[kSha256Bytes];
      sha256_digest(data.data(), data.size(), sha);

      damage d{data, bch, 0};
      const std::uint64_t blocks = (size + k - 1) / k;
      for (std::uint64_t b = 0; b < blocks; ++b) {
        const std::uint64_t len = std::min(k, size - b * k);
        const unsigned n = b % 3 == 0 ? c.t : static_cast<unsigned>(rng() % (c.t + 1u));
        damage_block(d, c, b, len, n, rng, false);
        if (b % 2 == 1) damage_padding(d, c, b);
      }

      bytes whole = d.data;
      long long whole_count = 1000;
      ASSERT_EQ(correct_and_verify(c, whole, d.bch, sha, whole_count), verify_result::ok);
      EXPECT_EQ(whole, data);
      EXPECT_EQ(whole_count - 1000, d.code_bits);

      bytes chunked = d.data;
      long long chunked_count = 1000;
      const std::vector<int> results = correct_by_chunks(chunked, d.bch, c, chunked_count);
      EXPECT_EQ(results, std::vector<int>(results.size(), 0));
      EXPECT_EQ(chunked, whole);
      EXPECT_EQ(chunked_count, whole_count);
    }
  }
}

TEST_F(FileCodecTest, UncorrectableBlockFailsItsChunkOnly) {
  // One block in a middle chunk gets more than t flipped data bits, the
  // others at most t. Codes with t >= 8 over nearly full-length words: a
  // block that far off is taken for another codeword with odds below one
  // in 40000, so the decoder must say it cannot correct it.
  const struct {
    std::uint16_t code;
    std::uint64_t units;
    unsigned extra;  // flips past t in the bad block
    unsigned workers;
  } cases[] = {
      {0x0f, 1, 1, 8}, {0x0f, 2, 7, 1}, {0x16, 1, 1, 4}, {0x2c, 1, 5, 8},
  };
  std::mt19937 rng(seed_);
  for (const auto& cs : cases) {
    const bch_code& c = code(cs.code);
    const std::uint64_t k = bch_data_bytes(c);
    const std::uint64_t unit = unit_of(c);
    set_chunk_target(cs.units * unit);
    set_worker_count(cs.workers);
    const std::uint64_t size = 5 * cs.units * unit + k / 3 + 1;
    const chunk_plan plan = plan_chunks(size, c);
    ASSERT_GE(plan.count, 5u);
    SCOPED_TRACE(::testing::Message() << "seed " << seed_ << ", code 0x" << std::hex << cs.code << std::dec
                                      << ", units " << cs.units << ", size " << size);
    const bytes data = random_bytes(size, rng);
    const bytes bch = file_bch_bytes(data, c);
    std::uint8_t sha[kSha256Bytes];
    sha256_digest(data.data(), data.size(), sha);

    // The bad block: the second of chunk 2, so that a block before it in
    // the same chunk must still be corrected.
    const std::uint64_t blocks = (size + k - 1) / k;
    const std::uint64_t per_chunk = plan.bytes / k;
    ASSERT_GE(per_chunk, 2u);
    const std::uint64_t bad = 2 * per_chunk + 1;
    damage d{data, bch, 0};
    for (std::uint64_t b = 0; b < blocks; ++b) {
      const std::uint64_t len = std::min(k, size - b * k);
      const unsigned n = b == bad ? c.t + cs.extra : static_cast<unsigned>(rng() % (c.t + 1u));
      damage_block(d, c, b, len, n, rng, b == bad);
    }

    bytes whole = d.data;
    long long whole_count = 0;
    EXPECT_EQ(correct_and_verify(c, whole, d.bch, sha, whole_count), verify_result::bch_uncorrectable);

    bytes chunked = d.data;
    long long chunked_count = 0;
    const std::vector<int> results = correct_by_chunks(chunked, d.bch, c, chunked_count);
    ASSERT_EQ(results.size(), plan.count);
    for (std::uint64_t i = 0; i < plan.count; ++i) {
      const auto from = static_cast<std::ptrdiff_t>(plan.offset(i));
      const auto to = static_cast<std::ptrdiff_t>(plan.offset(i) + plan.length(i));
      if (i == 2) {
        EXPECT_EQ(results[i], -1);
        // The block before the bad one is corrected, the bad one left as
        // it was read.
        const auto bad_from = static_cast<std::ptrdiff_t>(bad * k);
        EXPECT_TRUE(std::equal(chunked.begin() + from, chunked.begin() + bad_from, data.begin() + from));
        EXPECT_TRUE(std::equal(chunked.begin() + bad_from, chunked.begin() + bad_from + static_cast<std::ptrdiff_t>(k),
                               d.data.begin() + bad_from));
      } else {
        EXPECT_EQ(results[i], 0) << "chunk " << i;
        EXPECT_TRUE(std::equal(chunked.begin() + from, chunked.begin() + to, data.begin() + from)) << "chunk " << i;
      }
    }
  }
}

}  // namespace
