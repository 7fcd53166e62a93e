// One flipped bit in a record header, end to end with the real binary:
// the files recorded after it stay listed, readable and checkable, and
// only the damaged record's own file is lost, and only when no other parity
// stripe holds its record. Exact stdout, stderr, status and files.
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "format/index.h"
#include "support/e2e.h"

namespace {

// Where a bit is flipped in the header of b's record: a field the scan can
// still follow the damaged header's lengths past, and one of the lengths
// themselves, which leaves it to search for the next record.
struct flip_case {
  const char* what;
  std::size_t field;
  int bit;
};
const flip_case kFlips[] = {
    {"a bit of the size", kSizeOffset, 0},
    {"a bit of stripe_len", kStripeLenOffset + 1, 2},
};

class ResyncTest : public VolumeTest {
 protected:
  // Three files a, b, c on a fresh volume with `parities` parity stripes.
  void fill(int parities) {
    write_config(parities);
    init_volume();
    store("a", random_bytes(30000, 51));
    store("b", random_bytes(20000, 52));
    store("c", random_bytes(12345, 53));
    good_ = snapshot_dir(dir_);
  }
  void store(const std::string& name, const std::string& bytes) {
    write_file(path(name), bytes);
    const run_result r = ps({"write", name});
    ASSERT_EQ(r.status, 0) << r.err;
    files_[name] = bytes;
  }
  // Flips one bit of b's record header on parity stripe p.
  void damage_b(int p, const flip_case& f) {
    volume_index idx;
    ASSERT_EQ(scan_index(parity(p).c_str(), idx), 0);
    ASSERT_EQ(idx.count(), 3u);
    std::string s = read_file(parity(p));
    s[static_cast<std::size_t>(idx.records[1].record_offset) + f.field] ^= static_cast<char>(1 << f.bit);
    write_file(parity(p), s);
  }
  void expect_read(const std::string& name, const std::string& what) {
    run_result r = ps({"read", name, "out.bin"});
    EXPECT_EQ(r.out, "read '" + name + "': " + std::to_string(files_[name].size()) + " bytes -> out.bin\n") << what;
    EXPECT_EQ(r.err, "") << what;
    EXPECT_EQ(r.status, 0) << what;
    EXPECT_EQ(read_file(path("out.bin")), files_[name]) << what;
    ::unlink(path("out.bin").c_str());
    r = ps({"check", name});
    EXPECT_EQ(r.out, "check '" + name + "': OK (" + std::to_string(files_[name].size()) + " bytes, sha256 verified)\n")
        << what;
    EXPECT_EQ(r.err, "") << what;
    EXPECT_EQ(r.status, 0) << what;
  }

  std::map<std::string, std::string> good_;
  std::map<std::string, std::string> files_;
};

const std::string kLineA = "  a                             30000 bytes  poly 0x002c t=8   stripe_off 0  stripe_len 3750\n";
const std::string kLineB = "  b                             20000 bytes  poly 0x002c t=8   stripe_off 3750  stripe_len 2500\n";
const std::string kLineC = "  c                             12345 bytes  poly 0x002c t=8   stripe_off 6250  stripe_len 1544\n";

// The only parity stripe: b is lost with its record, a and c are not.
TEST_F(ResyncTest, OneParityStripeLosesOnlyTheDamagedRecord) {
  for (const flip_case& f : kFlips) {
    files_.clear();
    fill(1);
    damage_b(0, f);
    const auto damaged = snapshot_dir(dir_);

    run_result r = ps({"list"});
    EXPECT_EQ(r.out, "index from parity stripe 0 (p0): 2 file(s)\n" + kLineA + kLineC + "2 file(s), 42345 bytes total\n")
        << f.what;
    EXPECT_EQ(r.err, "planestore: warning: index ends in a bad record\n") << f.what;
    EXPECT_EQ(r.status, 0) << f.what;

    expect_read("a", f.what);
    expect_read("c", f.what);
    write_file(path("out.bin"), "untouched");
    r = ps({"read", "b", "out.bin"});
    EXPECT_EQ(r.out, "") << f.what;
    EXPECT_EQ(r.err, "planestore: no such file 'b' in the volume\n") << f.what;
    EXPECT_EQ(r.status, 3) << f.what;
    EXPECT_EQ(read_file(path("out.bin")), "untouched") << f.what;
    ::unlink(path("out.bin").c_str());
    r = ps({"check", "b"});
    EXPECT_EQ(r.out, "") << f.what;
    EXPECT_EQ(r.err, "planestore: check 'b' FAILED: no such file 'b' in the volume\n") << f.what;
    EXPECT_EQ(r.status, 3) << f.what;

    // No new record goes after the damage, and -rebuild, which has no
    // copy of b's record to rewrite it from, changes nothing.
    write_file(path("d"), "another file");
    const auto before = snapshot_dir(dir_);
    r = ps({"write", "d"});
    EXPECT_EQ(r.out, "") << f.what;
    EXPECT_EQ(r.err, "planestore: parity stripe p0 ends in a damaged or unfinished record; run -rebuild\n") << f.what;
    EXPECT_EQ(r.status, 2) << f.what;
    EXPECT_EQ(diff_snapshots(snapshot_dir(dir_), before), "") << f.what;
    r = ps({"-rebuild"});
    EXPECT_EQ(r.out, "") << f.what;
    EXPECT_EQ(r.err,
              "planestore: warning: index ends in a bad record\n"
              "planestore: rebuild FAILED: the index does not describe the data stripes (file 'c' at stripe_off "
              "6250, expected 3750)\n")
        << f.what;
    EXPECT_EQ(r.status, 3) << f.what;
    EXPECT_EQ(diff_snapshots(snapshot_dir(dir_), before), "") << f.what;
    ::unlink(path("d").c_str());
    EXPECT_EQ(diff_snapshots(snapshot_dir(dir_), damaged), "") << f.what;
  }
}

// Three parity stripes, the same damage on the first: nothing is lost, the
// index comes from an intact copy, and -rebuild rewrites the damaged header
// from the record the others hold, byte for byte.
TEST_F(ResyncTest, ThreeParityStripesLoseNothing) {
  for (const flip_case& f : kFlips) {
    files_.clear();
    fill(3);
    damage_b(0, f);

    run_result r = ps({"list"});
    EXPECT_EQ(r.out, "index from parity stripe 1 (p1): 3 file(s)\n" + kLineA + kLineB + kLineC +
                         "3 file(s), 62345 bytes total\n")
        << f.what;
    EXPECT_EQ(r.err, "") << f.what;
    EXPECT_EQ(r.status, 0) << f.what;
    for (const char* name : {"a", "b", "c"}) expect_read(name, f.what);

    write_file(path("d"), "another file");
    const auto before = snapshot_dir(dir_);
    r = ps({"write", "d"});
    EXPECT_EQ(r.out, "") << f.what;
    EXPECT_EQ(r.err, "planestore: parity stripe p0 ends in a damaged or unfinished record; run -rebuild\n") << f.what;
    EXPECT_EQ(r.status, 2) << f.what;
    EXPECT_EQ(diff_snapshots(snapshot_dir(dir_), before), "") << f.what;
    ::unlink(path("d").c_str());

    r = ps({"-rebuild"});
    EXPECT_EQ(r.out, "rebuilt parity stripe p0 (p0.bin)\nrebuild complete\n") << f.what;
    EXPECT_EQ(r.err, "") << f.what;
    EXPECT_EQ(r.status, 0) << f.what;
    EXPECT_EQ(diff_snapshots(snapshot_dir(dir_), good_), "") << f.what;
    r = ps({"-rebuild"});
    EXPECT_EQ(r.out, "rebuild: nothing to rebuild (all stripes intact)\n") << f.what;
    EXPECT_EQ(r.status, 0) << f.what;
    for (const char* name : {"a", "b", "c"}) expect_read(name, f.what);
  }
}

}  // namespace
