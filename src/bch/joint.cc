#include "bch/joint.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "bch/bch.h"
#include "bch/generators.h"

namespace {

// Solutions counted over a space of at most 2^kMaxFree points (2^kMaxFreeWithEcc
// for each ECC bit tried); a larger one is too ambiguous to be worth it.
constexpr int kMaxFree = 16;
constexpr int kMaxFreeWithResidual = 8;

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

// The check bits of every data bit's flip at once: the flip of bit b of
// byte i is the coefficient of x^(W + m), m = 8 (L - 1 - i) + b, so its
// column is x^(W + m) mod g(x), and each m's is x times the last one's.
// Indexed by m, `words` words each, back to back.
std::vector<std::uint64_t> all_columns(std::size_t L, const bch_code& code) {
  const int W = code.ecc_bits;
  const std::size_t words = (static_cast<std::size_t>(W) + 63) / 64;
  // g(x) less x^W, as check bits (x^d at string position W - 1 - d).
  const std::span<const std::uint8_t> g = bch_generator_of(code);
  bits low(words, 0);
  for (int d = 0; d < W; ++d)
    if (g[static_cast<std::size_t>(d) / 8] >> (d % 8) & 1) flip(low, static_cast<std::size_t>(W - 1 - d));
  std::vector<std::uint64_t> out(8 * L * words);
  bits v = low;  // x^W mod g
  for (std::size_t m = 0; m < 8 * L; ++m) {
    std::copy(v.begin(), v.end(), out.begin() + static_cast<std::ptrdiff_t>(m * words));
    // Times x: every coefficient one degree up (one position down); the
    // one that reaches x^W is reduced by g.
    const bool carry = get(v, 0);
    for (std::size_t k = 0; k < words; ++k) {
      v[k] >>= 1;
      if (k + 1 < words) v[k] |= v[k + 1] << 63;
    }
    if (carry)
      for (std::size_t k = 0; k < words; ++k) v[k] ^= low[k];
  }
  return out;
}

std::size_t column_index(std::size_t L, std::size_t i, int b) { return 8 * (L - 1 - i) + static_cast<std::size_t>(b); }

// all_columns for a code and length, shared between blocks and threads: a
// damaged file asks for the same few (its full blocks' length and its last
// block's) thousands of times. A handful are kept; the oldest goes first.
std::shared_ptr<const std::vector<std::uint64_t>> shared_columns(std::size_t L, const bch_code& code) {
  struct entry {
    const bch_code* code;
    std::size_t L;
    std::shared_ptr<const std::vector<std::uint64_t>> columns;
  };
  static std::mutex lock;
  static std::deque<entry> kept;
  {
    const std::lock_guard<std::mutex> hold(lock);
    for (const entry& e : kept)
      if (e.code == &code && e.L == L) return e.columns;
  }
  auto made = std::make_shared<const std::vector<std::uint64_t>>(all_columns(L, code));
  const std::lock_guard<std::mutex> hold(lock);
  if (kept.size() == 4) kept.pop_front();
  kept.push_back({&code, L, made});
  return made;
}

// The parity of the bits a and b share, over n words: the words folded
// first, one parity after (a compiler builtin: a flag on most machines,
// where a bit count without the instruction would be a call).
bool odd(const std::uint64_t* a, const std::uint64_t* b, std::size_t n) {
  std::uint64_t acc = 0;
  for (std::size_t k = 0; k < n; ++k) acc ^= a[k] & b[k];
  return __builtin_parityll(acc) != 0;
}

// At most one flip in each named byte's 8 unknown bits.
bool fits_model(const bits& x, std::size_t f) {
  for (std::size_t g = 0; g < f; ++g)
    if (const std::uint64_t v = (x[g / 8] >> (g % 8 * 8)) & 0xff; (v & (v - 1)) != 0) return false;
  return true;
}

// The elimination of the system A x = s, A the W x u matrix of flip
// columns, kept with the row operations it took (T) so that any right side
// is solved at the cost of a product.
class eliminated {
 public:
  // columns: u columns of W check bits, (W + 63) / 64 words each, back to
  // back.
  eliminated(const std::uint64_t* columns, std::size_t u, int W)
      : u_(u), w_(static_cast<std::size_t>(W)), cw_((w_ + 63) / 64), rw_((u_ + w_ + 63) / 64) {
    rows_.assign(w_ * rw_, 0);
    for (std::size_t c = 0; c < u_; ++c)
      for (std::size_t k = 0; k < cw_; ++k)
        for (std::uint64_t v = columns[c * cw_ + k]; v != 0; v &= v - 1)
          set(row(64 * k + static_cast<std::size_t>(std::countr_zero(v))), c);
    for (std::size_t r = 0; r < w_; ++r) set(row(r), u_ + r);
    for (std::size_t c = 0; c < u_ && rank_ < w_; ++c) {
      std::size_t p = rank_;
      while (p < w_ && !test(row(p), c)) ++p;
      if (p == w_) continue;
      if (p != rank_) std::swap_ranges(row(p), row(p) + rw_, row(rank_));
      const std::uint64_t* pivot = row(rank_);
      for (std::size_t r = 0; r < w_; ++r)
        if (r != rank_ && test(row(r), c)) {
          std::uint64_t* target = row(r);
          for (std::size_t k = 0; k < rw_; ++k) target[k] ^= pivot[k];
        }
      pivot_.push_back(c);
      ++rank_;
    }
    // T's rows by themselves, as check-bit vectors: a right side's image
    // row by row is a parity of words. Those past the rank span the left
    // null space.
    t_rows_.assign(w_ * cw_, 0);
    const std::size_t shift = u_ % 64;
    for (std::size_t r = 0; r < w_; ++r) {
      const std::uint64_t* from = row(r) + u_ / 64;
      std::uint64_t* to = t_row(r);
      for (std::size_t k = 0; k < cw_; ++k) {
        std::uint64_t v = from[k] >> shift;
        if (shift != 0 && u_ / 64 + k + 1 < rw_) v |= from[k + 1] << (64 - shift);
        to[k] = v;
      }
      if (w_ % 64 != 0) to[cw_ - 1] &= (1ull << (w_ % 64)) - 1;
    }
    std::vector<bool> is_pivot(u_, false);
    for (std::size_t c : pivot_) is_pivot[c] = true;
    for (std::size_t c = 0; c < u_; ++c)
      if (!is_pivot[c]) free_.push_back(c);
  }

  std::size_t free_count() const { return free_.size(); }
  std::size_t null_rows() const { return w_ - rank_; }

  // v projected on the left null space of A (rows of T past the rank):
  // zero exactly when A x = v has a solution, and the same for v and v + A y.
  bits project(const bits& v) const {
    bits p(projection_words(), 0);
    project(v.data(), p.data());
    return p;
  }
  std::size_t projection_words() const { return std::max<std::size_t>(1, (null_rows() + 63) / 64); }
  // The same for the W check bits at v, into projection_words() words at p.
  void project(const std::uint64_t* v, std::uint64_t* p) const {
    std::fill_n(p, projection_words(), 0);
    for (std::size_t r = 0; r < null_rows(); ++r)
      if (odd(t_row(rank_ + r), v, cw_)) p[r / 64] ^= 1ull << (r % 64);
  }

  // The first word of every check-bit vector's projection (null rows 0 to
  // 63) by its bytes: table[j][x] is that of byte value x at byte j of the
  // W bits, so a vector's is the sum of W / 8 entries, where bit by bit it
  // would be a parity per null row. Built for the error beside the model,
  // which filters every column of the block by it (the rest of a match's
  // projection is checked exactly).
  class first_word_table {
   public:
    explicit first_word_table(const eliminated& e) : bytes_((e.w_ + 7) / 8) {
      table_.assign(bytes_ * 256, 0);
      std::vector<std::uint64_t> unit((e.w_ + 63) / 64), col(e.projection_words());
      for (std::size_t j = 0; j < bytes_; ++j)
        for (int b = 0; b < 8; ++b) {
          const std::size_t bit = 8 * j + static_cast<std::size_t>(b);
          if (bit >= e.w_) break;
          std::fill(unit.begin(), unit.end(), 0);
          unit[bit / 64] = 1ull << (bit % 64);
          e.project(unit.data(), col.data());
          // Every value with b as its highest bit: the one without it, plus
          // b's projection.
          for (unsigned x = 1u << b; x < 2u << b; ++x) table_[j * 256 + x] = table_[j * 256 + (x ^ (1u << b))] ^ col[0];
        }
    }
    std::uint64_t first(const std::uint64_t* v) const {
      std::uint64_t p = 0;
      for (std::size_t j = 0; j < bytes_; ++j) p ^= table_[j * 256 + (static_cast<unsigned>(v[j / 8] >> (j % 8 * 8)) & 0xff)];
      return p;
    }

   private:
    std::size_t bytes_;
    std::vector<std::uint64_t> table_;
  };

  // The solution with every free unknown 0, or false when s has none.
  bool particular(const bits& s, bits& x) const {
    x.assign((u_ + 63) / 64, 0);
    for (std::size_t r = 0; r < w_; ++r) {
      const bool y = odd(t_row(r), s.data(), cw_);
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
      if (test(row(r), c)) flip(v, pivot_[r]);
    return v;
  }

 private:
  static bool test(const std::uint64_t* v, std::size_t i) { return (v[i / 64] >> (i % 64)) & 1; }
  static void set(std::uint64_t* v, std::size_t i) { v[i / 64] |= 1ull << (i % 64); }
  std::uint64_t* row(std::size_t r) { return &rows_[r * rw_]; }
  const std::uint64_t* row(std::size_t r) const { return &rows_[r * rw_]; }
  std::uint64_t* t_row(std::size_t r) { return &t_rows_[r * cw_]; }
  const std::uint64_t* t_row(std::size_t r) const { return &t_rows_[r * cw_]; }

  // u unknowns and w equations; words per check-bit vector (a row of T)
  // and per row of [A | I] as it is eliminated.
  std::size_t u_, w_, cw_, rw_, rank_ = 0;
  std::vector<std::uint64_t> rows_, t_rows_;
  std::vector<std::size_t> pivot_, free_;
};

// Counts the solutions of the model over x0 + the null space (Gray code
// order); keeps the first in found. Stops counting at two.
template <typename Fits>
int count_solutions(const eliminated& e, const bits& x0, Fits fits, bits& found) {
  const std::size_t n = e.free_count();
  std::vector<bits> basis;
  for (std::size_t j = 0; j < n; ++j) basis.push_back(e.basis(j));
  bits x = x0;
  int count = 0;
  for (std::uint64_t i = 0;; ++i) {
    if (fits(x)) {
      if (count++ == 0) found = x;
      if (count > 1) return count;
    }
    if (i + 1 == (1ull << n)) return count;
    const int j = std::countr_zero(i + 1);
    for (std::size_t k = 0; k < x.size(); ++k) x[k] ^= basis[static_cast<std::size_t>(j)][k];
  }
}

int count_model_solutions(const eliminated& e, const bits& x0, std::size_t f, bits& found) {
  return count_solutions(e, x0, [f](const bits& x) { return fits_model(x, f); }, found);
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

// The candidates for the one error beside the model: an ECC bit, or one or
// two bits of a byte not named.
double residual_choices(const bch_code& code, std::size_t L, std::size_t f) {
  return code.ecc_bits + 36.0 * static_cast<double>(L > f ? L - f : 0);
}

bool bch_joint_worth(const bch_code& code, std::size_t L, std::size_t f, bool residual, int spare_bits) {
  const double used =
      static_cast<double>(f) * std::log2(9.0) + (residual ? std::log2(residual_choices(code, L, f) + 1.0) : 0.0);
  return static_cast<double>(code.ecc_bits) - used >= spare_bits;
}

int bch_joint_decode(std::uint8_t* data, std::size_t L, const std::uint8_t* ecc, const bch_code& code,
                     std::span<const std::uint32_t> named, int spare_bits, int* flipped) {
  const std::size_t f = named.size();
  if (f == 0 || !bch_joint_worth(code, L, f, false, spare_bits)) return -1;
  const int W = code.ecc_bits;
  const std::size_t words = (static_cast<std::size_t>(W) + 63) / 64;
  const auto shared = shared_columns(L, code);
  const std::vector<std::uint64_t>& all = *shared;
  const auto column = [&](std::size_t m) { return bits(all.begin() + static_cast<std::ptrdiff_t>(m * words),
                                                       all.begin() + static_cast<std::ptrdiff_t>((m + 1) * words)); };
  std::vector<std::uint64_t> columns;
  columns.reserve(8 * f * words);
  for (std::uint32_t i : named)
    for (int b = 0; b < 8; ++b) {
      const std::size_t m = column_index(L, i, b);
      columns.insert(columns.end(), all.begin() + static_cast<std::ptrdiff_t>(m * words),
                     all.begin() + static_cast<std::ptrdiff_t>((m + 1) * words));
    }
  const eliminated e(columns.data(), 8 * f, W);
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
  // Beside the model, one small error it does not see (one flip among the
  // ECC bits, or in a byte the row names not: one flip where the row's own
  // flip hid it, two in one byte): the syndrome less the model's part is
  // what such an error leaves in the left null space, so each is matched
  // there by its projection, and the model solved for what remains.
  if (!bch_joint_worth(code, L, f, true, spare_bits) || e.free_count() > kMaxFreeWithResidual) return -1;
  const bits target = e.project(s);
  const std::size_t pw = e.projection_words();
  std::vector<bool> is_named(L, false);
  for (std::uint32_t i : named) is_named[i] = true;
  const eliminated::first_word_table table(e);
  std::vector<std::uint64_t> first(8 * L, 0);
  for (std::size_t i = 0; i < L; ++i)
    if (!is_named[i])
      for (int b = 0; b < 8; ++b) {
        const std::size_t m = column_index(L, i, b);
        first[m] = table.first(all.data() + m * words);
      }
  std::vector<std::uint64_t> sum(words), projected(pw);
  const auto projects_to_target = [&](std::size_t m1, std::size_t m2) {
    if ((m2 == m1 ? first[m1] : first[m1] ^ first[m2]) != target[0]) return false;
    for (std::size_t k = 0; k < words; ++k) sum[k] = all[m1 * words + k] ^ (m2 == m1 ? 0 : all[m2 * words + k]);
    e.project(sum.data(), projected.data());
    return std::equal(projected.begin(), projected.end(), target.begin());
  };
  // Each candidate: its check bits, and the data byte and bits it flips
  // (none for an ECC bit).
  int total = 0;
  bits best;
  std::size_t best_byte = 0;
  std::uint8_t best_mask = 0;
  int best_bits = 0;
  const auto try_extra = [&](const bits& extra, std::size_t byte, std::uint8_t mask, int n_bits) {
    bits t = s;
    for (std::size_t k = 0; k < t.size(); ++k) t[k] ^= extra[k];
    if (!e.particular(t, x)) return;
    const int n = count_model_solutions(e, x, f, found);
    if (n > 0 && total == 0) {
      best = found;
      best_byte = byte;
      best_mask = mask;
      best_bits = n_bits;
    }
    total += n;
  };
  for (int p = 0; p < W && total < 2; ++p) {
    bits unit(words, 0);
    flip(unit, static_cast<std::size_t>(p));
    if (e.project(unit) == target) try_extra(unit, 0, 0, 1);
  }
  for (std::size_t i = 0; i < L && total < 2; ++i) {
    if (is_named[i]) continue;
    for (int b1 = 0; b1 < 8 && total < 2; ++b1) {
      const std::size_t m1 = column_index(L, i, b1);
      if (projects_to_target(m1, m1)) try_extra(column(m1), i, static_cast<std::uint8_t>(1u << b1), 1);
      for (int b2 = b1 + 1; b2 < 8 && total < 2; ++b2) {
        const std::size_t m2 = column_index(L, i, b2);
        if (!projects_to_target(m1, m2)) continue;
        bits both = column(m1);
        const bits c2 = column(m2);
        for (std::size_t k = 0; k < both.size(); ++k) both[k] ^= c2[k];
        try_extra(both, i, static_cast<std::uint8_t>(1u << b1 | 1u << b2), 2);
      }
    }
  }
  if (total != 1) return -1;
  apply(data, named, best);
  data[best_byte] ^= best_mask;
  if (flipped) *flipped = weight(best) + best_bits;
  return 0;
}

int bch_joint_decode_ref(std::uint8_t* data, std::size_t L, const std::uint8_t* ecc, const bch_code& code,
                         std::span<const std::uint32_t> named, int spare_bits, int* flipped) {
  const std::size_t f = named.size();
  if (f == 0 || !bch_joint_worth(code, L, f, false, spare_bits)) return -1;
  const int W = code.ecc_bits;
  const bits s = syndrome_of(data, L, ecc, code);
  // The one error beside the model, each with the byte and bits it flips:
  // none first, then an ECC bit, then one or two bits of a byte not named.
  struct extra {
    bits check;
    std::size_t byte;
    std::uint8_t mask;
    int n_bits;
  };
  std::vector<extra> extras;
  extras.push_back({bits(s.size(), 0), 0, 0, 0});
  std::vector<bool> is_named(L, false);
  for (std::uint32_t i : named) is_named[i] = true;
  for (int p = 0; p < W; ++p) {
    bits unit(s.size(), 0);
    flip(unit, static_cast<std::size_t>(p));
    extras.push_back({unit, 0, 0, 1});
  }
  for (std::size_t i = 0; i < L; ++i) {
    if (is_named[i]) continue;
    for (int b1 = 0; b1 < 8; ++b1) {
      const bits c1 = flip_column(L, i, b1, code);
      extras.push_back({c1, i, static_cast<std::uint8_t>(1u << b1), 1});
      for (int b2 = b1 + 1; b2 < 8; ++b2) {
        bits both = c1;
        const bits c2 = flip_column(L, i, b2, code);
        for (std::size_t k = 0; k < both.size(); ++k) both[k] ^= c2[k];
        extras.push_back({both, i, static_cast<std::uint8_t>(1u << b1 | 1u << b2), 2});
      }
    }
  }
  std::vector<std::vector<bits>> columns(f);
  for (std::size_t g = 0; g < f; ++g)
    for (int b = 0; b < 8; ++b) columns[g].push_back(flip_column(L, named[g], b, code));
  // Every choice of the model: per named byte none or one of its 8 bits.
  std::vector<int> choice(f, -1);
  const auto next = [&] {
    for (std::size_t g = 0; g < f; ++g) {
      if (++choice[g] < 8) return true;
      choice[g] = -1;
    }
    return false;
  };
  for (const bool with_extra : {false, true}) {
    if (with_extra && !bch_joint_worth(code, L, f, true, spare_bits)) return -1;
    int count = 0;
    std::vector<int> kept;
    const extra* kept_extra = nullptr;
    std::fill(choice.begin(), choice.end(), -1);
    do {
      bits t = s;
      for (std::size_t g = 0; g < f; ++g)
        if (choice[g] >= 0)
          for (std::size_t k = 0; k < t.size(); ++k) t[k] ^= columns[g][static_cast<std::size_t>(choice[g])][k];
      for (std::size_t x = with_extra ? 1 : 0; x < (with_extra ? extras.size() : 1); ++x) {
        if (t != extras[x].check) continue;
        if (++count == 1) {
          kept = choice;
          kept_extra = &extras[x];
        }
      }
    } while (next() && count < 2);
    if (count > 1) return -1;
    if (count == 1) {
      int n = kept_extra->n_bits;
      for (std::size_t g = 0; g < f; ++g)
        if (kept[g] >= 0) {
          data[named[g]] ^= static_cast<std::uint8_t>(1u << kept[g]);
          ++n;
        }
      data[kept_extra->byte] ^= kept_extra->mask;
      if (flipped) *flipped = n;
      return 0;
    }
  }
  return -1;
}

namespace {

// Flips a candidate's bits in the block; how many.
int flip_candidate(std::uint8_t* data, std::size_t L, const joint_candidate& c) {
  int n = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    const std::int64_t at = c.first + static_cast<std::int64_t>(i);
    if (at < 0 || at >= static_cast<std::int64_t>(L)) continue;
    data[at] ^= c.mask[i];
    n += std::popcount(static_cast<unsigned>(c.mask[i]));
  }
  return n;
}

// The candidates as the block sees them: each cut to its bytes in the
// block, those that leave the block as it is dropped (no flip there is what
// "none" already says) and repeats dropped, so that two choices that flip
// the same bits never count as two solutions.
std::vector<std::vector<joint_candidate>> in_block(std::size_t L, std::span<const joint_group> groups) {
  std::vector<std::vector<joint_candidate>> out;
  for (const joint_group& g : groups) {
    std::vector<joint_candidate> kept;
    for (joint_candidate c : g.candidates) {
      bool any = false;
      for (std::size_t i = 0; i < 8; ++i) {
        const std::int64_t at = c.first + static_cast<std::int64_t>(i);
        if (at < 0 || at >= static_cast<std::int64_t>(L)) c.mask[i] = 0;
        any |= c.mask[i] != 0;
      }
      const auto same = [&](const joint_candidate& k) { return k.first == c.first && k.mask == c.mask; };
      if (any && std::find_if(kept.begin(), kept.end(), same) == kept.end()) kept.push_back(c);
    }
    if (!kept.empty()) out.push_back(std::move(kept));
  }
  return out;
}

}  // namespace

bool bch_joint_groups_worth(const bch_code& code, std::span<const joint_group> groups, int spare_bits) {
  double used = 0;
  for (const joint_group& g : groups) used += std::log2(static_cast<double>(g.candidates.size()) + 1.0);
  return static_cast<double>(code.ecc_bits) - used >= spare_bits;
}

int bch_joint_decode_groups(std::uint8_t* data, std::size_t L, const std::uint8_t* ecc, const bch_code& code,
                            std::span<const joint_group> groups, int spare_bits, int* flipped) {
  if (groups.empty() || !bch_joint_groups_worth(code, groups, spare_bits)) return -1;
  const int W = code.ecc_bits;
  const std::size_t words = (static_cast<std::size_t>(W) + 63) / 64;
  const auto shared = shared_columns(L, code);
  const std::vector<std::uint64_t>& all = *shared;
  // One unknown per candidate: its column is the sum of its bits' columns.
  std::vector<std::uint64_t> columns;
  std::vector<std::size_t> first;  // each group's first unknown
  std::vector<joint_candidate> flat;
  for (const std::vector<joint_candidate>& g : in_block(L, groups)) {
    first.push_back(flat.size());
    for (const joint_candidate& c : g) {
      flat.push_back(c);
      std::vector<std::uint64_t> col(words, 0);
      for (std::size_t i = 0; i < 8; ++i) {
        const std::int64_t at = c.first + static_cast<std::int64_t>(i);
        if (at < 0 || at >= static_cast<std::int64_t>(L)) continue;
        for (int b = 0; b < 8; ++b)
          if (c.mask[i] >> b & 1) {
            const std::size_t m = column_index(L, static_cast<std::size_t>(at), b);
            for (std::size_t k = 0; k < words; ++k) col[k] ^= all[m * words + k];
          }
      }
      columns.insert(columns.end(), col.begin(), col.end());
    }
  }
  first.push_back(flat.size());
  const eliminated e(columns.data(), flat.size(), W);
  if (e.free_count() > kMaxFree) return -1;
  const bits s = syndrome_of(data, L, ecc, code);
  bits x, found;
  if (!e.particular(s, x)) return -1;
  const auto fits = [&](const bits& v) {
    for (std::size_t g = 0; g + 1 < first.size(); ++g) {
      int set = 0;
      for (std::size_t u = first[g]; u < first[g + 1]; ++u)
        if (get(v, u) && ++set > 1) return false;
    }
    return true;
  };
  if (count_solutions(e, x, fits, found) != 1) return -1;
  int n = 0;
  for (std::size_t u = 0; u < flat.size(); ++u)
    if (get(found, u)) n += flip_candidate(data, L, flat[u]);
  if (flipped) *flipped = n;
  return 0;
}

int bch_joint_decode_groups_ref(std::uint8_t* data, std::size_t L, const std::uint8_t* ecc, const bch_code& code,
                                std::span<const joint_group> groups, int spare_bits, int* flipped) {
  if (groups.empty() || !bch_joint_groups_worth(code, groups, spare_bits)) return -1;
  const std::vector<std::vector<joint_candidate>> cut = in_block(L, groups);
  // Every choice: none or one candidate per group, each tried as a flip of
  // the data and kept where the ECC then matches.
  std::vector<int> choice(cut.size(), -1);
  const auto next = [&] {
    for (std::size_t g = 0; g < cut.size(); ++g) {
      if (++choice[g] < static_cast<int>(cut[g].size())) return true;
      choice[g] = -1;
    }
    return false;
  };
  const std::size_t e = bch_ecc_bytes(code);
  std::vector<std::uint8_t> trial(data, data + L), mine(e);
  int count = 0;
  std::vector<int> kept;
  do {
    std::copy_n(data, L, trial.begin());
    for (std::size_t g = 0; g < cut.size(); ++g)
      if (choice[g] >= 0) flip_candidate(trial.data(), L, cut[g][static_cast<std::size_t>(choice[g])]);
    bch_encode_ecc(trial.data(), L, code, mine.data());
    if (std::equal(mine.begin(), mine.end(), ecc) && ++count == 1) kept = choice;
  } while (next() && count < 2);
  if (count != 1) return -1;
  int n = 0;
  for (std::size_t g = 0; g < cut.size(); ++g)
    if (kept[g] >= 0) n += flip_candidate(data, L, cut[g][static_cast<std::size_t>(kept[g])]);
  if (flipped) *flipped = n;
  return 0;
}
