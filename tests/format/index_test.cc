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

#include "bch/code_table.h"
#include "cli/config.h"
#include "format/coding.h"
#include "format/planes.h"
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

// The bytes this process has read so far, as the kernel counts them.
std::uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t n = 0;
  while (io >> key >> n)
    if (key == "rchar:") return n;
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

// A scan of headers only reads each header with its name, never the
// payloads between them; the scan in pieces reads them whole (payloads of
// under a piece are not stepped over). Both find the same records.
TEST_F(RecordFile, AScanOfHeadersReadsNoPayload) {
  constexpr int kRecords = 20;
  for (int i = 0; i < kRecords; ++i) append(0, numbered("r", static_cast<std::size_t>(i)), 8 * 200000, 3);
  const volume_index whole = scan(0);
  ASSERT_EQ(whole.count(), static_cast<std::size_t>(kRecords));
  const std::uint64_t size = static_cast<std::uint64_t>(file_size(path(0)));
  // Bytes read at least and at most (a read of /proc/self/io among them).
  struct reads_case {
    scan_reads reads;
    std::uint64_t least, most;
  };
  for (const reads_case& c : {reads_case{scan_reads::headers, kRecords * kRecordHeaderSize,
                                         kRecords * (kRecordHeaderSize + kMaxNameLen) + 4096},
                              reads_case{scan_reads::pieces, size / 2, size + 4096}}) {
    SCOPED_TRACE(c.reads == scan_reads::headers ? "headers" : "pieces");
    volume_index idx;
    const std::uint64_t before = bytes_read_so_far();
    ASSERT_EQ(scan_index(path(0).c_str(), idx, c.reads), 0);
    const std::uint64_t took = bytes_read_so_far() - before;
    EXPECT_GE(took, c.least);
    EXPECT_LE(took, c.most);
    EXPECT_TRUE(same_index_records(idx, whole));
  }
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

// ---- Past a bad record: the scan takes the chain up again at the next
// record that can continue it.

// A record as a write leaves it: a file of size bytes under code 0x2c
// (t = 8) whose span starts at stripe_off, payload bytes from the name.
// A bch_len given instead makes a record no write leaves.
bytes written_record(const std::string& name, std::uint64_t size, std::int64_t stripe_off,
                     std::uint64_t bch_len = UINT64_MAX) {
  file_record r;
  r.poly_id = 0x2c;
  r.t = 8;
  r.parity_count = 1;
  r.size = size;
  r.stripe_off = stripe_off;
  r.stripe_len = r.parity_len = stripe_len_for(size);
  EXPECT_TRUE(bch_file_ecc_bytes(size, *bch_code_by_id(0x2c), r.bch_len));
  if (bch_len != UINT64_MAX) r.bch_len = bch_len;
  r.sha256[0] = static_cast<std::uint8_t>(name[0]);
  bytes b(kRecordHeaderSize);
  encode_record_header(r, 0, name.size(), b.data());
  b.insert(b.end(), name.begin(), name.end());
  const bytes payload = pattern(r.parity_len + r.bch_len, static_cast<std::uint8_t>(name.back()));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// Five files' records f0..f4 back to back as five writes leave them (f2's
// record is 1024 bytes, f3 is empty), and where each starts; at[5] is the
// end.
struct five_records {
  bytes all;
  std::size_t at[6] = {};
  std::int64_t span_end[5] = {};  // where each file's span ends
  five_records() {
    const std::uint64_t sizes[5] = {3000, 20, 7280, 0, 700};
    std::int64_t off = 0;
    for (std::size_t i = 0; i < 5; ++i) {
      at[i] = all.size();
      const bytes r = written_record(numbered("f", i), sizes[i], off);
      all.insert(all.end(), r.begin(), r.end());
      off += static_cast<std::int64_t>(stripe_len_for(sizes[i]));
      span_end[i] = off;
    }
    at[5] = all.size();
  }
  // bytes with b inserted at off.
  bytes inserting(std::size_t off, const bytes& b) const {
    bytes out = all;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(off), b.begin(), b.end());
    return out;
  }
};

std::string names_of(const volume_index& idx) {
  std::string s;
  for (const file_record& r : idx.records) s += (s.empty() ? "" : " ") + r.name;
  return s;
}

std::string gaps_of(const volume_index& idx) {
  std::string s;
  for (const index_gap& g : idx.gaps)
    s += strf("%s[%lld, %lld) before %zu", s.empty() ? "" : " ", static_cast<long long>(g.from),
              static_cast<long long>(g.to), g.records_before);
  return s;
}

std::string gap(std::size_t from, std::size_t to, std::size_t before) {
  return strf("[%zu, %zu) before %zu", from, to, before);
}

// Every covered byte of the second record's header, flipped in turn: the
// records after it are found all the same, each at its own offset, and the
// gap is exactly the damaged record. Flips in its lengths leave the search
// to find the next record; the others let the damaged header's own lengths
// lead there.
TEST_F(RecordFile, FlippedHeaderBitHidesOnlyItsRecord) {
  const five_records c;
  for (std::size_t b = 0; b < kRecordHeaderSize; ++b) {
    bytes bad = c.all;
    bad[c.at[1] + b] ^= static_cast<std::uint8_t>(1u << (b % 8));
    spit(path(0), bad);
    const volume_index idx = scan(0);
    if (b >= kReserved92Offset) {
      EXPECT_EQ(names_of(idx), "f0 f1 f2 f3 f4") << "byte " << b;
      EXPECT_FALSE(idx.ends_in_bad_record) << "byte " << b;
      continue;
    }
    EXPECT_EQ(names_of(idx), "f0 f2 f3 f4") << "byte " << b;
    EXPECT_TRUE(idx.ends_in_bad_record) << "byte " << b;
    EXPECT_EQ(gaps_of(idx), gap(c.at[1], c.at[2], 1)) << "byte " << b;
    ASSERT_EQ(idx.count(), 4u);
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(idx.records[i].record_offset, static_cast<std::int64_t>(c.at[i + 1]));
    EXPECT_EQ(idx.read_errno, 0);
  }
}

// What the search past a bad record takes and what it refuses, on f0..f4
// damaged in each way: the records found, and the stretches stepped over.
TEST_F(RecordFile, ScanTakesTheChainUpAgain) {
  const five_records c;
  const std::size_t size = c.all.size();
  const auto flipped = [&](std::initializer_list<std::size_t> offs) {
    bytes b = c.all;
    for (std::size_t off : offs) b[off] ^= 0x08;
    return b;
  };
  bytes fake_magic = pattern(300, 3);
  std::memcpy(fake_magic.data() + 10, "QRLN\x01", 5);  // then no valid CRC
  // Copies of f0's and f1's records: valid, and a chain of their own, but
  // behind the one taken so far.
  bytes backwards{0x55};
  backwards.insert(backwards.end(), c.all.begin(), c.all.begin() + static_cast<std::ptrdiff_t>(c.at[2]));
  // A record whose span f2's continues, but with BCH bytes no write gives
  // its size.
  bytes odd_lengths{0x55};
  {
    const bytes r = written_record("odd", 0, c.span_end[1], 9);  // an empty file has none
    odd_lengths.insert(odd_lengths.end(), r.begin(), r.end());
  }
  // A record placed after the chain, followed by one that does not go on
  // from its span.
  bytes astray{0x55};
  for (const bytes& r : {written_record("x", 80, c.span_end[1] + 100), written_record("y", 8, 0)})
    astray.insert(astray.end(), r.begin(), r.end());
  // f2's record with a complete record planted in its payload (its file
  // where f2's starts), and a bit of its digest flipped: the damaged
  // header's own lengths lead past the plant.
  bytes planted = c.all;
  const bytes plant = written_record("plant", 8, c.span_end[1]);
  std::copy(plant.begin(), plant.end(), planted.begin() + static_cast<std::ptrdiff_t>(c.at[2] + 96 + 2 + 10));
  planted[c.at[2] + kSha256Offset] ^= 0x01;
  // f1's BCH length 1024 bytes longer: what it states ends where f3's
  // record starts, but f3's file is not the one after f1's.
  bytes skipping = c.all;
  ASSERT_EQ(c.at[3] - c.at[2], 1024u);
  skipping[c.at[1] + kBchLenOffset + 1] ^= 0x04;
  // f2's header as a write under way leaves it.
  bytes pending = c.all;
  {
    file_record r;
    ASSERT_EQ(decode_record_header(std::span(pending.data() + c.at[2], kRecordHeaderSize), r), 0);
    encode_pending_header(r, 0, 2, pending.data() + c.at[2]);
  }
  const struct {
    const char* what;
    bytes stripe;
    std::string names;
    std::string gaps;
  } cases[] = {
      {"last record damaged", flipped({c.at[4] + kSizeOffset}), "f0 f1 f2 f3", gap(c.at[4], size, 4)},
      {"first record damaged", flipped({c.at[0] + kStripeLenOffset}), "f1 f2 f3 f4", gap(0, c.at[1], 0)},
      {"two damaged records", flipped({c.at[1] + kBchLenOffset, c.at[3] + kNameLenOffset}), "f0 f2 f4",
       gap(c.at[1], c.at[2], 1) + " " + gap(c.at[3], c.at[4], 2)},
      {"two damaged records side by side", flipped({c.at[1] + kStripeLenOffset, c.at[2] + kStripeLenOffset}),
       "f0 f3 f4", gap(c.at[1], c.at[3], 1)},
      {"one byte of garbage in the middle", c.inserting(c.at[2], {0}), "f0 f1 f2 f3 f4",
       gap(c.at[2], c.at[2] + 1, 2)},
      {"96 bytes of garbage", c.inserting(c.at[2], pattern(96, 1)), "f0 f1 f2 f3 f4",
       gap(c.at[2], c.at[2] + 96, 2)},
      {"garbage over two pieces", c.inserting(c.at[2], pattern(2 * (1 << 20) + 5, 2)), "f0 f1 f2 f3 f4",
       gap(c.at[2], c.at[2] + 2 * (1 << 20) + 5, 2)},
      {"a magic with a bad CRC", c.inserting(c.at[2], fake_magic), "f0 f1 f2 f3 f4",
       gap(c.at[2], c.at[2] + 300, 2)},
      {"a valid record going backwards", c.inserting(c.at[2], backwards), "f0 f1 f2 f3 f4",
       gap(c.at[2], c.at[2] + backwards.size(), 2)},
      {"a valid record with lengths no write gives", c.inserting(c.at[2], odd_lengths), "f0 f1 f2 f3 f4",
       gap(c.at[2], c.at[2] + odd_lengths.size(), 2)},
      {"a valid record whose successor lies elsewhere", c.inserting(c.at[2], astray), "f0 f1 f2 f3 f4",
       gap(c.at[2], c.at[2] + astray.size(), 2)},
      {"a record planted in a damaged payload", planted, "f0 f1 f3 f4", gap(c.at[2], c.at[3], 2)},
      {"damaged lengths that skip a record", skipping, "f0 f2 f3 f4", gap(c.at[1], c.at[2], 1)},
      {"a pending header is the end", pending, "f0 f1", gap(c.at[2], size, 2)},
      {"nothing but garbage", pattern(3 << 20, 4), "", gap(0, 3 << 20, 0)},
  };
  for (const auto& k : cases) {
    spit(path(0), k.stripe);
    const volume_index idx = scan(0);
    EXPECT_EQ(names_of(idx), k.names) << k.what;
    EXPECT_EQ(gaps_of(idx), k.gaps) << k.what;
    EXPECT_TRUE(idx.ends_in_bad_record) << k.what;
    EXPECT_EQ(idx.read_errno, 0) << k.what;
    for (const index_gap& g : idx.gaps) {
      if (g.records_before < idx.count()) {
        EXPECT_EQ(idx.records[g.records_before].record_offset, g.to) << k.what;
      }
    }
  }
}

// A stripe of headers built to be searched: four MiB of valid records,
// every one refused (its file behind the chain). The search ends having
// found nothing.
TEST_F(RecordFile, SearchRefusesEveryHeaderBehindTheChain) {
  bytes b = five_records().all;
  const std::size_t first = b.size();
  const bytes behind = written_record("b", 8, 0);
  while (b.size() < first + (4 << 20)) b.insert(b.end(), behind.begin(), behind.end());
  b[first + 1] ^= 0x01;  // the first of them bad, so the search begins there
  spit(path(0), b);
  const volume_index idx = scan(0);
  EXPECT_EQ(names_of(idx), "f0 f1 f2 f3 f4");
  EXPECT_EQ(gaps_of(idx), gap(first, b.size(), 5));
}

// A read that fails while searching past a bad record is no knowledge of
// what follows: the scan ends at the bad record with the read error noted,
// so the copy counts as unreadable for choosing the index (its records
// still serve a lookup).
TEST_F(RecordFile, ReadErrorInTheSearchEndsTheScanAtTheDamage) {
  const five_records c;
  bytes b = c.inserting(c.at[2], pattern(3 << 20, 5));  // beyond the first piece
  spit(path(0), b);
  EXPECT_EQ(names_of(scan(0)), "f0 f1 f2 f3 f4");
  set_fault_countdown(3, true);  // the open, the first piece, then every read of the search
  volume_index idx;
  ASSERT_EQ(scan_index(path(0).c_str(), idx), 0);
  set_fault_countdown(0);
  EXPECT_EQ(names_of(idx), "f0 f1");
  EXPECT_EQ(gaps_of(idx), gap(c.at[2], b.size(), 2));
  EXPECT_EQ(idx.read_errno, EIO);
}

// A copy whose records were found past damage is weighed like any other:
// garbage inside it moves its later records, so beside an intact copy of
// the same files it loses the tie; a lost record of a file with a span
// breaks its chain, so an intact copy wins on the chain; alone, it is the
// index with the flag set.
TEST_F(RecordFile, CopiesWithGapsInTheChoice) {
  const five_records c;
  bytes lost_f1 = c.all;
  lost_f1[c.at[1] + kSizeOffset] ^= 0x01;
  const struct {
    const char* what;
    std::vector<bytes> stripes;
    int position;
    std::string names;
    bool flag;
  } cases[] = {
      {"garbage inside vs intact", {c.inserting(c.at[2], {1, 2, 3}), c.all}, 1, "f0 f1 f2 f3 f4", false},
      {"intact vs garbage inside", {c.all, c.inserting(c.at[2], {1, 2, 3})}, 0, "f0 f1 f2 f3 f4", false},
      {"a lost record vs intact", {lost_f1, c.all}, 1, "f0 f1 f2 f3 f4", false},
      {"a lost record alone", {lost_f1}, 0, "f0 f2 f3 f4", true},
  };
  for (const auto& k : cases) {
    cfg_.parity_count = static_cast<int>(k.stripes.size());
    for (int p = 0; p < cfg_.parity_count; ++p) spit(path(p), k.stripes[p]);
    volume_index idx;
    int position = -1;
    ASSERT_EQ(choose_index(cfg_, idx, position), 0) << k.what;
    EXPECT_EQ(position, k.position) << k.what;
    EXPECT_EQ(names_of(idx), k.names) << k.what;
    EXPECT_EQ(idx.ends_in_bad_record, k.flag) << k.what;
  }
}

}  // namespace
