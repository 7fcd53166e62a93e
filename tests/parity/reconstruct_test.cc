// Erasure reconstruction: the pinned example under every loss, the row
// choice, every refusal, and random round trips through compute_parity_row.
#include "parity/reconstruct.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "parity/gf256.h"
#include "parity/parity_row.h"

namespace {

using solver = int (*)(std::span<const int>, const std::array<const std::uint8_t*, 3>&,
                       const std::array<std::uint8_t*, 8>&, std::size_t);

struct named_solver {
  const char* name;
  solver fn;
};
// The order matters: FastMatchesRefEvenForInconsistentRows takes entry 0 as the fast path and
// entry 1 as the reference.
const named_solver kSolvers[] = {{"fast", reconstruct_stripes}, {"ref", reconstruct_stripes_ref}};

// Fills the buffers of lost planes. A solve that works must replace it, and one that is refused
// must leave it in place.
constexpr std::uint8_t kGarbage = 0xa5;

// True only when the variable is exactly "1"; unset or any other value keeps the short run.
bool soak() {
  const char* v = std::getenv("PLANESTORE_SOAK");
  return v != nullptr && std::string(v) == "1";
}

// Every set of 1 to 3 of the 8 data stripes, ascending within a set.
std::vector<std::vector<int>> all_losses() {
  // Each mask from 1 to 255 is a set of stripes, and those with more than three bits are dropped.
  // That leaves 8 + 28 + 56 = 92 sets.
  std::vector<std::vector<int>> out;
  for (unsigned mask = 1; mask < 256; ++mask) {
    const int n = std::popcount(mask);
    if (n > 3) continue;
    std::vector<int> dead;
    // Counting k upwards sorts each set, which next_permutation needs as its start to pass through
    // every order.
    for (int k = 0; k < 8; ++k) {
      if (mask & (1u << k)) dead.push_back(k);
    }
    out.push_back(dead);
  }
  return out;
}

// One file's span: eight planes and its three parity rows, every buffer
// exactly sized.
struct span_fixture {
  std::array<std::vector<std::uint8_t>, 8> planes;
  std::array<std::vector<std::uint8_t>, 3> rows;

  // The planes must be filled before compute_rows, since the rows are derived from them.
  span_fixture(std::mt19937& rng, std::size_t n) {
    for (auto& p : planes) {
      p.resize(n);
      for (auto& b : p) b = static_cast<std::uint8_t>(rng());
    }
    compute_rows();
  }
  explicit span_fixture(const std::array<std::vector<std::uint8_t>, 8>& data) : planes(data) {
    compute_rows();
  }
  // Run only by the constructors. A test that later changes planes or rows gets an inconsistent
  // fixture unless it calls this again.
  void compute_rows() {
    std::array<const std::uint8_t*, 8> in{};
    for (int k = 0; k < 8; ++k) in[k] = planes[k].data();
    for (int r = 0; r < 3; ++r) {
      rows[r].resize(planes[0].size());
      compute_parity_row(r, in, rows[r].size(), rows[r].data());
    }
  }
  std::size_t length() const { return planes[0].size(); }
};

// Runs a solver with the dead planes replaced by garbage-filled buffers;
// row r is offered when bit r of row_mask is set. work holds the planes
// afterwards.
struct attempt {
  std::array<std::vector<std::uint8_t>, 8> work;
  int result = 0;
};

attempt run(const named_solver& s, const span_fixture& f, const std::vector<int>& dead,
            unsigned row_mask, const std::array<const std::uint8_t*, 3>* row_override = nullptr) {
  // The solver works in place on a copy, so the fixture stays intact and serves as the expected
  // answer.
  attempt a;
  a.work = f.planes;
  for (int d : dead) {
    // The refusal cases pass indices such as -1, 8 and 9, which must reach the solver but must not
    // index work here.
    if (d >= 0 && d < 8) std::fill(a.work[d].begin(), a.work[d].end(), kGarbage);
  }
  std::array<std::uint8_t*, 8> planes{};
  for (int k = 0; k < 8; ++k) planes[k] = a.work[k].data();
  std::array<const std::uint8_t*, 3> rows{};
  // A null pointer tells the solver that a row is not available.
  for (int r = 0; r < 3; ++r) rows[r] = (row_mask & (1u << r)) ? f.rows[r].data() : nullptr;
  // The override replaces all three pointers, so row_mask has no effect when it is given.
  if (row_override != nullptr) rows = *row_override;
  a.result = s.fn(dead, rows, planes, f.length());
  return a;
}

std::array<std::vector<std::uint8_t>, 8> example_planes() {
  std::array<std::vector<std::uint8_t>, 8> p;
  for (int k = 0; k < 8; ++k) p[k] = {static_cast<std::uint8_t>(0x11 * (k + 1))};
  return p;
}

TEST(Reconstruct, ExampleRowsArePinned) {
  const span_fixture f(example_planes());
  EXPECT_EQ(f.rows[0][0], 0x88);
  EXPECT_EQ(f.rows[1][0], 0x0d);
  EXPECT_EQ(f.rows[2][0], 0xeb);
}

TEST(Reconstruct, ExampleUnderEveryLossOrderAndRowSet) {
  const span_fixture f(example_planes());
  for (const auto& s : kSolvers) {
    for (unsigned row_mask = 1; row_mask < 8; ++row_mask) {
      for (auto dead : all_losses()) {
        // Each lost stripe is one unknown and each row gives one equation, so any choice of at
        // least as many rows as losses must do. Losing two stripes is solvable with rows 0 and 2
        // (mask 5) but not with row 2 alone (mask 4).
        const bool solvable = std::popcount(row_mask) >= static_cast<int>(dead.size());
        do {
          const attempt a = run(s, f, dead, row_mask);
          if (solvable) {
            ASSERT_EQ(a.result, 0) << s.name << " rows " << row_mask;
            ASSERT_EQ(a.work, f.planes) << s.name << " rows " << row_mask;
          } else {
            ASSERT_EQ(a.result, -1) << s.name << " rows " << row_mask;
            // The true bytes are multiples of 0x11 and so never equal the garbage value; finding
            // it here means nothing was written.
            for (int d : dead) ASSERT_EQ(a.work[d][0], kGarbage);
          }
        } while (std::next_permutation(dead.begin(), dead.end()));
      }
    }
  }
}

TEST(Reconstruct, SurplusRowsAreNotUsed) {
  // A row the solve must not use holds garbage: the result is still exact.
  std::mt19937 rng(21);
  const span_fixture f(rng, 97);
  const std::vector<std::uint8_t> garbage(f.length(), 0x3c);
  struct row_case {
    std::size_t dead_count;
    unsigned offered;  // rows with their true bytes
    unsigned junk;     // rows offered with garbage
  };
  // The solver is expected to take the lowest-numbered rows on offer, as many as there are losses.
  // Junk is placed only in higher rows than those, so any use of it would spoil the result.
  const row_case cases[] = {
      {2, 0b011, 0b100},  // rows 0, 1 used; row 2 ignored
      {1, 0b001, 0b110},  // row 0 used
      {1, 0b010, 0b100},  // row 0 missing: row 1 used
      {2, 0b110, 0b000},  // row 0 missing: rows 1, 2 used
  };
  for (const auto& s : kSolvers) {
    for (const auto& c : cases) {
      for (const auto& dead : all_losses()) {
        if (dead.size() != c.dead_count) continue;
        std::array<const std::uint8_t*, 3> rows{};
        for (int r = 0; r < 3; ++r) {
          if (c.offered & (1u << r)) rows[r] = f.rows[r].data();
          if (c.junk & (1u << r)) rows[r] = garbage.data();
        }
        // The mask of 0 is irrelevant here because the override supplies the rows.
        const attempt a = run(s, f, dead, 0, &rows);
        ASSERT_EQ(a.result, 0) << s.name << " offered " << c.offered;
        ASSERT_EQ(a.work, f.planes) << s.name << " offered " << c.offered;
      }
    }
  }
}

TEST(Reconstruct, RefusalsWriteNothing) {
  std::mt19937 rng(22);
  const span_fixture f(rng, 40);
  struct refusal {
    std::vector<int> dead;
    unsigned rows;
  };
  // Covers no loss at all, more than three losses, repeated indices, fewer rows than losses, and
  // indices outside 0 to 7. {1, 9} pairs a valid index with a bad one, so stripe 1 must stay
  // untouched although it comes first.
  const refusal cases[] = {
      {{}, 0b111},           {{0, 1, 2, 3}, 0b111}, {{2, 2}, 0b111},    {{0, 5, 0}, 0b111},
      {{4, 4, 4}, 0b111},    {{3, 6, 6}, 0b111},    {{1, 2}, 0b001},    {{1, 2}, 0b010},
      {{1, 2}, 0b100},       {{0, 1, 2}, 0b011},    {{0, 1, 2}, 0b110}, {{5}, 0b000},
      {{8}, 0b111},          {{-1}, 0b111},         {{1, 9}, 0b111},
  };
  for (const auto& s : kSolvers) {
    for (const auto& c : cases) {
      const attempt a = run(s, f, c.dead, c.rows);
      EXPECT_EQ(a.result, -1) << s.name << " dead count " << c.dead.size();
      for (int k = 0; k < 8; ++k) {
        // k runs over real planes only, so an index such as 8 or -1 matches none and all eight
        // planes must then equal the originals.
        const bool is_dead = std::find(c.dead.begin(), c.dead.end(), k) != c.dead.end();
        if (is_dead) {
          EXPECT_EQ(a.work[k], std::vector<std::uint8_t>(f.length(), kGarbage)) << s.name;
        } else {
          EXPECT_EQ(a.work[k], f.planes[k]) << s.name;
        }
      }
    }
  }
}

TEST(Reconstruct, MissingPlaneBufferIsRefused) {
  std::mt19937 rng(23);
  span_fixture f(rng, 16);
  std::array<std::uint8_t*, 8> planes{};
  for (int k = 0; k < 8; ++k) planes[k] = f.planes[k].data();
  // Row 0 alone is enough for one loss, so the null plane is the only reason left to refuse.
  const std::array<const std::uint8_t*, 3> rows = {f.rows[0].data(), nullptr, nullptr};
  const std::vector<int> dead = {3};
  // Plane 5 is a survivor, and its bytes are needed to work out plane 3.
  planes[5] = nullptr;
  for (const auto& s : kSolvers) EXPECT_EQ(s.fn(dead, rows, planes, 16), -1) << s.name;
}

TEST(Reconstruct, LengthZeroSucceedsAndTouchesNothing) {
  std::uint8_t row_byte = 0x77, plane_bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::array<const std::uint8_t*, 3> rows = {&row_byte, &row_byte, &row_byte};
  std::array<std::uint8_t*, 8> planes{};
  for (int k = 0; k < 8; ++k) planes[k] = &plane_bytes[k];
  const std::array<std::uint8_t*, 8> empty{};  // the data() of empty vectors
  const std::vector<int> dead = {6, 1, 2};
  for (const auto& s : kSolvers) {
    EXPECT_EQ(s.fn(dead, rows, planes, 0), 0) << s.name;
    // With a length of zero, null planes are no reason to refuse, unlike in the test above.
    EXPECT_EQ(s.fn(dead, rows, empty, 0), 0) << s.name;
  }
  for (int k = 0; k < 8; ++k) EXPECT_EQ(plane_bytes[k], k + 1);
}

TEST(Reconstruct, EveryLossOfUpToThreeStripesRoundTrips) {
  std::vector<std::size_t> lengths = {1, 7, 64, 333, 20011};
  if (soak()) lengths.push_back((1u << 20) + 5);
  std::mt19937 rng(24);
  const auto losses = all_losses();
  ASSERT_EQ(losses.size(), 92u);
  for (std::size_t n : lengths) {
    const span_fixture f(rng, n);
    for (auto dead : losses) {
      std::shuffle(dead.begin(), dead.end(), rng);  // order must not matter
      for (const auto& s : kSolvers) {
        // Outside a soak run the reference solver skips the 20011-byte spans to save time; the
        // fast solver still takes them.
        if (s.fn == reconstruct_stripes_ref && n > 333 && !soak()) continue;
        const attempt a = run(s, f, dead, 0b111);
        ASSERT_EQ(a.result, 0) << s.name << " length " << n;
        ASSERT_EQ(a.work, f.planes) << s.name << " length " << n;
      }
    }
  }
}

TEST(Reconstruct, FastMatchesRefEvenForInconsistentRows) {
  // With rows that no data produced, the answer is still one definite
  // function of the inputs, and both paths must agree on it byte for byte.
  std::mt19937 rng(25);
  const auto losses = all_losses();
  std::vector<std::size_t> lengths;
  for (std::size_t n = 1; n <= 100; ++n) lengths.push_back(n);  // 0: empty rows are null
  lengths.push_back(8192 * 2 + 45);
  for (std::size_t n : lengths) {
    span_fixture f(rng, n);
    // Overwrites the rows without touching the planes, so the solved bytes will generally differ
    // from f.planes and only the two solvers can be compared.
    for (auto& r : f.rows) {
      for (auto& b : r) b = static_cast<std::uint8_t>(rng());
    }
    // One random loss set per length, tried with every row choice that has enough rows for it.
    const auto& dead = losses[rng() % losses.size()];
    for (unsigned row_mask = 1; row_mask < 8; ++row_mask) {
      if (std::popcount(row_mask) < static_cast<int>(dead.size())) continue;
      const attempt fast = run(kSolvers[0], f, dead, row_mask);
      const attempt ref = run(kSolvers[1], f, dead, row_mask);
      ASSERT_EQ(fast.result, 0);
      ASSERT_EQ(ref.result, 0);
      ASSERT_EQ(fast.work, ref.work) << "length " << n << " rows " << row_mask;
    }
  }
}

TEST(Reconstruct, WorksOnAnyChunkOfASpan) {
  std::mt19937 rng(26);
  const span_fixture f(rng, 5000);
  // Deliberately not in ascending order.
  const int dead[] = {7, 0, 4};
  std::array<std::vector<std::uint8_t>, 8> work = f.planes;
  for (int d : dead) std::fill(work[d].begin(), work[d].end(), kGarbage);
  for (std::size_t off = 0; off < f.length();) {
    // At least one byte, so the loop always advances, and never past the end of the span.
    const std::size_t len = std::min<std::size_t>(f.length() - off, 1 + rng() % 1500);
    std::array<std::uint8_t*, 8> planes{};
    // Planes and rows must be shifted by the same offset, since each position is solved from the
    // bytes at that position alone.
    for (int k = 0; k < 8; ++k) planes[k] = work[k].data() + off;
    std::array<const std::uint8_t*, 3> rows{};
    for (int r = 0; r < 3; ++r) rows[r] = f.rows[r].data() + off;
    ASSERT_EQ(reconstruct_stripes(dead, rows, planes, len), 0);
    off += len;
  }
  EXPECT_EQ(work, f.planes);
}

}  // namespace
