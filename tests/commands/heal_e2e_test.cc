// Damage that the lengths of the stripes do not show, end to end: read and
// check give back the exact bytes wherever the parity rows and the copies of
// the BCH bytes can reach it, and fail as before where they cannot.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "format/index.h"
#include "format/record.h"
#include "io/workers.h"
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

// The first stripe's record is the one read takes; where it is the damaged
// one, another stripe's record of the file is tried.
TEST_F(HealTest, AnotherStripesRecordWhenTheFirstIsDamaged) {
  store(3);
  std::string p0 = read_file(parity(0));
  write_file(parity(0), p0.substr(0, p0.size() - 100));  // its BCH bytes cut short
  expect_read("");
  write_file(parity(0), p0);
  p0[kSha256Offset + 3] = static_cast<char>(p0[kSha256Offset + 3] ^ 0x10);  // a digest edited under a valid CRC
  refix_header_crc(p0, 0);
  write_file(parity(0), p0);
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

// Two rows solve both stripes; one row cannot, and each pair is tried
// exchanged.
TEST_F(HealTest, ExchangedStripes) {
  for (const int parities : {2, 1}) {
    SCOPED_TRACE(parities);
    store(parities);
    const std::string a = read_file(stripe(2)), b = read_file(stripe(5));
    write_file(stripe(2), b);
    write_file(stripe(5), a);
    expect_read(" (rebuilt 2 dead stripes)");
  }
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

// Scattered flips over every data stripe: some blocks hold more than the
// t = 8 bits BCH corrects. Two rows locate the wrong byte at each position.
// One row names the bytes that hold an odd number of flips, and a block one
// or two bits over t decodes once those are tried: enough at 3e-5 per bit;
// at 1e-4 blocks run four or five bits over, and the named bytes' bits are
// solved with the code's syndrome together (bch/joint.h). With a stripe
// lost and two rows, row 0 solves it and each survivor's flip reaches it
// too; the row left over gives each wrong position a few candidate bits,
// and the code's syndrome picks among them.
TEST_F(HealTest, RandomFlips) {
  const struct {
    int parities;
    double rate;
    bool must_recover;
    bool lost = false;  // data stripe 3 deleted after the flips
  } cases[] = {{2, 1e-4, true}, {1, 3e-5, true}, {1, 1e-4, true}, {2, 3e-5, true, true}};
  for (const auto& c : cases) {
    // The case beyond reach searches every hypothesis of most blocks: not
    // under the sanitizers, where that costs a hundred times more.
    if (PLANESTORE_SANITIZED && !c.must_recover) continue;
    SCOPED_TRACE(testing::Message() << c.parities << " parity, rate " << c.rate);
    store(c.parities);
    const unsigned seed = 1000u + static_cast<unsigned>(c.parities);
    std::printf("flips seed %u\n", seed);
    std::mt19937 rng(seed);
    std::geometric_distribution<std::size_t> gap(c.rate);
    for (int k = 0; k < 8; ++k) {
      std::string b = read_file(stripe(k));
      for (std::size_t bit = gap(rng); bit < b.size() * 8; bit += 1 + gap(rng))
        b[bit / 8] = static_cast<char>(b[bit / 8] ^ (1 << (bit % 8)));
      write_file(stripe(k), b);
    }
    if (c.lost) {
      ASSERT_EQ(std::remove(stripe(3).c_str()), 0);
    }
    std::remove(path("out").c_str());
    const run_result r = ps({"read", "f", "out"});
    if (c.must_recover) {
      EXPECT_EQ(r.status, 0) << r.err;
    }
    EXPECT_TRUE(r.status == 0 || r.status == 3) << r.err;
    if (r.status == 0) {
      EXPECT_TRUE(read_file(path("out")) == bytes_);
    }
  }
}

// Garbage over a stretch of one stripe, and at one position of it a second
// wrong byte in a row: block after block heals with that stripe taken from
// the rows, carried from one to the next, and one block heals another way.
// However many workers heal the chunk's blocks (stretches of them at once
// where there are cores to spare), the result line is the one a single
// healer for the chunk gives.
TEST_F(HealTest, TheLineDoesNotDependOnTheWorkers) {
  store(2);
  std::string s2 = read_file(stripe(2));
  for (std::size_t i = 15400; i < 17300; ++i) s2[i] = static_cast<char>(s2[i] ^ (i == 16800 ? 0x01 : 0xff));
  write_file(stripe(2), s2);
  std::string p1 = read_file(parity(1));
  p1[97 + 16800] = static_cast<char>(p1[97 + 16800] ^ 0x55);  // the row after the header and the name "f"
  write_file(parity(1), p1);
  std::string line;
  for (const unsigned workers : {1u, 3u, 8u, 16u}) {
    SCOPED_TRACE(testing::Message() << workers << " workers");
    std::remove(path("out").c_str());
    const run_result r =
        run_forked(dir_, {"planestore", "-c", "vol.cfg", "read", "f", "out"}, [workers] { set_worker_count(workers); });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(path("out")) == bytes_);
    if (line.empty()) line = r.out;
    EXPECT_EQ(r.out, line);
  }
}

// Random damage of random reach: whatever the damage, a read that succeeds
// gives the exact bytes; damage within the rows' reach always reads back.
TEST_F(HealTest, RandomDamageNeverReturnsWrongBytes) {
  const unsigned base = 4242;
  std::printf("random damage seeds %u..%u\n", base, base + 23);
  int recovered = 0;
  for (unsigned seed = base; seed < base + 24; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const int parities = 1 + static_cast<int>(rng() % 3);
    // Up to parities + 1 stripes get a garbage range; within reach when at
    // most `parities` do.
    const int bad = 1 + static_cast<int>(rng() % static_cast<unsigned>(parities + 1));
    // Under the sanitizers, where the search through every hypothesis of
    // each damaged block costs a hundred times more, only the damage within
    // reach is read (beyond it, BeyondTheRowsTheVerdictIsAsBefore stands),
    // over the first quarter of the seeds.
    if (PLANESTORE_SANITIZED && (bad > parities || seed >= base + 6)) continue;
    store(parities);
    std::vector<int> stripes = {0, 1, 2, 3, 4, 5, 6, 7};
    std::shuffle(stripes.begin(), stripes.end(), rng);
    const std::size_t len = 1 + rng() % 60000, at = rng() % ((1u << 17) - len);
    for (int i = 0; i < bad; ++i) overwrite(numbered("s", static_cast<std::size_t>(stripes[i])) + ".bin", at,
                                            garbage(len, seed * 10 + static_cast<unsigned>(i)));
    std::remove(path("out").c_str());
    const run_result r = ps({"read", "f", "out"});
    if (bad <= parities) {
      EXPECT_EQ(r.status, 0) << r.err;
    }
    EXPECT_TRUE(r.status == 0 || r.status == 3) << r.err;
    if (r.status == 0) {
      EXPECT_TRUE(read_file(path("out")) == bytes_);
      ++recovered;
    } else {
      EXPECT_FALSE(file_exists(path("out")));
    }
  }
  std::printf("recovered %d of 24\n", recovered);
}

}  // namespace
