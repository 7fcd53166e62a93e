// Single-byte correction with erasures. The syndrome of row r at a position
// is S_r = row_r + sum_k coef(r, k) plane_k; a wrong byte v on stripe k adds
// coef(r, k) v to every S_r, a wrong byte in row r adds v to S_r alone. The
// dead bytes are solved from the lowest rows exactly as reconstruct_stripes
// does; what the rows left over still disagree by (the leftovers t) is then
// a linear function of the wrong bytes alone. Because any R of the 8 + R
// symbols are independent, no two symbols' leftovers are parallel when two
// or more rows are left over, so the direction of (t0, t1) names the one
// wrong symbol and one table lookup finds it. Every claimed correction is
// checked against all the leftovers before it is accepted.
#include "parity/syndrome.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "parity/gf256.h"
#include "parity/parity_row.h"
#include "parity/reconstruct.h"

namespace {

constexpr int kData = 8;
constexpr int kRows = 3;
constexpr int kSymbols = kData + kRows;  // data 0..7, then rows 0..2
constexpr std::uint8_t kNone = 0xff;
constexpr std::uint8_t kAmbiguous = 0xfe;
constexpr unsigned kRatioOfZeroT0 = 256;
// Syndromes of 8 sources and scratch for up to three rows stay in L1/L2.
constexpr std::size_t kChunk = 4096;

// Products inline on the shared tables: a flagged position costs a few
// dozen of them, and out-of-line calls would double that cost.
struct field {
  const gf256_tables& t = gf256();
  std::uint8_t mul(std::uint8_t a, std::uint8_t b) const {
    return a != 0 && b != 0 ? t.exp[t.log[a] + t.log[b]] : 0;
  }
  std::uint8_t div(std::uint8_t a, std::uint8_t b) const {  // b != 0
    return a != 0 ? t.exp[t.log[a] + 255 - t.log[b]] : 0;
  }
  std::uint8_t coef(int row, int stripe) const { return t.exp[row * stripe]; }
  unsigned direction(std::uint8_t t0, std::uint8_t t1) const {
    return t0 != 0 ? div(t1, t0) : kRatioOfZeroT0;
  }
};

// S_r for every available row, the dead stripes' bytes left out.
std::array<std::uint8_t, 3> position_syndromes(const stripe_position& in, unsigned row_mask,
                                               unsigned dead_mask) {
  const gf256_tables& t = gf256();
  std::array<std::uint8_t, 3> s{};
  for (int r = 0; r < kRows; ++r) {
    if (!(row_mask & (1u << r))) continue;
    std::uint8_t acc = in.row[r];
    for (int k = 0; k < kData; ++k) {
      const std::uint8_t d = in.data[k];
      if ((dead_mask & (1u << k)) || d == 0) continue;
      acc ^= t.exp[r * k + t.log[d]];  // coef(r, k) = 2^(r k)
    }
    s[r] = acc;
  }
  return s;
}

// Checks a dead list as reconstruct_stripes does, apart from allowing none.
int dead_mask_of(std::span<const int> dead, unsigned& mask) {
  if (dead.size() > 3) return -1;
  mask = 0;
  for (int d : dead) {
    if (d < 0 || d >= kData || (mask & (1u << d))) return -1;
    mask |= 1u << d;
  }
  return 0;
}

// The refusals the decoder and its reference share: a dead set
// reconstruct_stripes would refuse, no row or an unknown one, more dead
// stripes than rows.
int check_arguments(std::span<const int> dead, unsigned row_mask, unsigned& dead_mask) {
  if (dead_mask_of(dead, dead_mask) != 0) return -1;
  if (row_mask == 0 || row_mask > 7) return -1;
  return static_cast<int>(dead.size()) > std::popcount(row_mask) ? -1 : 0;
}

unsigned row_mask_of(const std::array<const std::uint8_t*, 3>& rows) {
  unsigned mask = 0;
  for (int r = 0; r < kRows; ++r) {
    if (rows[r] != nullptr) mask |= 1u << r;
  }
  return mask;
}

template <typename Plane>
bool planes_present(const std::array<Plane, 8>& planes, std::size_t length) {
  return length == 0 ||
         std::none_of(planes.begin(), planes.end(), [](Plane p) { return p == nullptr; });
}

std::array<const std::uint8_t*, 8> at(const std::array<const std::uint8_t*, 8>& p,
                                      std::size_t off) {
  std::array<const std::uint8_t*, 8> q{};
  for (int k = 0; k < kData; ++k) q[k] = p[k] + off;
  return q;
}

// syn = row ^ recomputed row; any |= syn. Word at a time: the compiler
// vectorises the 8-byte loop, and memcpy keeps it free of aliasing traps.
void fold_syndrome(const std::uint8_t* row, std::uint8_t* syn, std::uint8_t* any, std::size_t len) {
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    std::uint64_t a, b, c;
    std::memcpy(&a, row + i, 8);
    std::memcpy(&b, syn + i, 8);
    std::memcpy(&c, any + i, 8);
    b ^= a;
    c |= b;
    std::memcpy(syn + i, &b, 8);
    std::memcpy(any + i, &c, 8);
  }
  for (; i < len; ++i) {
    syn[i] ^= row[i];
    any[i] |= syn[i];
  }
}

// Calls f(p) for every p < len with any[p] != 0, skipping clean words.
template <typename F>
void for_each_flagged(const std::uint8_t* any, std::size_t len, F f) {
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, any + i, 8);
    if (w == 0) continue;
    for (std::size_t b = 0; b < 8; ++b) {
      if (any[i + b] != 0) f(i + b);
    }
  }
  for (; i < len; ++i) {
    if (any[i] != 0) f(i);
  }
}

}  // namespace

int position_decoder::prepare(std::span<const int> dead, unsigned row_mask) {
  unsigned dead_mask = 0;
  if (check_arguments(dead, row_mask, dead_mask) != 0) return -1;
  const int n_rows = std::popcount(row_mask);
  const int n_dead = static_cast<int>(dead.size());

  position_decoder p;
  p.row_mask_ = row_mask;
  p.dead_mask_ = dead_mask;
  p.n_dead_ = n_dead;
  p.n_spare_ = n_rows - n_dead;
  for (int j = 0; j < n_dead; ++j) p.dead_[j] = dead[j];
  int used = 0, spare = 0;
  for (int r = 0; r < kRows; ++r) {
    if (!(row_mask & (1u << r))) continue;
    if (used < n_dead) {
      p.used_[used++] = r;
    } else {
      p.spare_[spare++] = r;
    }
  }

  // The dead bytes are linear in the used rows' syndromes. Rather than
  // invert the system a second time, ask reconstruct_stripes for its answer
  // to each unit row over all-zero planes: that is one column of its
  // inverse, so this decoder solves exactly as it does.
  for (int i = 0; i < n_dead; ++i) {
    std::array<std::uint8_t, 8> bytes{};
    std::array<std::uint8_t, 3> unit{};
    unit[p.used_[i]] = 1;
    std::array<std::uint8_t*, 8> planes{};
    for (int k = 0; k < kData; ++k) planes[k] = &bytes[k];
    std::array<const std::uint8_t*, 3> rows{};
    for (int r = 0; r < kRows; ++r) rows[r] = (row_mask & (1u << r)) ? &unit[r] : nullptr;
    if (reconstruct_stripes(dead, rows, planes, 1) != 0) return -1;
    for (int j = 0; j < n_dead; ++j) p.solve_[j][i] = bytes[p.dead_[j]];
  }
  for (int i = 0; i < p.n_spare_; ++i) {
    for (int j = 0; j < n_dead; ++j) p.spare_coef_[i][j] = parity_coef(p.spare_[i], p.dead_[j]);
  }

  p.by_ratio_.fill(kNone);
  p.flat_ = kNone;
  for (int sym = 0; sym < kSymbols; ++sym) {
    syndromes s{};
    if (sym < kData) {
      if (dead_mask & (1u << sym)) continue;
      for (int r = 0; r < kRows; ++r) {
        if (row_mask & (1u << r)) s[r] = parity_coef(r, sym);
      }
    } else {
      if (!(row_mask & (1u << (sym - kData)))) continue;
      s[sym - kData] = 1;
    }
    syndromes x{};
    p.split(s, x, p.unit_left_[sym]);
    if (p.n_spare_ < 2) continue;
    const syndromes& t = p.unit_left_[sym];
    std::uint8_t* slot = nullptr;
    if (t[0] != 0 || t[1] != 0) {
      slot = &p.by_ratio_[field{}.direction(t[0], t[1])];
    } else if (t[2] != 0) {
      slot = &p.flat_;
    } else {
      continue;  // an error no row left over can see: cannot happen here
    }
    // Independence of any R symbols rules out a shared direction; if it
    // ever failed, refusing to guess is the safe answer.
    *slot = *slot == kNone ? static_cast<std::uint8_t>(sym) : kAmbiguous;
  }
  *this = p;
  return 0;
}

void position_decoder::split(const syndromes& s, syndromes& dead_bytes, syndromes& left) const {
  const field f;
  dead_bytes = {};
  left = {};
  for (int j = 0; j < n_dead_; ++j) {
    for (int i = 0; i < n_dead_; ++i) dead_bytes[j] ^= f.mul(solve_[j][i], s[used_[i]]);
  }
  for (int i = 0; i < n_spare_; ++i) {
    left[i] = s[spare_[i]];
    for (int j = 0; j < n_dead_; ++j) left[i] ^= f.mul(spare_coef_[i][j], dead_bytes[j]);
  }
}

position_result position_decoder::decode(const stripe_position& in) const {
  position_result out;
  out.data = in.data;
  syndromes s = position_syndromes(in, row_mask_, dead_mask_);
  syndromes x{}, t{};
  split(s, x, t);
  for (int j = 0; j < n_dead_; ++j) out.data[dead_[j]] = x[j];
  for (int i = 0; i < n_spare_; ++i) out.residual[spare_[i]] = t[i];

  if (n_spare_ == 0) {
    out.verdict = position_verdict::unchecked;
    return out;
  }
  if (t == syndromes{}) {
    out.verdict = position_verdict::consistent;
    return out;
  }
  out.verdict = position_verdict::uncorrectable;
  if (n_spare_ < 2) return out;
  const field f;

  int pivot = 0;
  std::uint8_t sym = kNone;
  if (t[0] != 0 || t[1] != 0) {
    sym = by_ratio_[f.direction(t[0], t[1])];
    pivot = t[0] != 0 ? 0 : 1;
  } else {
    sym = flat_;
    pivot = 2;
  }
  if (sym >= kSymbols) return out;
  const syndromes& u = unit_left_[sym];
  const std::uint8_t v = f.div(t[pivot], u[pivot]);
  for (int i = 0; i < n_spare_; ++i) {
    if (f.mul(v, u[i]) != t[i]) return out;  // more than one wrong byte
  }

  if (sym < kData) {
    out.data_wrong = static_cast<std::uint8_t>(1u << sym);
    out.data[sym] ^= v;
    for (int r = 0; r < kRows; ++r) {
      if (row_mask_ & (1u << r)) s[r] ^= f.mul(f.coef(r, sym), v);
    }
  } else {
    out.row_wrong = static_cast<std::uint8_t>(1u << (sym - kData));
    s[sym - kData] ^= v;
  }
  split(s, x, t);  // t is now zero
  for (int j = 0; j < n_dead_; ++j) out.data[dead_[j]] = x[j];
  out.verdict = position_verdict::corrected;
  return out;
}

namespace {

// The plain check: every available row recomputed from the data bytes.
bool rows_agree(const stripe_position& p, const std::array<std::uint8_t, 8>& data,
                unsigned row_mask) {
  for (int r = 0; r < kRows; ++r) {
    if (!(row_mask & (1u << r))) continue;
    std::uint8_t sum = 0;
    for (int k = 0; k < kData; ++k) sum ^= gf256_mul(parity_coef(r, k), data[k]);
    if (sum != p.row[r]) return false;
  }
  return true;
}

// The data bytes with the dead ones solved by the reference solver.
std::array<std::uint8_t, 8> solve_ref(std::span<const int> dead, unsigned row_mask,
                                      const stripe_position& p) {
  std::array<std::uint8_t, 8> data = p.data;
  if (dead.empty()) return data;
  std::array<std::uint8_t*, 8> planes{};
  for (int k = 0; k < kData; ++k) planes[k] = &data[k];
  std::array<const std::uint8_t*, 3> rows{};
  for (int r = 0; r < kRows; ++r) rows[r] = (row_mask & (1u << r)) ? &p.row[r] : nullptr;
  reconstruct_stripes_ref(dead, rows, planes, 1);
  return data;
}

}  // namespace

int decode_position_ref(std::span<const int> dead, unsigned row_mask, const stripe_position& in,
                        position_result& out) {
  unsigned dead_mask = 0;
  if (check_arguments(dead, row_mask, dead_mask) != 0) return -1;
  const int n_rows = std::popcount(row_mask);
  const int n_dead = static_cast<int>(dead.size());

  out = position_result{};
  out.data = solve_ref(dead, row_mask, in);
  for (int r = 0; r < kRows; ++r) {
    if (!(row_mask & (1u << r))) continue;
    std::uint8_t sum = in.row[r];
    for (int k = 0; k < kData; ++k) sum ^= gf256_mul(parity_coef(r, k), out.data[k]);
    out.residual[r] = sum;
  }
  if (n_dead == n_rows) {
    out.verdict = position_verdict::unchecked;
    return 0;
  }
  if (rows_agree(in, out.data, row_mask)) {
    out.verdict = position_verdict::consistent;
    return 0;
  }
  out.verdict = position_verdict::uncorrectable;
  // With three rows at most, 2e + d <= R allows one wrong byte at most.
  if (2 + n_dead > n_rows) return 0;

  int found = 0;
  position_result fix = out;
  for (int sym = 0; sym < kSymbols; ++sym) {
    const bool is_data = sym < kData;
    if (is_data && (dead_mask & (1u << sym))) continue;
    if (!is_data && !(row_mask & (1u << (sym - kData)))) continue;
    for (int v = 1; v < 256; ++v) {
      stripe_position p = in;
      std::uint8_t& byte = is_data ? p.data[sym] : p.row[sym - kData];
      byte = static_cast<std::uint8_t>(byte ^ v);
      const std::array<std::uint8_t, 8> data = solve_ref(dead, row_mask, p);
      if (!rows_agree(p, data, row_mask)) continue;
      ++found;
      fix.data = data;
      fix.data_wrong = is_data ? static_cast<std::uint8_t>(1u << sym) : 0;
      fix.row_wrong = is_data ? 0 : static_cast<std::uint8_t>(1u << (sym - kData));
    }
  }
  if (found == 1) {
    out = fix;
    out.verdict = position_verdict::corrected;
  }
  return 0;
}

namespace {

// For the len positions at off: any[i] |= the syndrome at i of every row
// present and not skipped; each row's syndrome lands in out[r] when given,
// else in scratch.
void fold_rows(const std::array<const std::uint8_t*, 3>& rows, const std::array<bool, kRows>& skip,
               const std::array<const std::uint8_t*, 8>& planes, std::size_t off, std::size_t len,
               const std::array<std::uint8_t*, 3>& out, std::uint8_t* scratch, std::uint8_t* any) {
  std::memset(any, 0, len);
  for (int r = 0; r < kRows; ++r) {
    if (rows[r] == nullptr || skip[r]) continue;
    std::uint8_t* syn = out[r] != nullptr ? out[r] + off : scratch;
    compute_parity_row(r, at(planes, off), len, syn);
    fold_syndrome(rows[r] + off, syn, any, len);
  }
}

}  // namespace

int stripe_syndromes(const std::array<const std::uint8_t*, 3>& rows,
                     const std::array<const std::uint8_t*, 8>& planes, std::size_t length,
                     const std::array<std::uint8_t*, 3>& out, std::size_t& inconsistent) {
  const unsigned row_mask = row_mask_of(rows);
  if (row_mask == 0 || !planes_present(planes, length)) return -1;
  std::size_t count = 0;
  std::uint8_t scratch[kChunk];
  std::uint8_t any[kChunk];
  for (std::size_t off = 0; off < length; off += kChunk) {
    const std::size_t len = std::min(kChunk, length - off);
    fold_rows(rows, {}, planes, off, len, out, scratch, any);
    for_each_flagged(any, len, [&count](std::size_t) { ++count; });
  }
  inconsistent = count;
  return 0;
}

int correct_stripes(std::span<const int> dead, const std::array<const std::uint8_t*, 3>& rows,
                    const std::array<std::uint8_t*, 8>& planes, std::size_t length,
                    correction_counts& counts) {
  position_decoder dec;
  if (dec.prepare(dead, row_mask_of(rows)) != 0 || !planes_present(planes, length)) return -1;
  if (length == 0) return 0;
  if (!dead.empty() && reconstruct_stripes(dead, rows, planes, length) != 0) return -1;
  if (dec.spare_rows() == 0) return 0;

  // After the solve the rows it used agree by construction; only the spare
  // rows can disagree, and exactly where the decoder's leftovers are non-zero.
  std::array<bool, kRows> used{};
  std::size_t n_used = 0;
  for (int r = 0; r < kRows && n_used < dead.size(); ++r) {
    if (rows[r] == nullptr) continue;
    used[r] = true;
    ++n_used;
  }
  std::array<const std::uint8_t*, 8> view{};
  for (int k = 0; k < kData; ++k) view[k] = planes[k];

  std::uint8_t scratch[kChunk];
  std::uint8_t any[kChunk];
  for (std::size_t off = 0; off < length; off += kChunk) {
    const std::size_t len = std::min(kChunk, length - off);
    fold_rows(rows, used, view, off, len, {}, scratch, any);
    for_each_flagged(any, len, [&](std::size_t p) {
      const std::size_t i = off + p;
      stripe_position pos;
      for (int k = 0; k < kData; ++k) pos.data[k] = planes[k][i];
      for (int r = 0; r < kRows; ++r) pos.row[r] = rows[r] != nullptr ? rows[r][i] : 0;
      const position_result res = dec.decode(pos);
      if (res.verdict == position_verdict::corrected) {
        for (int k = 0; k < kData; ++k) planes[k][i] = res.data[k];
        for (int k = 0; k < kData; ++k) counts.data_fixed[k] += (res.data_wrong >> k) & 1u;
        for (int r = 0; r < kRows; ++r) counts.row_wrong[r] += (res.row_wrong >> r) & 1u;
      } else if (res.verdict == position_verdict::uncorrectable) {
        ++counts.uncorrectable;
      }
    });
  }
  return 0;
}
