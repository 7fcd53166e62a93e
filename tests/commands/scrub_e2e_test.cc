// planestore-scrub end to end: it names the damaged stripe in each case,
// its --repair puts every byte back as it was before the damage, and a
// second scrub then finds nothing; what only -rebuild or the user can put
// right is reported and left alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "format/index.h"
#include "format/record.h"
#include "support/e2e.h"

namespace {

class ScrubTest : public VolumeTest {
 protected:
  void store(int parities) {
    parities_ = parities;
    write_config(parities);
    init_volume();
    std::mt19937 rng(11);
    std::string big(1 << 20, '\0');
    for (char& c : big) c = static_cast<char>(rng());
    write_file(path("big"), big);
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

  std::string stripe_lines(const std::vector<std::string>& data, const std::vector<std::string>& parity) {
    std::string s = "data stripes:\n";
    for (int k = 0; k < 8; ++k) s += strf("  d%d (s%d.bin): %s\n", k, k, data[static_cast<std::size_t>(k)].c_str());
    s += "parity stripes:\n";
    for (int p = 0; p < parities_; ++p)
      s += strf("  p%d (p%d.bin): %s\n", p, p, parity[static_cast<std::size_t>(p)].c_str());
    return s;
  }

  std::string clean_report() {
    return stripe_lines(std::vector<std::string>(8, "ok"), std::vector<std::string>(3, "ok, index agrees")) +
           strf("2 file(s) verified (1048589 bytes), 0 degraded but recoverable, 0 unrecoverable; margin %d "
                "(data stripes each file can still lose)\n",
                parities_);
  }

  int parities_ = 3;
  std::map<std::string, std::string> healthy_;
};

TEST_F(ScrubTest, AHealthyVolumeIsClean) {
  store(3);
  const run_result r = scrub({});
  EXPECT_EQ(r.out, clean_report());
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(diff_snapshots(healthy_, snapshot_dir(dir_)), "");
}

}  // namespace
