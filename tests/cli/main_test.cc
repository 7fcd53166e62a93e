// The command-line grammar, run against the real binary.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/e2e.h"

namespace {

// prog is argv[0] as the test passes it, so the expected text follows the name the program is
// started under. The text is compared byte for byte, so a change to the program's help must be
// repeated here.
std::string usage(const std::string& prog) {
  return "usage: " + prog +
         " -c config.txt <command> [args]\n"
         "\n"
         "commands:\n"
         "  -init [--force]     initialize the volume (create stripe and\n"
         "                      parity files; --force replaces existing files)\n"
         "  write <file> [name] write a file into the volume (name defaults\n"
         "                      to the file's basename)\n"
         "  read <name> <out>   read a file back out (rebuilds a dead stripe\n"
         "                      via parity if needed; verifies sha256)\n"
         "  list                list the files in the volume\n"
         "  check <name>        verify a file (stripe parity + BCH + sha256)\n"
         "  -rebuild            rebuild lost/corrupt stripes from parity\n"
         "\n"
         "config lines:\n"
         "  stripe:<label>:<file>:<rw|ro>:<size>   (8 required, size K/M/G)\n"
         "  parity:<label>:<file>:<rw|ro>:<poly>:<error_level>\n"
         "                      (1-3 required; poly + error level must agree\n"
         "                      and match across all parity lines)\n";
}

// Writes the configuration but creates no stripe or parity files, so a test that needs a volume
// runs -init itself.
class Grammar : public VolumeTest {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    write_config();
  }
};

// The rows separate three kinds of failure. An incomplete line, such as -c without a value or no
// command at all, gets the usage alone. A missing -c or an unknown command gets a reason first and
// then the usage. A config that cannot be opened gets the reason without the usage.
TEST_F(Grammar, UsageCases) {
  const struct {
    std::vector<std::string> argv;
    std::string err;
  } cases[] = {
      {{"ps"}, usage("ps")},
      {{"ps", "-c"}, usage("ps")},
      {{"ps", "-c", "vol.cfg"}, usage("ps")},
      {{"ps", "list"}, "ps: no config file given (use -c config.txt)\n" + usage("ps")},
      {{"ps", "list", "-c"}, usage("ps")},
      {{"./tool", "-c", "vol.cfg", "frobnicate"}, "./tool: unknown command 'frobnicate'\n" + usage("./tool")},
      {{"ps", "-c", "vol.cfg", "--force", "-init"}, "ps: unknown command '--force'\n" + usage("ps")},
      {{"ps", "-c", "nope.cfg", "list"}, "ps: cannot open config nope.cfg: No such file or directory\n"},
      // Only alone do --help and --version answer; anywhere else they are
      // words like any other.
      {{"ps", "-h"}, "ps: no config file given (use -c config.txt)\n" + usage("ps")},
      {{"ps", "--help", "list"}, "ps: no config file given (use -c config.txt)\n" + usage("ps")},
      {{"ps", "-c", "vol.cfg", "--help"}, "ps: unknown command '--help'\n" + usage("ps")},
      {{"ps", "--version", "-c", "vol.cfg"}, "ps: unknown command '--version'\n" + usage("ps")},
  };
  for (const auto& c : cases) {
    const run_result r = run_in(dir_, c.argv);
    EXPECT_EQ(r.status, 1) << c.argv.size();
    // On an error the usage goes to standard error, so standard output stays empty for a caller
    // that captures it.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(Grammar, HelpAndVersionAlone) {
  const run_result help = run_in(dir_, {"./ps", "--help"});
  // When asked for, the same text goes to standard output, with status 0.
  EXPECT_EQ(help.out, usage("./ps"));
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.status, 0);
  // The version the build knows, whatever the program is called.
  const run_result version = run_in(dir_, {"renamed", "--version"});
  EXPECT_EQ(version.out, "planestore 0.1.0\n");
  EXPECT_EQ(version.err, "");
  EXPECT_EQ(version.status, 0);
}

// Both the config line and the command are wrong here, and just the config error is reported, so
// the config is parsed before the command word is looked up.
TEST_F(Grammar, ConfigErrorComesBeforeUnknownCommand) {
  write_file(path("bad.cfg"), "stripe:a\n");
  const run_result r = run_in(dir_, {"ps", "-c", "bad.cfg", "frobnicate"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ps: bad.cfg: line 1: stripe needs 5 fields (stripe:label:file:rw:size)\n");
}

TEST_F(Grammar, SecondConfigOptionWinsAndArgumentsFollowIt) {
  // An empty file can be read but holds no stripes, so the count of 0 in the error shows which of
  // the two configs was used.
  write_file(path("other.cfg"), "");
  // -c after the command word replaces the first one...
  run_result r = run_in(dir_, {"ps", "-c", "vol.cfg", "list", "-c", "other.cfg"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ps: other.cfg: need exactly 8 data stripes (bit-plane layout), config has 0\n");
  // ...and the command's own arguments start after it.
  r = run_in(dir_, {"ps", "-init", "-c", "vol.cfg", "--force"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The volume exists by now and --force is absent, yet the complaint is about the extra word, so
  // the arguments are checked first.
  r = run_in(dir_, {"ps", "-init", "-c", "vol.cfg", "extra"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ps: -init takes no further arguments\n");
}
TEST_F(Grammar, ADirectoryIsReadAsAnEmptyConfiguration) {
  // The directory passes as a file with no lines, so the error is about the stripe count and not
  // about opening, unlike nope.cfg above.
  ASSERT_EQ(::mkdir(path("cdir").c_str(), 0755), 0);
  const run_result r = run_in(dir_, {"ps", "-c", "cdir", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ps: cdir: need exactly 8 data stripes (bit-plane layout), config has 0\n");
}

TEST_F(Grammar, UnwritableStandardOutputIsAFailure) {
  if (!file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  ASSERT_EQ(run_in(dir_, {"ps", "-c", "vol.cfg", "-init"}).status, 0);
  // Writes to /dev/full fail with ENOSPC. exec replaces the shell, so the status is the program's
  // own.
  const run_result r = run_sh(dir_, "exec \"$PS\" -c vol.cfg list >/dev/full");
  // Status 2 sets this failure, and the out-of-memory one below, apart from the wrong command
  // lines and configs above, which give 1.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find(": cannot write standard output: No space left on device\n"), std::string::npos) << r.err;
}

// The scrub's statuses go in their documented order: a result that never
// reached standard output is a fatal I/O error (2), which comes before the
// damage it found (4).
TEST_F(Grammar, TheScrubsUnwritableOutputComesBeforeWhatItFound) {
  if (!file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  ASSERT_EQ(run_in(dir_, {"ps", "-c", "vol.cfg", "-init"}).status, 0);
  write_file(path("a"), "some bytes");
  ASSERT_EQ(run_in(dir_, {"ps", "-c", "vol.cfg", "write", "a"}).status, 0);
  ::unlink(stripe(2).c_str());
  EXPECT_EQ(run_scrub_in(dir_, {"planestore-scrub", "-c", "vol.cfg"}).status, 4);
  const run_result r = run_sh(dir_, "exec '" PLANESTORE_SCRUB_BIN "' -c vol.cfg >/dev/full");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find(": cannot write standard output: No space left on device\n"), std::string::npos) << r.err;
}

// With standard output, standard error or both closed, no file a run opens
// can take their place (a report or a warning would be written into it):
// the configuration and every stripe end as the same run leaves them with
// its streams open.
TEST_F(Grammar, ClosedStandardStreamsNeverReachTheVolume) {
  write_config(2);
  ASSERT_EQ(run_in(dir_, {"ps", "-c", "vol.cfg", "-init"}).status, 0);
  for (const char* f : {"a", "b"}) {
    write_file(path(f), random_bytes(5000, 9));
    ASSERT_EQ(run_in(dir_, {"ps", "-c", "vol.cfg", "write", f}).status, 0);
  }
  write_file(path("c"), "to store");
  const auto healthy = snapshot_dir(dir_);
  // Damage that makes runs warn and repair: a stripe lost, garbage after
  // the last record of p0.
  ::unlink(stripe(3).c_str());
  write_file(parity(0), read_file(parity(0)) + "\x01garbage\x01");
  const auto damaged = snapshot_dir(dir_);
  const std::string ps = "'" PLANESTORE_BIN "' -c vol.cfg ";
  const std::string scrub = "'" PLANESTORE_SCRUB_BIN "' -c vol.cfg ";
  const struct {
    const std::map<std::string, std::string>* base;
    std::string command;
  } cases[] = {
      {&healthy, ps + "list"},         {&damaged, ps + "list"},      {&damaged, ps + "check a"},
      {&healthy, ps + "read a out"},   {&damaged, ps + "read b out"}, {&healthy, ps + "write c"},
      {&damaged, ps + "write c"},      {&damaged, ps + "-rebuild"},  {&healthy, ps + "-init --force"},
      {&damaged, scrub},               {&damaged, scrub + "--repair"}, {&damaged, scrub + "--json"},
      {&healthy, ps + "frobnicate"},
  };
  for (const auto& c : cases) {
    restore_dir(dir_, *c.base);
    const run_result open = run_sh(dir_, "exec " + c.command);
    const auto expected = snapshot_dir(dir_);
    for (const char* closed : {" >&-", " 2>&-", " >&- 2>&-"}) {
      SCOPED_TRACE(c.command + closed);
      restore_dir(dir_, *c.base);
      const run_result r = run_sh(dir_, "exec " + c.command + closed);
      EXPECT_EQ(diff_snapshots(snapshot_dir(dir_), expected), "");
      // A report that could not be written is a failure; a run whose
      // report goes nowhere else ends as it would have.
      if (std::string(closed) == " 2>&-") {
        EXPECT_EQ(r.status, open.status);
      } else if (!open.out.empty()) {
        EXPECT_NE(r.status, 0);
      }
    }
  }
}

// Every allocation failure ends the same way, wherever it happens.
TEST_F(Grammar, OutOfMemoryIsOneMessageAndStatus2) {
  if (PLANESTORE_SANITIZED) GTEST_SKIP() << "the sanitizers need more address space than the limit leaves";
  // The volume is made without the limit, so the write is the run that meets it.
  ASSERT_EQ(run_in(dir_, {"ps", "-c", "vol.cfg", "-init", "--force"}).status, 0);
  // A sparse 100 MiB input under an address-space limit too small for the
  // buffers a write streams it through.
  const run_result r = run_sh(dir_, "truncate -s 100M big && ulimit -v 16000 && exec \"$PS\" -c vol.cfg write big");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  // The program name before the first colon depends on the path in PS, so it is cut off with the
  // colon and space; what remains must be the message and nothing more.
  EXPECT_EQ(r.err.substr(r.err.find(": ") + 2), "out of memory\n") << r.err;
}

}  // namespace
