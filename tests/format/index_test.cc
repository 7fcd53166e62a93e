// The index: each parity stripe scanned into records (every kind of damaged
// or hostile record), the choice of the copy the commands use, and record
// payloads read back through the opened volume.
#include "format/index.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "cli/config.h"
#include "format/coding.h"
#include "format/record_writer.h"
#include "format/volume.h"
#include "io/file.h"
#include "support/e2e.h"

namespace {

using bytes = std::vector<std::uint8_t>;

bytes slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string s = ss.str();
  return bytes(s.begin(), s.end());
}

void spit(const std::string& path, const bytes& b) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

bytes pattern(std::size_t n, std::uint8_t seed) {
  bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return b;
}

// A temporary directory and a three-parity-stripe config pointing into it.
class RecordFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tpl[] = "/tmp/planestore_recordXXXXXX";
    ASSERT_NE(::mkdtemp(tpl), nullptr);
    dir_ = tpl;
    for (int p = 0; p < 3; ++p) {
      cfg_.parities[p].path = dir_ + "/p" + std::to_string(p) + ".bin";
      cfg_.parities[p].label = "p" + std::to_string(p);
    }
    cfg_.parity_count = 3;
  }
  void TearDown() override {
    set_fault_countdown(0);
    std::filesystem::remove_all(dir_);
  }
  const std::string& path(int p) const { return cfg_.parities[p].path; }

  // Appends the record of a file of `size` bytes named name, with parity
  // row and BCH bytes derived from the name; returns what was written.
  file_record append(int p, const std::string& name, std::uint64_t size,
                     std::uint64_t bch_len = 9) {
    file_record r;
    r.poly_id = 0x2c;
    r.t = 8;
    r.parity_count = 3;
    r.size = size;
    r.stripe_off = 1000;
    r.stripe_len = r.parity_len = (size + 7) / 8;
    r.bch_len = bch_len;
    r.sha256[0] = static_cast<std::uint8_t>(name.size());
    const bytes row = pattern(r.parity_len, static_cast<std::uint8_t>(name[0]));
    const bytes bch = pattern(r.bch_len, static_cast<std::uint8_t>(name[0] + 1));
    EXPECT_EQ(append_record(cfg_, p, r, name, row, bch), 0) << name;
    return r;
  }
  void append_n(int p, int n) {
    for (int i = 0; i < n; ++i) append(p, "file" + std::to_string(i), 10 + 3 * i);
  }
  volume_index scan(int p) {
    volume_index idx;
    EXPECT_EQ(scan_index(path(p).c_str(), idx), 0);
    return idx;
  }
  // The volume as the commands open it, for payload reads.
  const opened_volume& volume() {
    vol_ = opened_volume{};
    open_volume(cfg_, vol_, false);
    return vol_;
  }

  std::string dir_;
  volume_config cfg_;
  opened_volume vol_;
};

TEST_F(RecordFile, AppendedRecordsScanBack) {
  const std::string long_name(255, 'n');
  append(0, "alpha", 20);
  append(0, "empty", 0, 0);
  append(0, long_name, 70000, 5000);  // payload pieces of 64 KiB
  append(0, "omega", 1);

  const volume_index idx = scan(0);
  ASSERT_EQ(idx.count(), 4u);
  EXPECT_FALSE(idx.ends_in_bad_record);
  const std::int64_t sizes[] = {96 + 5 + 3 + 9, 96 + 5, 96 + 255 + 8750 + 5000, 96 + 5 + 1 + 9};
  std::int64_t at = 0;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(idx.records[i].record_offset, at) << i;
    EXPECT_EQ(idx.records[i].parity_row, 0);
    EXPECT_EQ(idx.records[i].poly_id, 0x2c);
    EXPECT_EQ(idx.records[i].t, 8);
    EXPECT_EQ(idx.records[i].stripe_off, 1000);
    at += sizes[i];
  }
  EXPECT_EQ(file_size(path(0)), at);
  EXPECT_EQ(idx.records[0].name, "alpha");
  EXPECT_EQ(idx.records[0].size, 20u);
  EXPECT_EQ(idx.records[1].stripe_len, 0u);
  EXPECT_EQ(idx.records[1].bch_len, 0u);
  EXPECT_EQ(idx.records[2].name, long_name);
  EXPECT_EQ(idx.records[2].name_len, 255);
  EXPECT_EQ(idx.records[2].stripe_len, 8750u);
  EXPECT_EQ(idx.records[2].sha256[0], 255);

  for (const file_record& r : idx.records) {
    EXPECT_TRUE(payload_present(volume(), 0, r)) << r.name;
    bytes row(r.parity_len), bch(r.bch_len);
    ASSERT_EQ(read_payload(volume(), 0, r, row, bch), 0) << r.name;
    EXPECT_EQ(row, pattern(r.parity_len, static_cast<std::uint8_t>(r.name[0])));
    EXPECT_EQ(bch, pattern(r.bch_len, static_cast<std::uint8_t>(r.name[0] + 1)));
  }
}

TEST_F(RecordFile, AppendWritesTheStripesOwnRow) {
  file_record r;
  r.parity_row = 7;
  ASSERT_EQ(append_record(cfg_, 2, r, std::string_view("x"), {}, {}), 0);
  const volume_index idx = scan(2);
  ASSERT_EQ(idx.count(), 1u);
  EXPECT_EQ(idx.records[0].parity_row, 2);
}

TEST_F(RecordFile, AppendRefusesBadArguments) {
  file_record r;
  r.parity_len = r.stripe_len = 2;
  const bytes two(2), one(1);
  const std::string long_name(256, 'x');
  EXPECT_EQ(append_record(cfg_, 0, r, std::string_view(""), two, {}), -1);
  EXPECT_EQ(append_record(cfg_, 0, r, long_name, two, {}), -1);
  EXPECT_EQ(append_record(cfg_, 0, r, std::string_view("a"), one, {}), -1);
  EXPECT_EQ(append_record(cfg_, 0, r, std::string_view("a"), two, one), -1);
  EXPECT_EQ(append_record(cfg_, 3, r, std::string_view("a"), two, {}), -1);
  EXPECT_EQ(append_record(cfg_, -1, r, std::string_view("a"), two, {}), -1);
  EXPECT_FALSE(std::filesystem::exists(path(0)));
  cfg_.parities[0].path = dir_ + "/no/such/dir/p0.bin";
  EXPECT_EQ(append_record(cfg_, 0, r, std::string_view("a"), two, {}), -1);
}

TEST_F(RecordFile, AppendFailsOnEveryInjectedWriteFault) {
  // The open and the one write of the whole record.
  file_record r;
  r.parity_len = r.stripe_len = 70000;
  r.bch_len = 3;
  const bytes row(70000, 1), bch(3, 2);
  for (int n = 1; n <= 2; ++n) {
    set_fault_countdown(n);
    EXPECT_EQ(append_record(cfg_, 0, r, std::string_view("f"), row, bch), -1) << n;
  }
  set_fault_countdown(3);
  EXPECT_EQ(append_record(cfg_, 0, r, std::string_view("f"), row, bch), 0);
  set_fault_countdown(0);
}

TEST_F(RecordFile, EmptyAndMissingStripes) {
  volume_index idx;
  EXPECT_EQ(scan_index(path(0).c_str(), idx), -1);
  EXPECT_EQ(idx.count(), 0u);
  EXPECT_FALSE(idx.ends_in_bad_record);
  spit(path(0), {});
  idx = scan(0);
  EXPECT_EQ(idx.count(), 0u);
  EXPECT_FALSE(idx.ends_in_bad_record);
}

TEST_F(RecordFile, EveryCoveredHeaderByteIsChecked) {
  append_n(0, 3);
  const bytes good = slurp(path(0));
  const std::size_t second = static_cast<std::size_t>(scan(0).records[1].record_offset);
  for (std::size_t b = 0; b < kRecordHeaderSize; ++b) {
    bytes bad = good;
    bad[second + b] ^= 0x40;
    spit(path(0), bad);
    const volume_index idx = scan(0);
    if (b < kReserved92Offset) {
      EXPECT_EQ(idx.count(), 1u) << "byte " << b;
      EXPECT_TRUE(idx.ends_in_bad_record) << "byte " << b;
    } else {
      EXPECT_EQ(idx.count(), 3u) << "byte " << b;
      EXPECT_FALSE(idx.ends_in_bad_record) << "byte " << b;
    }
  }
}

TEST_F(RecordFile, CrcValidButImpossibleHeaders) {
  append_n(0, 3);
  const bytes good = slurp(path(0));
  const volume_index before = scan(0);
  const std::size_t at = static_cast<std::size_t>(before.records[1].record_offset);
  // The 64-bit sum that makes the next offset wrap around to exactly 0.
  const file_record& r1 = before.records[1];
  const std::uint64_t wrap_to_start =
      0 - (static_cast<std::uint64_t>(at) + 96 + r1.name_len + r1.parity_len);
  const struct {
    const char* what;
    void (*damage)(std::uint8_t* h, std::uint64_t wrap);
  } cases[] = {
      {"magic", [](std::uint8_t* h, std::uint64_t) { h[kMagicOffset + 3] = 'X'; }},
      {"version 2", [](std::uint8_t* h, std::uint64_t) { h[kVersionOffset] = 2; }},
      {"name_len 0", [](std::uint8_t* h, std::uint64_t) { put_u16le(h + kNameLenOffset, 0); }},
      {"name_len 256", [](std::uint8_t* h, std::uint64_t) { put_u16le(h + kNameLenOffset, 256); }},
      {"parity row 3", [](std::uint8_t* h, std::uint64_t) { h[kParityRowOffset] = 3; }},
      {"stripe_len != parity_len",
       [](std::uint8_t* h, std::uint64_t) { put_u64le(h + kParityLenOffset, 99); }},
      {"next offset wraps to the first record",
       [](std::uint8_t* h, std::uint64_t wrap) { put_u64le(h + kBchLenOffset, wrap); }},
      {"end past 2^63 - 1",
       [](std::uint8_t* h, std::uint64_t) { put_u64le(h + kBchLenOffset, 1ull << 63); }},
      {"lengths near 2^64", [](std::uint8_t* h, std::uint64_t) {
         put_u64le(h + kStripeLenOffset, ~0ull);
         put_u64le(h + kParityLenOffset, ~0ull);
       }},
  };
  for (const auto& c : cases) {
    bytes bad = good;
    std::uint8_t* h = bad.data() + at;
    c.damage(h, wrap_to_start);
    put_u32le(h + kCrcOffset, record_crc32(h));  // so the check after the CRC is reached
    spit(path(0), bad);
    const volume_index idx = scan(0);
    EXPECT_EQ(idx.count(), 1u) << c.what;
    EXPECT_TRUE(idx.ends_in_bad_record) << c.what;
  }
}

TEST_F(RecordFile, HugeLengthsThatFitAreSkippedNotRead) {
  append_n(0, 2);
  bytes b = slurp(path(0));
  const std::size_t at = static_cast<std::size_t>(scan(0).records[1].record_offset);
  std::uint8_t* h = b.data() + at;
  put_u64le(h + kStripeLenOffset, 1ull << 40);
  put_u64le(h + kParityLenOffset, 1ull << 40);
  put_u64le(h + kBchLenOffset, 1ull << 61);
  put_u32le(h + kCrcOffset, record_crc32(h));
  spit(path(0), b);

  const volume_index idx = scan(0);
  ASSERT_EQ(idx.count(), 2u);
  EXPECT_FALSE(idx.ends_in_bad_record);
  const file_record& r = idx.records[1];
  EXPECT_FALSE(payload_present(volume(), 0, r));
  bytes small(16);
  EXPECT_EQ(read_payload(volume(), 0, r, small, {}), -1);  // buffer smaller than parity_len
  EXPECT_EQ(read_payload(volume(), 0, r, {}, small), -1);
  EXPECT_EQ(read_payload(volume(), 0, r, {}, {}), 0);  // skipping proves nothing
}

TEST_F(RecordFile, CutShortAtEveryLength) {
  append_n(0, 2);
  const bytes good = slurp(path(0));
  const volume_index whole = scan(0);
  const file_record& last = whole.records[1];
  const std::size_t at = static_cast<std::size_t>(last.record_offset);
  const std::size_t name_end = at + 96 + last.name_len;
  for (std::size_t len = at; len <= good.size(); ++len) {
    spit(path(0), bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len)));
    const volume_index idx = scan(0);
    if (len == at) {
      EXPECT_EQ(idx.count(), 1u);
      EXPECT_FALSE(idx.ends_in_bad_record);
    } else if (len < name_end) {  // header or name cut short
      EXPECT_EQ(idx.count(), 1u) << len;
      EXPECT_TRUE(idx.ends_in_bad_record) << len;
    } else {  // only the payload is short: accepted, the read finds out
      ASSERT_EQ(idx.count(), 2u) << len;
      EXPECT_FALSE(idx.ends_in_bad_record) << len;
      const bool complete = len == good.size();
      EXPECT_EQ(payload_present(volume(), 0, idx.records[1]), complete) << len;
      bytes row(last.parity_len), bch(last.bch_len);
      EXPECT_EQ(read_payload(volume(), 0, idx.records[1], row, bch), complete ? 0 : -1) << len;
    }
  }
}

TEST_F(RecordFile, ReadPayloadParts) {
  const file_record written = append(1, "f", 40, 6);
  const volume_index idx = scan(1);
  const file_record& r = idx.records[0];
  bytes row(r.parity_len), bch(r.bch_len);
  ASSERT_EQ(read_payload(volume(), 1, r, {}, bch), 0);
  EXPECT_EQ(bch, pattern(6, 'f' + 1));
  ASSERT_EQ(read_payload(volume(), 1, r, row, {}), 0);
  EXPECT_EQ(row, pattern(5, 'f'));
  EXPECT_EQ(read_payload(volume(), 0, r, row, bch), -1);  // p0 has no file
  EXPECT_EQ(read_payload(volume(), 5, r, row, bch), -1);
  bytes short_row(r.parity_len - 1);
  EXPECT_EQ(read_payload(volume(), 1, r, short_row, bch), -1);
  (void)written;

  append(1, "z", 0, 0);
  const file_record empty = scan(1).records[1];
  EXPECT_EQ(read_payload(volume(), 1, empty, {}, {}), 0);
  EXPECT_TRUE(payload_present(volume(), 1, empty));
  EXPECT_FALSE(payload_present(volume(), 0, empty));
  EXPECT_FALSE(payload_present(volume(), 3, empty));
}

TEST_F(RecordFile, FindRecordTakesTheFirstMatch) {
  append(0, "dup", 10);
  append(0, "other", 10);
  append(0, "dup", 30);
  const volume_index idx = scan(0);
  ASSERT_NE(find_record(idx, "dup"), nullptr);
  EXPECT_EQ(find_record(idx, "dup")->size, 10u);
  EXPECT_EQ(find_record(idx, "other"), &idx.records[1]);
  EXPECT_EQ(find_record(idx, "Dup"), nullptr);
  EXPECT_EQ(find_record(idx, "du"), nullptr);
}

TEST_F(RecordFile, ChooseIndex) {
  constexpr int kMissing = -1;
  constexpr int kBadFirst = -2;
  struct stripe {
    int records;  // or kMissing / kBadFirst
    bool bad_tail = false;
  };
  const struct {
    const char* what;
    std::vector<stripe> stripes;
    int position;  // -1: no index
    std::size_t count;
    bool flag;
  } cases[] = {
      {"5 vs 5: the first", {{5}, {5}}, 0, 5, false},
      {"4 vs 5: the larger", {{4}, {5}}, 1, 5, false},
      {"empty and clean vs records", {{0}, {3}}, 1, 3, false},
      {"bad first record vs empty and clean", {{kBadFirst}, {0}}, 1, 0, false},
      {"all unopenable", {{kMissing}, {kMissing}, {kMissing}}, -1, 0, false},
      {"all bad at the first record", {{kBadFirst}, {kBadFirst}}, -1, 0, false},
      {"two empty: the first", {{0}, {0}}, 0, 0, false},
      {"missing then records", {{kMissing}, {2}}, 1, 2, false},
      {"records with a bad tail win on count", {{3, true}, {2}}, 0, 3, true},
      {"empty, bad, missing", {{0}, {kBadFirst}, {kMissing}}, 0, 0, false},
  };
  for (const auto& c : cases) {
    cfg_.parity_count = static_cast<int>(c.stripes.size());
    for (int p = 0; p < 3; ++p) std::filesystem::remove(path(p));
    for (int p = 0; p < cfg_.parity_count; ++p) {
      const stripe& s = c.stripes[p];
      if (s.records == kMissing) continue;
      spit(path(p), {});
      append_n(p, s.records > 0 ? s.records : 0);
      if (s.records == kBadFirst || s.bad_tail) {
        bytes b = slurp(path(p));
        b.insert(b.end(), 40, 0x51);
        spit(path(p), b);
      }
    }
    volume_index idx;
    int position = -7;
    const int rc = choose_index(cfg_, idx, position);
    if (c.position < 0) {
      EXPECT_EQ(rc, -1) << c.what;
      continue;
    }
    ASSERT_EQ(rc, 0) << c.what;
    EXPECT_EQ(position, c.position) << c.what;
    EXPECT_EQ(idx.count(), c.count) << c.what;
    EXPECT_EQ(idx.ends_in_bad_record, c.flag) << c.what;
  }
}

// The scan reads each stripe in pieces of a megabyte: a payload larger than
// a piece is stepped over, and records on either side of piece borders are
// all found, exactly as a record-by-record read finds them.
TEST_F(RecordFile, ScanAcrossPiecesAndLargePayloads) {
  append(0, "small", 100);
  append(0, "huge", 8 * ((1u << 20) * 2 + 3), 5);  // a row of 2 MiB and more
  for (int i = 0; i < 4000; ++i) append(0, numbered("r", static_cast<std::size_t>(i)), 2000 + i % 7, 3);  // past several borders
  const volume_index idx = scan(0);
  ASSERT_EQ(idx.count(), 4002u);
  EXPECT_FALSE(idx.ends_in_bad_record);
  EXPECT_EQ(idx.read_errno, 0);
  std::int64_t at = 0;
  for (const file_record& r : idx.records) {
    EXPECT_EQ(r.record_offset, at) << r.name;
    at += static_cast<std::int64_t>(96 + r.name_len + r.parity_len + r.bch_len);
  }
  EXPECT_EQ(at, file_size(path(0)));
  EXPECT_EQ(idx.records[4001].name, "r3999");
}

// A read that fails inside a piece (the first piece here) does not end the
// scan: that piece's headers are read one by one. Only a header that cannot
// be read even on its own ends the scan there, with its error kept.
TEST_F(RecordFile, ReadErrorInAPieceFallsBackToHeaders) {
  append_n(0, 5);
  const volume_index whole = scan(0);
  set_fault_countdown(2);  // the open, then the first piece
  volume_index idx;
  ASSERT_EQ(scan_index(path(0).c_str(), idx), 0);
  set_fault_countdown(0);
  EXPECT_EQ(idx.count(), 5u);
  EXPECT_EQ(idx.read_errno, 0);
  EXPECT_TRUE(same_index_records(idx, whole));

  set_fault_countdown(2, true);
  idx = volume_index{};
  ASSERT_EQ(scan_index(path(0).c_str(), idx), 0);
  set_fault_countdown(0);
  EXPECT_EQ(idx.count(), 0u);
  EXPECT_FALSE(idx.ends_in_bad_record);
  EXPECT_EQ(idx.read_errno, EIO);
}

}  // namespace
