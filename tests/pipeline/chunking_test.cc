// Cutting a file into chunks: every chunk a whole number of BCH blocks and
// 8-byte groups, the chunks' bytes, plane shares and BCH bytes tiling the
// file's exactly, and the number of slots keeping a run's memory bounded.
#include "pipeline/chunking.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "bch/code_table.h"
#include "format/planes.h"

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// The smallest code (K = 15, one ECC byte), a t = 8 code with a unit of a
// few hundred bytes, the default code, the largest K (m = 22, t = 1) and
// the last id (m = 22, t = 32).
const std::uint16_t kCodes[] = {0x01, 0x0f, 0x2c, 0x4d, 0x52};

const bch_code& code(std::uint16_t id) { return *bch_code_by_id(id); }

// lcm(K, 8): the smallest piece of a file that is whole blocks and whole
// plane bytes at once.
std::uint64_t unit_of(const bch_code& c) { return std::lcm<std::uint64_t>(bch_data_bytes(c), 8); }

// The file's BCH bytes as the size arithmetic states them, independent of
// the plan.
std::uint64_t file_ecc_bytes(std::uint64_t size, const bch_code& c) {
  std::uint64_t n = 0;
  EXPECT_TRUE(bch_file_ecc_bytes(size, c, n));
  return n;
}

class ChunkingTest : public ::testing::Test {
 protected:
  void TearDown() override { set_chunk_target(0); }
};

// Walks every chunk of a plan and checks that its bytes, plane shares and
// BCH bytes follow one another without gap or overlap and add up to the
// file's, each chunk's share being what its own length needs.
void expect_tiles(const chunk_plan& plan, const bch_code& c) {
  SCOPED_TRACE(::testing::Message() << "size " << plan.size << ", chunk " << plan.bytes << ", code 0x" << std::hex
                                    << c.poly_id);
  ASSERT_GT(plan.bytes, 0u);
  EXPECT_EQ(plan.count, (plan.size + plan.bytes - 1) / plan.bytes);
  std::uint64_t at = 0, plane_at = 0, bch_at = 0;
  for (std::uint64_t i = 0; i < plan.count; ++i) {
    const std::uint64_t len = plan.length(i);
    ASSERT_EQ(plan.offset(i), at) << "chunk " << i;
    ASSERT_EQ(plan.plane_offset(i), plane_at) << "chunk " << i;
    ASSERT_EQ(plan.bch_offset(i), bch_at) << "chunk " << i;
    ASSERT_GT(len, 0u) << "chunk " << i;
    if (i + 1 < plan.count) {
      ASSERT_EQ(len, plan.bytes) << "chunk " << i;
    } else {
      ASSERT_LE(len, plan.bytes);
    }
    // A chunk's planes are the planes of its own bytes, and its BCH bytes
    // those of its own blocks: it can be encoded or corrected alone.
    ASSERT_EQ(plan.plane_length(i), stripe_len_for(len)) << "chunk " << i;
    ASSERT_EQ(plan.bch_length(i), bch_total_bytes(len, c) - len) << "chunk " << i;
    at += len;
    plane_at += plan.plane_length(i);
    bch_at += plan.bch_length(i);
  }
  EXPECT_EQ(at, plan.size);
  EXPECT_EQ(plane_at, stripe_len_for(plan.size));
  EXPECT_EQ(bch_at, file_ecc_bytes(plan.size, c));
}

TEST_F(ChunkingTest, ChunksAreWholeUnitsOfEveryCode) {
  for (const std::uint16_t id : kCodes) {
    const bch_code& c = code(id);
    const std::uint64_t unit = unit_of(c);
    SCOPED_TRACE(::testing::Message() << "code 0x" << std::hex << id << std::dec << ", unit " << unit);
    // The default, and targets below, at and between whole units.
    for (const std::uint64_t target : {std::uint64_t{0}, std::uint64_t{1}, unit - 1, unit, unit + 1, 3 * unit + 5,
                                       std::uint64_t{3} * kMiB + 1}) {
      set_chunk_target(target);
      const chunk_plan plan = plan_chunks(10 * kMiB + 3, c);
      SCOPED_TRACE(::testing::Message() << "target " << target << ", chunk " << plan.bytes);
      EXPECT_EQ(plan.k, bch_data_bytes(c));
      EXPECT_EQ(plan.e, bch_ecc_bytes(c));
      EXPECT_GE(plan.bytes, unit);
      EXPECT_EQ(plan.bytes % unit, 0u);
      if (target == 0) {
        // About 2 MiB, or one unit where a unit is larger.
        EXPECT_LE(plan.bytes, std::max(2 * kMiB, unit));
        EXPECT_GE(plan.bytes, kMiB);
      } else {
        // The target to within a unit.
        EXPECT_LT(plan.bytes, std::max(target, unit) + unit);
        EXPECT_GT(plan.bytes + unit, target);
      }
    }
  }
}

TEST_F(ChunkingTest, TargetOfOneGivesOneUnitAndZeroRestores) {
  for (const std::uint16_t id : kCodes) {
    const bch_code& c = code(id);
    SCOPED_TRACE(::testing::Message() << "code 0x" << std::hex << id);
    const std::uint64_t size = 7 * unit_of(c) + 5;
    const chunk_plan before = plan_chunks(size, c);
    set_chunk_target(1);
    const chunk_plan one = plan_chunks(size, c);
    EXPECT_EQ(one.bytes, unit_of(c));
    EXPECT_EQ(one.count, 8u);
    EXPECT_EQ(one.length(7), 5u);
    set_chunk_target(0);
    const chunk_plan after = plan_chunks(size, c);
    EXPECT_EQ(after.bytes, before.bytes);
    EXPECT_EQ(after.count, before.count);
  }
}

TEST_F(ChunkingTest, EmptyFileHasNoChunks) {
  for (const std::uint16_t id : kCodes) {
    for (const std::uint64_t target : {std::uint64_t{0}, std::uint64_t{1}}) {
      set_chunk_target(target);
      const chunk_plan plan = plan_chunks(0, code(id));
      EXPECT_EQ(plan.count, 0u) << "code " << id << ", target " << target;
      EXPECT_EQ(plan.size, 0u);
    }
  }
}

TEST_F(ChunkingTest, ChunksTileBytesPlanesAndBchBytes) {
  for (const std::uint16_t id : kCodes) {
    const bch_code& c = code(id);
    const std::uint64_t k = bch_data_bytes(c);
    const std::uint64_t unit = unit_of(c);
    // Sizes around the block, the 8-byte group and the unit, whole numbers
    // of units and odd tails after them.
    const std::vector<std::uint64_t> sizes = {0,        1,           7,           8,
                                              9,        k - 1,       k,           k + 1,
                                              unit - 1, unit,        unit + 3,    2 * unit,
                                              5 * unit, 5 * unit + 1, 5 * unit + k + 3, 9 * unit - 1};
    for (const std::uint64_t target : {std::uint64_t{1}, 2 * unit, 3 * unit + 1, std::uint64_t{0}}) {
      set_chunk_target(target);
      for (const std::uint64_t size : sizes) expect_tiles(plan_chunks(size, c), c);
    }
  }
}

TEST_F(ChunkingTest, LargeFilesTileWithDefaultChunks) {
  // Only arithmetic: files far larger than memory plan as exactly.
  const std::uint64_t gib = std::uint64_t{1} << 30;
  for (const std::uint16_t id : {std::uint16_t{0x2c}, std::uint16_t{0x4d}, std::uint16_t{0x52}}) {
    for (const std::uint64_t size : {10 * gib + 12345, 3 * gib}) {
      const chunk_plan plan = plan_chunks(size, code(id));
      expect_tiles(plan, code(id));
      EXPECT_GT(plan.count, 1u);
    }
  }
}

TEST_F(ChunkingTest, SlotsKeepMemoryBounded) {
  // A slot holds a few buffers of a chunk's size, and chunks are a few MiB
  // at most, so the chunks in flight stay in the tens of MiB however many
  // workers there are. The bound is loose on purpose, yet a slot per
  // worker at 64 workers with the largest chunks would be four times it.
  const std::uint64_t bound = 64 * kMiB;
  for (const std::uint16_t id : kCodes) {
    const bch_code& c = code(id);
    for (const std::uint64_t target : {std::uint64_t{0}, std::uint64_t{1}, 8 * kMiB}) {
      set_chunk_target(target);
      const chunk_plan plan = plan_chunks(std::uint64_t{1} << 34, c);
      unsigned previous = 0;
      for (unsigned workers = 1; workers <= 64; ++workers) {
        SCOPED_TRACE(::testing::Message() << "code 0x" << std::hex << id << std::dec << ", chunk " << plan.bytes
                                          << ", workers " << workers);
        const unsigned slots = chunk_slots(plan, workers);
        EXPECT_GE(slots, 1u);
        EXPECT_LE(slots * plan.bytes, bound);
        // More workers never get fewer slots.
        EXPECT_GE(slots, previous);
        previous = slots;
      }
    }
  }
}

TEST_F(ChunkingTest, SlotsStayAtLeastOneForHugeChunks) {
  // Chunks larger than the whole budget: a run must still have a slot to
  // work in, and no more than a pair of them.
  set_chunk_target(std::uint64_t{1} << 30);
  const chunk_plan plan = plan_chunks(std::uint64_t{1} << 33, code(0x2c));
  for (const unsigned workers : {1u, 2u, 8u, 16u}) {
    const unsigned slots = chunk_slots(plan, workers);
    EXPECT_GE(slots, 1u) << workers;
    EXPECT_LE(slots, 2u) << workers;
  }
}

TEST_F(ChunkingTest, SlotsOutnumberWorkersForDefaultChunks) {
  // With chunks of the default code the budget allows a slot per worker
  // and more, so a serial stage never waits for a slot held by parallel
  // work; the largest chunks get no more slots than those.
  const chunk_plan plan = plan_chunks(std::uint64_t{1} << 34, code(0x2c));
  const chunk_plan largest = plan_chunks(std::uint64_t{1} << 34, code(0x4d));
  ASSERT_GT(largest.bytes, plan.bytes);
  for (unsigned workers = 1; workers <= 8; ++workers) {
    EXPECT_GT(chunk_slots(plan, workers), workers) << workers;
    EXPECT_LE(chunk_slots(largest, workers), chunk_slots(plan, workers)) << workers;
  }
}

}  // namespace
