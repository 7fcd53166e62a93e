// planestore-scrub --salvage end to end: a file that verifies comes out as
// read gives it; one beyond the parity's reach comes out with every block
// that could be recovered, the rest as read (or zeros), and exactly the
// blocks that failed listed; the volume's own files and an existing output
// are never replaced by unverified bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bch/code_table.h"
#include "support/e2e.h"

namespace {

class SalvageTest : public VolumeTest {
 protected:
  // A file of size random bytes (or bytes below `below`), stored alone.
  void store(int parities, std::size_t size, unsigned below = 256) {
    write_config(parities);
    init_volume();
    std::mt19937 rng(21);
    bytes_.assign(size, '\0');
    for (char& c : bytes_) c = static_cast<char>(rng() % below);
    write_file(path("f"), bytes_);
    ASSERT_EQ(ps({"write", "f"}).status, 0);
  }

  // Garbage over stripe bytes [from, to) of each stripe in ks.
  void garble(const std::vector<int>& ks, std::size_t from, std::size_t to) {
    std::mt19937 rng(77);
    for (int k : ks) {
      std::string s = read_file(stripe(k));
      for (std::size_t i = from; i < to; ++i) s[i] = static_cast<char>(rng());
      write_file(stripe(k), s);
    }
  }

  static std::size_t block_bytes() { return bch_data_bytes(*bch_code_by_id(0x2c)); }

  std::string bytes_;
};

// Four data stripes garbled over whole blocks: beyond three parity rows
// (under the sanitizers, where proving a file beyond reach under every set
// of rows costs minutes, two beyond one). Stripe bytes [K, 2K) hold file
// bytes [8K, 16K): every block there fails, and every other one decodes.
TEST_F(SalvageTest, BeyondReachEveryRecoveredBlockIsThereAndTheRestIsListed) {
  const std::size_t k = block_bytes();
  store(PLANESTORE_SANITIZED ? 1 : 3, 20 * k + 5);
  garble(PLANESTORE_SANITIZED ? std::vector<int>{0, 5} : std::vector<int>{0, 2, 5, 7}, k, 2 * k);
  const std::size_t from = 8 * k, to = 16 * k;
  const std::string listed = strf("  bytes %zu-%zu (%zu bytes): no hypothesis makes its blocks decode; stripes at fault: "
                                  "not located (the parity rows cannot tell which)\n",
                                  from, to - 1, to - from);
  const std::string total = strf(
      "total: %zu bytes in 1 range not recovered; the other %zu bytes are decoded but not verified (the file's "
      "SHA-256 cannot match, so it proves none of them)\n",
      to - from, bytes_.size() - (to - from));
  // Each run proves the file beyond reach first, which costs many times
  // more under the sanitizers: there the zeros stand for both.
  for (const bool zero : PLANESTORE_SANITIZED ? std::vector<bool>{true} : std::vector<bool>{false, true}) {
    SCOPED_TRACE(zero ? "--zero" : "as read");
    std::remove(path("out").c_str());
    const auto before = snapshot_dir(dir_);
    std::vector<std::string> args = {"--salvage", "f", "out"};
    if (zero) args.push_back("--zero");
    const run_result r = scrub(args);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, strf("salvage 'f': %zu bytes -> out, NOT verified\n", bytes_.size()) +
                         "why: file 'f': BCH uncorrectable (too many bit errors)\n" +
                         "not recovered (each such block holds " + (zero ? "zeros" : "the bytes as read and solved") +
                         "):\n" + listed + total);
    EXPECT_EQ(r.status, 3);
    const std::string out = read_file(path("out"));
    ASSERT_EQ(out.size(), bytes_.size());
    EXPECT_TRUE(out.substr(0, from) == bytes_.substr(0, from));
    EXPECT_TRUE(out.substr(to) == bytes_.substr(to));
    if (zero) {
      EXPECT_EQ(out.substr(from, to - from), std::string(to - from, '\0'));
    } else {
      EXPECT_NE(out.substr(from, to - from), bytes_.substr(from, to - from));
    }
    // Only OUT is new: the volume is as it was, no temporary file is left.
    auto after = snapshot_dir(dir_);
    after.erase("out");
    EXPECT_EQ(diff_snapshots(before, after), "");
  }

  const run_result j = scrub({"--salvage", "f", "out", "--force", "--json"});
  EXPECT_EQ(j.status, 3);
  EXPECT_EQ(j.out, strf("{\n"
                        "  \"name\": \"f\",\n"
                        "  \"name_hex\": \"66\",\n"
                        "  \"out\": \"out\",\n"
                        "  \"out_hex\": \"6f7574\",\n"
                        "  \"size\": %zu,\n"
                        "  \"verified\": false,\n"
                        "  \"problem\": \"file 'f': BCH uncorrectable (too many bit errors)\",\n"
                        "  \"unrecovered_fill\": \"as_read\",\n"
                        "  \"unrecovered\": [\n"
                        "    {\n"
                        "      \"offset\": %zu,\n"
                        "      \"length\": %zu,\n"
                        "      \"reason\": \"undecodable\",\n"
                        "      \"lost_stripes\": []\n"
                        "    }\n"
                        "  ],\n"
                        "  \"unrecovered_listed_in_full\": true,\n"
                        "  \"unrecovered_bytes\": %zu,\n"
                        "  \"exit_status\": 3\n"
                        "}\n",
                        bytes_.size(), from, to - from, to - from));
}

// Whatever verifies, salvage hands back exactly what read does.
TEST_F(SalvageTest, AFileThatVerifiesIsWhatReadGives) {
  const struct {
    const char* what;
    std::function<void()> damage;
  } cases[] = {
      {"healthy", [] {}},
      {"a stripe lost", [this] { ASSERT_EQ(::unlink(stripe(3).c_str()), 0); }},
      {"two stripes garbled", [this] { garble({1, 6}, 100, 3000); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    store(3, 100000);
    c.damage();
    write_file(path("out"), "old contents");  // a verified file replaces it without --force
    const run_result r = scrub({"--salvage", "f", "out"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "salvage 'f': 100000 bytes -> out, verified (exactly what planestore read gives)\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(read_file(path("out")) == bytes_);
  }
}

// More data stripes lost than rows: their bits are zeros. Where the file's
// bytes have those bits clear, the zeros are right and the digest proves it.
TEST_F(SalvageTest, StripesLostBeyondTheRowsAreZeros) {
  for (const unsigned below : {256u, 4u}) {
    SCOPED_TRACE(below);
    store(1, 5000, below);
    for (int k = 2; k < 8; ++k) std::remove(stripe(k).c_str());
    std::remove(path("out").c_str());
    const run_result r = scrub({"--salvage", "f", "out"});
    EXPECT_EQ(r.err, "");
    if (below == 4) {
      EXPECT_EQ(r.out, "salvage 'f': 5000 bytes -> out, verified (exactly what planestore read gives)\n");
      EXPECT_EQ(r.status, 0);
      EXPECT_TRUE(read_file(path("out")) == bytes_);
      continue;
    }
    EXPECT_EQ(r.out,
              "salvage 'f': 5000 bytes -> out, NOT verified\n"
              "why: 6 data stripes dead for 'f', only 1 parity stripes can rebuild that many\n"
              "not recovered (each such block holds the bytes as read and solved):\n"
              "  bytes 0-4999 (5000 bytes): 6 data stripes lost (d2, d3, d4, d5, d6, d7), more than the parity rows "
              "can solve; their bits are zeros\n"
              "total: 5000 bytes in 1 range not recovered: the whole file\n");
    EXPECT_EQ(r.status, 3);
    const std::string out = read_file(path("out"));
    ASSERT_EQ(out.size(), bytes_.size());
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], bytes_[i] & 3) << i;
  }
}

TEST_F(SalvageTest, NeverReplacesTheVolumesFilesOrAnOutputWithoutForce) {
  const std::size_t k = block_bytes();
  store(1, 40 * k);
  garble({3, 4}, k, 2 * k);
  auto before = snapshot_dir(dir_);
  const run_result own = scrub({"--salvage", "f", "s0.bin"});
  EXPECT_EQ(own.out, "");
  EXPECT_EQ(own.err, "planestore-scrub: refusing to write s0.bin: it is data stripe d0 of this volume\n");
  EXPECT_EQ(own.status, 1);
  EXPECT_EQ(diff_snapshots(before, snapshot_dir(dir_)), "");

  write_file(path("out"), "kept");
  before = snapshot_dir(dir_);
  const run_result kept = scrub({"--salvage", "f", "out"});
  EXPECT_EQ(kept.out, "");
  EXPECT_EQ(kept.err, "planestore-scrub: out exists; unverified bytes replace it only with --force\n");
  EXPECT_EQ(kept.status, 3);
  EXPECT_EQ(diff_snapshots(before, snapshot_dir(dir_)), "");
  // With --json a document says so too.
  const run_result kept_json = scrub({"--salvage", "f", "out", "--json"});
  EXPECT_EQ(kept_json.out,
            "{\n  \"name\": \"f\",\n  \"name_hex\": \"66\",\n  \"out\": \"out\",\n  \"out_hex\": \"6f7574\",\n"
            "  \"error\": \"out exists; unverified bytes replace it only with --force\",\n  \"exit_status\": 3\n}\n");
  EXPECT_EQ(kept_json.status, 3);
  EXPECT_EQ(diff_snapshots(before, snapshot_dir(dir_)), "");

  const run_result forced = scrub({"--salvage", "f", "out", "--force"});
  EXPECT_EQ(forced.status, 3) << forced.err;
  EXPECT_EQ(read_file(path("out")).size(), bytes_.size());

  const run_result missing = scrub({"--salvage", "nope", "out2"});
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "planestore-scrub: no such file 'nope' in the volume\n");
  EXPECT_EQ(missing.status, 3);
  EXPECT_FALSE(file_exists(path("out2")));
}

TEST_F(SalvageTest, UsageErrors) {
  store(1, 10);
  const struct {
    std::vector<std::string> args;
    std::string first_line;
  } cases[] = {
      {{"--zero"}, "planestore-scrub: --zero and --force go with --salvage\n"},
      {{"--force", "f"}, "planestore-scrub: --zero and --force go with --salvage\n"},
      {{"--salvage", "f", "out", "--repair"},
       "planestore-scrub: --salvage takes one name and an output, without --repair or other names\n"},
      {{"--salvage", "f", "out", "g"},
       "planestore-scrub: --salvage takes one name and an output, without --repair or other names\n"},
      {{"--salvage", "f"}, "usage: planestore-scrub -c config.txt [--repair] [--json] [name...]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + std::to_string(c.args.size()));
    const run_result r = scrub(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, c.first_line.size()), c.first_line);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(file_exists(path("out")));
  }
}

}  // namespace
