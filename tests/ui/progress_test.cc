#include "ui/progress.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "bch/code_table.h"
#include "support/e2e.h"
#include "support/terminal.h"

namespace {

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kGiB = 1ull << 30;

TEST(ProgressText, SizesInBinaryUnitsRoundedDown) {
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {10 * 1024 - 1, "9.9 KiB"},
      {10 * 1024, "10 KiB"},
      {70 * kMiB, "70 MiB"},
      {70 * kMiB - 1, "69 MiB"},
      {412 * kMiB, "412 MiB"},
      {kGiB - 1, "1023 MiB"},
      {kGiB, "1.0 GiB"},
      {UINT64_MAX, "15 EiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_size(c.bytes), c.text) << c.bytes;
}

TEST(ProgressText, FieldsAndWidth) {
  const double kRate = 512.0 * kMiB;
  const struct {
    std::uint64_t done, total;
    double rate;
    int width;
    const char* text;
  } cases[] = {
      // Every field; 612 MiB at 512 MiB/s is 1.2 s, shown as 2.
      {412 * kMiB, kGiB, kRate, 80, " 412 MiB of 1.0 GiB   40%  512 MiB/s  2 s left"},
      {412 * kMiB, kGiB, kRate, 47, " 412 MiB of 1.0 GiB   40%  512 MiB/s  2 s left"},
      // Narrower: whole fields go from the end, never part of one.
      {412 * kMiB, kGiB, kRate, 46, " 412 MiB of 1.0 GiB   40%  512 MiB/s"},
      {412 * kMiB, kGiB, kRate, 36, " 412 MiB of 1.0 GiB   40%"},
      {412 * kMiB, kGiB, kRate, 25, " 412 MiB of 1.0 GiB"},
      // Then the padding, then characters.
      {412 * kMiB, kGiB, kRate, 19, "412 MiB of 1.0 GiB"},
      {412 * kMiB, kGiB, kRate, 10, "412 MiB o"},
      {412 * kMiB, kGiB, kRate, 1, ""},
      {412 * kMiB, kGiB, kRate, 0, ""},
      // No rate yet: no rate and no time left.
      {0, 70 * kMiB, 0, 80, "     0 B of 70 MiB    0%"},
      // A part is never the whole, and more than the whole is the whole.
      {kGiB - 1, kGiB, kRate, 80, "1023 MiB of 1.0 GiB   99%  512 MiB/s  1 s left"},
      {kGiB, kGiB, kRate, 80, " 1.0 GiB of 1.0 GiB  100%  512 MiB/s  0 s left"},
      {2 * kGiB, kGiB, kRate, 80, " 1.0 GiB of 1.0 GiB  100%  512 MiB/s  0 s left"},
      // Longer times in minutes, then hours and minutes, rounded up.
      {0, 100 * kMiB, 1.0 * kMiB, 80, "     0 B of 100 MiB    0%  1.0 MiB/s  2 min left"},
      {0, 99 * kMiB, 1.0 * kMiB, 80, "     0 B of 99 MiB    0%  1.0 MiB/s  99 s left"},
      {0, kGiB, 1024, 80, "     0 B of 1.0 GiB    0%  1.0 KiB/s  291 h 17 min left"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(progress_text(c.done, c.total, c.rate, c.width), c.text) << c.done << " " << c.width;
}

// A line drawn on the write end of a pipe, as on a terminal of 60 columns.
class LineOnPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(fds_, O_NONBLOCK), 0);
  }
  void TearDown() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  std::string drained() {
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
    return s;
  }
  int fds_[2] = {-1, -1};
};

TEST_F(LineOnPipe, DoneNeverPassesTheItemOrTheTotal) {
  progress_line line(fds_[1], true, 60);
  line.start(100 * kMiB, 100 * kMiB);
  const auto begun = std::chrono::steady_clock::now();
  line.begin_item(60 * kMiB);
  line.add(30 * kMiB);  // the first bytes draw the line at once
  EXPECT_EQ(line.done(), 30 * kMiB);
  line.restart_item();  // a pass over the item again
  line.add(70 * kMiB);  // more than the item (a pass of whole planes)
  EXPECT_EQ(line.done(), 60 * kMiB);
  line.begin_item(60 * kMiB);  // planned beyond the total
  line.add(60 * kMiB);
  EXPECT_EQ(line.done(), 100 * kMiB);
  line.begin_item(10 * kMiB);
  line.add(10 * kMiB);
  EXPECT_EQ(line.done(), 100 * kMiB);
  const std::string drawn = drained();
  // One draw, unless the machine stalled past the interval.
  if (std::chrono::steady_clock::now() - begun < kProgressInterval) {
    EXPECT_EQ(drawn, "\r" + progress_text(30 * kMiB, 100 * kMiB, 0, 60) + "\033[K");
  }

  line.clear();
  EXPECT_EQ(drained(), "\r\033[K");
  line.clear();  // nothing shown: nothing to take off
  line.add(1);
  EXPECT_EQ(drained(), "");
  line.stop();
  EXPECT_EQ(drained(), "");
}

TEST_F(LineOnPipe, NothingOffATerminalOrForLittleData) {
  progress_line off(fds_[1], false, 60);
  off.start(kGiB, kGiB);
  off.begin_item(kGiB);
  off.add(kGiB);
  off.stop();
  progress_line small(fds_[1], true, 60);
  small.start(2 * kProgressThreshold, kProgressThreshold);  // read in place of 64 MiB: two passes, one file
  small.begin_item(kProgressThreshold);
  small.add(kProgressThreshold);
  small.stop();
  EXPECT_EQ(drained(), "");
}

// ---- Through a terminal

constexpr std::uint64_t kBig = 70 * kMiB;  // over the threshold

// What a run put on a terminal: the progress lines ("\r" + text + "\033[K";
// an empty text is the line taken off), then what followed the last one.
struct screen {
  std::vector<std::string> lines;
  std::string rest;
};

screen parse_screen(const std::string& out) {
  screen s;
  std::size_t at = 0;
  while (at < out.size() && out[at] == '\r') {
    const std::size_t end = out.find("\033[K", at);
    if (end == std::string::npos) break;
    s.lines.push_back(out.substr(at + 1, end - at - 1));
    at = end + 3;
  }
  s.rest = out.substr(at);
  return s;
}

class ProgressE2E : public VolumeTest {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    // The code with the largest blocks (m = 22, t = 1) keeps a 70 MiB run
    // quick, under the sanitizers too.
    write_config(3, "0x4d", 1, "16M");
    init_volume();
  }
  void make_big() {
    write_file(path("big"), "");
    std::filesystem::resize_file(path("big"), kBig);  // zeros, without writing them
  }
  std::string wrote_line() {
    std::uint64_t bch = 0;
    bch_file_ecc_bytes(kBig, *bch_code_by_id(0x4d), bch);
    return strf("wrote 'big': %llu bytes, stripe_off 0, stripe_len %llu, bch %llu bytes, sha256 %s\n",
                static_cast<unsigned long long>(kBig), static_cast<unsigned long long>(kBig / 8),
                static_cast<unsigned long long>(bch), sha256sum_of(path("big")).c_str());
  }
};

TEST_F(ProgressE2E, LineOnATerminalTakenOffBeforeTheResult) {
  make_big();
  std::string scrubbed =
      "volume:\n  nothing wrong found\n  all 11 stripes are on one file system: one disk failing loses them all\n"
      "data stripes:\n";
  for (int k = 0; k < 8; ++k) scrubbed += strf("  d%d (s%d.bin): ok\n", k, k);
  scrubbed += "parity stripes:\n";
  for (int p = 0; p < 3; ++p) scrubbed += strf("  p%d (p%d.bin): ok, index agrees\n", p, p);
  scrubbed += strf("1 file(s) verified (%llu bytes), 0 degraded but recoverable, 0 unrecoverable; margin 3 "
                   "(every file would still read back with any 3 more data stripes lost)\n",
                   static_cast<unsigned long long>(kBig));
  const std::string size = std::to_string(kBig);
  const struct {
    const char* program;
    std::vector<std::string> args;
    std::string out;
    const char* remove;  // a file taken away before the run
  } steps[] = {
      {PLANESTORE_BIN, {"write", "big"}, wrote_line(), nullptr},
      {PLANESTORE_BIN, {"check", "big"}, "check 'big': OK (" + size + " bytes, sha256 verified)\n", nullptr},
      {PLANESTORE_BIN, {"read", "big", "out"}, "read 'big': " + size + " bytes -> out\n", nullptr},
      {PLANESTORE_SCRUB_BIN, {}, scrubbed, nullptr},
      {PLANESTORE_BIN, {"-rebuild"}, "rebuilt data stripe d3 (s3.bin)\nrebuild complete\n", "s3.bin"},
  };
  const std::regex drawn(" *[0-9.]+ (B|KiB|MiB) of 70 MiB +[0-9]+%(  [0-9.]+ (B|KiB|MiB|GiB)/s  [0-9]+ (s|min) left)?");
  for (const auto& step : steps) {
    if (step.remove) std::filesystem::remove(path(step.remove));
    std::vector<std::string> argv = {std::filesystem::path(step.program).filename().string(), "-c", "vol.cfg"};
    argv.insert(argv.end(), step.args.begin(), step.args.end());
    int status = -1;
    const screen s = parse_screen(run_on_terminal(dir_, step.program, argv, status));
    SCOPED_TRACE(argv[0] + (step.args.empty() ? "" : " " + step.args[0]));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(s.rest, step.out);
    // Drawn at least once, every time within the width, and taken off once,
    // last.
    ASSERT_GE(s.lines.size(), 2u);
    EXPECT_EQ(s.lines.back(), "");
    for (std::size_t i = 0; i + 1 < s.lines.size(); ++i) {
      EXPECT_TRUE(std::regex_match(s.lines[i], drawn)) << s.lines[i];
      EXPECT_LT(s.lines[i].size(), static_cast<std::size_t>(kTerminalColumns));
    }
  }
  EXPECT_EQ(read_file(path("out")), read_file(path("big")));
}

TEST_F(ProgressE2E, NoByteOfItWhenStandardErrorIsAPipe) {
  make_big();
  const run_result r = run_sh(dir_,
                              "\"$PS\" -c vol.cfg write big 2>&1 >out.txt | cat && "
                              "\"$PS\" -c vol.cfg check big 2>&1 >>out.txt | cat");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");  // the runs' standard error
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(path("out.txt")),
            wrote_line() + "check 'big': OK (" + std::to_string(kBig) + " bytes, sha256 verified)\n");
}

}  // namespace
