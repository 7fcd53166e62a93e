// The salvage pass: every block it hands back outside the ranges it names
// is the stored file's; a stripe whose reads fail part-way is lost only
// from there; BCH bytes one parity stripe cannot give come from another's
// copy.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bch/code_table.h"
#include "cli/config.h"
#include "format/index.h"
#include "format/record.h"
#include "format/volume.h"
#include "io/file.h"
#include "io/workers.h"
#include "pipeline/chunking.h"
#include "recovery/salvage.h"
#include "support/e2e.h"

namespace {

class SalvagePassTest : public VolumeTest {
 protected:
  void TearDown() override {
    set_read_fault_file("");
    set_chunk_target(0);
    set_worker_count(0);
    VolumeTest::TearDown();
  }

  // A volume of `parities` parity stripes and code poly/level holding one
  // file "a" of `units` units of the code (lcm(K, 8) bytes each) and 5
  // bytes more; chunks of two units, so the file has many.
  void store(int parities, const std::string& poly, int level, std::uint16_t id, int units, std::uint32_t seed) {
    write_config(parities, poly, level);
    init_volume();
    unit_ = std::lcm<std::uint64_t>(bch_data_bytes(*bch_code_by_id(id)), 8);
    bytes_ = random_bytes(static_cast<std::size_t>(units) * unit_ + 5, seed);
    write_file(path("in"), bytes_);
    const run_result r = ps({"write", "in", "a"});
    ASSERT_EQ(r.status, 0) << r.err;
    set_chunk_target(2 * unit_);
  }

  // Garbage over stripe bytes [from, to) of each stripe in ks.
  void garble(const std::vector<int>& ks, std::size_t from, std::size_t to, std::uint32_t seed) {
    std::mt19937 rng(seed);
    for (int k : ks) {
      std::string s = read_file(stripe(k));
      for (std::size_t i = from; i < to && i < s.size(); ++i) s[i] = static_cast<char>(rng());
      write_file(stripe(k), s);
    }
  }

  // Salvages "a": the bytes the sink was handed last at each offset in got.
  verdict salvage(salvaged_file& s, std::string& got) {
    in_dir here(dir_);
    volume_config cfg;
    EXPECT_EQ(load_config(cfg, "vol.cfg"), 0);
    opened_volume vol;
    open_volume_for_lookup(cfg, vol);
    got.assign(bytes_.size(), '\0');
    return salvage_file(
        vol, "a",
        [&](const pass_chunk& c) {
          std::copy(c.bytes.begin(), c.bytes.end(), got.begin() + static_cast<std::ptrdiff_t>(c.offset));
          return 0;
        },
        s);
  }

  // Every byte outside the ranges s names is the stored file's.
  std::string wrong_outside(const salvaged_file& s, const std::string& got) const {
    std::vector<bool> listed(bytes_.size(), false);
    for (const unrecovered_range& r : s.unrecovered)
      for (std::uint64_t i = r.offset; i < r.end() && i < listed.size(); ++i) listed[i] = true;
    for (std::size_t i = 0; i < bytes_.size(); ++i)
      if (!listed[i] && got[i] != bytes_[i]) return strf("byte %zu is wrong and not listed", i);
    return "";
  }

  std::uint64_t unit_ = 0;
  std::string bytes_;
};

// Data stripe d0 lost, and reads of d1 failing from the middle of the
// file on: one row cannot solve two stripes, but only where both are lost.
TEST_F(SalvagePassTest, AStripeFailingPartWayIsLostOnlyFromThere) {
  store(1, "0x0a", 3, 0x0a, 40, 11);
  ASSERT_EQ(::unlink(stripe(0).c_str()), 0);
  const std::uint64_t from = 20 * unit_;  // a chunk's first byte
  ASSERT_EQ(set_read_fault_file(stripe(1), EIO, from / 8), 0);
  salvaged_file s;
  std::string got;
  const verdict v = salvage(s, got);
  EXPECT_FALSE(v.ok());
  EXPECT_FALSE(s.verified);
  ASSERT_EQ(s.unrecovered.size(), 1u);
  EXPECT_EQ(s.unrecovered[0].offset, from);
  EXPECT_EQ(s.unrecovered[0].end(), bytes_.size());
  EXPECT_EQ(s.unrecovered[0].reason, unrecovered_reason::lost_stripes);
  EXPECT_EQ(s.unrecovered[0].lost, 0b11);
  EXPECT_EQ(wrong_outside(s, got), "");
}

// Four stripes garbled over four units (beyond three rows), and the BCH
// bytes of p0's record unreadable: p1's copy decodes every other block.
TEST_F(SalvagePassTest, AnotherCopysBchBytesWhenTheFirstCannotBeRead) {
  store(3, "0x0a", 3, 0x0a, 24, 12);
  garble({0, 2, 5, 7}, 8 * unit_ / 8, 12 * unit_ / 8, 5);
  volume_index idx;
  ASSERT_EQ(scan_index(parity(0).c_str(), idx), 0);
  const file_record& r = idx.records.at(0);
  ASSERT_EQ(set_read_fault_file(parity(0), EIO, r.record_offset + kRecordHeaderSize + r.name_len + r.parity_len), 0);
  salvaged_file s;
  std::string got;
  salvage(s, got);
  EXPECT_FALSE(s.verified);
  ASSERT_EQ(s.unrecovered.size(), 1u);
  EXPECT_EQ(s.unrecovered[0].offset, 8 * unit_);
  EXPECT_EQ(s.unrecovered[0].length, 4 * unit_);
  // With t = 4 a wrong hypothesis often decodes: blocks nothing confirms.
  EXPECT_TRUE(s.unrecovered[0].reason == unrecovered_reason::undecodable ||
              s.unrecovered[0].reason == unrecovered_reason::unconfirmed);
  EXPECT_EQ(wrong_outside(s, got), "");
}

// Random damage beyond the rows' reach, under a long code and under one of
// t = 1 (where every hypothesis decodes some blocks to wrong bytes): what
// is handed back outside the listed ranges is always the stored file's,
// and a salvage that verifies gives the file whole.
TEST_F(SalvagePassTest, NothingOutsideTheListedRangesIsWrong) {
  const std::uint32_t base = std::getenv("PLANESTORE_SEED") ? static_cast<std::uint32_t>(std::atoi(std::getenv("PLANESTORE_SEED"))) : 700;
  const int count = std::getenv("PLANESTORE_SEED") ? 1 : PLANESTORE_SANITIZED ? 2 : 16;
  std::printf("salvage seeds %u..%u (PLANESTORE_SEED=N replays one)\n", base, base + count - 1);
  for (std::uint32_t seed = base; seed < base + static_cast<std::uint32_t>(count); ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const bool short_code = rng() % 2 == 0;
    const int parities = 1 + static_cast<int>(rng() % 3);
    if (short_code)
      store(parities, "0x08", 1, 0x08, 24, seed);
    else
      store(parities, "0x0a", 3, 0x0a, 24, seed);
    if (HasFatalFailure()) return;
    std::vector<int> ks = {0, 1, 2, 3, 4, 5, 6, 7};
    std::shuffle(ks.begin(), ks.end(), rng);
    ks.resize(static_cast<std::size_t>(parities + 1 + static_cast<int>(rng() % 2)));
    const std::size_t stripe_len = read_file(stripe(0)).size();
    const std::size_t at = rng() % stripe_len, len = 1 + rng() % (stripe_len / 3);
    garble(ks, at, at + len, seed * 7);
    salvaged_file s;
    std::string got;
    salvage(s, got);
    if (s.verified) {
      EXPECT_TRUE(got == bytes_);
    } else {
      EXPECT_EQ(wrong_outside(s, got), "");
    }
  }
}

}  // namespace
