// Finding wrong bytes, not just filling lost ones. At each position of a
// file's span the eight data bytes and the R available row bytes form a code
// in which any R of the 8 + R symbols are independent. So besides d known
// dead stripes it can find e unknown wrong bytes, on a data stripe or in a
// row itself, whenever 2e + d <= R; with at most three rows that is at most
// one wrong byte. The erasure-only solve (reconstruct_stripes, which is also
// how to solve a region with any chosen set of stripes treated as dead)
// cannot see such damage; this is the slow path that can.
//
// A position hit by more wrong bytes than the rows can see may come out as
// "consistent" or "corrected" to the wrong bytes: the code cannot tell them
// apart. Every such outcome satisfies every row, so the caller relies on the
// BCH code and the SHA-256 digest to reject it, as for any read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// One position: the byte of each data stripe and of each parity row.
struct stripe_position {
  std::array<std::uint8_t, 8> data{};  // dead stripes' bytes are ignored
  std::array<std::uint8_t, 3> row{};   // unavailable rows' bytes are ignored
};

enum class position_verdict : std::uint8_t {
  consistent,     // nothing wrong; a spare row confirmed any dead bytes
  corrected,      // one wrong byte found: data_wrong or row_wrong names it
  unchecked,      // dead bytes solved, but no row was left over to confirm them
  uncorrectable,  // the rows disagree and no change within 2e + d <= R explains it
};

struct position_result {
  position_verdict verdict = position_verdict::uncorrectable;
  std::uint8_t data_wrong = 0;  // bit k: data stripe k (never a dead one) was wrong
  std::uint8_t row_wrong = 0;   // bit r: the byte of row r was wrong
  // The corrected data bytes, dead ones solved. When uncorrectable: the input
  // with the dead bytes solved as reconstruct_stripes would, the same guess
  // an erasure-only read hands on to BCH.
  std::array<std::uint8_t, 8> data{};
  // What each row left over disagrees by once the dead bytes are solved from
  // the lowest numbered rows (those rows, and unavailable ones, read 0).
  // Row 0 alone with nothing dead cannot locate anything, but its syndrome is
  // bitwise: bit b set means file byte 8i + b of the eight at this position
  // holds an odd number of flipped bits, which is where a caller trying
  // candidate bits against BCH should look. No other case maps to bits.
  std::array<std::uint8_t, 3> residual{};
};

// Everything that depends only on which stripes are dead and which rows are
// there, worked out once so that a position costs a few table products.
class position_decoder {
 public:
  // row_mask: bit r set when row r is available. -1 without any row, for more
  // dead stripes than rows, and for every dead set reconstruct_stripes
  // refuses, except that none dead is fine.
  int prepare(std::span<const int> dead, unsigned row_mask);
  // R - d: 0 solves without checking, 1 detects, 2 or 3 also corrects.
  int spare_rows() const { return n_spare_; }
  position_result decode(const stripe_position& in) const;

 private:
  using syndromes = std::array<std::uint8_t, 3>;
  void split(const syndromes& s, syndromes& dead_bytes, syndromes& left) const;

  unsigned row_mask_ = 0;
  unsigned dead_mask_ = 0;
  int n_dead_ = 0;
  int n_spare_ = 0;
  std::array<int, 3> dead_{};
  std::array<int, 3> used_{};   // the lowest n_dead_ rows, which solve the dead bytes
  std::array<int, 3> spare_{};  // the rows left over, which check and locate
  std::array<std::array<std::uint8_t, 3>, 3> solve_{};       // [dead j][used i]
  std::array<std::array<std::uint8_t, 3>, 3> spare_coef_{};  // [spare i][dead j]
  // What a unit error on each symbol (data 0..7, rows 8..10) leaves over, and
  // the symbol each direction of the first two leftovers points to.
  std::array<syndromes, 11> unit_left_{};
  std::array<std::uint8_t, 257> by_ratio_{};  // t1 / t0, or 256 for t0 == 0
  std::uint8_t flat_ = 0;                     // t0 == t1 == 0 (three rows left over)
};

// The plain reference the decoder is tested against: tries every symbol and
// every byte value, solving the dead bytes with reconstruct_stripes_ref and
// checking every row. Same results as prepare + decode.
int decode_position_ref(std::span<const int> dead, unsigned row_mask, const stripe_position& in,
                        position_result& out);

// out[r] (optional) receives the syndrome of every available row r over the
// planes as they are: row r's byte XOR the row recomputed from the planes.
// inconsistent: positions where any available row disagrees. For dead
// stripes, solve them first; the rows the solve used then read 0. -1 without
// any row, or for a null plane when length > 0.
int stripe_syndromes(const std::array<const std::uint8_t*, 3>& rows,
                     const std::array<const std::uint8_t*, 8>& planes, std::size_t length,
                     const std::array<std::uint8_t*, 3>& out, std::size_t& inconsistent);

struct correction_counts {
  std::array<std::size_t, 8> data_fixed{};  // bytes corrected per data stripe
  std::array<std::size_t, 3> row_wrong{};   // row bytes found wrong (rows are not written)
  std::size_t uncorrectable = 0;            // positions left as in position_result
};

// Solves the dead stripes as reconstruct_stripes does (planes[d] must point
// to a buffer), then decodes every position a spare row disagrees with, in
// place. Refuses what position_decoder::prepare refuses (the available rows
// being the non-null ones) and a null plane when length > 0; -1 writes
// nothing. counts are added to, so a caller working chunk by chunk sums
// them. Works on any chunk of a span; positions where every row agrees cost
// only the syndromes.
int correct_stripes(std::span<const int> dead, const std::array<const std::uint8_t*, 3>& rows,
                    const std::array<std::uint8_t*, 8>& planes, std::size_t length,
                    correction_counts& counts);
