// Damage that the lengths of the stripes do not show, end to end: read and
// check give back the exact bytes wherever the parity rows and the copies of
// the BCH bytes can reach it, and fail as before where they cannot.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "format/index.h"
#include "format/record.h"
#include "support/e2e.h"

namespace {

class HealTest : public VolumeTest {
 protected:
  void store(int parities) {
    write_config(parities);
    init_volume();
    std::mt19937 rng(7);
    bytes_.resize(1 << 20);
    for (char& c : bytes_) c = static_cast<char>(rng());
    write_file(path("f"), bytes_);
    ASSERT_EQ(ps({"write", "f"}).status, 0);
  }

  void overwrite(const std::string& file, std::size_t at, const std::string& with) {
    std::string b = read_file(path(file));
    ASSERT_LE(at + with.size(), b.size());
    b.replace(at, with.size(), with);
    write_file(path(file), b);
  }

  std::string garbage(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string g(n, '\0');
    for (char& c : g) c = static_cast<char>(rng());
    return g;
  }

  // Offset of f's BCH bytes in parity stripe p.
  std::size_t bch_at(int p) {
    volume_index idx;
    EXPECT_EQ(scan_index(parity(p).c_str(), idx), 0);
    const file_record& r = idx.records.at(0);
    return static_cast<std::size_t>(r.record_offset) + kRecordHeaderSize + r.name_len + r.parity_len;
  }

  void expect_read(const std::string& suffix) {
    const run_result r = ps({"read", "f", "out"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "read 'f': 1048576 bytes -> out" + suffix + "\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(read_file(path("out")) == bytes_);
    const run_result c = ps({"check", "f"});
    EXPECT_EQ(c.status, 0) << c.err;
  }

  std::string bytes_;
};

TEST_F(HealTest, ZerosInOneDataStripeWithThreeRows) {
  store(3);
  overwrite("s3.bin", 4096, std::string(64 << 10, '\0'));
  expect_read(" (rebuilt 1 dead stripe)");
}

TEST_F(HealTest, ADataStripeZeroedAtFullLengthWithOneRow) {
  store(1);
  overwrite("s6.bin", 0, std::string(1 << 17, '\0'));
  expect_read(" (rebuilt 1 dead stripe)");
}

TEST_F(HealTest, DamagedBchBytesAreTakenFromAnotherCopy) {
  store(3);
  overwrite("p0.bin", bch_at(0) + 100, "\x55\xaa\x55\xaa");
  expect_read("");
}

TEST_F(HealTest, TwoGarbageDataStripesWithTwoRows) {
  store(2);
  overwrite("s1.bin", 10000, garbage(30000, 1));
  overwrite("s4.bin", 50000, garbage(30000, 2));
  expect_read(" (rebuilt 2 dead stripes)");
}

TEST_F(HealTest, OneGarbageAndOneMissingWithThreeRows) {
  store(3);
  overwrite("s2.bin", 0, garbage(1 << 17, 3));
  ASSERT_EQ(::unlink(stripe(7).c_str()), 0);
  expect_read(" (rebuilt 2 dead stripes)");
}

TEST_F(HealTest, ExchangedStripesWithTwoRows) {
  store(2);
  const std::string a = read_file(stripe(2)), b = read_file(stripe(5));
  write_file(stripe(2), b);
  write_file(stripe(5), a);
  expect_read(" (rebuilt 2 dead stripes)");
}

TEST_F(HealTest, BeyondTheRowsTheVerdictIsAsBefore) {
  store(2);
  for (int k : {0, 3, 6}) overwrite(numbered("s", static_cast<std::size_t>(k)) + ".bin", 2000, garbage(20000, 10 + k));
  const auto before = snapshot_dir(dir_);
  const run_result r = ps({"read", "f", "out"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "planestore: file 'f': BCH uncorrectable (too many bit errors)\n");
  EXPECT_EQ(r.status, 3);
  EXPECT_FALSE(file_exists(path("out")));
  EXPECT_EQ(diff_snapshots(before, snapshot_dir(dir_)), "");
}

}  // namespace
