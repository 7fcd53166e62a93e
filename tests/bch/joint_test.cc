#include "bch/joint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <random>
#include <vector>

#include "bch/bch.h"

namespace {

using bytes = std::vector<std::uint8_t>;

constexpr int kSpare = 40;

const bch_code& code(std::uint16_t id) { return *bch_code_by_id(id); }

// A block of L random bytes and its ECC bytes.
struct block {
  bytes data, ecc;
};

block random_block(std::size_t L, const bch_code& c, std::mt19937& rng) {
  block b;
  b.data.resize(L);
  for (auto& x : b.data) x = static_cast<std::uint8_t>(rng());
  b.ecc.resize(bch_ecc_bytes(c));
  bch_encode_ecc(b.data.data(), L, c, b.ecc.data());
  return b;
}

// f distinct bytes of the block, ascending.
std::vector<std::uint32_t> pick(std::size_t L, std::size_t f, std::mt19937& rng) {
  std::vector<std::uint32_t> all(L);
  std::iota(all.begin(), all.end(), 0u);
  std::shuffle(all.begin(), all.end(), rng);
  all.resize(f);
  std::sort(all.begin(), all.end());
  return all;
}

// A flip in every named byte (but some of them, named by the row's own
// flip), and at most one error beside: an ECC bit, a flip the row's own
// hid in a byte not named, two flips in one byte. The elimination must
// undo each exactly, far beyond t.
TEST(JointDecode, PutsBackEveryPatternOfTheModel) {
  const bch_code& c = code(0x2c);  // t = 8, W = 128
  const std::size_t L = bch_data_bytes(c);
  const unsigned seed = 4711;
  std::printf("joint seed %u\n", seed);
  std::mt19937 rng(seed);
  for (const std::size_t f : {1u, 5u, 9u, 12u, 15u, 16u, 18u, 20u, 24u}) {
    for (const int beside : {0, 1, 2, 3}) {
      SCOPED_TRACE(testing::Message() << f << " named bytes, error beside " << beside);
      if (!bch_joint_worth(c, L, f, beside != 0, kSpare)) continue;
      const block good = random_block(L, c, rng);
      block bad = good;
      const std::vector<std::uint32_t> named = pick(L, f, rng);
      int flips = 0;
      for (std::size_t g = 0; g < f; ++g) {
        if (g % 7 == 3) continue;  // named by the row's own flip
        bad.data[named[g]] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        ++flips;
      }
      std::uint32_t other = static_cast<std::uint32_t>(rng() % L);
      while (std::binary_search(named.begin(), named.end(), other)) other = static_cast<std::uint32_t>(rng() % L);
      if (beside == 1) {
        bad.ecc[rng() % bad.ecc.size()] ^= 0x80;
        ++flips;
      } else if (beside == 2) {
        bad.data[other] ^= 0x04;  // a flip the row's own hid
        ++flips;
      } else if (beside == 3) {
        bad.data[other] ^= 0x41;  // two in one byte
        flips += 2;
      }
      int n = -1;
      const int r = bch_joint_decode(bad.data.data(), L, bad.ecc.data(), c, named, kSpare, &n);
      // Past 16 named bytes (15 with an error beside) the system has free
      // unknowns and the model decides among its solutions; it may find
      // two and refuse, never take a wrong one.
      if (r == 0) {
        EXPECT_EQ(bad.data, good.data);
        EXPECT_EQ(n, flips);
      } else {
        EXPECT_GT(f, beside != 0 ? 14u : 15u);
      }
    }
  }
}

// The elimination and the search through every pattern agree on whether
// there is one and which, over a small code and few named bytes: the
// model's patterns, two flips in a named byte, and garbage.
TEST(JointDecode, EqualsTheReference) {
  const bch_code& c = code(0x0a);
  const std::size_t L = bch_data_bytes(c);
  const unsigned seed = 99;
  std::printf("joint reference seed %u\n", seed);
  std::mt19937 rng(seed);
  int solved = 0;
  for (int trial = 0; trial < 60; ++trial) {
    SCOPED_TRACE(trial);
    const std::size_t f = 1 + rng() % 2;
    const block good = random_block(L, c, rng);
    block bad = good;
    const std::vector<std::uint32_t> named = pick(L, f, rng);
    std::uint32_t other = static_cast<std::uint32_t>(rng() % L);
    while (std::binary_search(named.begin(), named.end(), other)) other = static_cast<std::uint32_t>(rng() % L);
    switch (trial % 6) {
      case 0:
      case 1:
      case 2:
      case 3:  // the model, and an error beside it
        for (std::uint32_t i : named) bad.data[i] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        if (trial % 6 == 1) bad.ecc[rng() % bad.ecc.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        if (trial % 6 == 2) bad.data[other] ^= 0x20;
        if (trial % 6 == 3) bad.data[other] ^= 0x82;
        break;
      case 4:  // two flips in one named byte, beyond the model
        bad.data[named[0]] ^= 0x11;
        break;
      default:  // garbage
        for (auto& x : bad.data) x = static_cast<std::uint8_t>(rng());
    }
    bytes fast = bad.data, ref = bad.data;
    int nf = -1, nr = -1;
    const int rf = bch_joint_decode(fast.data(), L, bad.ecc.data(), c, named, 0, &nf);
    const int rr = bch_joint_decode_ref(ref.data(), L, bad.ecc.data(), c, named, 0, &nr);
    ASSERT_EQ(rf, rr);
    EXPECT_EQ(fast, ref);
    if (rf == 0) {
      EXPECT_EQ(nf, nr);
      ++solved;
    } else {
      EXPECT_EQ(fast, bad.data);  // untouched
    }
  }
  EXPECT_GT(solved, 30);
}

// Groups of candidates, as a row other than row 0 names them: each a few
// bits of the eight bytes of one position, some reaching past the block's
// ends, some repeated, some flipping nothing in it.
struct grouped {
  std::vector<std::vector<joint_candidate>> candidates;
  std::vector<joint_group> groups;
};

grouped random_groups(std::size_t L, std::size_t n, std::size_t per_group, std::mt19937& rng) {
  grouped g;
  g.candidates.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t first = static_cast<std::int64_t>(rng() % (L + 8)) - 4;
    for (std::size_t k = 0; k < 1 + rng() % per_group; ++k) {
      joint_candidate c;
      c.first = first;
      const int kind = static_cast<int>(rng() % 8);
      if (kind == 0 && !g.candidates[i].empty()) c = g.candidates[i].front();  // repeated
      else if (kind != 1)  // kind 1 flips nothing
        c.mask[rng() % 8] = static_cast<std::uint8_t>(1u << (rng() % 8) | 1u << (rng() % 8));
      g.candidates[i].push_back(c);
    }
  }
  for (const auto& c : g.candidates) g.groups.push_back({c});
  return g;
}

void flip(bytes& data, const joint_candidate& c) {
  for (std::size_t i = 0; i < 8; ++i) {
    const std::int64_t at = c.first + static_cast<std::int64_t>(i);
    if (at >= 0 && at < static_cast<std::int64_t>(data.size())) data[static_cast<std::size_t>(at)] ^= c.mask[i];
  }
}

TEST(JointDecodeGroups, EqualsTheReference) {
  const bch_code& c = code(0x0a);
  const std::size_t L = bch_data_bytes(c);
  const unsigned seed = 123;
  std::printf("joint groups reference seed %u\n", seed);
  std::mt19937 rng(seed);
  int solved = 0;
  for (int trial = 0; trial < 200; ++trial) {
    SCOPED_TRACE(trial);
    const grouped g = random_groups(L, 1 + rng() % 3, 3, rng);
    const block good = random_block(L, c, rng);
    block bad = good;
    if (trial % 5 == 4) {
      for (auto& x : bad.data) x = static_cast<std::uint8_t>(rng());  // garbage
    } else {
      for (const auto& cands : g.candidates)
        if (rng() % 4 != 0) flip(bad.data, cands[rng() % cands.size()]);
      if (trial % 5 == 3) bad.data[rng() % L] ^= 0x01;  // beside the groups
    }
    bytes fast = bad.data, ref = bad.data;
    int nf = -1, nr = -1;
    const int rf = bch_joint_decode_groups(fast.data(), L, bad.ecc.data(), c, g.groups, 0, &nf);
    const int rr = bch_joint_decode_groups_ref(ref.data(), L, bad.ecc.data(), c, g.groups, 0, &nr);
    ASSERT_EQ(rf, rr);
    EXPECT_EQ(fast, ref);
    if (rf == 0) {
      EXPECT_EQ(nf, nr);
      ++solved;
    } else {
      EXPECT_EQ(fast, bad.data);
    }
  }
  EXPECT_GT(solved, 80);
}

// Far past t: a dozen positions with up to eight candidates each, one
// true in each, all put back.
TEST(JointDecodeGroups, PutsBackOneCandidatePerGroup) {
  const bch_code& c = code(0x2c);
  const std::size_t L = bch_data_bytes(c);
  const unsigned seed = 7;
  std::printf("joint groups seed %u\n", seed);
  std::mt19937 rng(seed);
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(trial);
    const grouped g = random_groups(L, 12, 8, rng);
    const block good = random_block(L, c, rng);
    bytes bad = good.data;
    for (const auto& cands : g.candidates) flip(bad, cands[rng() % cands.size()]);
    if (bad == good.data) continue;
    int n = 0;
    ASSERT_EQ(bch_joint_decode_groups(bad.data(), L, good.ecc.data(), c, g.groups, kSpare, &n), 0);
    EXPECT_EQ(bad, good.data);
  }
}

}  // namespace
