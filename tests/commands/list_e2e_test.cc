// list end to end: the real binary on volumes whose parity stripes were
// filled record by record here, compared byte for byte on stdout, stderr
// and the exit status.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/config.h"
#include "format/index.h"
#include "format/record_writer.h"
#include "support/e2e.h"

namespace {

// Feeds list with indexes made by hand and checks the table it prints. A `listed` row becomes a
// file_record that store appends straight to the parity stripes, so no file is ever written and
// the data stripes stay empty. SetUp has to create the configuration and the empty parity files
// before the first store, and damage_record works only on records already appended. The listing is
// then taken from one parity stripe, the first usable one in these tests, and totals the sizes of
// the records it could read.
struct listed {
  std::string name;
  std::uint64_t size;
  std::uint16_t poly_id;
  std::uint8_t t;
  std::int64_t stripe_off;
};

class ListTest : public VolumeTest {
 protected:
  // Reads parities_, so a derived fixture must set that before SetUp runs. The configuration on
  // disk names parities_ parity stripes, while cfg_, used only for appending, always knows all
  // three paths.
  void SetUp() override {
    VolumeTest::SetUp();
    write_config(parities_);
    for (int k = 0; k < 8; ++k) write_file(stripe(k), "");
    for (int p = 0; p < 3; ++p) {
      if (p < parities_) write_file(parity(p), "");
      cfg_.parities[p].path = parity(p);
    }
    cfg_.parity_count = 3;
  }

  // Appends the record of f to every parity stripe in `stripes`.
  void store(const listed& f, const std::vector<int>& stripes = {0, 1, 2}) {
    file_record r;
    r.poly_id = f.poly_id;
    r.t = f.t;
    r.parity_count = static_cast<std::uint8_t>(parities_);
    r.size = f.size;
    r.stripe_off = f.stripe_off;
    // Each of the eight data stripes holds an eighth of the file, rounded up: 5 bytes give 1, 1000
    // give 125 and 0 gives 0.
    r.stripe_len = r.parity_len = (f.size + 7) / 8;
    r.bch_len = 13;
    // Filler that encodes no real file; the expected listings depend only on the header fields and
    // the name.
    const std::vector<std::uint8_t> row(r.parity_len, 0x5A), bch(r.bch_len, 0xA5);
    for (int p : stripes) ASSERT_EQ(append_record(cfg_, p, r, f.name, row, bch), 0) << f.name;
  }
  void store_all(const std::vector<listed>& files, const std::vector<int>& stripes = {0, 1, 2}) {
    for (const listed& f : files) store(f, stripes);
  }

  // Overwrites a byte inside the n-th record (0-based) of parity stripe p.
  void damage_record(int p, int n) {
    volume_index idx;
    ASSERT_EQ(scan_index(parity(p).c_str(), idx), 0);
    ASSERT_GT(idx.count(), static_cast<std::size_t>(n));
    std::string b = read_file(parity(p));
    b[static_cast<std::size_t>(idx.records[n].record_offset) + kSizeOffset] ^= 0x01;
    write_file(parity(p), b);
  }

  int parities_ = 3;
  volume_config cfg_;
};

// Each offset is the previous offset plus the previous stripe length: 0 + 1 = 1, then 1 + 125 =
// 126. The empty file takes no space, so a file stored after it starts at 126 as well.
const std::vector<listed> kThree = {
    {"a.txt", 5, 0x2c, 8, 0},
    {"notes.md", 1000, 0x2c, 8, 1},
    {"empty", 0, 0x2c, 8, 126},
};

// The name is padded to 24 columns, the size is right-aligned in 10 after a space, and t is padded
// to 2. The sizes add up to 1005 bytes.
const std::string kThreeLines =
    "  a.txt                             5 bytes  poly 0x002c t=8   stripe_off 0  stripe_len 1\n"
    "  notes.md                       1000 bytes  poly 0x002c t=8   stripe_off 1  stripe_len 125\n"
    "  empty                             0 bytes  poly 0x002c t=8   stripe_off 126  stripe_len 0\n";

const std::string kNoIndex =
    "planestore: no readable parity stripe; cannot list (index lives in the parity stripes)\n";

// A parity file of length 0 is a readable index with no records, not an unreadable one, so list
// succeeds both before and after -init.
TEST_F(ListTest, FreshVolume) {
  for (bool initialised : {false, true}) {
    if (initialised) init_volume();  // empty files first, then -init --force
    const run_result r = ps({"list"});
    EXPECT_EQ(r.out, "index from parity stripe 0 (p0): 0 file(s)\n0 file(s), 0 bytes total\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(ListTest, SeveralFilesInWriteOrder) {
  store_all(kThree);
  // A different polynomial and a two-digit t show that both are printed per record. 70000 / 8 =
  // 8750, and the total is 1005 + 70000.
  store({"big.bin", 70000, 0x41, 16, 126});
  const run_result r = ps({"list", "ignored", "words"});
  EXPECT_EQ(r.out,
            "index from parity stripe 0 (p0): 4 file(s)\n" + kThreeLines +
                "  big.bin                       70000 bytes  poly 0x0041 t=16  stripe_off 126"
                "  stripe_len 8750\n"
                "4 file(s), 71005 bytes total\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(ListTest, FirstParityStripeMissing) {
  store_all(kThree);
  // list moves on to p1 without a warning, and the header line is the only sign of it.
  std::filesystem::remove(parity(0));
  const run_result r = ps({"list"});
  EXPECT_EQ(r.out, "index from parity stripe 1 (p1): 3 file(s)\n" + kThreeLines +
                       "3 file(s), 1005 bytes total\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(ListTest, NoReadableParityStripe) {
  store_all(kThree);
  // With its first record bad, a stripe yields no record at all and does not count as an empty
  // index. Absent files, tried next, end in the same message and status.
  for (int p = 0; p < 3; ++p) damage_record(p, 0);
  run_result r = ps({"list"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kNoIndex);
  EXPECT_EQ(r.status, 3);

  for (int p = 0; p < 3; ++p) std::filesystem::remove(parity(p));
  r = ps({"list"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kNoIndex);
  EXPECT_EQ(r.status, 3);
}

class ListOneParityTest : public ListTest {
 protected:
  // Set in the constructor because gtest calls SetUp after construction, and SetUp already uses
  // the value.
  ListOneParityTest() { parities_ = 1; }
};

TEST_F(ListOneParityTest, DamagedFourthRecordIsAWarning) {
  // Only p0 exists in this fixture, so the default list of three stripes would not do.
  store_all(kThree, {0});
  store({"lost.bin", 64, 0x2c, 8, 126}, {0});
  store({"after.bin", 8, 0x2c, 8, 134}, {0});
  // Index 3 is lost.bin. after.bin is intact but stands behind it, and since the scan cannot get
  // past the bad header, neither is listed. The three records before it still count, so the status
  // is 0 with a warning.
  damage_record(0, 3);
  const run_result r = ps({"list"});
  EXPECT_EQ(r.out, "index from parity stripe 0 (p0): 3 file(s)\n" + kThreeLines +
                       "3 file(s), 1005 bytes total\n");
  EXPECT_EQ(r.err, "planestore: warning: index ends in a bad record\n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(ListTest, LongNameIsNeverCut) {
  store({"a-name-longer-than-24-chars.tar.gz", 17, 0x2c, 8, 0});
  // The boundary case: 24 characters fill the column exactly, while the 34 of the name above push
  // the rest of its line to the right.
  store({"exactly-24-characters-xx", 1, 0x2c, 1, 3});
  const run_result r = ps({"list"});
  EXPECT_EQ(r.out,
            "index from parity stripe 0 (p0): 2 file(s)\n"
            "  a-name-longer-than-24-chars.tar.gz         17 bytes  poly 0x002c t=8   stripe_off 0"
            "  stripe_len 3\n"
            "  exactly-24-characters-xx          1 bytes  poly 0x002c t=1   stripe_off 3"
            "  stripe_len 1\n"
            "2 file(s), 18 bytes total\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// A name stored by an older writer (or forged) may hold control bytes:
// shown escaped, it can neither end its line early nor reach the terminal,
// and the padding counts the escaped text.
TEST_F(ListTest, ControlBytesInNamesAreShownEscaped) {
  // Each control byte becomes four characters, so the name is 32 wide and already past the 24
  // columns.
  store({"forged\n  x 1 bytes\x1b[2J\x7f", 2, 0x2c, 8, 0});
  // The UTF-8 bytes of a non-ASCII letter are not control bytes and are printed unchanged.
  store({"caf\xc3\xa9", 1, 0x2c, 8, 1});
  const run_result r = ps({"list"});
  EXPECT_EQ(r.out,
            "index from parity stripe 0 (p0): 2 file(s)\n"
            "  forged\\x0a  x 1 bytes\\x1b[2J\\x7f          2 bytes  poly 0x002c t=8   stripe_off 0"
            "  stripe_len 1\n"
            "  caf\xc3\xa9                             1 bytes  poly 0x002c t=8   stripe_off 1  stripe_len 1\n"
            "2 file(s), 3 bytes total\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

}  // namespace
