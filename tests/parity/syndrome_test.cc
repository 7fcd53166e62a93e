// Syndrome decoding: the decoder against the brute-force reference for every
// dead set, row set and count of wrong bytes, what the code can and cannot
// see beyond its reach, and the region functions against the decoder.
#include "parity/syndrome.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "parity/gf256.h"
#include "parity/reconstruct.h"

namespace {

// A run without PLANESTORE_SEED draws the same inputs each time. Most seeded tests add a small
// fixed offset to this value, so they don't share one random stream.
constexpr std::uint32_t kDefaultSeed = 20260117;

// PLANESTORE_SEED=N replays a failure; the seed is printed and traced.
std::uint32_t test_seed() {
  // Text that doesn't begin with a decimal number, the empty string included, parses as 0 and so
  // selects seed 0, not the default. The cast keeps the low 32 bits of a larger number.
  const char* s = std::getenv("PLANESTORE_SEED");
  return s != nullptr ? static_cast<std::uint32_t>(std::strtoul(s, nullptr, 10)) : kDefaultSeed;
}

// Expands to two statements, and the trace lasts until the enclosing scope ends. Use it directly
// in a test body: under an unbraced if, only the printf would be conditional. It evaluates its
// argument more than once and needs a running test, because it reads the current test's name.
#define TRACE_SEED(seed)                                                                       \
  std::printf("%s seed %u\n", ::testing::UnitTest::GetInstance()->current_test_info()->name(), \
              static_cast<unsigned>(seed));                                                    \
  SCOPED_TRACE(::testing::Message() << "seed " << (seed) << " (replay with PLANESTORE_SEED)")

constexpr int kSymbols = 11;  // data 0..7, rows 0..2 as 8..10

// Plain definition of parity row r at one byte position: each data byte times its coefficient in
// GF(256), added with XOR. The region functions and the decoder's output are checked against this
// loop, so keep it simple and separate from them.
std::uint8_t row_byte(int r, const std::array<std::uint8_t, 8>& data) {
  std::uint8_t sum = 0;
  for (int k = 0; k < 8; ++k) sum ^= gf256_mul(parity_coef(r, k), data[k]);
  return sum;
}

// Fills all three rows whatever mask a test uses. Rows a test treats as missing still hold correct
// bytes here and are left out later, by the mask or by a null pointer.
stripe_position codeword(const std::array<std::uint8_t, 8>& data) {
  stripe_position p;
  p.data = data;
  for (int r = 0; r < 3; ++r) p.row[r] = row_byte(r, data);
  return p;
}

stripe_position random_codeword(std::mt19937& rng) {
  std::array<std::uint8_t, 8> data{};
  // Some all-zero and all-equal positions: the bytes files are full of.
  const unsigned kind = rng() % 8;
  const auto fill = static_cast<std::uint8_t>(rng());
  // Kinds 0 and 1 each come up about one time in eight and give an all-zero or an all-equal
  // position. The other six kinds draw every byte separately.
  for (auto& b : data) b = kind == 0 ? 0 : kind == 1 ? fill : static_cast<std::uint8_t>(rng());
  return codeword(data);
}

// Every set of 0 to 3 of the 8 data stripes.
std::vector<std::vector<int>> all_dead_sets() {
  std::vector<std::vector<int>> out;
  for (unsigned mask = 0; mask < 256; ++mask) {
    // Leaves 1 + 8 + 28 + 56 = 93 of the 256 masks. Three is the most that three rows can solve
    // for; callers skip sets larger than their own row count.
    if (std::popcount(mask) > 3) continue;
    std::vector<int> dead;
    for (int k = 0; k < 8; ++k) {
      // Stripes are added in ascending order, so a test that wants the order of the dead list to
      // vary has to shuffle it.
      if (mask & (1u << k)) dead.push_back(k);
    }
    out.push_back(dead);
  }
  return out;
}

bool is_dead(const std::vector<int>& dead, int k) {
  return std::find(dead.begin(), dead.end(), k) != dead.end();
}

// The symbols that can be wrong: live data stripes and available rows.
std::vector<int> candidates(const std::vector<int>& dead, unsigned row_mask) {
  // Dead stripes are left out because their bytes are garbage already, and masked-out rows because
  // the decode doesn't use them. An error in either place would be counted as wrong without being
  // one the decoder could name.
  std::vector<int> out;
  for (int k = 0; k < 8; ++k) {
    if (!is_dead(dead, k)) out.push_back(k);
  }
  for (int r = 0; r < 3; ++r) {
    if (row_mask & (1u << r)) out.push_back(8 + r);
  }
  return out;
}

// Maps 0..7 to data stripes and 8..10 to rows 0..2, so symbol 9 is row[1]. The reference points
// into p, which lets callers damage a symbol in place with ^=.
std::uint8_t& symbol(stripe_position& p, int sym) { return sym < 8 ? p.data[sym] : p.row[sym - 8]; }

// What a decode is given: garbage in the dead stripes, e symbols made wrong.
struct damage {
  // The two masks have one bit per stripe or row, in the form position_result reports them, so
  // tests compare them directly. Garbage in dead stripes isn't recorded in them.
  stripe_position in;
  std::uint8_t data_wrong = 0;
  std::uint8_t row_wrong = 0;
};

// Picks the wrong symbols as a prefix of a shuffled candidate list, so they are distinct and
// exactly `wrong` symbols differ. `wrong` must not exceed the number of candidates; with three
// dead stripes and one row there are still 5 + 1 = 6.
damage spoil(const stripe_position& truth, const std::vector<int>& dead, unsigned row_mask,
             int wrong, std::mt19937& rng) {
  damage d{truth};
  for (int k : dead) d.in.data[k] = static_cast<std::uint8_t>(rng());
  std::vector<int> syms = candidates(dead, row_mask);
  std::shuffle(syms.begin(), syms.end(), rng);
  for (int i = 0; i < wrong; ++i) {
    const int sym = syms[static_cast<std::size_t>(i)];
    // The XOR value lies in 1..255. A zero would leave the symbol correct while the masks below
    // call it wrong.
    symbol(d.in, sym) ^= static_cast<std::uint8_t>(1 + rng() % 255);
    if (sym < 8) {
      d.data_wrong |= static_cast<std::uint8_t>(1u << sym);
    } else {
      d.row_wrong |= static_cast<std::uint8_t>(1u << (sym - 8));
    }
  }
  return d;
}

// Prints every field the tests care about, so comparing two strings compares whole results and a
// failure shows both in full. The verdict's numeric value indexes the name table, so the table
// must follow the enum's order.
std::string show(const position_result& r) {
  static const char* const kVerdicts[] = {"consistent", "corrected", "unchecked", "uncorrectable"};
  std::ostringstream o;
  // Unary plus promotes the bytes to int; without it the stream would print them as characters.
  // The hex setting stays on for the data and residual bytes that follow.
  o << kVerdicts[static_cast<int>(r.verdict)] << std::hex << " data_wrong " << +r.data_wrong
    << " row_wrong " << +r.row_wrong << " data";
  for (auto b : r.data) o << ' ' << +b;
  o << " residual";
  for (auto b : r.residual) o << ' ' << +b;
  return o.str();
}

// The mask is printed in decimal, so rows 0 and 2 (0b101) appear as "rows 5". A `wrong` of -1
// marks a trace where the count varies from position to position.
std::string where(const std::vector<int>& dead, unsigned row_mask, int wrong) {
  std::ostringstream o;
  o << "rows " << row_mask << " dead {";
  for (int k : dead) o << ' ' << k;
  o << " } wrong " << wrong;
  return o.str();
}

// Prepares a new decoder for each call, so no state carries over between trials. The check is
// EXPECT_EQ because the ASSERT macros return without a value and can't be used in a function that
// returns one.
position_result decode(const std::vector<int>& dead, unsigned row_mask, const stripe_position& in) {
  position_decoder dec;
  EXPECT_EQ(dec.prepare(dead, row_mask), 0);
  return dec.decode(in);
}

position_result decode_ref(const std::vector<int>& dead, unsigned row_mask,
                           const stripe_position& in) {
  position_result r;
  EXPECT_EQ(decode_position_ref(dead, row_mask, in, r), 0);
  return r;
}

// Whatever is handed back as good satisfies every available row that was
// not itself named wrong.
void expect_rows_agree(const position_result& r, const stripe_position& in, unsigned row_mask) {
  // An uncorrectable verdict makes no promise about the data, so there is nothing to check.
  // Unchecked results do go through the loop: their dead stripes were solved to fit the rows.
  if (r.verdict == position_verdict::uncorrectable) return;
  for (int row = 0; row < 3; ++row) {
    // Compares with the row byte as read, so a row the decoder named wrong has to be skipped: the
    // corrected data is expected to disagree with it.
    if (!(row_mask & (1u << row)) || (r.row_wrong & (1u << row))) continue;
    EXPECT_EQ(row_byte(row, r.data), in.row[row]) << "row " << row << ": " << show(r);
  }
}

TEST(Syndrome, DecoderMatchesReferenceWithinReach) {
  const std::uint32_t seed = test_seed();
  TRACE_SEED(seed);
  std::mt19937 rng(seed);
  for (unsigned row_mask = 1; row_mask < 8; ++row_mask) {
    const int rows = std::popcount(row_mask);
    for (const auto& dead : all_dead_sets()) {
      const int d = static_cast<int>(dead.size());
      if (d > rows) continue;
      // Each wrong byte costs two rows and each dead stripe one. With three rows, no dead stripe
      // or one allows up to one wrong byte, while two or three allow none.
      for (int wrong = 0; 2 * wrong + d <= rows; ++wrong) {
        SCOPED_TRACE(where(dead, row_mask, wrong));
        const int trials = wrong == 0 ? 10 : 40;
        for (int t = 0; t < trials; ++t) {
          const stripe_position truth = random_codeword(rng);
          const damage dmg = spoil(truth, dead, row_mask, wrong, rng);
          const position_result fast = decode(dead, row_mask, dmg.in);
          const position_result ref = decode_ref(dead, row_mask, dmg.in);
          // Comes before the checks against the truth, so a disagreement between the two decoders
          // is reported as such, with both results printed.
          ASSERT_EQ(show(fast), show(ref));
          // When d equals the row count, the loop bound allows only wrong = 0, yet the verdict is
          // unchecked, not consistent: the solve used every row and none is left to confirm it.
          const position_verdict want = d == rows    ? position_verdict::unchecked
                                        : wrong == 0 ? position_verdict::consistent
                                                     : position_verdict::corrected;
          ASSERT_EQ(fast.verdict, want) << show(fast);
          ASSERT_EQ(fast.data, truth.data) << show(fast);
          ASSERT_EQ(fast.data_wrong, dmg.data_wrong);
          ASSERT_EQ(fast.row_wrong, dmg.row_wrong);
        }
      }
    }
  }
}

TEST(Syndrome, BeyondReachIsCaughtWhereTheRowsCanTell) {
  // With m = R - d rows left over the code has distance m + 1 on the live
  // symbols and corrects b = m / 2 of them. w > b wrong bytes can only be
  // taken for a good word (or a correctable one) at distance w + b, so up to
  // w = m - b they are always reported; past that they may not be, and what
  // comes back still satisfies every row (see IndistinguishableDamage...).
  const std::uint32_t seed = test_seed() + 1;
  TRACE_SEED(seed);
  std::mt19937 rng(seed);
  for (unsigned row_mask = 1; row_mask < 8; ++row_mask) {
    const int rows = std::popcount(row_mask);
    for (const auto& dead : all_dead_sets()) {
      const int d = static_cast<int>(dead.size());
      if (d > rows) continue;
      const int m = rows - d;
      const int b = m / 2;
      // Starts one past what can be corrected. Three rows with none dead give m = 3 and b = 1, so
      // this runs 2 and 3 wrong bytes.
      for (int wrong = b + 1; wrong <= 3; ++wrong) {
        SCOPED_TRACE(where(dead, row_mask, wrong));
        for (int t = 0; t < 30; ++t) {
          const stripe_position truth = random_codeword(rng);
          const damage dmg = spoil(truth, dead, row_mask, wrong, rng);
          const position_result fast = decode(dead, row_mask, dmg.in);
          ASSERT_EQ(show(fast), show(decode_ref(dead, row_mask, dmg.in)));
          // For m = 3, b = 1, two wrong bytes must be reported and three need not be. For m = 2, b
          // = 1 the limit is 1, already below the loop's start, so only agreement with the
          // reference and the rows is tested.
          if (m > 0 && wrong <= m - b) {
            ASSERT_EQ(fast.verdict, position_verdict::uncorrectable) << show(fast);
          }
          expect_rows_agree(fast, dmg.in, row_mask);
        }
      }
    }
  }
}

TEST(Syndrome, TwoWrongBytesUnderThreeRowsAreAlwaysReported) {
  // Every pair of symbols, rows included, at every pair of values. The
  // syndromes depend on the wrong bytes alone, so one word stands for all.
  const stripe_position word = codeword({0x21, 0x43, 0x65, 0x87, 0xa9, 0xcb, 0xed, 0x0f});
  // One prepared decoder serves the whole test. The loops make 55 pairs times 255 * 255 values,
  // about 3.6 million decodes, so preparing inside them would repeat the same setup each time.
  position_decoder dec;
  ASSERT_EQ(dec.prepare({}, 0b111), 0);
  for (int a = 0; a < kSymbols; ++a) {
    // Starting at a + 1 visits each unordered pair once and keeps the two symbols distinct. Equal
    // symbols would merge into a single wrong byte, or none.
    for (int c = a + 1; c < kSymbols; ++c) {
      for (unsigned va = 1; va < 256; ++va) {
        for (unsigned vc = 1; vc < 256; ++vc) {
          stripe_position in = word;
          symbol(in, a) ^= static_cast<std::uint8_t>(va);
          symbol(in, c) ^= static_cast<std::uint8_t>(vc);
          ASSERT_EQ(dec.decode(in).verdict, position_verdict::uncorrectable)
              << "symbols " << a << ", " << c << " by " << va << ", " << vc;
        }
      }
    }
  }
}

// A pattern that every row accepts, non-zero on `support` (m + 1 data
// stripes under m rows): the zero word with one stripe set and the other m
// solved as if dead.
std::array<std::uint8_t, 8> silent_pattern(const std::vector<int>& support, unsigned row_mask) {
  std::array<std::uint8_t, 8> data{};
  // Any non-zero value would serve. This stripe is the fixed input, and the others are solved so
  // that the available rows still sum to zero.
  data[support[0]] = 0x5a;
  const std::array<std::uint8_t, 3> zero{};
  std::array<const std::uint8_t*, 3> rows{};
  // A null pointer marks a row as unavailable to the solve. The available rows point at zero
  // bytes, which is what forces the pattern to be invisible to them.
  for (int r = 0; r < 3; ++r) rows[r] = (row_mask & (1u << r)) ? &zero[r] : nullptr;
  std::array<std::uint8_t*, 8> planes{};
  // Each plane is a one-byte region inside `data`, so the solve with length 1 writes its answers
  // straight into the array that is returned.
  for (int k = 0; k < 8; ++k) planes[k] = &data[k];
  // `support` needs one more stripe than row_mask has rows, leaving as many unknowns as equations.
  // For row 0 alone and {2, 6}, stripe 6 is solved from stripe 2.
  const std::vector<int> solved(support.begin() + 1, support.end());
  EXPECT_EQ(reconstruct_stripes_ref(solved, rows, planes, 1), 0);
  return data;
}

TEST(Syndrome, IndistinguishableDamageIsHandedOnAsGood) {
  // More wrong bytes than the rows can see, arranged so the result is
  // another word the rows accept: the decoder cannot know, and the caller's
  // BCH check and digest are what reject such a read.
  struct silent_case {
    const char* what;
    unsigned row_mask;
    std::vector<int> support;  // the pattern's stripes
    std::size_t made_wrong;    // how many of them, in order, are made wrong
    position_verdict verdict;
  };
  // If the whole support is made wrong, the input already is another accepted word and looks
  // consistent. If all but the last stripe are, the input is one byte away from that word, so the
  // decoder "corrects" the last stripe, which was right.
  const silent_case cases[] = {
      {"row 0 alone: two equal wrong bytes cancel", 0b001, {2, 6}, 2, position_verdict::consistent},
      {"two rows: two wrong bytes look like a third",
       0b011,
       {0, 3, 7},
       2,
       position_verdict::corrected},
      {"rows 0 and 2: two wrong bytes look like a third",
       0b101,
       {1, 4, 5},
       2,
       position_verdict::corrected},
      {"three rows: three wrong bytes look like a fourth",
       0b111,
       {0, 2, 5, 6},
       3,
       position_verdict::corrected},
  };
  // A fixed seed, independent of PLANESTORE_SEED: the cases are set by the table, and only the
  // underlying word is random.
  std::mt19937 rng(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::array<std::uint8_t, 8> pattern = silent_pattern(c.support, c.row_mask);
    // A zero in the support would mean fewer wrong bytes than the case describes, and the expected
    // verdict might no longer hold.
    for (int k : c.support) ASSERT_NE(pattern[k], 0);
    const stripe_position truth = random_codeword(rng);
    stripe_position in = truth;
    for (std::size_t i = 0; i < c.made_wrong; ++i) in.data[c.support[i]] ^= pattern[c.support[i]];
    const position_result r = decode({}, c.row_mask, in);
    EXPECT_EQ(show(r), show(decode_ref({}, c.row_mask, in)));
    EXPECT_EQ(r.verdict, c.verdict) << show(r);
    // The code is linear, so the truth XORed with a pattern of zero syndrome is again a word that
    // satisfies the rows. This is the word the decoder must land on.
    std::array<std::uint8_t, 8> other = truth.data;
    for (int k = 0; k < 8; ++k) other[k] ^= pattern[k];
    EXPECT_EQ(r.data, other);  // the word the rows accept, not the truth
    expect_rows_agree(r, in, c.row_mask);
  }
  // No row left over: a wrong byte goes straight into the solve.
  const stripe_position truth = codeword({1, 2, 3, 4, 5, 6, 7, 8});
  stripe_position in = truth;
  in.data[0] ^= 0x40;
  // Three dead stripes under three rows use every equation, so the flipped bit in stripe 0 leaves
  // no contradiction to detect.
  const position_result r = decode({3, 4, 5}, 0b111, in);
  EXPECT_EQ(r.verdict, position_verdict::unchecked);
  EXPECT_NE(r.data, truth.data);
}

TEST(Syndrome, PinnedCases) {
  struct pinned {
    const char* what;
    std::array<std::uint8_t, 8> data;
    std::vector<int> dead;
    unsigned row_mask;
    int sym;          // the wrong symbol, -1 for none
    std::uint8_t by;  // what it is wrong by
    position_verdict verdict;
  };
  // Symbols 8, 9 and 10 are rows 0, 1 and 2. In the stripe 4 case, 0x50 ^ 0x40 = 0x10 turns stripe
  // 4's 0x50 into 0x40, the value of the dead stripe 3.
  const pinned cases[] = {
      {"all zero", {}, {}, 0b111, -1, 0, position_verdict::consistent},
      {"all zero, one bit on stripe 5", {}, {}, 0b111, 5, 0x01, position_verdict::corrected},
      {"lone row 2 syndrome", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, {}, 0b111,
       10, 0x80, position_verdict::corrected},
      {"rows 0 and 2, stripe 7 wrong", {9, 8, 7, 6, 5, 4, 3, 2}, {}, 0b101,
       7, 0xc3, position_verdict::corrected},
      {"rows 1 and 2, row 1 wrong", {9, 8, 7, 6, 5, 4, 3, 2}, {}, 0b110,
       9, 0x11, position_verdict::corrected},
      // Row 0's leftover points the way a wrong stripe 3 would, but 3 is dead.
      {"stripe 3 dead, row 0 wrong", {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}, {3}, 0b111,
       8, 0x2b, position_verdict::corrected},
      {"stripe 3 dead, stripe 4 made equal to stripe 3",
       {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}, {3}, 0b111,
       4, 0x50 ^ 0x40, position_verdict::corrected},
      {"stripes 0 and 1 dead: only detected", {1, 1, 1, 1, 1, 1, 1, 1}, {0, 1}, 0b111,
       6, 0x77, position_verdict::uncorrectable},
      {"row 0 only: only detected", {1, 2, 3, 4, 5, 6, 7, 8}, {}, 0b001,
       2, 0x81, position_verdict::uncorrectable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const stripe_position truth = codeword(c.data);
    stripe_position in = truth;
    // Overwrites the true bytes of the dead stripes, so a decoder that failed to rebuild them
    // would be caught by the comparison with the truth below.
    for (int k : c.dead) in.data[k] = 0xee;
    if (c.sym >= 0) symbol(in, c.sym) ^= c.by;
    const position_result r = decode(c.dead, c.row_mask, in);
    EXPECT_EQ(show(r), show(decode_ref(c.dead, c.row_mask, in)));
    EXPECT_EQ(r.verdict, c.verdict) << show(r);
    if (c.verdict != position_verdict::uncorrectable) {
      EXPECT_EQ(r.data, truth.data);
      // A symbol of -1 gives 0 for both masks. Symbol 5 expects data_wrong 0x20 and row_wrong 0;
      // symbol 10 expects data_wrong 0 and row_wrong 0x04.
      EXPECT_EQ(r.data_wrong, c.sym >= 0 && c.sym < 8 ? 1u << c.sym : 0u);
      EXPECT_EQ(r.row_wrong, c.sym >= 8 ? 1u << (c.sym - 8) : 0u);
    }
  }
}

TEST(Syndrome, RowZeroAloneNamesTheFileBytesWithOddFlips) {
  // Plane byte i of stripe k holds bit k of file bytes 8i..8i+7, so with
  // only row 0 the syndrome's bit b is the parity of the flips in file byte
  // 8i + b, whichever stripes they landed on.
  const std::uint32_t seed = test_seed() + 3;
  TRACE_SEED(seed);
  std::mt19937 rng(seed);
  position_decoder dec;
  ASSERT_EQ(dec.prepare({}, 0b001), 0);
  for (int t = 0; t < 500; ++t) {
    std::array<std::uint8_t, 8> file{}, flips{};
    for (auto& b : file) b = static_cast<std::uint8_t>(rng());
    const int n = 1 + static_cast<int>(rng() % 6);
    // The same bit may be drawn twice and cancel itself, so n is only an upper bound on the flips.
    // What is expected is therefore worked out from the final `flips`, not from n.
    for (int i = 0; i < n; ++i) flips[rng() % 8] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    // Transposes the 8 by 8 bits: bit k of file byte b becomes bit b of plane k. A file byte 3 of
    // 0x20 sets bit 3 of plane 5, giving 0x08 there.
    auto planes_of = [](const std::array<std::uint8_t, 8>& bytes) {
      std::array<std::uint8_t, 8> planes{};
      for (int k = 0; k < 8; ++k) {
        for (int b = 0; b < 8; ++b) {
          planes[k] |= static_cast<std::uint8_t>(((bytes[b] >> k) & 1u) << b);
        }
      }
      return planes;
    };
    // The rows are computed from the undamaged file. Only the data is replaced afterwards, so the
    // difference between the two shows up as the syndrome.
    stripe_position in = codeword(planes_of(file));
    std::array<std::uint8_t, 8> damaged = file;
    for (int b = 0; b < 8; ++b) damaged[b] ^= flips[b];
    in.data = planes_of(damaged);
    std::uint8_t odd = 0;
    for (int b = 0; b < 8; ++b) {
      // Two flips in file byte 2 (0x03) leave bit 2 clear, while three (0x07) set it.
      odd |= static_cast<std::uint8_t>((std::popcount(flips[b]) & 1) << b);
    }
    const position_result r = dec.decode(in);
    EXPECT_EQ(r.residual[0], odd);
    // Damage with an even number of flips in each file byte reads as consistent although the data
    // is wrong. An odd count is detected, but one row can't locate it.
    EXPECT_EQ(r.verdict, odd ? position_verdict::uncorrectable : position_verdict::consistent);
  }
}

TEST(Syndrome, RefusalsMatchTheErasureSolve) {
  struct refusal {
    std::vector<int> dead;
    unsigned row_mask;
  };
  // Covers no rows, a mask bit past the third row, more dead stripes than rows, a repeated stripe
  // and indices outside 0..7. The decoder and the reference must both refuse each one.
  const refusal cases[] = {
      {{}, 0},
      {{}, 8},
      {{1}, 0},
      {{0, 1, 2, 3}, 0b111},
      {{2, 2}, 0b111},
      {{8}, 0b111},
      {{-1}, 0b111},
      {{1, 2}, 0b001},
      {{1, 2}, 0b100},
      {{0, 1, 2}, 0b011},
      {{0, 1, 2}, 0b101},
  };
  const stripe_position in = codeword({1, 2, 3, 4, 5, 6, 7, 8});
  for (const auto& c : cases) {
    SCOPED_TRACE(where(c.dead, c.row_mask, 0));
    position_decoder dec;
    EXPECT_EQ(dec.prepare(c.dead, c.row_mask), -1);
    position_result r;
    EXPECT_EQ(decode_position_ref(c.dead, c.row_mask, in, r), -1);
  }
}

// One file's span with scattered damage: the truth, what is read, and the
// dead stripes and rows in force.
struct span_case {
  std::array<std::vector<std::uint8_t>, 8> truth;
  std::array<std::vector<std::uint8_t>, 8> planes;
  std::array<std::vector<std::uint8_t>, 3> rows;
  std::vector<int> wrong;  // wrong bytes per position
  std::vector<int> dead;
  unsigned row_mask = 0;

  // The body reads the member `dead`, not the parameter, which has been moved from. Damage is
  // drawn per position: damage_per_mille is the chance in 1000 that a position gets one to three
  // wrong bytes.
  span_case(std::mt19937& rng, std::size_t n, std::vector<int> dead_stripes, unsigned mask,
            unsigned damage_per_mille)
      : dead(std::move(dead_stripes)), row_mask(mask) {
    for (auto& p : truth) p.resize(n);
    for (auto& p : planes) p.resize(n);
    for (auto& r : rows) r.resize(n);
    wrong.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const stripe_position t = random_codeword(rng);
      stripe_position in = t;
      if (rng() % 1000 < damage_per_mille) {
        wrong[i] = 1 + static_cast<int>(rng() % 3);
        in = spoil(t, dead, row_mask, wrong[i], rng).in;
      }
      // Replaces the random garbage from spoil and covers undamaged positions too, so each dead
      // byte starts from the same filler and has to be rebuilt.
      for (int k : dead) in.data[k] = 0xa5;
      for (int k = 0; k < 8; ++k) truth[k][i] = t.data[k];
      for (int r = 0; r < 3; ++r) rows[r][i] = in.row[r];
      for (int k = 0; k < 8; ++k) planes[k][i] = in.data[k];
    }
  }
  std::size_t length() const { return rows[0].size(); }
  // Unavailable rows become null, although their bytes stay in `rows`. The mask is read on each
  // call, so a test can change row_mask and ask again. The pointers stay valid while the vectors
  // aren't resized.
  std::array<const std::uint8_t*, 3> row_ptrs(std::size_t off = 0) const {
    std::array<const std::uint8_t*, 3> p{};
    for (int r = 0; r < 3; ++r) p[r] = (row_mask & (1u << r)) ? rows[r].data() + off : nullptr;
    return p;
  }
  // Not const, because correct_stripes repairs the planes in place through these pointers.
  std::array<std::uint8_t*, 8> plane_ptrs(std::size_t off = 0) {
    std::array<std::uint8_t*, 8> p{};
    for (int k = 0; k < 8; ++k) p[k] = planes[k].data() + off;
    return p;
  }
  // Gathers one position across the separate buffers for the single-position decoder. Masked-out
  // rows are copied too, so the caller must still apply row_mask.
  stripe_position at(std::size_t i) const {
    stripe_position p;
    for (int k = 0; k < 8; ++k) p.data[k] = planes[k][i];
    for (int r = 0; r < 3; ++r) p.row[r] = rows[r][i];
    return p;
  }
};

TEST(Syndrome, RegionSyndromesMatchThePlainSum) {
  const std::uint32_t seed = test_seed() + 4;
  TRACE_SEED(seed);
  std::mt19937 rng(seed);
  for (std::size_t n :
       {std::size_t{1}, std::size_t{7}, std::size_t{4095}, std::size_t{4096 * 2 + 9}}) {
    for (unsigned row_mask = 1; row_mask < 8; ++row_mask) {
      span_case s(rng, n, {}, row_mask, 30);
      std::array<std::vector<std::uint8_t>, 3> out;
      std::array<std::uint8_t*, 3> out_ptrs{};
      for (int r = 0; r < 3; ++r) {
        // The filler shows which outputs were written: a row that is unavailable or not asked for
        // must still hold 0xcc afterwards.
        out[r].assign(n, 0xcc);
        if (r != 1) out_ptrs[r] = out[r].data();  // row 1's syndrome is not asked for
      }
      std::array<const std::uint8_t*, 8> planes{};
      for (int k = 0; k < 8; ++k) planes[k] = s.planes[k].data();
      // Starts at a value larger than any of the lengths, so the test fails if the function adds
      // to the count or leaves it unset.
      std::size_t inconsistent = 12345;
      ASSERT_EQ(stripe_syndromes(s.row_ptrs(), planes, n, out_ptrs, inconsistent), 0);
      std::size_t want = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const stripe_position p = s.at(i);
        bool any = false;
        for (int r = 0; r < 3; ++r) {
          const bool available = row_mask & (1u << r);
          const std::uint8_t syn = available ? p.row[r] ^ row_byte(r, p.data) : 0;
          // Row 1 counts here even though its syndrome isn't written out: a position is
          // inconsistent if any available row disagrees, whichever outputs were requested.
          any = any || syn != 0;
          const std::uint8_t expected = available && r != 1 ? syn : 0xcc;
          ASSERT_EQ(out[r][i], expected) << "row " << r << " position " << i;
        }
        want += any;
      }
      EXPECT_EQ(inconsistent, want) << "length " << n << " rows " << row_mask;
    }
  }
}

TEST(Syndrome, RegionCorrectionIsThePositionRuleInPlace) {
  const std::uint32_t seed = test_seed() + 5;
  TRACE_SEED(seed);
  std::mt19937 rng(seed);
  for (unsigned row_mask = 1; row_mask < 8; ++row_mask) {
    const int rows = std::popcount(row_mask);
    for (auto dead : all_dead_sets()) {
      if (static_cast<int>(dead.size()) > rows) continue;
      // The dead list needn't be sorted, and the results must not depend on its order. `dead` is a
      // copy for this reason.
      std::shuffle(dead.begin(), dead.end(), rng);
      SCOPED_TRACE(where(dead, row_mask, -1));
      span_case s(rng, 200 + rng() % 600, dead, row_mask, 150);
      // A full copy taken before correction. correct_stripes overwrites the planes of s, and the
      // expected results have to come from the bytes as they were read.
      const span_case read = s;
      position_decoder dec;
      ASSERT_EQ(dec.prepare(dead, row_mask), 0);
      correction_counts want;
      std::vector<position_result> expected;
      for (std::size_t i = 0; i < s.length(); ++i) {
        expected.push_back(dec.decode(read.at(i)));
        const position_result& r = expected.back();
        for (int k = 0; k < 8; ++k) want.data_fixed[k] += (r.data_wrong >> k) & 1u;
        for (int q = 0; q < 3; ++q) want.row_wrong[q] += (r.row_wrong >> q) & 1u;
        want.uncorrectable += r.verdict == position_verdict::uncorrectable;
      }
      correction_counts got;
      got.uncorrectable = 1000;  // counts are added to
      ASSERT_EQ(correct_stripes(dead, s.row_ptrs(), s.plane_ptrs(), s.length(), got), 0);
      EXPECT_EQ(got.data_fixed, want.data_fixed);
      EXPECT_EQ(got.row_wrong, want.row_wrong);
      EXPECT_EQ(got.uncorrectable, want.uncorrectable + 1000);
      for (std::size_t i = 0; i < s.length(); ++i) {
        // Holds at every position, uncorrectable ones included: the region function must leave the
        // same bytes the single-position decoder returns.
        for (int k = 0; k < 8; ++k) ASSERT_EQ(s.planes[k][i], expected[i].data[k]) << i;
        // Within reach the result must also equal the truth, dead stripes included. Beyond it,
        // only agreement with the position decoder is required.
        if (2 * s.wrong[i] + static_cast<int>(dead.size()) <= rows) {
          for (int k = 0; k < 8; ++k) ASSERT_EQ(s.planes[k][i], s.truth[k][i]) << i;
        }
      }
    }
  }
}

TEST(Syndrome, RegionCorrectionWorksOnAnyChunk) {
  const std::uint32_t seed = test_seed() + 6;
  TRACE_SEED(seed);
  std::mt19937 rng(seed);
  span_case whole(rng, 3 * 4096 + 77, {6}, 0b111, 40);
  // Copied before either correction runs, so both start from identical damage.
  span_case chunked = whole;
  correction_counts a, b;
  ASSERT_EQ(correct_stripes(whole.dead, whole.row_ptrs(), whole.plane_ptrs(), whole.length(), a),
            0);
  for (std::size_t off = 0; off < chunked.length();) {
    // Chunks are 1 to 5000 bytes, cut short at the end, so they start at arbitrary offsets and
    // some cross a 4096-byte boundary. A length of at least 1 guarantees that the loop advances.
    const std::size_t len = std::min<std::size_t>(chunked.length() - off, 1 + rng() % 5000);
    // The same counts object goes into every call. Since counts are added to, b ends up as the
    // total to compare with the single call's a.
    ASSERT_EQ(correct_stripes(chunked.dead, chunked.row_ptrs(off), chunked.plane_ptrs(off), len, b),
              0);
    off += len;
  }
  EXPECT_EQ(chunked.planes, whole.planes);
  EXPECT_EQ(a.data_fixed, b.data_fixed);
  EXPECT_EQ(a.row_wrong, b.row_wrong);
  EXPECT_EQ(a.uncorrectable, b.uncorrectable);
  // Keeps the comparison from passing on nothing: at least one data byte must really have been
  // corrected.
  EXPECT_GT(std::accumulate(a.data_fixed.begin(), a.data_fixed.end(), std::size_t{0}), 0u);
}

TEST(Syndrome, RegionRefusalsWriteNothing) {
  std::mt19937 rng(8);
  span_case s(rng, 64, {}, 0b111, 100);
  const auto before = s.planes;
  struct refusal {
    std::vector<int> dead;
    unsigned row_mask;
  };
  const refusal cases[] = {
      {{}, 0}, {{1, 2}, 0b001}, {{3, 3}, 0b111}, {{0, 1, 2, 3}, 0b111}, {{9}, 0b111}};
  for (const auto& c : cases) {
    // Changes only which row pointers are null in the next row_ptrs() call. The row and plane
    // bytes stay the same, so `before` remains the right comparison.
    s.row_mask = c.row_mask;
    correction_counts counts;
    EXPECT_EQ(correct_stripes(c.dead, s.row_ptrs(), s.plane_ptrs(), s.length(), counts), -1);
    EXPECT_EQ(s.planes, before);
    EXPECT_EQ(counts.uncorrectable, 0u);
  }
  s.row_mask = 0b111;
  auto planes = s.plane_ptrs();
  // Stripe 4 is live here, not dead. The dead set and rows are solvable, so the null plane is what
  // the call must refuse.
  planes[4] = nullptr;
  correction_counts counts;
  const std::vector<int> dead = {2};
  EXPECT_EQ(correct_stripes(dead, s.row_ptrs(), planes, s.length(), counts), -1);
  EXPECT_EQ(s.planes, before);
  std::array<const std::uint8_t*, 8> view{};
  std::size_t inconsistent = 0;
  // The view's pointers are still null, so this must fail even though no syndrome output is
  // requested. The second call fills them in and has no rows instead.
  EXPECT_EQ(stripe_syndromes(s.row_ptrs(), view, s.length(), {}, inconsistent), -1);
  s.row_mask = 0;
  for (int k = 0; k < 8; ++k) view[k] = s.planes[k].data();
  EXPECT_EQ(stripe_syndromes(s.row_ptrs(), view, s.length(), {}, inconsistent), -1);
  // An empty span may come with null buffers.
  const std::array<std::uint8_t*, 8> empty{};
  const std::uint8_t row = 0;
  // With length 0, null planes are accepted, but the dead list and rows are still a solvable
  // combination.
  EXPECT_EQ(correct_stripes(dead, {&row, &row, &row}, empty, 0, counts), 0);
}

}  // namespace
