// planestore-scrub's report end to end: what it says first of the volume,
// which files it lists and which it sums up, the margin, the stripes that
// share a file system, what the configuration itself tells, and the JSON
// document's keys against those README.md documents.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/e2e.h"

namespace {

class ScrubReportTest : public VolumeTest {
 protected:
  void setup(int parities) {
    parities_ = parities;
    write_config(parities);
    init_volume();
  }
  void store(const std::string& name, const std::string& bytes) {
    write_file(path(name), bytes);
    ASSERT_EQ(ps({"write", name}).status, 0);
    ::unlink(path(name).c_str());
  }
  std::vector<std::string> data_lines(const std::vector<int>& missing) const {
    std::vector<std::string> lines(8, "ok");
    for (const int k : missing) lines[static_cast<std::size_t>(k)] = "missing (run planestore -rebuild)";
    return lines;
  }
  std::vector<std::string> parity_lines() const {
    return std::vector<std::string>(static_cast<std::size_t>(parities_), "ok, index agrees");
  }

  int parities_ = 3;
};

// A file of no bytes has nothing on the data stripes: lost stripes neither
// damage it nor make it unrecoverable, and it bounds no margin. With more
// stripes lost than rows, the other file is unrecoverable and the volume
// has no margin at all.
TEST_F(ScrubReportTest, EmptyFilesAreNeverDamaged) {
  struct empty_case {
    const char* what;
    std::vector<int> lost;
    std::string out;
    int status;
  };
  const std::vector<empty_case> cases = {
      {"one stripe lost", {3},
       scrub_volume_lines({"d3 is missing: run planestore -rebuild"}, 3) +
           scrub_stripe_lines(data_lines({3}), parity_lines()) +
           "files:\n  1 file damaged only by the stripes above, recoverable (rebuilt from parity: d3)\n"
           "2 file(s) verified (13 bytes), 1 degraded but recoverable, 0 unrecoverable" + scrub_margin(2) + "\n",
       4},
      {"four stripes lost", {3, 4, 5, 6},
       scrub_volume_lines({"1 file cannot be read back (listed below)",
                           "d3, d4, d5 and d6 are missing: run planestore -rebuild"},
                          3) +
           scrub_stripe_lines(data_lines({3, 4, 5, 6}), parity_lines()) +
           "files:\n  'small': unrecoverable: 4 data stripes dead for 'small', only 3 parity stripes can rebuild "
           "that many\n"
           "    not recovered: bytes 0-12 (13 bytes): 4 data stripes lost (d3, d4, d5, d6), more than the parity "
           "rows can solve; their bits are zeros\n"
           "    run planestore-scrub -c vol.cfg --salvage 'small' OUT to write every block that can be recovered\n"
           "1 file(s) verified (0 bytes), 0 degraded but recoverable, 1 unrecoverable" +
           scrub_margin(kScrubMarginNone) + "\n",
       3},
  };
  for (const empty_case& c : cases) {
    SCOPED_TRACE(c.what);
    setup(3);
    store("empty", "");
    store("small", "a small file\n");
    for (const int k : c.lost) ASSERT_EQ(::unlink(stripe(k).c_str()), 0);
    const run_result r = scrub({});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
  }
}

// Three hundred files and one stripe lost: the stripe's line says what is
// wrong, and the files it damages take one line, not one each.
TEST_F(ScrubReportTest, FilesALostStripeDamagesAreSummedUp) {
  setup(3);
  std::uint64_t bytes = 0;
  for (std::size_t i = 1; i <= 300; ++i) {
    const std::string contents = numbered("the file numbered ", i) + "\n";
    bytes += contents.size();
    store(numbered("f", i), contents);
  }
  ASSERT_EQ(::unlink(stripe(6).c_str()), 0);
  const run_result r = scrub({});
  EXPECT_EQ(r.out, scrub_volume_lines({"d6 is missing: run planestore -rebuild"}, 3) +
                       scrub_stripe_lines(data_lines({6}), parity_lines()) +
                       "files:\n  300 files damaged only by the stripes above, all recoverable (rebuilt from parity: "
                       "d6)\n" +
                       strf("300 file(s) verified (%llu bytes), 300 degraded but recoverable, 0 unrecoverable",
                            static_cast<unsigned long long>(bytes)) +
                       scrub_margin(2) + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 4);
}

// A directory on another file system than the test's own, or "" when the
// machine offers none that can be written.
std::string other_file_system(const std::string& dir) {
  struct stat here;
  if (::stat(dir.c_str(), &here) != 0) return "";
  for (const char* base : {"/tmp", "/var/tmp", "/dev/shm", PLANESTORE_SOURCE_DIR}) {
    struct stat st;
    if (::stat(base, &st) != 0 || st.st_dev == here.st_dev || ::access(base, W_OK) != 0) continue;
    std::string tpl = std::string(base) + "/planestore-fs-XXXXXX";
    if (::mkdtemp(tpl.data())) return tpl;
  }
  return "";
}

// d0, d1 and p0 reached through links to another file system: each group
// is named; a missing stripe counts where its directory is.
TEST_F(ScrubReportTest, StripesSharingAFileSystem) {
  const std::string other = other_file_system(dir_);
  if (other.empty()) GTEST_SKIP() << "no second writable file system";
  for (const char* name : {"s0.bin", "s1.bin", "p0.bin"})
    ASSERT_EQ(::symlink((other + "/" + name).c_str(), path(name).c_str()), 0);
  setup(3);
  store("small", "a small file\n");
  ASSERT_EQ(::unlink((other + "/s1.bin").c_str()), 0);
  const run_result r = scrub({});
  std::filesystem::remove_all(other);
  EXPECT_EQ(r.out, "volume:\n"
                   "  d1 is missing: run planestore -rebuild\n"
                   "  d0, d1 and p0 share one file system: one disk failing loses them all\n"
                   "  d2, d3, d4, d5, d6, d7, p1 and p2 share one file system: one disk failing loses them all\n" +
                       scrub_stripe_lines(data_lines({1}), parity_lines()) +
                       "files:\n  1 file damaged only by the stripes above, recoverable (rebuilt from parity: d1)\n"
                       "1 file(s) verified (13 bytes), 1 degraded but recoverable, 0 unrecoverable" +
                       scrub_margin(2) + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 4);
}

// The configuration's own news, printed whatever the stripes hold: a path
// that ends in a blank (fields are never trimmed, so the stripe is missing
// under the name the user meant), and, run from another directory, none of
// the volume's files there at all.
TEST_F(ScrubReportTest, WhatTheConfigurationTells) {
  setup(3);
  store("small", "a small file\n");
  const std::string cfg = read_file(path("vol.cfg"));
  std::string blank = cfg;
  blank.replace(blank.find("s4.bin"), 6, "s4.bin ");
  write_file(path("vol.cfg"), blank);
  const run_result r = scrub({});
  std::vector<std::string> data = data_lines({});
  std::string lines = scrub_stripe_lines(data, parity_lines());
  lines.replace(lines.find("  d4 (s4.bin): ok"), 17, "  d4 (s4.bin ): missing (run planestore -rebuild)");
  EXPECT_EQ(r.out, scrub_volume_lines({"d4 is missing: run planestore -rebuild",
                                       "the path of d4, 's4.bin ', ends with a blank (the configuration's fields are "
                                       "never trimmed)"},
                                      3) +
                       lines +
                       "files:\n  1 file damaged only by the stripes above, recoverable (rebuilt from parity: d4)\n"
                       "1 file(s) verified (13 bytes), 1 degraded but recoverable, 0 unrecoverable" +
                       scrub_margin(2) + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 4);

  write_file(path("vol.cfg"), cfg);
  ASSERT_EQ(::mkdir(path("elsewhere").c_str(), 0755), 0);
  const std::string cwd = std::filesystem::canonical(path("elsewhere")).string();
  const run_result none = run_scrub_in(path("elsewhere"), {"planestore-scrub", "-c", "../vol.cfg"});
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err,
            "planestore-scrub: no readable parity stripe; cannot scrub (index lives in the parity stripes)\n"
            "planestore-scrub: none of the 11 files the configuration names exists (its paths are relative to the "
            "current directory, " + cwd + ")\n");
  EXPECT_EQ(none.status, 3);
}

// Every key of a real document is one README.md documents, at its level,
// and every documented key is in it: on a volume damaged every way the
// document tells apart (stripes exchanged, wrong length, unreadable, a
// blank in a path; files recoverable, repaired, unrecoverable, not found).
TEST_F(ScrubReportTest, JsonHasExactlyTheDocumentedKeys) {
  if (std::system("python3 -c '' 2>/dev/null") != 0) GTEST_SKIP() << "python3 not installed";
  // The README's words are the release build's to check; under the
  // sanitizers two scrubs of a file beyond reach cost minutes, over paths
  // the other scrub tests run.
  if (PLANESTORE_SANITIZED) GTEST_SKIP() << "checked in the release build";
  setup(3);
  store("big", random_bytes(1 << 18, 5));
  store("small", "a small file\n");
  store("lost", random_bytes(40000, 6));
  // lost's share of three stripes zeroed: with two rows and two stripes
  // exchanged, beyond reach.
  const std::size_t lost_at = (1 << 15) + 2;
  for (const int k : {0, 1, 3}) {
    std::string s = read_file(stripe(k));
    s.replace(lost_at, 5000, std::string(5000, '\0'));
    write_file(stripe(k), s);
  }
  // A bit of small's on d7, which --repair puts back.
  std::string s7 = read_file(stripe(7));
  s7[(1 << 15) + 1] = static_cast<char>(s7[(1 << 15) + 1] ^ 4);
  write_file(stripe(7), s7);
  ASSERT_EQ(::rename(stripe(2).c_str(), path("t").c_str()), 0);
  ASSERT_EQ(::rename(stripe(5).c_str(), stripe(2).c_str()), 0);
  ASSERT_EQ(::rename(path("t").c_str(), stripe(5).c_str()), 0);
  write_file(stripe(6), read_file(stripe(6)) + "tail");
  ASSERT_EQ(::unlink(parity(2).c_str()), 0);
  ASSERT_EQ(::mkdir(parity(2).c_str(), 0755), 0);
  ASSERT_EQ(::rename(stripe(4).c_str(), path("s4.bin ").c_str()), 0);
  std::string cfg = read_file(path("vol.cfg"));
  cfg.replace(cfg.find("s4.bin"), 6, "s4.bin ");
  write_file(path("vol.cfg"), cfg);

  // The plain scrub finds small's bit, the repair rewrites it.
  const run_result r = run_sh(
      dir_,
      "\"$PS\"-scrub -c vol.cfg --json big small lost nosuch > found.json 2>/dev/null; echo $?; "
      "\"$PS\"-scrub -c vol.cfg --repair --json --state st big small lost nosuch > repaired.json 2>/dev/null; "
      "echo $?; \"$PS\"-scrub -c vol.cfg --json --state st small > known.json 2>/dev/null; echo $?; "
      "python3 '" PLANESTORE_SOURCE_DIR "/tests/support/json_schema.py' '" PLANESTORE_SOURCE_DIR
      "/README.md' found.json repaired.json known.json");
  EXPECT_EQ(r.out, "3\n3\n3\nok\n") << r.err;
}

}  // namespace
