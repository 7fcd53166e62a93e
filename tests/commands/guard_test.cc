// What every command does before it touches a volume: the refusal to read
// from or write over the volume's own files, and the run that cannot lock
// its configuration. (Runs that wait for each other: concurrency_test.cc.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/e2e.h"

namespace {

class GuardTest : public VolumeTest {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    write_config(2);
    init_volume();
    write_file(path("a"), "the stored file\n");
    ASSERT_EQ(ps({"write", "a"}).status, 0);
  }
};

struct own_file_case {
  const char* command;  // "read" (the output) or "write" (the source)
  const char* target;   // as typed
  const char* role;     // as the message names it
};

// A stripe's repair temporary, a link to a stripe, a stripe that is lost
// (so the name is free, but creating it would put a stored file where the
// stripe belongs) and the configuration are the volume's as much as the
// stripe files themselves.
const own_file_case kOwnFiles[] = {
    {"read", "p1.bin", "parity stripe p1"},
    {"read", "s0.bin", "data stripe d0"},
    {"read", "./s7.bin", "data stripe d7"},
    {"read", "s2.bin.rebuild-tmp", "data stripe d2"},
    {"read", "p0.bin.rebuild-tmp", "parity stripe p0"},
    {"read", "link-to-s3", "data stripe d3"},
    {"read", "s5.bin", "data stripe d5"},        // deleted below
    {"read", "link-to-lost", "data stripe d5"},  // a link to it
    {"read", "vol.cfg", "the configuration file"},
    {"write", "s4.bin", "data stripe d4"},
    {"write", "p0.bin", "parity stripe p0"},
    {"write", "link-to-s3", "data stripe d3"},
    {"write", "vol.cfg", "the configuration file"},
    {"write", "vol.cfg.index-cache", "the index cache"},
    {"read", "vol.cfg.scrub-state", "the scrub state"},
    {"write", "link-to-state", "the scrub state"},
    {"write", "vol.cfg.scrub-state.journal", "the scrub journal"},
};

TEST_F(GuardTest, TheVolumesOwnFilesAreNeverInputOrOutput) {
  ASSERT_EQ(::symlink("s3.bin", path("link-to-s3").c_str()), 0);
  ASSERT_EQ(::symlink("s5.bin", path("link-to-lost").c_str()), 0);
  ASSERT_EQ(::unlink(stripe(5).c_str()), 0);
  // The files a volume derives from its stripes, there or not yet.
  write_file(path("vol.cfg.index-cache"), "cache");
  ASSERT_EQ(::symlink("vol.cfg.scrub-state", path("link-to-state").c_str()), 0);
  const auto before = snapshot_dir(dir_);
  for (const own_file_case& c : kOwnFiles) {
    SCOPED_TRACE(std::string(c.command) + " " + c.target);
    const bool read = std::string(c.command) == "read";
    const run_result r = read ? ps({"read", "a", c.target}) : ps({"write", c.target, "copy"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, strf("planestore: refusing to %s %s: it is %s of this volume\n", read ? "write" : "store",
                          c.target, c.role));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(diff_snapshots(before, snapshot_dir(dir_)), "");
  }
  // Beside them, an ordinary output is written as always.
  const run_result r = ps({"read", "a", "out"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(path("out")), "the stored file\n");
}

TEST_F(GuardTest, AConfigurationThatCannotBeLockedIsAWarning) {
  // A pipe holds no lock that a second run could see.
  const run_result r = run_sh(dir_, "cat vol.cfg | \"$PS\" -c /dev/stdin list");
  EXPECT_EQ(r.err, std::string(PLANESTORE_BIN) +
                       ": warning: cannot lock /dev/stdin: Operation not supported; other runs are not kept out\n");
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "index from parity stripe 0 (p0): 1 file(s)");
  EXPECT_EQ(r.status, 0);
}

// An entry that is the configuration itself would be emptied by -init.
TEST_F(GuardTest, AConfigurationThatNamesItselfIsRefused) {
  std::string cfg = read_file(path("vol.cfg"));
  cfg.replace(cfg.find("s7.bin"), 6, "vol.cfg");
  write_file(path("vol.cfg"), cfg);
  const run_result r = ps({"-init", "--force"});
  EXPECT_EQ(r.err, "planestore: vol.cfg: duplicate file path 'vol.cfg'\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(path("vol.cfg")), cfg);
}

}  // namespace
