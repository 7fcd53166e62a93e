#include "bch/joint.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "bch/bch.h"

namespace {

// Solutions counted over a space of at most 2^kMaxFree points (2^kMaxFreeWithEcc
// for each ECC bit tried); a larger one is too ambiguous to be worth it.
constexpr int kMaxFree = 16;
constexpr int kMaxFreeWithEcc = 8;

using bits = std::vector<std::uint64_t>;

bool get(const bits& v, std::size_t i) { return (v[i / 64] >> (i % 64)) & 1; }
void flip(bits& v, std::size_t i) { v[i / 64] ^= 1ull << (i % 64); }

// The W check bits of E bytes as a bit vector: string position p (bit 7 of
// byte 0 first) as bit p.
bits check_bits(const std::uint8_t* ecc, int W) {
  bits v((static_cast<std::size_t>(W) + 63) / 64, 0);
  for (int p = 0; p < W; ++p)
    if (ecc[p / 8] >> (7 - p % 8) & 1) flip(v, static_cast<std::size_t>(p));
  return v;
}

// What the block's ECC says of its data as read: the ECC of the data
// against the ECC bytes, as check bits (zero for a codeword).
bits syndrome_of(const std::uint8_t* data, std::size_t L, const std::uint8_t* ecc, const bch_code& code) {
  const std::size_t e = bch_ecc_bytes(code);
  std::vector<std::uint8_t> mine(e);
  bch_encode_ecc(data, L, code, mine.data());
  for (std::size_t i = 0; i < e; ++i) mine[i] ^= ecc[i];
  return check_bits(mine.data(), code.ecc_bits);
}

// The check bits a flip of bit b of data byte i adds: the ECC of that one
// bit (the code is linear; the bytes before it are leading zeros).
bits flip_column(std::size_t L, std::size_t i, int b, const bch_code& code) {
  std::vector<std::uint8_t> unit(L - i, 0), ecc(bch_ecc_bytes(code));
  unit[0] = static_cast<std::uint8_t>(1u << b);
  bch_encode_ecc(unit.data(), unit.size(), code, ecc.data());
  return check_bits(ecc.data(), code.ecc_bits);
}

// At most one flip in each named byte's 8 unknown bits.
bool fits_model(const bits& x, std::size_t f) {
  for (std::size_t g = 0; g < f; ++g)
    if (std::popcount((x[g / 8] >> (g % 8 * 8)) & 0xff) > 1) return false;
  return true;
}

// The elimination of the system A x = s, A the W x u matrix of flip
// columns, kept with the row operations it took (T) so that any right side
// is solved at the cost of a product.
class eliminated {
 public:
  eliminated(const std::vector<bits>& columns, int W) : u_(columns.size()), w_(static_cast<std::size_t>(W)) {
    const std::size_t width = u_ + w_;
    rows_.assign(w_, bits((width + 63) / 64, 0));
    for (std::size_t r = 0; r < w_; ++r) {
      for (std::size_t c = 0; c < u_; ++c)
        if (get(columns[c], r)) flip(rows_[r], c);
      flip(rows_[r], u_ + r);
    }
    for (std::size_t c = 0; c < u_ && rank_ < w_; ++c) {
      std::size_t p = rank_;
      while (p < w_ && !get(rows_[p], c)) ++p;
      if (p == w_) continue;
      std::swap(rows_[p], rows_[rank_]);
      for (std::size_t r = 0; r < w_; ++r)
        if (r != rank_ && get(rows_[r], c))
          for (std::size_t k = 0; k < rows_[r].size(); ++k) rows_[r][k] ^= rows_[rank_][k];
      pivot_.push_back(c);
      ++rank_;
    }
    std::vector<bool> is_pivot(u_, false);
    for (std::size_t c : pivot_) is_pivot[c] = true;
    for (std::size_t c = 0; c < u_; ++c)
      if (!is_pivot[c]) free_.push_back(c);
  }

  std::size_t free_count() const { return free_.size(); }

  // The solution with every free unknown 0, or false when s has none.
  bool particular(const bits& s, bits& x) const {
    x.assign((u_ + 63) / 64, 0);
    for (std::size_t r = 0; r < w_; ++r) {
      bool y = false;
      for (std::size_t k = 0; k < w_; ++k)
        if (get(rows_[r], u_ + k) && get(s, k)) y = !y;
      if (r >= rank_) {
        if (y) return false;
        continue;
      }
      if (y) flip(x, pivot_[r]);
    }
    return true;
  }

  // The null space's basis vector of free unknown j.
  bits basis(std::size_t j) const {
    bits v((u_ + 63) / 64, 0);
    const std::size_t c = free_[j];
    flip(v, c);
    for (std::size_t r = 0; r < rank_; ++r)
      if (get(rows_[r], c)) flip(v, pivot_[r]);
    return v;
  }

 private:
  std::size_t u_, w_, rank_ = 0;
  std::vector<bits> rows_;
  std::vector<std::size_t> pivot_, free_;
};

// Counts the solutions of the model over x0 + the null space (Gray code
// order); keeps the first in found. Stops counting at two.
int count_model_solutions(const eliminated& e, const bits& x0, std::size_t f, bits& found) {
  const std::size_t n = e.free_count();
  std::vector<bits> basis;
  for (std::size_t j = 0; j < n; ++j) basis.push_back(e.basis(j));
  bits x = x0;
  int count = 0;
  for (std::uint64_t i = 0;; ++i) {
    if (fits_model(x, f)) {
      if (count++ == 0) found = x;
      if (count > 1) return count;
    }
    if (i + 1 == (1ull << n)) return count;
    const int j = std::countr_zero(i + 1);
    for (std::size_t k = 0; k < x.size(); ++k) x[k] ^= basis[static_cast<std::size_t>(j)][k];
  }
}

void apply(std::uint8_t* data, std::span<const std::uint32_t> named, const bits& x) {
  for (std::size_t g = 0; g < named.size(); ++g)
    data[named[g]] ^= static_cast<std::uint8_t>((x[g / 8] >> (g % 8 * 8)) & 0xff);
}

int weight(const bits& x) {
  int w = 0;
  for (std::uint64_t v : x) w += std::popcount(v);
  return w;
}

}  // namespace

bool bch_joint_worth(const bch_code& code, std::size_t f, bool ecc_flip, int spare_bits) {
  const double used = static_cast<double>(f) * std::log2(9.0) + (ecc_flip ? std::log2(code.ecc_bits + 1.0) : 0.0);
  return static_cast<double>(code.ecc_bits) - used >= spare_bits;
}

int bch_joint_decode(std::uint8_t* data, std::size_t L, const std::uint8_t* ecc, const bch_code& code,
                     std::span<const std::uint32_t> named, int spare_bits, int* flipped) {
  const std::size_t f = named.size();
  if (f == 0 || !bch_joint_worth(code, f, false, spare_bits)) return -1;
  const int W = code.ecc_bits;
  std::vector<bits> columns;
  columns.reserve(8 * f);
  for (std::uint32_t i : named)
    for (int b = 0; b < 8; ++b) columns.push_back(flip_column(L, i, b, code));
  const eliminated e(columns, W);
  const bits s = syndrome_of(data, L, ecc, code);
  bits x, found;
  // The data's bits alone.
  if (e.free_count() <= kMaxFree && e.particular(s, x)) {
    const int n = count_model_solutions(e, x, f, found);
    if (n > 1) return -1;
    if (n == 1) {
      apply(data, named, found);
      if (flipped) *flipped = weight(found);
      return 0;
    }
  }
  // One flip among the ECC bits besides: every place tried, and the one
  // pattern of all of them taken.
  if (!bch_joint_worth(code, f, true, spare_bits) || e.free_count() > kMaxFreeWithEcc) return -1;
  int total = 0;
  bits best;
  for (int p = 0; p < W; ++p) {
    bits t = s;
    flip(t, static_cast<std::size_t>(p));
    if (!e.particular(t, x)) continue;
    total += count_model_solutions(e, x, f, found);
    if (total > 1) return -1;
    if (total == 1 && best.empty()) best = found;
  }
  if (total != 1) return -1;
  apply(data, named, best);
  if (flipped) *flipped = weight(best) + 1;
  return 0;
}

int bch_joint_decode_ref(std::uint8_t* data, std::size_t L, const std::uint8_t* ecc, const bch_code& code,
                         std::span<const std::uint32_t> named, int spare_bits, int* flipped) {
  const std::size_t f = named.size();
  if (f == 0 || !bch_joint_worth(code, f, false, spare_bits)) return -1;
  const int W = code.ecc_bits;
  const bits s = syndrome_of(data, L, ecc, code);
  std::vector<std::vector<bits>> columns(f);
  for (std::size_t g = 0; g < f; ++g)
    for (int b = 0; b < 8; ++b) columns[g].push_back(flip_column(L, named[g], b, code));
  // Every choice: per named byte none or one of its 8 bits.
  std::vector<int> choice(f, -1);
  const auto pattern_syndrome = [&] {
    bits t(s.size(), 0);
    for (std::size_t g = 0; g < f; ++g)
      if (choice[g] >= 0)
        for (std::size_t k = 0; k < t.size(); ++k) t[k] ^= columns[g][static_cast<std::size_t>(choice[g])][k];
    return t;
  };
  const auto next = [&] {
    for (std::size_t g = 0; g < f; ++g) {
      if (++choice[g] < 8) return true;
      choice[g] = -1;
    }
    return false;
  };
  // The data's bits alone, then with one ECC bit flipped (-1: none).
  for (const bool with_ecc : {false, true}) {
    if (with_ecc && !bch_joint_worth(code, f, true, spare_bits)) return -1;
    int count = 0;
    std::vector<int> kept;
    int kept_ecc = -1;
    std::fill(choice.begin(), choice.end(), -1);
    do {
      const bits t = pattern_syndrome();
      for (int p = with_ecc ? 0 : -1; p < (with_ecc ? W : 0); ++p) {
        bits u = t;
        if (p >= 0) flip(u, static_cast<std::size_t>(p));
        if (u != s) continue;
        if (++count == 1) {
          kept = choice;
          kept_ecc = p;
        }
      }
    } while (next() && count < 2);
    if (count > 1) return -1;
    if (count == 1) {
      int n = kept_ecc >= 0 ? 1 : 0;
      for (std::size_t g = 0; g < f; ++g)
        if (kept[g] >= 0) {
          data[named[g]] ^= static_cast<std::uint8_t>(1u << kept[g]);
          ++n;
        }
      if (flipped) *flipped = n;
      return 0;
    }
  }
  return -1;
}
