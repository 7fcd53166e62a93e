// The bash completion scripts in completions/, run without a terminal: the
// words of a command line are set as bash hands them to the completion
// function, and what it offers is compared line by line. Stored names come
// from a volume the real binary wrote.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cli/config.h"
#include "format/record.h"
#include "format/record_writer.h"
#include "support/e2e.h"

namespace {

// word in single quotes, for a bash script.
std::string quoted(const std::string& word) {
  std::string q = "'";
  for (const char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

class Completion : public VolumeTest {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    if (run_sh(dir_, "command -v bash >/dev/null").status != 0) GTEST_SKIP() << "no bash";
    write_config();
    init_volume();
    write_file(path("notes.txt"), "notes\n");
    write_file(path("dash.txt"), "-\n");
    const std::vector<std::vector<std::string>> writes = {
        {"write", "notes.txt"},
        {"write", "notes.txt", "my file.txt"},
        {"write", "notes.txt", "exactly twenty-four byte"},  // as wide as list's name column
        {"write", "notes.txt", "more than 24 bytes and a trailing blank "},
        {"write", "dash.txt", "-dash"},
    };
    for (const auto& w : writes) {
      const run_result r = ps(w);
      ASSERT_EQ(r.status, 0) << r.err;
    }
    // write refuses a control byte in a name, so this record is added as a
    // damaged or older volume might hold it: an empty file at the end.
    volume_config cfg;
    cfg.parity_count = 3;
    for (int p = 0; p < 3; ++p) cfg.parities[p].path = parity(p);
    file_record r;
    r.poly_id = 0x2c;
    r.t = 8;
    r.parity_count = 3;
    r.stripe_off = static_cast<std::int64_t>(read_file(stripe(0)).size());
    for (int p = 0; p < 3; ++p) ASSERT_EQ(append_record(cfg, p, r, "bad\x1bname", {}, {}), 0);
    ASSERT_NE(ps({"list"}).out.find("  bad\\x1bname "), std::string::npos);
  }

  // What the completion for words[0] ("planestore" or "planestore-scrub",
  // run as the real binary) offers for the last of words, one offer a line.
  // The list behind the stored names may take its time here (sanitizers, a
  // loaded machine); only the test of the lock keeps the usual second.
  std::string complete(std::vector<std::string> words, const char* timeout = "30") {
    const bool scrub = words[0] == "planestore-scrub";
    words[0] = scrub ? PLANESTORE_SCRUB_BIN : PLANESTORE_BIN;
    std::string script = "source " + quoted(std::string(PLANESTORE_SOURCE_DIR "/completions/") +
                                            (scrub ? "planestore-scrub" : "planestore")) +
                         " || exit 1\nPLANESTORE_COMPLETION_TIMEOUT=" + timeout + "\nCOMP_WORDS=(";
    for (const std::string& w : words) script += quoted(w) + " ";
    script += ")\nCOMP_CWORD=" + std::to_string(words.size() - 1) + "\n";
    script += scrub ? "_planestore_scrub\n" : "_planestore\n";
    script += "(( ${#COMPREPLY[@]} == 0 )) || printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    write_file(path("complete.sh"), script);
    const run_result r = run_sh(dir_, "bash complete.sh");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  }
};

const std::string kCommands = "-init\nwrite\nread\nlist\ncheck\n-rebuild\n";
// Every stored name but the one list shows escaped, as typed on a command
// line, in the order of the index.
const std::string kNames =
    "notes.txt\nmy\\ file.txt\nexactly\\ twenty-four\\ byte\n"
    "more\\ than\\ 24\\ bytes\\ and\\ a\\ trailing\\ blank\\ \n-dash\n";

TEST_F(Completion, OffersByPosition) {
  const struct {
    std::vector<std::string> words;
    std::string offered;
  } cases[] = {
      {{"planestore", ""}, "-c\n" + kCommands + "--help\n--version\n"},
      {{"planestore", "--"}, "--help\n--version\n"},
      {{"planestore", "--help", ""}, ""},
      {{"planestore", "-c", "vo"}, "vol.cfg\n"},
      {{"planestore", "-c", "vol.cfg", ""}, kCommands},
      {{"planestore", "-c", "vol.cfg", "-"}, "-init\n-rebuild\n"},
      {{"planestore", "-c", "vol.cfg", "-init", ""}, "--force\n"},
      {{"planestore", "-init", ""}, "-c\n"},
      {{"planestore", "-init", "-c", "vo"}, "vol.cfg\n"},
      {{"planestore", "-init", "-c", "vol.cfg", ""}, "--force\n"},
      {{"planestore", "-c", "vol.cfg", "write", "no"}, "notes.txt\n"},
      {{"planestore", "-c", "vol.cfg", "write", "notes.txt", ""}, ""},
      {{"planestore", "-c", "vol.cfg", "read", "notes.txt", "vo"}, "vol.cfg\n"},
      {{"planestore", "-c", "vol.cfg", "list", ""}, ""},
      {{"planestore", "-c", "vol.cfg", "-rebuild", ""}, ""},
      // Stored names, for read and check, with -c before or after the word.
      {{"planestore", "-c", "vol.cfg", "read", ""}, kNames},
      {{"planestore", "read", "-c", "vol.cfg", ""}, kNames},
      {{"planestore", "-c", "'vol.cfg'", "check", "m"},
       "my\\ file.txt\nmore\\ than\\ 24\\ bytes\\ and\\ a\\ trailing\\ blank\\ \n"},
      {{"planestore", "-c", "vol.cfg", "check", "my\\ f"}, "my\\ file.txt\n"},
      {{"planestore", "-c", "vol.cfg", "check", "\"my"}, "my file.txt\n"},
      {{"planestore", "-c", "vol.cfg", "check", "'ex"}, "exactly twenty-four byte\n"},
      {{"planestore", "-c", "vol.cfg", "check", "bad"}, ""},
      {{"planestore", "-c", "missing.cfg", "check", ""}, ""},
      // The scrub: options not given yet, then names.
      {{"planestore-scrub", ""},
       "-c\n--repair\n--json\n--oldest\n--state\n--status\n--log\n--salvage\n--zero\n--force\n--help\n--version\n"},
      {{"planestore-scrub", "--repair", "-c", "vo"}, "vol.cfg\n"},
      {{"planestore-scrub", "-c", "vol.cfg", "-"},
       "--repair\n--json\n--oldest\n--state\n--status\n--log\n--salvage\n--zero\n--force\n"},
      {{"planestore-scrub", "-c", "vol.cfg", "--json", "--"},
       "--repair\n--oldest\n--state\n--status\n--log\n--salvage\n--zero\n--force\n"},
      {{"planestore-scrub", "-c", "vol.cfg", "--oldest", "1"}, ""},
      {{"planestore-scrub", "-c", "vol.cfg", "--oldest", "10", "--log", "vo"}, "vol.cfg\n"},
      {{"planestore-scrub", "-c", "vol.cfg", "--salvage", "notes.txt", "vo"}, "vol.cfg\n"},
      {{"planestore-scrub", "-c", "vol.cfg", "--salvage", "notes.txt", "out", "--"}, "--json\n--zero\n--force\n"},
      {{"planestore-scrub", "--json", "-c", "vol.cfg", ""}, kNames},
      {{"planestore-scrub", "-c", "vol.cfg", "--", "-"}, "-dash\n"},
      {{"planestore-scrub", "-c", "vol.cfg", "notes.txt", "my"}, "my\\ file.txt\n"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& w : c.words) line += "[" + w + "]";
    EXPECT_EQ(complete(c.words), c.offered) << line;
  }
}

// A TAB never waits on the lock another run holds: the names are left out.
TEST_F(Completion, LockedVolumeOffersNoNamesAtOnce) {
  const int fd = ::open(path("vol.cfg").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(complete({"planestore", "-c", "vol.cfg", "check", ""}, "1"), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ::close(fd);
  EXPECT_EQ(complete({"planestore", "-c", "vol.cfg", "check", ""}), kNames);
}

}  // namespace
