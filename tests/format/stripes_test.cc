// The data stripes as open handles, and one file's span loaded from them:
// which stripes are dead for a span, and why.
#include "format/stripes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

// A temporary directory with eight stripe files s0..s7.bin in a config.
class LoadPlanes : public ::testing::Test {
 protected:
  void SetUp() override {
    char tpl[] = "/tmp/planestore_planesXXXXXX";
    ASSERT_NE(::mkdtemp(tpl), nullptr);
    dir_ = tpl;
    for (int k = 0; k < 8; ++k) cfg_.stripes[k].path = dir_ + "/s" + std::to_string(k) + ".bin";
    cfg_.stripe_count = 8;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void write_stripe(int k, const bytes& b) {
    std::ofstream(cfg_.stripes[k].path, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  // Stripe k holds 100 bytes: byte i is 16k + i (mod 256).
  void write_all() {
    for (int k = 0; k < 8; ++k) {
      bytes b(100);
      for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(16 * k + i);
      write_stripe(k, b);
    }
  }
  // The stripes as they are now, opened as a command opens them.
  std::vector<int> dead_list(std::int64_t off, std::uint64_t len) {
    data_stripes stripes;
    stripes.open(cfg_);
    const int n = load_file_planes(stripes, off, len, planes_, dead_);
    for (int i = n; i < 8; ++i) EXPECT_EQ(dead_[i], -1);
    return std::vector<int>(dead_.begin(), dead_.begin() + n);
  }

  std::string dir_;
  volume_config cfg_;
  plane_set planes_;
  std::array<int, 8> dead_{};
};

TEST_F(LoadPlanes, ReadsTheSpanOfEveryStripe) {
  write_all();
  EXPECT_EQ(dead_list(10, 20), std::vector<int>{});
  for (int k = 0; k < 8; ++k) {
    ASSERT_EQ(planes_[k].size(), 20u);
    for (std::size_t i = 0; i < 20; ++i)
      EXPECT_EQ(planes_[k][i], static_cast<std::uint8_t>(16 * k + 10 + i));
  }
}

TEST_F(LoadPlanes, DeadStripeRules) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const struct {
    const char* what;
    std::int64_t off;
    std::uint64_t len;
    bool dead;
  } cases[] = {
      {"ends exactly at the file end", 80, 20, false},
      {"one byte past the end", 81, 20, true},
      {"whole file", 0, 100, false},
      {"empty span inside", 50, 0, false},
      {"empty span far past the end", 1 << 20, 0, false},
      {"negative offset", -1, 10, true},
      {"negative offset, empty span", -5, 0, true},
      {"absurd length", 0, 1ull << 62, true},
      {"length near 2^64", 10, ~0ull - 3, true},
      {"offset plus length overflows", kMax - 3, 10, true},
  };
  write_all();
  for (const auto& c : cases) {
    const std::vector<int> dead = dead_list(c.off, c.len);
    const std::vector<int> want =
        c.dead ? std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7} : std::vector<int>{};
    EXPECT_EQ(dead, want) << c.what;
    for (int k = 0; k < 8; ++k)
      EXPECT_EQ(planes_[k].size(), c.dead ? 0u : c.len) << c.what << " plane " << k;
  }
}

TEST_F(LoadPlanes, MissingAndShortStripesAreDeadInAscendingOrder) {
  write_all();
  std::filesystem::remove(cfg_.stripes[5].path);
  std::filesystem::remove(cfg_.stripes[2].path);
  EXPECT_EQ(dead_list(0, 100), (std::vector<int>{2, 5}));
  EXPECT_TRUE(planes_[2].empty());
  EXPECT_TRUE(planes_[5].empty());
  EXPECT_EQ(planes_[7].size(), 100u);

  // A stripe cut inside a later file's span stays good for earlier spans.
  write_stripe(6, bytes(60));
  EXPECT_EQ(dead_list(0, 60), (std::vector<int>{2, 5}));
  EXPECT_EQ(dead_list(40, 40), (std::vector<int>{2, 5, 6}));
}

TEST_F(LoadPlanes, EmptySpanOnlyMissingFilesAreDead) {
  write_stripe(0, bytes(3));  // shorter than the offset: still good
  for (int k = 1; k < 8; ++k) write_stripe(k, bytes(200));
  std::filesystem::remove(cfg_.stripes[4].path);
  EXPECT_EQ(dead_list(100, 0), std::vector<int>{4});
}

// Spans of a megabyte and more are read from all stripes at once; the
// result is the same as one after the other.
TEST_F(LoadPlanes, LargeSpansReadConcurrently) {
  const std::size_t len = (1 << 20) + 5;
  for (int k = 0; k < 8; ++k) {
    bytes b(len + 7);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + k);
    write_stripe(k, b);
  }
  std::filesystem::remove(cfg_.stripes[6].path);
  std::filesystem::remove(cfg_.stripes[3].path);
  EXPECT_EQ(dead_list(7, len), (std::vector<int>{3, 6}));
  for (int k : {0, 1, 2, 4, 5, 7}) {
    ASSERT_EQ(planes_[k].size(), len);
    for (std::size_t i = 0; i < len; i += 4099) EXPECT_EQ(planes_[k][i], static_cast<std::uint8_t>((i + 7) * 7 + k));
    EXPECT_EQ(planes_[k][len - 1], static_cast<std::uint8_t>((len + 6) * 7 + k));
  }
}

TEST_F(LoadPlanes, EveryStripeMissing) {
  EXPECT_EQ(dead_list(0, 8), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(dead_list(0, 0), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

}  // namespace
