// planestore-scrub --repair stopped by SIGINT, SIGTERM or SIGHUP at many
// points of its run, the whole program in a child: it ends by the signal,
// after reporting what it repaired; every byte of the volume is either as
// the damage left it or repaired, every file still reads back, and the next
// --repair finishes the job.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "format/index.h"
#include "format/record.h"
#include "io/interrupt.h"
#include "pipeline/chunking.h"
#include "support/e2e.h"

namespace {

class ScrubInterruptTest : public VolumeTest {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    write_config(3);
    init_volume();
    write_file(path("big"), random_bytes(256 << 10, 21));
    write_file(path("small"), "a small file\n");
    ASSERT_EQ(ps({"write", "big"}).status, 0);
    ASSERT_EQ(ps({"write", "small"}).status, 0);
    healthy_ = snapshot_dir(dir_);
  }

  void overwrite(const std::string& file, std::size_t at, const std::string& with) {
    std::string b = read_file(path(file));
    ASSERT_LE(at + with.size(), b.size());
    b.replace(at, with.size(), with);
    write_file(path(file), b);
  }

  // Where big's row (or BCH bytes) starts in parity stripe p.
  std::size_t payload(int p, bool bch) {
    volume_index idx;
    EXPECT_EQ(scan_index(parity(p).c_str(), idx), 0);
    const file_record& r = idx.records.at(0);
    return static_cast<std::size_t>(r.record_offset) + kRecordHeaderSize + r.name_len + (bch ? r.parity_len : 0);
  }

  // Damage for every round of a repair: data bytes found through the
  // parity and by BCH, a row, BCH bytes, a record header.
  void damage() {
    overwrite("s3.bin", 1000, std::string(20000, '\0'));
    std::string s5 = read_file(stripe(5));
    for (std::size_t i = 0; i < s5.size(); i += 3000) s5[i] = static_cast<char>(s5[i] ^ 2);
    write_file(stripe(5), s5);
    overwrite("p1.bin", payload(1, false) + 5000, std::string(3000, '\x5a'));
    overwrite("p0.bin", payload(0, true) + 40, "\x55\xaa\x55\xaa");
    std::string p2 = read_file(parity(2));
    p2[kSha256Offset + 3] = static_cast<char>(p2[kSha256Offset + 3] ^ 0x10);
    refix_header_crc(p2, 0);
    write_file(parity(2), p2);
  }

  std::map<std::string, std::string> healthy_;
};

// The "N bytes repaired" of each data stripe's line (0 without one).
std::vector<std::size_t> data_repaired(const std::string& report) {
  std::vector<std::size_t> n(8, 0);
  const std::regex line(R"(  d(\d) \(s\d\.bin\): [^\n]*?(\d+) bytes? repaired)");
  for (std::sregex_iterator it(report.begin(), report.end(), line), end; it != end; ++it)
    n[std::stoul((*it)[1])] = std::stoul((*it)[2]);
  return n;
}

TEST_F(ScrubInterruptTest, RepairStoppedBySignals) {
  damage();
  const auto damaged = snapshot_dir(dir_);
  const std::string stopped =
      "planestore-scrub: interrupted; stopped before the end (run planestore-scrub --repair again to finish)\n";
  // The three signals take one path; under the sanitizers, where each run
  // costs many times more, one of them stands for all.
  const std::vector<int> signals = PLANESTORE_SANITIZED ? std::vector<int>{SIGINT} : std::vector<int>{SIGINT, SIGTERM, SIGHUP};
  for (const int sig : signals) {
    SCOPED_TRACE(strsignal(sig));
    int runs = 0, cut_short = 0, part_repaired = 0;
    // Every few fault points, to the end of the run: the countdown then
    // outlasts it and the repair completes. Fewer under the sanitizers,
    // where each run costs many times more.
    const int spacing = PLANESTORE_SANITIZED ? 1 : 12;
    for (int n = 1;; n += 1 + n / spacing) {
      SCOPED_TRACE(strf("signal at fault point %d", n));
      restore_dir(dir_, damaged);
      const run_result r = run_forked(
          dir_, {"planestore-scrub", "-c", "vol.cfg", "--repair"},
          [&] {
            set_chunk_target(32 << 10);  // big in eight chunks: many points inside each repair round
            set_signal_countdown(n, sig);
          },
          /*scrub=*/true);
      if (r.status != 128 + sig) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(diff_snapshots(healthy_, snapshot_dir(dir_)), "");
        break;
      }
      ++runs;
      EXPECT_TRUE(r.err.empty() || r.err == stopped) << r.err;
      cut_short += r.err == stopped;
      // The same files (no temporary left), each byte as damaged or as
      // repaired, and each data stripe's repaired count the bytes it got.
      const auto now = snapshot_dir(dir_);
      ASSERT_EQ(now.size(), damaged.size());
      const std::vector<std::size_t> told = data_repaired(r.out);
      for (const auto& [name, bytes] : damaged) {
        ASSERT_EQ(now.count(name), 1u) << name;
        const std::string& was = bytes;
        const std::string& is = now.at(name);
        const std::string& good = healthy_.at(name);
        ASSERT_EQ(is.size(), was.size()) << name;
        std::size_t changed = 0;
        for (std::size_t i = 0; i < is.size(); ++i) {
          if (is[i] == was[i]) continue;
          ASSERT_EQ(is[i], good[i]) << name << " byte " << i;
          ++changed;
        }
        if (name.size() == 6 && name[0] == 's') {
          EXPECT_EQ(changed, told[static_cast<std::size_t>(name[1] - '0')]) << name;
        }
        // A round, once begun, ran to its end: each file's damage here is
        // mended by one round (the data stripes', p1's rows, p0's BCH bytes,
        // p2's header), so each file is as damaged or as healthy, whole.
        EXPECT_TRUE(is == was || is == good) << name << ": a round stopped part-way";
        if (changed > 0 && now != healthy_) ++part_repaired;
      }
      const run_result reads = run_sh(dir_, "\"$PS\" -c vol.cfg check big >/dev/null && \"$PS\" -c vol.cfg check small");
      EXPECT_EQ(reads.status, 0) << reads.err;
      const run_result finish = scrub({"--repair"});
      EXPECT_EQ(finish.status, 0) << finish.out << finish.err;
      EXPECT_EQ(diff_snapshots(healthy_, snapshot_dir(dir_)), "");
      EXPECT_EQ(scrub({}).status, 0);
    }
    // The points reached every stage: before any file, in the middle of the
    // repair, and after it.
    EXPECT_GT(runs, PLANESTORE_SANITIZED ? 6 : 15);
    EXPECT_GT(cut_short, PLANESTORE_SANITIZED ? 3 : 10);
    EXPECT_GT(part_repaired, PLANESTORE_SANITIZED ? 1 : 5);
  }
}

}  // namespace
