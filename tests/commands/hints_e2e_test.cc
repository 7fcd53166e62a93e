// Hints end to end: on a terminal, what to do next comes after a command's
// own output as "planestore: hint: ..." lines; the same runs on a pipe give
// exactly the output they always gave, and no hint.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "io/file.h"
#include "support/e2e.h"
#include "support/terminal.h"

namespace {

constexpr std::size_t kSize = 40000;  // 5000 bytes of each data stripe
constexpr const char* kHint = "planestore: hint: ";

class HintsTest : public VolumeTest {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    write_config(3);  // code 0x2c, t = 8
    init_volume();
    write_file(path("a"), random_bytes(kSize, 2027));
    ASSERT_EQ(ps({"write", "a"}).status, 0);
    good_ = snapshot_dir(dir_);
  }
  // The volume, its configuration and nothing else, as SetUp left them.
  void reset() {
    for (const auto& e : std::filesystem::directory_iterator(dir_)) std::filesystem::remove_all(e.path());
    restore_dir(dir_, good_);
  }
  void flip(const std::string& file, std::size_t off, int bit) {
    std::string s = read_file(file);
    s[off] = static_cast<char>(s[off] ^ (1 << bit));
    write_file(file, s);
  }
  void zero(const std::string& file, std::size_t off, std::size_t n) {
    std::string s = read_file(file);
    s.replace(off, n, n, '\0');
    write_file(file, s);
  }
  // A write of "c" killed after the data went out: every data stripe
  // holds its planes, parity stripe p0 the first bytes of its record.
  void interrupted_write() {
    write_file(path("c"), random_bytes(9000, 13));
    ASSERT_EQ(ps({"write", "c"}).status, 0);
    const std::map<std::string, std::string> after = snapshot_dir(dir_);
    reset();
    for (int k = 0; k < 8; ++k) write_file(stripe(k), after.at(strf("s%d.bin", k)));
    write_file(parity(0), after.at("p0.bin").substr(0, good_["p0.bin"].size() + 50));
  }
  std::map<std::string, std::string> good_;
};

std::string check_ok(const std::string& suffix = "") {
  return "check 'a': OK (" + std::to_string(kSize) + " bytes, sha256 verified)" + suffix + "\n";
}

const std::string kListing =
    "  a                             40000 bytes  poly 0x002c t=8   stripe_off 0  stripe_len 5000\n"
    "1 file(s), 40000 bytes total\n";

std::string real_path(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? buf : p;
}

TEST_F(HintsTest, OnATerminalAfterTheOutputAndNeverOnAPipe) {
  const std::string repair = "; the bytes on disk are still wrong: run planestore-scrub --repair";
  const std::string elsewhere = real_path(dir_) + "/elsewhere";
  const struct {
    const char* what;
    std::function<void()> damage;
    std::vector<std::string> args;  // after "planestore"
    int status;
    std::string out, err;            // on a pipe, as always
    std::vector<std::string> hints;  // on a terminal, after them
    std::string screen = {};         // on a terminal before the hints, when not out + err
    const char* in = "";             // the directory to run in, under the test's
    std::function<void()> setup = {};  // run in the forked program first
  } cases[] = {
      {"a missing data stripe", [&] { ::unlink(stripe(3).c_str()); },
       {"-c", "vol.cfg", "check", "a"}, 0, check_ok(", rebuilt 1 dead stripe"), "",
       {"data stripe d3 (s3.bin) is missing; run planestore -rebuild"}},
      {"a data stripe cut short", [&] { std::filesystem::resize_file(stripe(4), 2000); },
       {"-c", "vol.cfg", "read", "a", "out"}, 0, "read 'a': 40000 bytes -> out (rebuilt 1 dead stripe)\n", "",
       {"data stripe d4 (s4.bin) is shorter than the others; run planestore -rebuild"}},
      {"a directory in a data stripe's place",
       [&] {
         ::unlink(stripe(6).c_str());
         ::mkdir(stripe(6).c_str(), 0755);
       },
       {"-c", "vol.cfg", "check", "a"}, 0, check_ok(", rebuilt 1 dead stripe"), "",
       {"data stripe d6 (s6.bin) cannot be read: Is a directory; replace it, then run planestore -rebuild"}},
      {"a data stripe whose reads fail", [] {}, {"-c", "vol.cfg", "check", "a"}, 0,
       check_ok(", rebuilt 1 dead stripe"), "",
       {"data stripe d1 (s1.bin) cannot be read: Input/output error; replace it, then run planestore -rebuild"}, "",
       "", [] { set_read_fault_file("s1.bin", EIO); }},
      {"more data stripes lost than parity stripes",
       [&] {
         for (int k = 0; k < 4; ++k) ::unlink(stripe(k).c_str());
       },
       {"-c", "vol.cfg", "check", "a"}, 3, "",
       "planestore: check 'a' FAILED: 4 data stripes dead for 'a', only 3 parity stripes can rebuild that many\n",
       [] {
         std::vector<std::string> h;
         for (int k = 0; k < 4; ++k)
           h.push_back(strf("data stripe d%d (s%d.bin) is missing; more data stripes are lost than the intact parity "
                            "stripes can rebuild: mount or restore its disk",
                            k, k));
         h.push_back("planestore-scrub -c vol.cfg --salvage 'a' OUT writes every block of it that can still be "
                     "recovered, and lists the rest");
         return h;
       }()},
      {"a missing parity stripe", [&] { ::unlink(parity(2).c_str()); }, {"-c", "vol.cfg", "list"}, 0,
       "index from parity stripe 0 (p0): 1 file(s)\n" + kListing, "",
       {"parity stripe p2 (p2.bin) is missing; run planestore -rebuild"}},
      {"bit errors BCH corrected", [&] { flip(stripe(5), 100, 3); }, {"-c", "vol.cfg", "check", "a"}, 0,
       check_ok(", BCH corrected 1 bit"), "",
       {"data stripe d5 (s5.bin) has bit errors that BCH corrected in memory only" + repair}},
      {"a zeroed range solved from the rows", [&] { zero(stripe(2), 1000, 3000); }, {"-c", "vol.cfg", "check", "a"},
       0, check_ok(", rebuilt 1 dead stripe"), "",
       {"data stripe d2 (s2.bin) has damaged bytes that were solved from the parity rows in memory only" + repair}},
      {"bit errors in the BCH bytes", [&] { flip(parity(0), 96 + 1 + 5000 + 3, 2); }, {"-c", "vol.cfg", "check", "a"},
       0, check_ok(", BCH corrected 1 bit"), "",
       {"parity stripe p0 (p0.bin) has bit errors in the BCH bytes of 'a' that BCH corrected in memory only" + repair}},
      {"BCH bytes the slow path went around", [&] { zero(parity(0), 96 + 1 + 5000, 80); },
       {"-c", "vol.cfg", "check", "a"}, 0, check_ok(), "",
       {"the parity stripes' records of 'a' have damage that was worked around in memory only" + repair}},
      {"a damaged copy of the index", [&] { flip(parity(0), 20, 0); }, {"-c", "vol.cfg", "list"}, 0,
       "index from parity stripe 1 (p1): 1 file(s)\n" + kListing, "",
       {"parity stripe p0 (p0.bin) holds a damaged copy of the index (the list shows p1's copy); run planestore "
        "-rebuild"}},
      {"an interrupted write", [&] { interrupted_write(); }, {"-c", "vol.cfg", "list"}, 0,
       "index from parity stripe 0 (p0): 1 file(s)\n" + kListing, "planestore: warning: index ends in a bad record\n",
       {"the volume ends in the unfinished bytes of an interrupted write; run planestore -rebuild to trim them"},
       "index from parity stripe 0 (p0): 1 file(s)\nplanestore: warning: index ends in a bad record\n" + kListing},
      {"nothing to rebuild", [] {}, {"-c", "vol.cfg", "-rebuild"}, 0,
       "rebuild: nothing to rebuild (all stripes intact)\n", "",
       {"-rebuild judges the stripes by their lengths only; run planestore-scrub to check their contents"}},
      {"a path that ends in a blank",
       [&] {
         std::string cfg = read_file(path("vol.cfg"));
         cfg.replace(cfg.find("s3.bin"), 6, "s3.bin ");
         cfg.replace(cfg.find("p1.bin"), 6, "\tp1.bin");
         write_file(path("vol.cfg"), cfg);
       },
       {"-c", "vol.cfg", "check", "a"}, 0, check_ok(", rebuilt 1 dead stripe"), "",
       {"data stripe d3's path 's3.bin ' ends in a blank (fields are never trimmed)",
        "parity stripe p1's path '\\x09p1.bin' begins with a blank (fields are never trimmed)"}},
      {"a volume looked for in the wrong directory", [&] { ::mkdir(path("elsewhere").c_str(), 0755); },
       {"-c", "../vol.cfg", "list"}, 3, "",
       "planestore: no readable parity stripe; cannot list (index lives in the parity stripes)\n",
       {"none of the volume's files exist here; its paths are relative to the current directory (" + elsewhere + ")"},
       "", "elsewhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    c.damage();
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), "planestore");
    const std::string where = *c.in ? path(c.in) : dir_;
    int status = -1;
    const std::string screen = c.setup ? run_forked_on_terminal(where, argv, c.setup, status)
                                       : run_on_terminal(where, PLANESTORE_BIN, argv, status);
    std::string expected = c.screen.empty() ? c.out + c.err : c.screen;
    for (const std::string& h : c.hints) expected += kHint + h + "\n";
    EXPECT_EQ(screen, expected);
    EXPECT_EQ(status, c.status);

    const run_result piped = c.setup ? run_forked(where, argv, c.setup) : run_in(where, argv);
    EXPECT_EQ(piped.out, c.out);
    EXPECT_EQ(piped.err, c.err);
    EXPECT_EQ(piped.status, c.status);
  }
}

// Where only the hypothesis of two stripes exchanged proves the bytes (a
// code of t = 1 and one row, so block by block nothing is proved), the
// stripes are named as exchanged, not as damaged.
TEST_F(HintsTest, StripesReadExchangedAreNamedSo) {
  write_config(1, "0x01", 1);
  init_volume();
  write_file(path("a"), random_bytes(4000, 2028));
  ASSERT_EQ(ps({"write", "a"}).status, 0);
  const std::string s2 = read_file(stripe(2));
  write_file(stripe(2), read_file(stripe(5)));
  write_file(stripe(5), s2);
  const std::string ok = "check 'a': OK (4000 bytes, sha256 verified)\n";
  int status = -1;
  EXPECT_EQ(run_on_terminal(dir_, PLANESTORE_BIN, {"planestore", "-c", "vol.cfg", "check", "a"}, status),
            ok + kHint + "data stripes d2 and d5 look exchanged; swap their paths in the configuration\n");
  EXPECT_EQ(status, 0);
  const run_result piped = ps({"check", "a"});
  EXPECT_EQ(piped.out, ok);
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.status, 0);
}

}  // namespace
