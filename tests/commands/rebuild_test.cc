// -rebuild end to end: exact output and status, and every stripe checked
// byte for byte against the volume as it was before the damage.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

#include "cli/config.h"
#include "commands/commands.h"
#include "io/file.h"
#include "io/files.h"
#include "io/interrupt.h"
#include "io/temp_file.h"
#include "io/workers.h"
#include "pipeline/chunking.h"
#include "support/e2e.h"

namespace {

class RebuildTest : public VolumeTest {
 protected:
  // A volume with three files (the middle one empty) and the bytes it holds.
  void fill(int parities = 3) {
    write_config(parities);
    init_volume();
    store("a", random_bytes(30000, 11));
    store("empty", "");
    store("b", random_bytes(70001, 12));
    good_ = snapshot_dir(dir_);
  }
  void store(const std::string& name, const std::string& bytes) {
    write_file(path(name), bytes);
    const run_result r = ps({"write", name});
    ASSERT_EQ(r.status, 0) << r.err;
    files_[name] = bytes;
  }
  std::string base(const std::string& p) const { return p.substr(dir_.size() + 1); }
  void lose(int k) { ::unlink(stripe(k).c_str()); }

  // The volume is back as it was: stripes equal, every file reads back
  // without rebuilding, and a second run has nothing to do.
  void expect_healthy() {
    for (int k = 0; k < 8; ++k) EXPECT_EQ(read_file(stripe(k)), good_[strf("s%d.bin", k)]) << k;
    for (const auto& [name, bytes] : files_) {
      const run_result r = ps({"read", name, "out.bin"});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out.find("rebuilt"), std::string::npos) << r.out;
      EXPECT_EQ(read_file(path("out.bin")), bytes) << name;
    }
    const run_result again = ps({"-rebuild"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "rebuild: nothing to rebuild (all stripes intact)\n");
    EXPECT_EQ(again.err, "");
    for (const auto& [name, bytes] : snapshot_dir(dir_))
      EXPECT_EQ(name.find(".rebuild-tmp"), std::string::npos) << name;
  }
  void expect_parity_as_before(int count = 3) {
    for (int p = 0; p < count; ++p) EXPECT_EQ(read_file(parity(p)), good_[strf("p%d.bin", p)]) << p;
  }

  std::map<std::string, std::string> good_;
  std::map<std::string, std::string> files_;
};

TEST_F(RebuildTest, NothingToRebuildAndExtraWordsIgnored) {
  fill();
  const run_result r = ps({"-rebuild", "now", "please"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "rebuild: nothing to rebuild (all stripes intact)\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(snapshot_dir(dir_), good_);
}

TEST_F(RebuildTest, EmptyVolume) {
  write_config(2);
  init_volume();
  lose(3);
  write_file(stripe(6), "junk");
  const run_result r = ps({"-rebuild"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "rebuilt data stripe d3 (s3.bin)\nrebuilt data stripe d6 (s6.bin)\nrebuild complete\n");
  EXPECT_EQ(read_file(stripe(3)), "");
  EXPECT_EQ(read_file(stripe(6)), "");
  EXPECT_TRUE(file_exists(stripe(3)));
}

TEST_F(RebuildTest, LostDataStripesUpToTheParityCount) {
  const std::vector<std::vector<int>> cases = {{4}, {0, 7}, {0, 1, 2}, {2, 5, 7}, {3, 4, 6}};
  for (const std::vector<int>& lost : cases) {
    fill(static_cast<int>(lost.size()));
    std::string out;
    for (int k : lost) {
      lose(k);
      out += strf("rebuilt data stripe d%d (s%d.bin)\n", k, k);
    }
    write_file(stripe(lost[0]) + ".rebuild-tmp", "left over from an interrupted run");
    const run_result r = ps({"-rebuild"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, out + "rebuild complete\n");
    expect_parity_as_before(static_cast<int>(lost.size()));
    expect_healthy();
  }
}

TEST_F(RebuildTest, CapacityFailureChangesNothing) {
  fill(2);
  lose(1);
  write_file(stripe(4), "short");
  write_file(parity(1), read_file(parity(1)) + "x");
  auto before = snapshot_dir(dir_);
  run_result r = ps({"-rebuild"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "planestore: rebuild FAILED: 2 data stripe(s) lost (d1, d4) but only 1 parity stripe(s) survive; 1 parity "
            "row(s) can rebuild at most 1 lost stripe(s)\n"
            "planestore: damaged stripes are left as they are; no data was silently returned\n"
            "  lost data stripe: d1 (s1.bin)\n"
            "  lost data stripe: d4 (s4.bin)\n");
  EXPECT_EQ(snapshot_dir(dir_), before);

  fill(3);
  for (int k : {0, 2, 3, 5}) lose(k);
  before = snapshot_dir(dir_);
  r = ps({"-rebuild"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("4 data stripe(s) lost (d0, d2, d3, d5) but only 3 parity stripe(s) survive"), std::string::npos) << r.err;
  EXPECT_EQ(snapshot_dir(dir_), before);
}

TEST_F(RebuildTest, NoIndex) {
  fill(1);
  ::unlink(parity(0).c_str());
  const run_result r = ps({"-rebuild"});
  EXPECT_EQ(r.status, 3);
  // read finds names only in the parity stripes: nothing is readable now.
  EXPECT_EQ(r.err, "planestore: no readable parity stripe; cannot rebuild without the index\n");
}

// A stripe whose name leaves no room for ".rebuild-tmp" within its
// directory's limit is rebuilt through a short temporary name of its own,
// which a later run also finds, and removes, when a killed run left it.
TEST_F(RebuildTest, AStripeWithALongNameIsRebuilt) {
  fill(2);
  const std::string name = "d3-" + std::string(247, 'x');  // 250 bytes
  std::string cfg = read_file(path("vol.cfg"));
  cfg.replace(cfg.find("s3.bin"), 6, name);
  write_file(path("vol.cfg"), cfg);
  const std::string tmp = temp_name_for(path(name));
  EXPECT_EQ(tmp.size(), path("").size() + 40) << tmp;
  write_file(tmp, "left by a killed run");
  // The stripe under its long name is lost (never created).
  const run_result r = ps({"-rebuild"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "rebuilt data stripe d3 (" + name + ")\nrebuild complete\n");
  EXPECT_EQ(read_file(path(name)), good_["s3.bin"]);
  EXPECT_FALSE(file_exists(tmp));
  for (const auto& [file, bytes] : files_) {
    EXPECT_EQ(ps({"read", file, "out.bin"}).out, strf("read '%s': %zu bytes -> out.bin\n", file.c_str(), bytes.size()));
    EXPECT_EQ(read_file(path("out.bin")), bytes);
  }
  // Its temporary name is the volume's own: no read may write there.
  const run_result refused = ps({"read", "a", last_component(tmp)});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "planestore: refusing to write " + last_component(tmp) + ": it is data stripe d3 of this volume\n");
}

// A bit past a file's end in its last 8-byte group (padding, which no
// code covers and write leaves 0) flipped on a surviving stripe: what a
// repair writes comes from the verified bytes, so neither a rebuilt data
// stripe nor a rewritten row carries it, and the scrub names it and clears
// it.
TEST_F(RebuildTest, PaddingBitsAreNeverCopied) {
  const auto flip_padding = [&] {
    std::string s0 = read_file(stripe(0));
    s0[1] = static_cast<char>(s0[1] ^ 1 << 3);  // file byte 8 + 3: past the 9 bytes
    write_file(stripe(0), s0);
  };
  for (const int parities : {1, 2}) {
    SCOPED_TRACE(strf("%d parity stripe(s)", parities));
    write_config(parities);
    init_volume();
    store("nine", random_bytes(9, 77));
    good_ = snapshot_dir(dir_);
    flip_padding();
    EXPECT_EQ(ps({"check", "nine"}).out, "check 'nine': OK (9 bytes, sha256 verified)\n");
    // One parity stripe: d6 lost and rebuilt; two: p0 lost and rewritten.
    ::unlink(parities == 1 ? stripe(6).c_str() : parity(0).c_str());
    const run_result r = ps({"-rebuild"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(stripe(6)), good_["s6.bin"]);
    EXPECT_EQ(read_file(parity(0)), good_["p0.bin"]);
    const run_result found = scrub({});
    EXPECT_EQ(found.status, 4);
    EXPECT_NE(found.out.find("  d0 (s0.bin): ok, 1 padding bit wrong\n"), std::string::npos) << found.out;
    EXPECT_EQ(found.out.find("corrected by BCH"), std::string::npos) << found.out;
    EXPECT_EQ(scrub({"--repair"}).status, 0);
    EXPECT_EQ(snapshot_dir(dir_), good_);
    EXPECT_EQ(scrub({}).status, 0);
  }
}

TEST_F(RebuildTest, ReadOnlyLostDataStripe) {
  fill(2);
  std::string cfg = read_file(path("vol.cfg"));
  cfg.replace(cfg.find("s5.bin:rw"), 9, "s5.bin:ro");
  write_file(path("vol.cfg"), cfg);
  lose(1);
  lose(5);
  const auto before = snapshot_dir(dir_);
  const run_result r = ps({"-rebuild"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "planestore: rebuild FAILED: data stripe d5 is read-only and damaged; cannot rebuild it\n");
  EXPECT_EQ(snapshot_dir(dir_), before);  // no temporary file is left
}

TEST_F(RebuildTest, ReadOnlyDamagedParityAfterDataIsInstalled) {
  fill(3);
  std::string cfg = read_file(path("vol.cfg"));
  cfg.replace(cfg.find("p2.bin:rw"), 9, "p2.bin:ro");
  write_file(path("vol.cfg"), cfg);
  lose(0);
  lose(6);
  write_file(parity(2), "damaged");
  const run_result r = ps({"-rebuild"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "rebuilt data stripe d0 (s0.bin)\nrebuilt data stripe d6 (s6.bin)\n");
  EXPECT_EQ(r.err, "planestore: parity stripe p2 is read-only and damaged; cannot rebuild it\n");
  EXPECT_EQ(read_file(stripe(0)), good_["s0.bin"]);
  EXPECT_EQ(read_file(stripe(6)), good_["s6.bin"]);
  EXPECT_EQ(read_file(parity(2)), "damaged");
}

TEST_F(RebuildTest, DamagedParityStripesAreRewritten) {
  fill(3);
  // Only a parity stripe lost.
  ::unlink(parity(1).c_str());
  run_result r = ps({"-rebuild"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "rebuilt parity stripe p1 (p1.bin)\nrebuild complete\n");
  expect_parity_as_before();
  expect_healthy();

  // The index stripe with extra bytes at its end.
  write_file(parity(0), good_["p0.bin"] + "trailing garbage");
  r = ps({"-rebuild"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "planestore: warning: index ends in a bad record\n");
  EXPECT_EQ(r.out, "rebuilt parity stripe p0 (p0.bin)\nrebuild complete\n");
  expect_parity_as_before();

  // The right length, but a damaged header hides the later records.
  std::string p2 = good_["p2.bin"];
  const std::size_t second = 96 + 1 + 3750 + 4 * 16;  // record of "empty"
  p2[second + 2] ^= 0x40;
  write_file(parity(2), p2);
  r = ps({"-rebuild"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "rebuilt parity stripe p2 (p2.bin)\nrebuild complete\n");
  expect_parity_as_before();
  expect_healthy();
}

// Bit errors on a surviving stripe are corrected, not copied into the
// rebuilt one.
TEST_F(RebuildTest, RebuiltStripeComesFromVerifiedBytes) {
  fill(1);
  lose(2);
  std::string s5 = read_file(stripe(5));
  s5[10] ^= 0x01;
  s5[3750 + 100] ^= 0x80;
  write_file(stripe(5), s5);
  const run_result r = ps({"-rebuild"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "rebuilt data stripe d2 (s2.bin)\nrebuild complete\n");
  EXPECT_EQ(read_file(stripe(2)), good_["s2.bin"]);
  const run_result check = ps({"check", "b"});
  EXPECT_EQ(check.out, "check 'b': OK (70001 bytes, sha256 verified), BCH corrected 1 bit\n");
}

TEST_F(RebuildTest, FileBeyondRepairDoesNotBlockTheOthers) {
  fill(1);
  lose(7);
  std::string s3 = read_file(stripe(3));
  for (int i = 0; i < 40; ++i) s3[100 + i] ^= 0x11;  // far beyond t in file a's first block
  write_file(stripe(3), s3);
  const run_result r = ps({"-rebuild"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "rebuilt data stripe d7 (s7.bin)\nrebuild complete\n");
  EXPECT_EQ(r.err,
            "planestore: warning: file 'a' does not verify after reconstruction; its span is rebuilt as solved\n");
  const std::string s7 = read_file(stripe(7));
  EXPECT_EQ(s7.size(), good_["s7.bin"].size());
  EXPECT_EQ(s7.substr(3750), good_["s7.bin"].substr(3750));  // b's span is exact
  EXPECT_EQ(ps({"check", "b"}).status, 0);
}

TEST_F(RebuildTest, RowsAreOnlyLentUnderTheirOwnNumber) {
  fill(2);
  std::string cfg = read_file(path("vol.cfg"));
  const std::size_t p0 = cfg.find("parity:p0"), p1 = cfg.find("parity:p1");
  const std::string line0 = cfg.substr(p0, p1 - p0), line1 = cfg.substr(p1);
  write_file(path("vol.cfg"), cfg.substr(0, p0) + line1 + line0);
  lose(4);
  const auto before = snapshot_dir(dir_);
  const run_result r = ps({"-rebuild"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "planestore: rebuild FAILED: file 'a' could not be recovered (1 dead stripe(s))\n");
  EXPECT_EQ(snapshot_dir(dir_), before);
}

TEST_F(RebuildTest, IndexThatDoesNotDescribeTheDataStripesIsRefused) {
  fill(2);
  // Move file b's record to stripe_off 999 on both parity stripes, with the
  // checksum fixed so the record is still accepted.
  for (int p = 0; p < 2; ++p) {
    std::string s = read_file(parity(p));
    const std::size_t b = 2 * 96 + 1 + 3750 + 4 * 16 + 5;
    ASSERT_EQ(s.substr(b + 96, 1), "b");
    s[b + 24] = static_cast<char>(999 & 0xff);
    s[b + 25] = static_cast<char>(999 >> 8);
    refix_header_crc(s, b);
    write_file(parity(p), s);
  }
  lose(0);
  const auto before = snapshot_dir(dir_);
  const run_result r = ps({"-rebuild"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err,
            "planestore: rebuild FAILED: the index does not describe the data stripes (file 'b' at stripe_off 999, "
            "expected 3750)\n");
  EXPECT_EQ(snapshot_dir(dir_), before);
}

// Records with valid checksums but lengths from nowhere: the files cannot
// be verified, but nothing is sized by the lengths and nothing is left over.
TEST_F(RebuildTest, AbsurdRecordLengthsNeverSizeABuffer) {
  const std::size_t empty_at = 96 + 1 + 3750 + 4 * 16;  // header of "empty"
  // A size of 2^40 for the empty file, on every parity stripe.
  fill(3);
  for (int p = 0; p < 3; ++p) {
    std::string s = read_file(parity(p));
    s[empty_at + 16 + 5] = 1;
    refix_header_crc(s, empty_at);
    write_file(parity(p), s);
  }
  lose(3);
  run_result r = ps({"-rebuild"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "rebuilt data stripe d3 (s3.bin)\nrebuild complete\n");
  EXPECT_EQ(r.err,
            "planestore: warning: file 'empty' does not verify after reconstruction; its span is rebuilt as solved\n");
  EXPECT_EQ(read_file(stripe(3)), good_["s3.bin"]);

  // A bch_len of 2^40 on the only parity stripe's last record: no stripe
  // can supply those bytes, so the rewrite fails cleanly and leaves no
  // temporary file.
  const std::size_t b_at = empty_at + 96 + 5;
  const auto absurd_bch_len = [&](int p) {
    std::string s = read_file(parity(p));
    s[b_at + 48 + 5] = 1;
    refix_header_crc(s, b_at);
    write_file(parity(p), s);
  };
  fill(1);
  absurd_bch_len(0);
  const auto before = snapshot_dir(dir_);
  r = ps({"-rebuild"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "planestore: rebuild FAILED: cannot read BCH for 'b' from parity stripe 0\n");
  EXPECT_EQ(snapshot_dir(dir_), before);

  // Beside an intact copy, the copy whose last record is not on disk loses
  // the tie (with two stripes) or is outvoted (with three), and its record
  // is rewritten from the intact one.
  for (int parities = 2; parities <= 3; ++parities) {
    fill(parities);
    absurd_bch_len(0);
    r = ps({"-rebuild"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "rebuilt parity stripe p0 (p0.bin)\nrebuild complete\n");
    expect_parity_as_before(parities);
    expect_healthy();
  }
}

// BCH bytes that the index stripe supplies but that do not correct the file
// make it fail verification, as retrieval would, even when its bytes are
// intact.
TEST_F(RebuildTest, UncorrectableBchBytesDoNotVerify) {
  fill(1);
  std::string p0 = read_file(parity(0));
  for (int i = 0; i < 16; ++i) p0[96 + 1 + 3750 + i] = static_cast<char>(~p0[96 + 1 + 3750 + i]);
  write_file(parity(0), p0);
  lose(3);
  const run_result r = ps({"-rebuild"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "rebuilt data stripe d3 (s3.bin)\nrebuild complete\n");
  EXPECT_EQ(r.err,
            "planestore: warning: file 'a' does not verify after reconstruction; its span is rebuilt as solved\n");
  EXPECT_EQ(read_file(stripe(3)), good_["s3.bin"]);
}

// -rebuild never makes a readable file unreadable: the damage that used to
// turn a file read returned into one it no longer does.
class NeverWorseTest : public RebuildTest {
 protected:
  void flip_bits(const std::string& file, const std::vector<std::size_t>& offsets) {
    std::string s = read_file(file);
    for (std::size_t off : offsets) s[off] = static_cast<char>(s[off] ^ 1);
    write_file(file, s);
  }
  // The file reads back exactly, with the given report suffix.
  void expect_reads(const std::string& name, const std::string& suffix) {
    const run_result r = ps({"read", name, "out.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "read '" + name + "': " + std::to_string(files_[name].size()) + " bytes -> out.bin" + suffix +
                         "\n");
    EXPECT_EQ(read_file(path("out.bin")), files_[name]);
  }
  void expect_nothing_to_rebuild() {
    const auto before = snapshot_dir(dir_);
    const run_result r = ps({"-rebuild"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "rebuild: nothing to rebuild (all stripes intact)\n");
    EXPECT_EQ(snapshot_dir(dir_), before);
  }
  const std::vector<std::size_t> flips_ = {10, 200, 400, 600, 800};
};

// With code 0x01 (t = 1) every block decodes under some hypothesis, so
// BCH alone confirms none: two stripes mounted the wrong way round are
// found over the whole span, each file proved by its digest. A parity
// stripe lost beside the exchange is rewritten from the verified bytes,
// byte for byte, and with it back (more parity) every file still reads;
// likewise a lost data stripe rebuilt beside an exchange.
TEST_F(NeverWorseTest, ExchangedStripesUnderACodeThatConfirmsNothing) {
  const auto exchange = [&](const char* a, const char* b) {
    std::string cfg = read_file(path("vol.cfg"));
    cfg.replace(cfg.find(a), 6, "sX.bin");
    cfg.replace(cfg.find(b), 6, a);
    cfg.replace(cfg.find("sX.bin"), 6, b);
    write_file(path("vol.cfg"), cfg);
  };
  const auto expect_all_read = [&] {
    for (const auto& [name, bytes] : files_) {
      const run_result r = ps({"read", name, "out.bin"});
      EXPECT_EQ(r.status, 0) << name << ": " << r.err;
      EXPECT_EQ(read_file(path("out.bin")), bytes) << name;
    }
  };
  const std::uint32_t seed = 8;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  write_config(2, "0x01", 1);
  init_volume();
  std::uint32_t i = 0;
  for (const std::size_t n : {0, 1, 7, 333, 5000, 40000}) store(strf("f%zu", n), random_bytes(n, seed * 10 + i++));
  good_ = snapshot_dir(dir_);
  ::unlink(parity(1).c_str());
  exchange("s2.bin", "s5.bin");
  expect_all_read();
  const run_result r = ps({"-rebuild"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "rebuilt parity stripe p1 (p1.bin)\nrebuild complete\n");
  EXPECT_EQ(read_file(parity(1)), good_["p1.bin"]);
  expect_all_read();

  // Three parity stripes, d4 lost, d6 and d7 exchanged.
  files_.clear();
  write_config(3, "0x01", 1);
  init_volume();
  for (const std::size_t n : {7, 333, 5000}) store(strf("f%zu", n), random_bytes(n, seed * 10 + i++));
  good_ = snapshot_dir(dir_);
  lose(4);
  exchange("s6.bin", "s7.bin");
  for (const auto& [name, bytes] : files_) {
    const run_result c = ps({"check", name});
    EXPECT_EQ(c.status, 0) << name << ": " << c.err;
  }
  const run_result again = ps({"-rebuild"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "rebuilt data stripe d4 (s4.bin)\nrebuild complete\n");
  EXPECT_EQ(read_file(stripe(4)), good_["s4.bin"]);
  expect_all_read();
}

// A stripe that is only too long (or short beyond the file's span) holds
// the file's whole span: it is not an unknown for that file, so bit errors
// elsewhere are not doubled by a solve through row 0.
TEST_F(NeverWorseTest, WrongLengthStripeThatHoldsTheSpanPlusFlippedBits) {
  write_config(3);
  init_volume();
  store("A", random_bytes(8000, 21));
  good_ = snapshot_dir(dir_);
  write_file(stripe(0), good_["s0.bin"] + random_bytes(100, 22));
  flip_bits(stripe(3), flips_);
  expect_reads("A", " (BCH corrected 5 bits)");
  run_result r = ps({"-rebuild"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "rebuilt data stripe d0 (s0.bin)\nrebuild complete\n");
  EXPECT_EQ(read_file(stripe(0)), good_["s0.bin"]);
  expect_reads("A", " (BCH corrected 5 bits)");
  expect_nothing_to_rebuild();

  // Cut inside a later file's span: A's span is still whole on it.
  write_config(3);
  init_volume();
  files_.clear();
  store("A", random_bytes(8000, 21));
  store("B", random_bytes(8000, 23));
  good_ = snapshot_dir(dir_);
  write_file(stripe(0), good_["s0.bin"].substr(0, 1500));
  flip_bits(stripe(3), flips_);
  expect_reads("A", " (BCH corrected 5 bits)");
  expect_reads("B", " (rebuilt 1 dead stripe)");
  r = ps({"-rebuild"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "rebuilt data stripe d0 (s0.bin)\nrebuild complete\n");
  EXPECT_EQ(read_file(stripe(0)), good_["s0.bin"]);
  expect_reads("A", " (BCH corrected 5 bits)");
  expect_reads("B", "");
  expect_nothing_to_rebuild();
}

// The index's copy of a record can be wrong with a valid CRC (here a
// digest that two stripes agree on); a rewritten stripe keeps the record
// the file's bytes verify against.
TEST_F(NeverWorseTest, RewrittenStripeKeepsTheRecordThatVerifies) {
  fill(3);
  for (int p = 1; p < 3; ++p) {
    std::string s = read_file(parity(p));
    s[56] = static_cast<char>(s[56] ^ 0xff);  // file a's digest
    refix_header_crc(s, 0);
    write_file(parity(p), s);
  }
  write_file(parity(0), good_["p0.bin"] + "junk");
  expect_reads("a", "");
  const run_result r = ps({"-rebuild"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "rebuilt parity stripe p0 (p0.bin)\nrebuild complete\n");
  EXPECT_EQ(read_file(parity(0)), good_["p0.bin"]);
  expect_reads("a", "");
  expect_nothing_to_rebuild();
}

// A name is not covered by the header CRC, and nothing proves which of two
// copies that differ is right: a flipped bit in one copy's name is never
// copied onto the others (the two intact copies are the index, and no
// stripe counts as damaged for its name), and a stripe rewritten for other
// damage keeps its own copy's name.
TEST_F(NeverWorseTest, FlippedBitInANameIsNeverCopied) {
  write_config(3);
  init_volume();
  store("f", random_bytes(40000, 24));
  good_ = snapshot_dir(dir_);
  flip_bits(parity(0), {96});
  expect_reads("f", "");
  EXPECT_EQ(ps({"list"}).out.substr(0, 36), "index from parity stripe 1 (p1): 1 f");
  expect_nothing_to_rebuild();
  expect_reads("f", "");

  // Two stripes: the damaged copy is the index on the tie. The other
  // stripe, rewritten for its extra bytes, keeps the name "f".
  write_config(2);
  init_volume();
  store("f", random_bytes(40000, 24));
  good_ = snapshot_dir(dir_);
  flip_bits(parity(0), {96});
  write_file(parity(1), good_["p1.bin"] + "junk");
  expect_reads("f", "");
  const run_result r = ps({"-rebuild"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "rebuilt parity stripe p1 (p1.bin)\nrebuild complete\n");
  EXPECT_EQ(read_file(parity(1)), good_["p1.bin"]);
  expect_reads("f", "");
  expect_nothing_to_rebuild();
}

// A duplicated record breaks the chain a write leaves: that copy of the
// index is not chosen, whatever its count, and the volume stays writable.
TEST_F(NeverWorseTest, DuplicatedRecordDoesNotWedgeTheVolume) {
  write_config(3);
  init_volume();
  store("a", random_bytes(3000, 25));
  store("b", random_bytes(5000, 26));
  good_ = snapshot_dir(dir_);
  const std::string p2 = good_["p2.bin"];
  const std::size_t b_at = 96 + 1 + 375 + 16;
  ASSERT_EQ(p2.substr(b_at + 96, 1), "b");
  write_file(parity(2), p2 + p2.substr(b_at));
  EXPECT_EQ(ps({"list"}).out.substr(0, 36), "index from parity stripe 0 (p0): 2 f");
  const run_result r = ps({"-rebuild"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "rebuilt parity stripe p2 (p2.bin)\nrebuild complete\n");
  expect_parity_as_before();
  expect_healthy();
  store("c", "still writable");
}

// A stripe kept on another disk through a symbolic link is rebuilt there:
// the link stays a link.
TEST_F(NeverWorseTest, StripesBehindSymbolicLinksStayOnTheirDisks) {
  fill(3);
  ASSERT_EQ(::mkdir(path("disk").c_str(), 0755), 0);
  ASSERT_EQ(::rename(stripe(3).c_str(), path("disk/s3.bin").c_str()), 0);
  ASSERT_EQ(::symlink("disk/s3.bin", stripe(3).c_str()), 0);
  ASSERT_EQ(::rename(parity(1).c_str(), path("disk/p1.bin").c_str()), 0);
  ASSERT_EQ(::symlink("disk/p1.bin", parity(1).c_str()), 0);
  ::unlink(path("disk/s3.bin").c_str());
  write_file(path("disk/p1.bin"), good_["p1.bin"] + "junk");
  run_result r = ps({"-rebuild"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "rebuilt data stripe d3 (s3.bin)\nrebuilt parity stripe p1 (p1.bin)\nrebuild complete\n");
  const auto now = snapshot_dir(dir_);
  EXPECT_EQ(now.at("s3.bin"), "-> disk/s3.bin");
  EXPECT_EQ(now.at("p1.bin"), "-> disk/p1.bin");
  EXPECT_EQ(read_file(path("disk/s3.bin")), good_["s3.bin"]);
  EXPECT_EQ(read_file(path("disk/p1.bin")), good_["p1.bin"]);
  EXPECT_EQ(snapshot_dir(path("disk")).size(), 2u);  // no temporary file left there
  expect_healthy();

  // A target whose directory cannot hold the temporary file.
  ::unlink(stripe(5).c_str());
  ASSERT_EQ(::symlink("gone/s5.bin", stripe(5).c_str()), 0);
  const auto before = snapshot_dir(dir_);
  r = ps({"-rebuild"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "planestore: directory 'gone' of data stripe d5 does not exist; mount or create it, then run -rebuild "
            "again\n");
  EXPECT_EQ(snapshot_dir(dir_), before);
}

// A stripe whose directory is gone (a disk not mounted): -rebuild names the
// directory and changes nothing there; once it is back, the run goes on.
TEST_F(RebuildTest, AMissingDirectoryIsNamed) {
  fill(3);
  std::string cfg = read_file(path("vol.cfg"));
  cfg.replace(cfg.find("s3.bin"), 6, "disk3/s3.bin");
  cfg.replace(cfg.find("p1.bin"), 6, "disk9/p1.bin");
  write_file(path("vol.cfg"), cfg);
  const auto before = snapshot_dir(dir_);  // neither disk3/s3.bin nor disk9/p1.bin
  const std::string data_gone =
      "planestore: directory 'disk3' of data stripe d3 does not exist; mount or create it, then run -rebuild again\n";
  run_result r = ps({"-rebuild"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, data_gone);
  EXPECT_EQ(snapshot_dir(dir_), before);

  ASSERT_EQ(::mkdir(path("disk3").c_str(), 0755), 0);
  r = ps({"-rebuild"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "rebuilt data stripe d3 (disk3/s3.bin)\n");
  EXPECT_EQ(r.err,
            "planestore: directory 'disk9' of parity stripe p1 does not exist; mount or create it, then run -rebuild "
            "again\n");
  EXPECT_EQ(snapshot_dir(path("disk3")), (std::map<std::string, std::string>{{"s3.bin", good_["s3.bin"]}}));
  EXPECT_EQ(snapshot_dir(dir_), before);

  ASSERT_EQ(::mkdir(path("disk9").c_str(), 0755), 0);
  r = ps({"-rebuild"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "rebuilt parity stripe p1 (disk9/p1.bin)\nrebuild complete\n");
  EXPECT_EQ(snapshot_dir(path("disk9")), (std::map<std::string, std::string>{{"p1.bin", good_["p1.bin"]}}));
}

// Two copies that agree on a record whose lengths are not its size's (a
// bch_len edited on both, the CRC made valid) do not form the chain a
// write leaves: the one good copy is the index, and theirs are rewritten.
TEST_F(NeverWorseTest, AgreeingCopiesWithImpossibleLengthsAreNotTheIndex) {
  write_config(3);
  init_volume();
  store("A", random_bytes(8000, 41));
  good_ = snapshot_dir(dir_);
  for (int p = 1; p < 3; ++p) {
    std::string s = read_file(parity(p));
    s[48] = 15;  // 16 BCH bytes, stated as 15
    refix_header_crc(s, 0);
    write_file(parity(p), s);
  }
  expect_reads("A", "");
  const run_result r = ps({"-rebuild"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "rebuilt parity stripe p1 (p1.bin)\nrebuilt parity stripe p2 (p2.bin)\nrebuild complete\n");
  expect_parity_as_before();
  expect_nothing_to_rebuild();
}

// The record read reaches for a name is the first of that name on a
// stripe, wherever it stands: its BCH bytes are tried, and a copy renamed
// by damage next to it does not take its place.
TEST_F(NeverWorseTest, TheRecordReadReachesIsTheOneKept) {
  // A duplicated record whose first copy lost a name bit, beside a second
  // stripe whose BCH bytes are garbled: read reaches the intact copy, and
  // the stripe that holds both names is left as it is (nothing tells which
  // name damage made, and one record cannot carry both).
  write_config(2);
  init_volume();
  store("alpha", random_bytes(3000, 42));
  good_ = snapshot_dir(dir_);
  std::string p0 = good_["p0.bin"] + good_["p0.bin"];
  p0[98] = '`';
  write_file(parity(0), p0);
  std::string p1 = good_["p1.bin"];
  for (std::size_t i = p1.size() - 16; i < p1.size(); ++i) p1[i] = static_cast<char>(~p1[i]);
  write_file(parity(1), p1);
  expect_reads("alpha", "");
  const auto before = snapshot_dir(dir_);
  run_result r = ps({"-rebuild"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "planestore: rebuild FAILED: parity stripe p0 holds a record for 'al`ha' that the index lacks; it is left "
            "as it is\n");
  EXPECT_EQ(snapshot_dir(dir_), before);
  expect_reads("alpha", "");

  // b's record stands first on p0 (a's is gone), followed by a copy with
  // garbled BCH bytes; p1's copy of b is garbled too.
  write_config(2);
  init_volume();
  files_.clear();
  store("a", random_bytes(3000, 43));
  store("b", random_bytes(3000, 44));
  good_ = snapshot_dir(dir_);
  const std::size_t b_at = 96 + 1 + 375 + 16;
  const std::string b_good = good_["p0.bin"].substr(b_at);
  std::string b_bad = b_good;
  for (std::size_t i = b_bad.size() - 16; i < b_bad.size(); ++i) b_bad[i] = static_cast<char>(~b_bad[i]);
  write_file(parity(0), b_good + b_bad);
  p1 = good_["p1.bin"];
  for (std::size_t i = p1.size() - 16; i < p1.size(); ++i) p1[i] = static_cast<char>(~p1[i]);
  write_file(parity(1), p1);
  expect_reads("a", "");
  expect_reads("b", "");
  r = ps({"-rebuild"});
  EXPECT_EQ(r.status, 0) << r.err;
  expect_reads("a", "");
  expect_reads("b", "");
}

// Records of empty files all take the same bytes of the data stripes; each
// copy pairs with the record of its own name, not with whichever stands at
// its position.
TEST_F(NeverWorseTest, EmptyFilesKeepTheirOwnNames) {
  write_config(2);
  init_volume();
  store("a", random_bytes(3000, 45));
  store("e1", "");
  store("e2", "");
  store("b", random_bytes(3000, 46));
  good_ = snapshot_dir(dir_);
  const std::string& p0 = good_["p0.bin"];
  const std::size_t e1_at = 96 + 1 + 375 + 16, e2_at = e1_at + 96 + 2;
  write_file(parity(0), p0.substr(0, e1_at) + p0.substr(e2_at));  // e1's record gone
  const run_result r = ps({"-rebuild"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "rebuilt parity stripe p0 (p0.bin)\nrebuild complete\n");
  expect_parity_as_before(2);
  expect_healthy();
}

// An empty file's record replaced by a copy of another empty file's: the
// copy pairs with the first file (same span, same digest) but read never
// reaches it by its name, which is the second's. The rewrite takes the
// index's name, so one run repairs it and a second finds nothing to do.
TEST_F(NeverWorseTest, AnUnreachableDuplicateNameIsNotKept) {
  write_config(3);
  init_volume();
  store("e1", "");
  store("e2", "");
  store("b", random_bytes(3000, 47));
  good_ = snapshot_dir(dir_);
  const std::string& p2 = good_["p2.bin"];
  const std::size_t e2_at = 96 + 2;
  write_file(parity(2), p2.substr(e2_at, 96 + 2) + p2.substr(e2_at));  // [e2, e2, b]
  const run_result r = ps({"-rebuild"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "rebuilt parity stripe p2 (p2.bin)\nrebuild complete\n");
  expect_parity_as_before();
  expect_healthy();
  expect_nothing_to_rebuild();
}

// A repair that changes which copy is the index: no copy forms a chain
// (p1's first header is damaged, the scan takes up again at bravo; p0
// holds a copy of bravo's record before it, stating a size its lengths do
// not fit), so p0's copy is the index and p1 is rewritten from it, with
// bravo's verified fields. Then p1 is a chain that the next choice
// prefers, and judged by it p0 is damaged: the same run goes on until
// nothing is left to do, so that a status of 0 means done.
TEST_F(NeverWorseTest, ARepairThatChangesTheIndexIsJudgedAgain) {
  write_config(2);
  init_volume();
  store("alpha", random_bytes(337, 48));
  store("bravo", "");
  good_ = snapshot_dir(dir_);
  const std::size_t bravo_at = 96 + 5 + 43 + 16;
  std::string p0 = good_["p0.bin"];
  p0.insert(bravo_at, p0.substr(bravo_at));
  p0[bravo_at + 16] = 16;  // the first copy's size
  refix_header_crc(p0, bravo_at);
  write_file(parity(0), p0);
  flip_bits(parity(1), {49});  // alpha's bch_len
  const run_result r = ps({"-rebuild"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "rebuilt parity stripe p1 (p1.bin)\n"
            "rebuilt parity stripe p0 (p0.bin)\nrebuilt parity stripe p1 (p1.bin)\n"
            "rebuild complete\n");
  EXPECT_EQ(r.err, "planestore: warning: index ends in a bad record\n");
  expect_parity_as_before(2);
  expect_healthy();
}

// Parity lines moved in the configuration: a stripe whose records state
// another row is not rewritten with the row of its new place.
TEST_F(NeverWorseTest, MovedParityLinesAreNotRewritten) {
  fill(3);
  std::string cfg = read_file(path("vol.cfg"));
  const std::size_t p0 = cfg.find("parity:p0"), p1 = cfg.find("parity:p1"), p2 = cfg.find("parity:p2");
  write_file(path("vol.cfg"), cfg.substr(0, p0) + cfg.substr(p1, p2 - p1) + cfg.substr(p0, p1 - p0) + cfg.substr(p2));
  write_file(parity(1), good_["p1.bin"] + "junk");
  const auto before = snapshot_dir(dir_);
  const run_result r = ps({"-rebuild"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err,
            "planestore: warning: index ends in a bad record\n"
            "planestore: rebuild FAILED: parity stripe p1 holds parity row 1 where the configuration puts row 0 "
            "(parity lines moved?); it is left as it is\n");
  EXPECT_EQ(snapshot_dir(dir_), before);
}

// An interrupted write's tail is cut only when no intact header on any
// parity stripe claims its bytes, and only behind a record cut short.
TEST_F(NeverWorseTest, TrimNeverCutsBytesARecordClaims) {
  // c's record is intact on p1, whose copy of b's record was moved (so p1
  // is not the index); p0 ends in a torn header of c's record, the shape a
  // killed write leaves. c reads back through p1 and must keep its bytes.
  write_config(2);
  init_volume();
  store("a", random_bytes(3000, 31));
  store("b", random_bytes(4000, 32));
  store("c", random_bytes(5000, 33));
  good_ = snapshot_dir(dir_);
  const std::size_t b_at = 96 + 1 + 375 + 16, c_at = b_at + 96 + 1 + 500 + 16;
  write_file(parity(0), good_["p0.bin"].substr(0, c_at + 50));
  std::string p1 = good_["p1.bin"];
  p1[b_at + 24] = static_cast<char>(p1[b_at + 24] + 1);
  refix_header_crc(p1, b_at);
  write_file(parity(1), p1);
  expect_reads("c", "");
  auto before = snapshot_dir(dir_);
  run_result r = ps({"-rebuild"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  const std::string lost_all =
      "planestore: warning: index ends in a bad record\n"
      "planestore: rebuild FAILED: 8 data stripe(s) lost (d0, d1, d2, d3, d4, d5, d6, d7) but only 0 parity stripe(s) survive; 0 parity row(s) "
      "can rebuild at most 0 lost stripe(s)\n";
  EXPECT_EQ(r.err.substr(0, lost_all.size()), lost_all);
  EXPECT_EQ(snapshot_dir(dir_), before);
  expect_reads("c", "");

  // A whole record behind a field the scan refuses (parity row 3, with a
  // valid CRC) is not a record cut short: its file's bytes stay.
  write_config(1);
  init_volume();
  files_.clear();
  store("a", random_bytes(3000, 31));
  store("b", random_bytes(4000, 32));
  good_ = snapshot_dir(dir_);
  std::string p0 = good_["p0.bin"];
  p0[b_at + 5] = 3;
  refix_header_crc(p0, b_at);
  write_file(parity(0), p0);
  before = snapshot_dir(dir_);
  r = ps({"-rebuild"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.substr(0, lost_all.size()), lost_all);
  EXPECT_EQ(snapshot_dir(dir_), before);
}

// The states a killed write leaves, built from the volume before and after
// a successful write of "c".
class InterruptedWriteTest : public RebuildTest {
 protected:
  void SetUp() override {
    RebuildTest::SetUp();
  }
  void prepare(int parities) {
    fill(parities);
    store("c", random_bytes(9000, 13));  // 1125 bytes per stripe
    after_ = snapshot_dir(dir_);
  }
  void restore_before() {
    for (const auto& [name, bytes] : good_) write_file(path(name), bytes);
  }
  std::map<std::string, std::string> after_;
};

TEST_F(InterruptedWriteTest, TailOnTheFirstDataStripes) {
  prepare(1);
  restore_before();
  for (int k = 0; k <= 5; ++k) {
    const std::string& full = after_[strf("s%d.bin", k)];
    write_file(stripe(k), k == 5 ? full.substr(0, full.size() - 500) : full);
  }
  const run_result r = ps({"-rebuild"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string out;
  for (int k = 0; k <= 5; ++k)
    out += strf("trimmed data stripe d%d (s%d.bin): %d bytes of an interrupted write removed\n", k, k,
                k == 5 ? 625 : 1125);
  EXPECT_EQ(r.out, out + "rebuild complete\n");
  files_.erase("c");
  expect_parity_as_before(1);
  expect_healthy();
  store("c", "written again");
}

TEST_F(InterruptedWriteTest, AllEightLongerWithAPartialFirstRecord) {
  prepare(3);
  restore_before();
  for (int k = 0; k < 8; ++k) write_file(stripe(k), after_[strf("s%d.bin", k)]);
  write_file(parity(0), after_["p0.bin"].substr(0, good_["p0.bin"].size() + 50));
  const run_result r = ps({"-rebuild"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string out;
  for (int k = 0; k < 8; ++k)
    out += strf("trimmed data stripe d%d (s%d.bin): 1125 bytes of an interrupted write removed\n", k, k);
  EXPECT_EQ(r.out, out + "trimmed parity stripe p0 (p0.bin): 50 bytes of an interrupted write removed\nrebuild complete\n");
  files_.erase("c");
  expect_parity_as_before();
  expect_healthy();
  store("c", "written again");
}

// The tails of one interrupted write are cut in one run: when the parity
// phase then fails (here on a damaged read-only stripe), the next run
// finds nothing of the write left to cut and changes nothing.
TEST_F(InterruptedWriteTest, TailsCutTogetherWhenTheParityPhaseFails) {
  prepare(2);
  restore_before();
  std::string cfg = read_file(path("vol.cfg"));
  cfg.replace(cfg.find("p1.bin:rw"), 9, "p1.bin:ro");
  write_file(path("vol.cfg"), cfg);
  for (int k = 0; k < 8; ++k) write_file(stripe(k), after_[strf("s%d.bin", k)]);
  write_file(parity(0), after_["p0.bin"].substr(0, good_["p0.bin"].size() + 50));
  write_file(parity(1), good_["p1.bin"].substr(0, 100));
  run_result r = ps({"-rebuild"});
  EXPECT_EQ(r.status, 3);
  std::string out;
  for (int k = 0; k < 8; ++k)
    out += strf("trimmed data stripe d%d (s%d.bin): 1125 bytes of an interrupted write removed\n", k, k);
  EXPECT_EQ(r.out, out + "trimmed parity stripe p0 (p0.bin): 50 bytes of an interrupted write removed\n");
  EXPECT_EQ(r.err,
            "planestore: warning: index ends in a bad record\n"
            "planestore: parity stripe p1 is read-only and damaged; cannot rebuild it\n");
  EXPECT_EQ(read_file(parity(0)), good_["p0.bin"]);
  const auto left = snapshot_dir(dir_);
  r = ps({"-rebuild"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "planestore: parity stripe p1 is read-only and damaged; cannot rebuild it\n");
  EXPECT_EQ(snapshot_dir(dir_), left);
}

TEST_F(InterruptedWriteTest, RecordWithItsPayloadCutShort) {
  prepare(3);
  restore_before();
  for (int k = 0; k < 8; ++k) write_file(stripe(k), after_[strf("s%d.bin", k)]);
  write_file(parity(0), after_["p0.bin"].substr(0, good_["p0.bin"].size() + 96 + 1 + 600));
  const run_result r = ps({"-rebuild"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "rebuilt parity stripe p0 (p0.bin)\nrebuilt parity stripe p1 (p1.bin)\n"
            "rebuilt parity stripe p2 (p2.bin)\nrebuild complete\n");
  for (int p = 0; p < 3; ++p) EXPECT_EQ(read_file(parity(p)), after_[strf("p%d.bin", p)]) << p;
  good_ = after_;
  expect_healthy();
  store("d", "and another");
}

// What a write killed part-way leaves under the order of writing in three
// flushed rounds (pending headers, data, digests), built from the volume
// before and after a successful write of "c": c's record on parity stripe
// p is after[p] from before[p].size(), and its pending form has a zero
// digest and the CRC complemented.
class KilledWriteTest : public InterruptedWriteTest {
 protected:
  std::string record_of_c(int p) const {
    const std::string& b = good_.at(strf("p%d.bin", p));
    return after_.at(strf("p%d.bin", p)).substr(b.size());
  }
  std::string pending_of_c(int p) const {
    std::string r = record_of_c(p);
    for (int i = 56; i < 88; ++i) r[i] = 0;
    const std::uint32_t crc = ~crc32_bitwise(r.substr(0, 88));
    for (int i = 0; i < 4; ++i) r[88 + i] = static_cast<char>(crc >> (8 * i));
    return r;
  }
  // The stripe and parity files only (the test's own files beside them
  // are not the volume).
  static std::map<std::string, std::string> volume_of(const std::map<std::string, std::string>& all) {
    std::map<std::string, std::string> v;
    for (const auto& [name, bytes] : all)
      if (name.size() == 6 && (name[0] == 's' || name[0] == 'p') && name.substr(2) == ".bin") v[name] = bytes;
    return v;
  }
  std::string differs_from(const std::map<std::string, std::string>& want) const {
    return diff_snapshots(volume_of(snapshot_dir(dir_)), volume_of(want));
  }
  // c's record on parity stripe p with its commit (header bytes 56..91,
  // the digest and the CRC) torn: the bytes i (0..35) for which written(i)
  // holds are on disk, the others still hold the pending form.
  std::string torn_of_c(int p, const std::function<bool(int)>& written) const {
    std::string r = pending_of_c(p);
    const std::string done = record_of_c(p);
    for (int i = 0; i < kCommitBytes; ++i)
      if (written(i)) r[56 + i] = done[56 + i];
    return r;
  }
  static constexpr int kCommitBytes = 36;
  // As prepare, with empty files stored before c until c's commit (header
  // bytes 56..91 of its record; from 16 for a stream's) lies across the end
  // of a 512-byte sector: the sector ends before commit byte `at` (1..35;
  // 1..75). Every parity stripe holds the same records, so the boundary
  // falls there on each.
  void prepare_across_a_sector(int parities, int at, std::size_t commit_from = 56) {
    fill(parities);
    std::size_t need =
        (512 - (read_file(parity(0)).size() + commit_from + static_cast<std::size_t>(at)) % 512) % 512;
    for (int pad = 0; need != 0; ++pad) {
      // An empty file's record is 96 bytes and its name (1..255).
      if (need < 97) need += 512;
      const std::size_t take = need <= 351 ? need : std::min<std::size_t>(351, need - 97);
      std::string name = strf("pad%d", pad);
      name.resize(take - 96, 'x');
      store(name, "");
      need -= take;
    }
    good_ = snapshot_dir(dir_);
    store("c", random_bytes(9000, 13));
    after_ = snapshot_dir(dir_);
  }
  // c's record on p as a write from a stream leaves it before its commit:
  // no length stated (size, stripe_len, parity_len, bch_len all ones), a
  // zero digest, the CRC complemented; with the commit bytes (header bytes
  // 16..91) for which written(i) holds on disk.
  std::string stream_pending_of_c(int p, const std::function<bool(int)>& written = [](int) { return false; }) const {
    const std::string done = record_of_c(p);
    std::string r = done;
    for (int i = 16; i < 24; ++i) r[i] = '\xff';
    for (int i = 32; i < 56; ++i) r[i] = '\xff';
    for (int i = 56; i < 88; ++i) r[i] = 0;
    const std::uint32_t crc = ~crc32_bitwise(r.substr(0, 88));
    for (int i = 0; i < 4; ++i) r[88 + i] = static_cast<char>(crc >> (8 * i));
    for (int i = 0; i < kStreamCommitBytes; ++i)
      if (written(i)) r[16 + i] = done[16 + i];
    return r;
  }
  static constexpr int kStreamCommitBytes = 76;
  // What -rebuild prints when it cuts every tail c left with its data
  // round done.
  std::string all_of_c_trimmed(int parities) const {
    std::string out;
    for (int k = 0; k < 8; ++k)
      out += strf("trimmed data stripe d%d (s%d.bin): 1125 bytes of an interrupted write removed\n", k, k);
    for (int p = 0; p < parities; ++p)
      out += strf("trimmed parity stripe p%d (p%d.bin): %zu bytes of an interrupted write removed\n", p, p,
                  record_of_c(p).size());
    return out + "rebuild complete\n";
  }
  // Data stripe k with the first `extra` bytes of c's span after it.
  void data_longer(int k, std::size_t extra) {
    write_file(stripe(k), after_[strf("s%d.bin", k)].substr(0, good_[strf("s%d.bin", k)].size() + extra));
  }
  // The volume is as before c, every earlier file reads back, and c can be
  // written again.
  void expect_as_before() {
    EXPECT_EQ(differs_from(good_), "");
    files_.erase("c");
    expect_healthy();
    store("c", random_bytes(9000, 13));
    EXPECT_EQ(differs_from(after_), "");
  }
};

TEST_F(KilledWriteTest, DataRoundCutShort) {
  prepare(3);
  restore_before();
  // Each data stripe kept a different prefix of its plane (c's span is
  // 1125 bytes); p0 holds the pending record whole, p1 cut short in its
  // row, p2 only its header and name.
  const std::size_t extra[8] = {0, 1125, 500, 1, 1124, 0, 700, 300};
  for (int k = 0; k < 8; ++k) data_longer(k, extra[k]);
  write_file(parity(0), good_["p0.bin"] + pending_of_c(0));
  write_file(parity(1), good_["p1.bin"] + pending_of_c(1).substr(0, 96 + 1 + 600));
  write_file(parity(2), good_["p2.bin"] + pending_of_c(2).substr(0, 96 + 1));
  const run_result r = ps({"-rebuild"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "planestore: warning: index ends in a bad record\n");
  std::string out;
  for (int k = 0; k < 8; ++k)
    if (extra[k] > 0)
      out += strf("trimmed data stripe d%d (s%d.bin): %zu bytes of an interrupted write removed\n", k, k, extra[k]);
  out += strf("trimmed parity stripe p0 (p0.bin): %zu bytes of an interrupted write removed\n",
              pending_of_c(0).size());
  out += "trimmed parity stripe p1 (p1.bin): 697 bytes of an interrupted write removed\n";
  out += "trimmed parity stripe p2 (p2.bin): 97 bytes of an interrupted write removed\n";
  EXPECT_EQ(r.out, out + "rebuild complete\n");
  expect_as_before();
}

TEST_F(KilledWriteTest, PendingRoundCutShort) {
  prepare(3);
  restore_before();
  // The data stripes untouched; p0 has the pending header and name, p1 a
  // torn pending header, p2 nothing yet.
  write_file(parity(0), good_["p0.bin"] + pending_of_c(0).substr(0, 97));
  write_file(parity(1), good_["p1.bin"] + pending_of_c(1).substr(0, 40));
  const run_result r = ps({"-rebuild"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "planestore: warning: index ends in a bad record\n");
  EXPECT_EQ(r.out,
            "trimmed parity stripe p0 (p0.bin): 97 bytes of an interrupted write removed\n"
            "trimmed parity stripe p1 (p1.bin): 40 bytes of an interrupted write removed\n"
            "rebuild complete\n");
  expect_as_before();
}

// The commit whole on p0 only: c is in the index, and the stripes where it
// is still pending or torn are rewritten, never cut.
TEST_F(KilledWriteTest, CommitRoundCutShort) {
  prepare(3);
  const auto whole = after_;
  for (const int torn : {0, 1, 35}) {  // commit bytes on disk on p1 and p2 (a prefix), 0: still pending
    SCOPED_TRACE(torn);
    restore_dir(dir_, whole);
    write_file(parity(1), good_["p1.bin"] + torn_of_c(1, [&](int i) { return i < torn; }));
    write_file(parity(2), good_["p2.bin"] + torn_of_c(2, [&](int i) { return i >= kCommitBytes - torn; }));
    const run_result r = ps({"-rebuild"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "rebuilt parity stripe p1 (p1.bin)\nrebuilt parity stripe p2 (p2.bin)\nrebuild complete\n");
    EXPECT_EQ(differs_from(whole), "");
  }
  good_ = after_;
  expect_healthy();
}

// A commit torn on one stripe while another still holds the pending
// header whole (the write was under way, and never committed there):
// whatever mix of the commit's bytes reached the torn stripe, at every
// split and at random, one -rebuild cuts every tail c left.
TEST_F(KilledWriteTest, CommitTornAtEveryByte) {
  const std::uint32_t seed = 1925;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  const int parities = 3;
  prepare(parities);
  const auto torn_volume = [&](const std::function<std::string(int)>& tail_of_c) {
    restore_before();
    for (int k = 0; k < 8; ++k) write_file(stripe(k), after_[strf("s%d.bin", k)]);
    for (int p = 0; p < parities; ++p) write_file(parity(p), good_[strf("p%d.bin", p)] + tail_of_c(p));
    const run_result r = ps({"-rebuild"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, all_of_c_trimmed(parities));
    EXPECT_EQ(r.err, "planestore: warning: index ends in a bad record\n");
    EXPECT_EQ(differs_from(good_), "");
  };
  // Every byte in the release build; a sample under the sanitizers,
  // where each run costs many times more.
  const int step = PLANESTORE_SANITIZED ? 5 : 1;
  for (int q = 0; q < parities; ++q)
    for (int cut = 1; cut < kCommitBytes; cut += step)
      for (const bool prefix : {true, false}) {
        SCOPED_TRACE(testing::Message() << "p" << q << ", " << (prefix ? "first " : "last ") << cut
                                        << " commit bytes written");
        const auto written = [&](int i) { return prefix ? i < cut : i >= kCommitBytes - cut; };
        torn_volume([&](int p) { return p == q ? torn_of_c(p, written) : pending_of_c(p); });
      }
  for (int round = 0; round < 20; round += step) {
    constexpr std::uint64_t kWhole = (std::uint64_t{1} << kCommitBytes) - 1;
    std::uint64_t masks[3] = {};
    for (auto& m : masks) {
      m = (std::uint64_t{rng()} << 32 | rng()) & kWhole;
      if (m == kWhole) m ^= std::uint64_t{1} << (rng() % kCommitBytes);  // a whole commit is no tear
    }
    masks[rng() % 3] = 0;  // one stripe still pending whole
    SCOPED_TRACE(testing::Message() << "random byte mix " << round);
    torn_volume([&](int p) { return torn_of_c(p, [&](int i) { return (masks[p] >> i & 1) != 0; }); });
  }
  expect_as_before();
}

// Where no stripe holds the pending header whole (a single parity stripe,
// or the commit torn on every one), nothing but the tear itself tells an
// unfinished write from a committed header damaged since (a zeroed digest
// byte is its pending form), so only a tear a power cut can make counts:
// the commit's 36 bytes split where a sector ends. c's commit is placed
// across a sector boundary before each of its bytes in turn; split there
// (the bytes before it written and those after it pending, or the other
// way round, on each stripe) one -rebuild cuts every tail c left; the same
// bytes split one byte off it are left as they are.
TEST_F(KilledWriteTest, CommitTornWhereASectorEnds) {
  const int step = PLANESTORE_SANITIZED ? 7 : 1;
  for (const int parities : {1, 3})
    for (int at = 1; at < kCommitBytes; at += step) {
      SCOPED_TRACE(testing::Message() << parities << " parity, a sector ends before commit byte " << at);
      prepare_across_a_sector(parities, at);
      // The volume with c's commit split before byte `split` on every
      // stripe: the first bytes written (or, alternately, the last).
      const auto torn_volume = [&](int split, bool prefix) {
        restore_before();
        for (int k = 0; k < 8; ++k) write_file(stripe(k), after_[strf("s%d.bin", k)]);
        for (int p = 0; p < parities; ++p) {
          const bool first = prefix != (p % 2 == 1);
          write_file(parity(p), good_[strf("p%d.bin", p)] +
                                    torn_of_c(p, [&](int i) { return first ? i < split : i >= split; }));
        }
      };
      for (const bool prefix : {true, false}) {
        SCOPED_TRACE(prefix ? "the first bytes written" : "the last bytes written");
        torn_volume(at, prefix);
        const run_result r = ps({"-rebuild"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out, all_of_c_trimmed(parities));
        EXPECT_EQ(differs_from(good_), "");

        torn_volume(at + 1 < kCommitBytes ? at + 1 : at - 1, prefix);
        const auto left = snapshot_dir(dir_);
        const run_result kept = ps({"-rebuild"});
        EXPECT_EQ(kept.status, 3) << kept.out << kept.err;
        EXPECT_EQ(differs_from(left), "");
      }
    }
}

// The first write of an empty volume killed during or after its data
// round (or in its first): no copy of an index anywhere, every parity
// stripe holding only the write's pending record, whole, cut short, or
// with its commit torn. One run cuts the volume back to empty, and the
// write can be made again.
TEST_F(KilledWriteTest, FirstWriteKilled) {
  write_config(3);
  init_volume();
  good_ = snapshot_dir(dir_);
  store("c", random_bytes(9000, 13));
  after_ = snapshot_dir(dir_);
  const std::size_t all[8] = {1125, 1125, 1125, 1125, 1125, 1125, 1125, 1125};
  const std::size_t some[8] = {0, 1125, 500, 1, 1124, 0, 700, 300};
  const std::size_t none[8] = {};
  struct state {
    const char* what;
    const std::size_t* extra;
    std::function<std::string(int)> parity;
  };
  const state states[] = {
      {"data round cut short", some,
       [&](int p) { return p == 0 ? pending_of_c(0) : pending_of_c(p).substr(0, p == 1 ? 96 + 1 + 600 : 96 + 1); }},
      {"data round done", all, [&](int p) { return pending_of_c(p); }},
      {"commit torn on two stripes, the third still pending", all,
       [&](int p) { return torn_of_c(p, [&](int i) { return p == 1 ? i >= 20 : i < 10 * p; }); }},
      {"first round cut short", none, [&](int p) { return pending_of_c(p).substr(0, 10 + 30 * p); }},
  };
  for (const state& st : states) {
    SCOPED_TRACE(st.what);
    restore_dir(dir_, good_);
    std::string out;
    for (int k = 0; k < 8; ++k) {
      data_longer(k, st.extra[k]);
      if (st.extra[k] > 0)
        out += strf("trimmed data stripe d%d (s%d.bin): %zu bytes of an interrupted write removed\n", k, k,
                    st.extra[k]);
    }
    for (int p = 0; p < 3; ++p) {
      const std::string tail = st.parity(p);
      write_file(parity(p), tail);
      out += strf("trimmed parity stripe p%d (p%d.bin): %zu bytes of an interrupted write removed\n", p, p,
                  tail.size());
    }
    const run_result r = ps({"-rebuild"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, out + "rebuild complete\n");
    EXPECT_EQ(r.err, "planestore: warning: index ends in a bad record\n");
    EXPECT_EQ(differs_from(good_), "");
  }
  expect_as_before();
}

// A write from a stream cut off in each state its flushes allow: its
// pending records (stating no length) cut short in the first round; the
// rows of a stream under way behind them, the data stripes each longer by
// any part of their planes, the BCH bytes still waiting in their own files;
// those bytes being placed after the rows; everything in place and not
// committed; the commit (which writes the lengths too) torn on some stripes
// in any mix while another still holds the pending header. One -rebuild
// cuts every tail and removes the waiting files.
TEST_F(KilledWriteTest, StreamedWriteStatesMendedByOneRebuild) {
  const std::uint32_t seed = 2718;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  prepare(3);
  const std::size_t all[8] = {1125, 1125, 1125, 1125, 1125, 1125, 1125, 1125};
  const std::size_t some[8] = {0, 1125, 500, 1, 1124, 0, 700, 300};
  const std::size_t none[8] = {};
  const std::size_t rows_end = 96 + 1 + 1125;  // c's header, name and rows
  std::vector<bool> mix(kStreamCommitBytes);  // commit bytes written on p2: any mix but the whole
  for (int i = 0; i < kStreamCommitBytes; ++i) mix[i] = rng() % 2 == 1;
  mix[rng() % kStreamCommitBytes] = false;
  struct state {
    const char* what;
    const std::size_t* extra;
    std::function<std::string(int)> parity;
  };
  const state states[] = {
      {"first round cut short", none,
       [&](int p) { return stream_pending_of_c(p).substr(0, p == 0 ? 40 : p == 1 ? 96 : 0); }},
      {"stream under way", some,
       [&](int p) { return stream_pending_of_c(p).substr(0, p == 0 ? 97 + 600 : p == 1 ? 97 : rows_end); }},
      {"BCH bytes being placed", all,
       [&](int p) {
         const std::string r = stream_pending_of_c(p);  // p0 placed whole, p1 begun, p2 all but 5 bytes
         return r.substr(0, p == 0 ? r.size() : p == 1 ? rows_end + 10 : r.size() - 5);
       }},
      {"all in place, no commit", all, [&](int p) { return stream_pending_of_c(p); }},
      {"commit torn beside one still pending", all,
       [&](int p) {
         return stream_pending_of_c(p, [&](int i) { return p == 1 ? i < 30 : p == 2 && static_cast<bool>(mix[i]); });
       }},
  };
  for (const state& st : states) {
    SCOPED_TRACE(st.what);
    restore_before();
    std::string out;
    for (int k = 0; k < 8; ++k) {
      data_longer(k, st.extra[k]);
      if (st.extra[k] > 0)
        out += strf("trimmed data stripe d%d (s%d.bin): %zu bytes of an interrupted write removed\n", k, k,
                    st.extra[k]);
    }
    for (int p = 0; p < 3; ++p) {
      const std::string tail = st.parity(p);
      write_file(parity(p), good_[strf("p%d.bin", p)] + tail);
      write_file(path(strf("p%d.bin.pending-bch", p)), "the BCH bytes so far");
      if (!tail.empty())
        out += strf("trimmed parity stripe p%d (p%d.bin): %zu bytes of an interrupted write removed\n", p, p,
                    tail.size());
    }
    const run_result r = ps({"-rebuild"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, out + "rebuild complete\n");
    EXPECT_EQ(r.err, "planestore: warning: index ends in a bad record\n");
    EXPECT_EQ(differs_from(good_), "");
    for (int p = 0; p < 3; ++p) EXPECT_FALSE(file_exists(path(strf("p%d.bin.pending-bch", p)))) << p;
  }
  expect_as_before();
}

// A stream's commit torn on every stripe (or on its only one): its 76
// bytes split where a sector ends, before each field's first byte and last
// and within the digest, with the lengths, the digest and both forms worked
// out from the data stripes (the size is one of the eight the span
// allows). Split there, one -rebuild cuts every tail; one byte off it,
// nothing is taken for a tear.
TEST_F(KilledWriteTest, StreamedCommitTornWhereASectorEnds) {
  for (const int parities : {1, 3})
    for (const int at : {1, 7, 8, 16, 17, 39, 40, 41, 60, 72, 75}) {
      SCOPED_TRACE(testing::Message() << parities << " parity, a sector ends before commit byte " << at);
      prepare_across_a_sector(parities, at, 16);
      const auto torn_volume = [&](int split, bool prefix) {
        restore_before();
        for (int k = 0; k < 8; ++k) write_file(stripe(k), after_[strf("s%d.bin", k)]);
        for (int p = 0; p < parities; ++p) {
          const bool first = prefix != (p % 2 == 1);
          write_file(parity(p), good_[strf("p%d.bin", p)] +
                                    stream_pending_of_c(p, [&](int i) { return first ? i < split : i >= split; }));
        }
      };
      for (const bool prefix : {true, false}) {
        SCOPED_TRACE(prefix ? "the first bytes written" : "the last bytes written");
        torn_volume(at, prefix);
        const run_result r = ps({"-rebuild"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out, all_of_c_trimmed(parities));
        EXPECT_EQ(differs_from(good_), "");

        // (Header bytes 24..31, the span's offset, are alike in both
        // forms: split among them is split at either end.)
        torn_volume(at == 8 ? 7 : at + 1 < kStreamCommitBytes ? at + 1 : at - 1, prefix);
        const auto left = snapshot_dir(dir_);
        const run_result kept = ps({"-rebuild"});
        EXPECT_EQ(kept.status, 3) << kept.out << kept.err;
        EXPECT_EQ(differs_from(left), "");
      }
    }
}

// A write from a pipe killed (SIGKILL) at each of its I/O calls in turn,
// onto an empty volume and onto one holding files: one -rebuild ends with
// 0 and leaves the volume as before the write, or with the file stored
// whole, and no waiting BCH file behind.
TEST_F(KilledWriteTest, StreamedWriteKilledAtEveryStep) {
  const std::string c = random_bytes(9000, 13);
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "first write" : "fourth write");
    if (first) {
      write_config(3);
      init_volume();
      good_ = snapshot_dir(dir_);
      store("c", c);
      after_ = snapshot_dir(dir_);
    } else {
      prepare(3);
    }
    int killed = 0;
    for (int n = 1;; n += PLANESTORE_SANITIZED ? 3 : 1) {
      SCOPED_TRACE(testing::Message() << "killed at I/O call " << n);
      restore_dir(dir_, good_);
      const run_result w = run_forked(dir_, {"planestore", "-c", "vol.cfg", "write", "/dev/stdin", "c"}, [&, n] {
        if (!stdin_from_pipe(c)) ::_exit(127);
        set_signal_countdown(n, SIGKILL);
      });
      if (w.status == 0) break;  // the write's last call came before the nth
      ASSERT_EQ(w.status, 128 + SIGKILL) << w.err;
      ++killed;
      const run_result r = ps({"-rebuild"});
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      const std::string as_before = differs_from(good_), stored = differs_from(after_);
      EXPECT_TRUE(as_before.empty() || stored.empty()) << as_before << stored << r.out << r.err;
      for (int p = 0; p < 3; ++p) EXPECT_FALSE(file_exists(path(strf("p%d.bin.pending-bch", p))));
    }
    EXPECT_GT(killed, 10);
  }
}

// A write that fails part-way undoes itself; killed (SIGKILL) at each call
// of that undo, it leaves what one -rebuild makes the volume as it was
// before: the data stripes go first, so the pending records stay as
// evidence to the last.
TEST_F(KilledWriteTest, KilledDuringItsUndo) {
  prepare(3);
  const std::string c = random_bytes(9000, 13);
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "from a pipe" : "from a file");
    const std::vector<std::string> argv = {"planestore", "-c", "vol.cfg", "write", streamed ? "/dev/stdin" : "c.in", "c"};
    const auto run = [&](int fault, int kill) {
      restore_dir(dir_, good_);
      write_file(path("c.in"), c);
      return run_forked(dir_, argv, [&, fault, kill] {
        if (streamed && !stdin_from_pipe(c)) ::_exit(127);
        set_chunk_target(2048);  // a write of several chunks, as a large one is
        set_fault_countdown(fault);
        if (kill > 0) set_signal_countdown(kill, SIGKILL);
      });
    };
    // The flush of data stripe 7, when every plane and row is written:
    // failed, it starts the undo with all eight data stripes longer. (The
    // last call failing so; its write comes first.)
    int target = 0;
    for (int n = 1; n < 120; ++n)  // a failed call need not end the write (a cache read)
      if (run(n, 0).err.rfind("planestore: cannot write s7.bin", 0) == 0) target = n;
    ASSERT_GT(target, 0);
    int killed = 0;
    for (int j = 1;; ++j) {
      SCOPED_TRACE(testing::Message() << "killed at undo call " << j);
      const run_result w = run(target, target + j);
      if (w.status != 128 + SIGKILL) break;  // the undo's last call came before
      ++killed;
      const run_result r = ps({"-rebuild"});
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(differs_from(good_), "") << r.out << r.err;
    }
    EXPECT_GT(killed, 8);
  }
}

// A write killed (SIGKILL) at each of its I/O calls in turn, onto an empty
// volume and onto one holding files: whatever it left, one -rebuild ends
// with 0 and leaves the volume byte for byte as before the write, or with
// the file stored whole when the kill came after its commit.
TEST_F(KilledWriteTest, KilledAtEveryStep) {
  const std::string c = random_bytes(9000, 13);
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "first write" : "fourth write");
    if (first) {
      write_config(3);
      init_volume();
      good_ = snapshot_dir(dir_);
      store("c", c);
      after_ = snapshot_dir(dir_);
    } else {
      prepare(3);
    }
    int killed = 0;
    for (int n = 1;; n += PLANESTORE_SANITIZED ? 3 : 1) {
      SCOPED_TRACE(testing::Message() << "killed at I/O call " << n);
      restore_dir(dir_, good_);
      write_file(path("c.in"), c);
      const run_result w =
          run_forked(dir_, {"planestore", "-c", "vol.cfg", "write", "c.in", "c"}, [n] { set_signal_countdown(n, SIGKILL); });
      if (w.status == 0) break;  // the write's last call came before the nth
      ASSERT_EQ(w.status, 128 + SIGKILL) << w.err;
      ++killed;
      const run_result r = ps({"-rebuild"});
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      const std::string as_before = differs_from(good_), stored = differs_from(after_);
      EXPECT_TRUE(as_before.empty() || stored.empty()) << as_before << stored << r.out << r.err;
    }
    EXPECT_GT(killed, 10);
  }
}

// A write after one that was killed does not bury its record behind the
// unfinished one (read would never reach it): it asks for -rebuild.
TEST_F(KilledWriteTest, NextWriteAsksForRebuild) {
  prepare(3);
  restore_before();
  for (int p = 0; p < 3; ++p) write_file(parity(p), good_[strf("p%d.bin", p)] + pending_of_c(p).substr(0, 97));
  write_file(path("d"), "another file");
  const auto before = snapshot_dir(dir_);
  run_result r = ps({"write", "d"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "planestore: the volume holds an interrupted write; run -rebuild\n");
  EXPECT_EQ(snapshot_dir(dir_), before);
  r = ps({"-rebuild"});
  EXPECT_EQ(r.status, 0) << r.err;
  store("d", "another file");
}

// What a killed write cannot leave is not taken for one: a torn pending
// header beside data stripes longer by amounts no order of writing leaves
// (the first round is flushed before any data is written), a committed
// header damaged in its digest or CRC, or a run of zeros.
TEST_F(KilledWriteTest, NotEvidence) {
  prepare(1);
  restore_before();
  const std::size_t extra[8] = {1125, 500, 1125, 0, 0, 0, 0, 0};
  for (int k = 0; k < 8; ++k) data_longer(k, extra[k]);
  write_file(parity(0), good_["p0.bin"] + pending_of_c(0).substr(0, 40));
  auto before = snapshot_dir(dir_);
  run_result r = ps({"-rebuild"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("3 data stripe(s) lost (d0, d1, d2)"), std::string::npos) << r.err;
  EXPECT_EQ(differs_from(before), "");

  // c committed on its only parity stripe, then a bit of its digest or
  // its CRC changed: the header reads as bad, but no tear leaves a byte
  // that is neither the pending form's nor the commit's, so c's bytes stay.
  for (const std::size_t at : {60, 89}) {
    SCOPED_TRACE(at);
    for (int k = 0; k < 8; ++k) write_file(stripe(k), after_[strf("s%d.bin", k)]);
    std::string damaged = record_of_c(0);
    damaged[at] = static_cast<char>(damaged[at] ^ 0x10);
    ASSERT_NE(damaged[at], pending_of_c(0)[at]);
    write_file(parity(0), good_["p0.bin"] + damaged);
    before = snapshot_dir(dir_);
    r = ps({"-rebuild"});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("8 data stripe(s) lost (d0, d1, d2, d3, d4, d5, d6, d7) but only 0 parity"), std::string::npos)
        << r.err;
    EXPECT_EQ(differs_from(before), "");
  }

  restore_before();
  write_file(parity(0), good_["p0.bin"] + std::string(96 + 1, '\0'));
  r = ps({"-rebuild"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "rebuilt parity stripe p0 (p0.bin)\nrebuild complete\n");
  EXPECT_EQ(differs_from(good_), "");
}

// In-process: every I/O call of a -rebuild run failed in turn, as an error
// and as a short write. After each, every stripe file is either as the
// damage left it or as it was before the damage (never a third state),
// every file reads back, and a second run finishes the job. One worker, so
// that the nth call is the same call every time.
TEST_F(RebuildTest, EveryFailurePointLeavesTheVolumeNoWorse) {
  fill(3);
  lose(2);
  ::unlink(parity(1).c_str());
  std::string s5 = read_file(stripe(5));
  s5[200] ^= 0x04;  // corrected by BCH, never copied into the rebuilt stripe
  write_file(stripe(5), s5);
  const auto damaged = snapshot_dir(dir_);
  auto healthy = good_;
  healthy["s5.bin"] = s5;
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  set_worker_count(1);
  volume_config cfg;
  ASSERT_EQ(load_config(cfg, "vol.cfg"), 0);
  std::string last_out, last_err;
  const auto rebuild = [&](int n, fault_kind kind, int& calls) {
    set_fault_countdown(n, false, kind == fault_kind::short_write ? ENOSPC : EIO, kind);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = cmd_rebuild(cfg, {});
    last_out = testing::internal::GetCapturedStdout();
    last_err = testing::internal::GetCapturedStderr();
    calls = fault_points_passed();
    set_fault_countdown(0);
    return status;
  };
  int calls = 0;
  ASSERT_EQ(rebuild(0, fault_kind::fail, calls), 0);
  const int clean_calls = calls;
  const auto no_temps = [](std::map<std::string, std::string> files) {
    std::erase_if(files, [](const auto& f) { return f.first.find(".rebuild-tmp") != std::string::npos; });
    return files;
  };
  int failures = 0;
  for (const fault_kind kind : {fault_kind::fail, fault_kind::short_write}) {
    for (int n = 1; n <= clean_calls; ++n) {
      SCOPED_TRACE(testing::Message() << "failure point " << n << (kind == fault_kind::fail ? "" : ", short write"));
      restore_dir(dir_, damaged);
      if (rebuild(n, kind, calls) != 0) ++failures;
      for (const auto& [name, bytes] : no_temps(snapshot_dir(dir_))) {
        const bool as_damaged = damaged.count(name) && damaged.at(name) == bytes;
        const bool as_good = healthy.count(name) && healthy.at(name) == bytes;
        EXPECT_TRUE(as_damaged || as_good) << name << "\n" << last_out << last_err;
      }
      ASSERT_EQ(rebuild(0, fault_kind::fail, calls), 0);
      EXPECT_EQ(diff_snapshots(no_temps(snapshot_dir(dir_)), healthy), "");
    }
  }
  EXPECT_GT(failures, 20);
  set_worker_count(0);
  ASSERT_EQ(::chdir(cwd), 0);
  for (const auto& [name, bytes] : files_) {
    const run_result r = ps({"read", name, "out.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(path("out.bin")), bytes) << name;
  }
}

// Every replacement is flushed before it is renamed into place, and its
// directory after; a cut is flushed before the run goes on.
TEST_F(RebuildTest, FlushesEachReplacementBeforeItsRename) {
  fill(2);
  lose(3);
  write_file(parity(1), good_["p1.bin"] + "junk");
  int status = -1;
  std::string out;
  const std::vector<std::string> steps = trace_command(dir_, cmd_rebuild, {}, status, out);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "rebuilt data stripe d3 (s3.bin)\nrebuilt parity stripe p1 (p1.bin)\nrebuild complete\n");
  const std::vector<std::string> want = {
      "sync s3.bin.rebuild-tmp", "rename s3.bin.rebuild-tmp s3.bin", "sync-dir .",
      "sync p1.bin.rebuild-tmp", "rename p1.bin.rebuild-tmp p1.bin", "sync-dir .",
  };
  EXPECT_EQ(steps, want);
  expect_healthy();
}

}  // namespace
