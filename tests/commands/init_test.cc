// -init end to end: exact output, status and the files left behind.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "commands/commands.h"
#include "support/e2e.h"

namespace {

// Drives -init through the states a volume directory can be in: empty, already filled, partly
// filled, read-only, lacking directories or lacking space. A test first writes vol.cfg, then runs
// the command and compares its report with the files on disk. Two kinds of failure show up. Bad
// arguments, absent read-only files, absent parent directories and too little space stop the run
// before it creates a file, whereas an existing file is noticed only when its turn comes, in the
// order d0 to d7 and then the parity stripes, so files made earlier stay.
class InitTest : public VolumeTest {
 protected:
  // Builds the whole report of a successful run on the default configuration, with `how` being
  // "created" or "replaced" on every line. The numbers must match what write_config() writes
  // without arguments: 67108864 is 64 * 1024 * 1024, with three parity stripes at t=8.
  std::string created_lines(const char* how) {
    std::string s;
    for (int k = 0; k < 8; ++k)
      s += "stripe d" + std::to_string(k) + ": s" + std::to_string(k) + ".bin (" + how +
           ", capacity 67108864 bytes)\n";
    for (int p = 0; p < 3; ++p)
      s += "parity p" + std::to_string(p) + ": p" + std::to_string(p) + ".bin (" + how +
           ", poly 0x002c t=8)\n";
    return s + "volume initialized: 8 data stripes, 3 parity stripe(s), poly 0x002c t=8\n";
  }
};

TEST_F(InitTest, FreshThenAgainWithoutAndWithForce) {
  write_config();
  run_result r = ps({"-init"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, created_lines("created"));
  for (int k = 0; k < 8; ++k) EXPECT_EQ(read_file(stripe(k)), "");

  write_file(stripe(0), "data");
  r = ps({"-init"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "planestore: stripe d0: s0.bin already exists (4 bytes); refusing to overwrite (use --force)\n");
  EXPECT_EQ(read_file(stripe(0)), "data");

  // What was derived from the old volume goes with it; a file that only
  // looks like one of them stays.
  write_file(path("vol.cfg.index-cache"), "cache");
  write_file(path("vol.cfg.scrub-state"), "state");
  write_file(path("vol.cfg.scrub-state.journal"), "journal");
  write_file(path("vol.cfg.other"), "kept");
  write_file(path("p1.bin.pending-bch"), "what a killed write from a pipe left");
  r = ps({"-init", "--force"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, created_lines("replaced"));
  EXPECT_EQ(read_file(stripe(0)), "");
  EXPECT_NE(::access(path("vol.cfg.index-cache").c_str(), F_OK), 0);
  EXPECT_NE(::access(path("vol.cfg.scrub-state").c_str(), F_OK), 0);
  EXPECT_NE(::access(path("vol.cfg.scrub-state.journal").c_str(), F_OK), 0);
  EXPECT_EQ(read_file(path("vol.cfg.other")), "kept");
  EXPECT_NE(::access(path("p1.bin.pending-bch").c_str(), F_OK), 0);
}

TEST_F(InitTest, ExistingLaterFilesStopAfterEarlierOnesAreCreated) {
  write_config();
  write_file(stripe(5), "x");
  run_result r = ps({"-init"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "planestore: stripe d5: s5.bin already exists (1 bytes); refusing to overwrite (use --force)\n");
  // d4 comes before the obstacle and was created; d6 comes after it and was never reached. The
  // failed run does not undo its earlier work.
  EXPECT_TRUE(file_exists(stripe(4)));
  EXPECT_FALSE(file_exists(stripe(6)));

  ::unlink(stripe(5).c_str());
  // The failed run left d0 to d4 behind, and without this the next run would stop at d0 instead of
  // reaching p1. Unlinking a stripe that does not exist just fails, and the result is ignored.
  for (int k = 0; k < 8; ++k) ::unlink(stripe(k).c_str());
  // An empty file still counts as existing: presence decides, not size.
  write_file(parity(1), "");
  r = ps({"-init"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "planestore: parity p1: p1.bin already exists (0 bytes); refusing to overwrite (use --force)\n");
  EXPECT_TRUE(file_exists(stripe(7)));
  EXPECT_TRUE(file_exists(parity(0)));
  EXPECT_FALSE(file_exists(parity(2)));
}

// The user who lost one disk and reaches for -init is told what it would
// cost, before --force empties the volume; a volume without files, or
// whose index cannot be read, gets no hint.
TEST_F(InitTest, RefusalOverStoredFilesPointsToRebuild) {
  write_config();
  ASSERT_EQ(ps({"-init"}).status, 0);
  write_file(path("a"), "a stored file\n");
  write_file(path("b"), "another\n");
  ASSERT_EQ(ps({"write", "a"}).status, 0);
  ASSERT_EQ(ps({"write", "b"}).status, 0);
  // d3 is now free to create, but d0 still exists and comes first, so the refusal names d0 rather
  // than the lost stripe.
  ASSERT_EQ(::unlink(stripe(3).c_str()), 0);
  const auto before = snapshot_dir(dir_);
  run_result r = ps({"-init"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  // d0 holds one eighth of each file, rounded up: 14 bytes give 2 and 8 bytes give 1, hence 3
  // bytes.
  EXPECT_EQ(r.err,
            "planestore: stripe d0: s0.bin already exists (3 bytes); refusing to overwrite (use --force)\n"
            "planestore: the volume holds 2 stored file(s); to restore a lost stripe, run -rebuild instead\n");
  EXPECT_EQ(diff_snapshots(before, snapshot_dir(dir_)), "");

  // The count of stored files comes from the index in the parity stripes. With all three
  // overwritten the hint disappears, but the refusal itself stays the same.
  for (int p = 0; p < 3; ++p) write_file(parity(p), "not an index");
  r = ps({"-init"});
  EXPECT_EQ(r.err,
            "planestore: stripe d0: s0.bin already exists (3 bytes); refusing to overwrite (use --force)\n");
}

// Only d2 and p0 are read-only. They have to exist beforehand, are merely verified, and keep their
// content under --force while the writable stripes around them are created.
TEST_F(InitTest, ReadOnlyEntries) {
  std::string cfg;
  for (int k = 0; k < 8; ++k)
    cfg += "stripe:d" + std::to_string(k) + ":s" + std::to_string(k) + ".bin:" +
           (k == 2 ? "ro" : "rw") + ":1K\n";
  cfg += "parity:p0:p0.bin:ro:0x01:1\n";
  write_file(path("vol.cfg"), cfg);

  // Missing read-only files fail before anything is created, even with --force.
  run_result r = ps({"-init", "--force"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "planestore: stripe d2: read-only file s2.bin does not exist (cannot create a read-only stripe)\n");
  EXPECT_FALSE(file_exists(stripe(0)));
  // With d2 present the check moves on to the next absent read-only file, p0. s0.bin is still not
  // created, so the parity entries are checked before the first data stripe is made.
  write_file(stripe(2), "keep");
  r = ps({"-init", "--force"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "planestore: parity p0: read-only file p0.bin does not exist\n");
  EXPECT_FALSE(file_exists(stripe(0)));

  write_file(parity(0), "also kept");
  r = ps({"-init", "--force"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("stripe d2: s2.bin (read-only, verified)\n"), std::string::npos);
  // The 1K of the configuration is 1024 bytes.
  EXPECT_NE(r.out.find("stripe d1: s1.bin (created, capacity 1024 bytes)\n"), std::string::npos);
  EXPECT_NE(r.out.find("parity p0: p0.bin (read-only, verified)\n"
                       "volume initialized: 8 data stripes, 1 parity stripe(s), poly 0x0001 t=1\n"),
            std::string::npos);
  EXPECT_EQ(read_file(stripe(2)), "keep");
  EXPECT_EQ(read_file(parity(0)), "also kept");
}

TEST_F(InitTest, MissingParentDirectory) {
  std::string cfg;
  for (int k = 0; k < 8; ++k)
    cfg += "stripe:d" + std::to_string(k) + ":" + (k == 3 ? "nodir/" : "") + "s" +
           std::to_string(k) + ".bin:rw:1K\n";
  cfg += "parity:p0:gone/p0.bin:rw:0x01:1\n";
  write_file(path("vol.cfg"), cfg);
  run_result r = ps({"-init"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "planestore: stripe d3: parent directory nodir missing\n");
  // d0 to d2 have a valid parent and precede d3, yet none was created: the directories are checked
  // for the whole configuration first.
  EXPECT_FALSE(file_exists(stripe(0)));
  // Supplying nodir clears d3, which lets the next run get as far as the parity entry and its own
  // absent directory.
  ASSERT_EQ(::mkdir(path("nodir").c_str(), 0755), 0);
  r = ps({"-init"});
  EXPECT_EQ(r.err, "planestore: parity p0: parent directory gone missing\n");
  // A file where the directory should be is not a directory.
  write_file(path("gone"), "");
  r = ps({"-init"});
  EXPECT_EQ(r.err, "planestore: parity p0: parent directory gone missing\n");
}

TEST_F(InitTest, BadArguments) {
  write_config();
  // The first element spells out its type so that the type of the braced list can be deduced; the
  // bare braces after it then convert to the same vector type. The cases are a word after --force,
  // an unknown option, and --force not directly after -init.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-init", "--force", "x"}, {"-init", "-f"}, {"-init", "x", "--force"}}) {
    const run_result r = ps(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "planestore: -init takes no further arguments\n");
  }
  EXPECT_FALSE(file_exists(stripe(0)));
}

TEST_F(InitTest, NotEnoughFreeSpace) {
  struct statvfs vfs;
  ASSERT_EQ(::statvfs(dir_.c_str(), &vfs), 0);
  // f_bavail counts blocks of f_frsize bytes available to unprivileged users. The cast makes the
  // product 64 bits wide even where the fields are narrower.
  unsigned long long free_bytes = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
  free_bytes -= free_bytes % 4096;

  // Eight stripes of 2^31 G sum to exactly 2^64: the requirement saturates
  // rather than wrapping to 0.
  write_config(3, "0x2c", 4, "2147483648G");
  run_result r = ps({"-init"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  // The free figure can drift between the two calls; compare the shape.
  const std::string prefix = "planestore: filesystem . has ";
  // This must be an ASSERT: std::stoull below throws if no number follows the prefix.
  ASSERT_EQ(r.err.substr(0, prefix.size()), prefix) << r.err;
  EXPECT_NE(r.err.find(" bytes free, needs 18446744073709551615 for the configured stripe sizes\n"),
            std::string::npos)
      << r.err;
  const unsigned long long reported = std::stoull(r.err.substr(prefix.size()));
  EXPECT_EQ(reported % 4096, 0u);
  // Other programs may use the disk between the two measurements, so a difference of up to 1e9
  // bytes is accepted.
  EXPECT_NEAR(static_cast<double>(reported), static_cast<double>(free_bytes), 1e9);
  EXPECT_FALSE(file_exists(stripe(0)));
}

// Each file -init creates is flushed, and then its directory.
TEST_F(InitTest, FlushesWhatItCreates) {
  write_config(1);
  // Starts at a value that is not success, so a trace that never sets the status cannot pass.
  int status = -1;
  std::string out;
  const std::vector<std::string> steps = trace_command(dir_, cmd_init, {}, status, out);
  EXPECT_EQ(status, 0);
  std::vector<std::string> want;
  // Syncing a file does not make its directory entry durable, so the directory is synced after
  // each file and not once at the end. Eight data stripes and one parity stripe give 18 steps,
  // compared in order.
  for (int k = 0; k < 8; ++k) {
    want.push_back(strf("sync s%d.bin", k));
    want.push_back("sync-dir .");
  }
  want.push_back("sync p0.bin");
  want.push_back("sync-dir .");
  EXPECT_EQ(steps, want);
}

}  // namespace
