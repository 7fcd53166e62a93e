// The roots of the error locator by algebra instead of by trying every
// code-bit position.
//
// A Chien search costs N evaluations of Lambda, over 4 million at m = 22.
// Here the work depends on deg Lambda and m only:
//   1. x^(2^m) mod Lambda by m squarings modulo Lambda. Every element of
//      GF(2^m) is a root of x^(2^m) - x, each once, so
//      G = gcd(Lambda, x^(2^m) - x) is the product of (x - r) over the
//      distinct roots r of Lambda in the field. A locator of a correctable
//      word has deg G = deg Lambda; for most words with more than t errors
//      deg G is 0 or 1 and the work ends here.
//   2. Berlekamp's trace algorithm splits G: for a root r, Tr(beta * r) is
//      0 or 1, so gcd(H, Tr(beta * x) mod H) separates the roots of a factor
//      H by that bit. With beta = alpha^0, alpha^1, ..., alpha^(m-1) these
//      bits are the coordinates of r in the trace-dual basis, which tell any
//      two roots apart: every factor is linear by the last beta.
// (Berlekamp, "Factoring polynomials over large finite fields", Math. Comp.
// 24, 1970.)
//
// Products are carry-less and summed unreduced, folded once per coefficient
// (gf2m_fold): no exp/log read in the inner loops, which at m = 22 would
// miss the cache every time.
#include <algorithm>
#include <array>
#include <cstdint>

#include "bch/decoder.h"
#include "bch/gf2m.h"

namespace {

// Lambda and every factor of it have degree at most t.
constexpr int kMaxDegree = kBchMaxT;

// A polynomial over GF(2^m): c[i] is the coefficient of x^i, zero above deg;
// deg is -1 for the zero polynomial.
struct poly {
  int deg = -1;
  std::array<std::uint32_t, kMaxDegree + 1> c{};
};

// Unreduced coefficients, before a division: room for the square of a
// polynomial of degree below kMaxDegree (degree 2 * kMaxDegree - 2).
using wide = std::array<std::uint64_t, 2 * kMaxDegree>;

poly linear_x() {
  poly p;
  p.deg = 1;
  p.c[1] = 1;
  return p;
}

void trim(poly& p) {
  while (p.deg >= 0 && p.c[p.deg] == 0) --p.deg;
}

// 1 / a for a != 0. Two table reads that miss the cache at m = 22, but only
// one inversion per Euclid step: a few percent of the time.
std::uint32_t inverse(std::uint32_t a, const gf2m_field& f) {
  const std::uint32_t l = f.log[a];
  return f.exp[l == 0 ? 0 : f.n - l];
}

// Scales p (nonzero) so that its leading coefficient is 1.
void make_monic(poly& p, const gf2m_field& f) {
  const std::uint32_t lead = p.c[p.deg];
  if (lead == 1) return;
  const gf2m_scaler s(inverse(lead, f));
  for (int i = 0; i < p.deg; ++i) p.c[i] = gf2m_fold(s.clmul(p.c[i]), f);
  p.c[p.deg] = 1;
}

// Divides acc (unreduced coefficients 0..top) by the monic divisor d
// (deg >= 1): the remainder goes to rem and, when quotient is given, the
// quotient to *quotient. acc is used up.
void divide_wide(wide& acc, int top, const poly& d, const gf2m_field& f, poly& rem,
                 poly* quotient) {
  const int D = d.deg;
  if (quotient) *quotient = poly{};
  for (int k = top; k >= D; --k) {
    const std::uint32_t q = gf2m_fold(acc[k], f);
    if (quotient) quotient->c[k - D] = q;
    if (q == 0) continue;
    // x^k = x^(k-D) * (d(x) - x^D): the monic top term needs no product.
    const gf2m_scaler s(q);
    std::uint64_t* row = acc.data() + (k - D);
    for (int j = 0; j < D; ++j) row[j] ^= s.clmul(d.c[j]);
  }
  if (quotient) quotient->deg = top - D;
  rem = poly{};
  rem.deg = std::max(-1, std::min(top, D - 1));
  for (int j = 0; j <= rem.deg; ++j) rem.c[j] = gf2m_fold(acc[j], f);
  trim(rem);
}

// a mod d, d monic with deg >= 1.
poly mod(const poly& a, const poly& d, const gf2m_field& f) {
  wide acc{};
  for (int i = 0; i <= a.deg; ++i) acc[i] = a.c[i];
  poly r;
  divide_wide(acc, a.deg, d, f, r, nullptr);
  return r;
}

// a^2 mod d, a of degree below deg d. The square of a sum is the sum of the
// squares here, so only even degrees are set.
poly square_mod(const poly& a, const poly& d, const gf2m_field& f) {
  wide acc{};
  for (int i = 0; i <= a.deg; ++i) acc[2 * i] = gf2m_clmul(a.c[i], a.c[i]);
  poly r;
  divide_wide(acc, 2 * a.deg, d, f, r, nullptr);
  return r;
}

// Exact quotient h / d of monic polynomials, d dividing h.
poly quotient(const poly& h, const poly& d, const gf2m_field& f) {
  wide acc{};
  for (int i = 0; i <= h.deg; ++i) acc[i] = h.c[i];
  poly q;
  poly r;
  divide_wide(acc, h.deg, d, f, r, &q);
  return q;
}

// Monic gcd of a (nonzero) and b, by Euclid with monic divisors.
poly gcd(poly a, poly b, const gf2m_field& f) {
  if (a.deg < b.deg) std::swap(a, b);
  while (b.deg >= 0) {
    if (b.deg == 0) return poly{0, {1}};
    make_monic(b, f);
    poly r = mod(a, b, f);
    a = b;
    b = r;
  }
  make_monic(a, f);
  return a;
}

// Tr(alpha^k * x) mod g = sum over i < m of alpha^(k * 2^i) * X[i], with
// X[i] = x^(2^i) mod g.
poly trace_mod(int k, const std::array<poly, kGf2mMaxDegree + 1>& X, const poly& g,
               const gf2m_field& f) {
  wide acc{};
  std::uint32_t b = 1u << k;  // alpha^k for k < m: alpha is x
  for (int i = 0; i < f.m; ++i) {
    const gf2m_scaler s(b);
    for (int j = 0; j <= X[i].deg; ++j) acc[j] ^= s.clmul(X[i].c[j]);
    b = gf2m_mul_fold(b, b, f);
  }
  poly t;
  t.deg = g.deg - 1;
  for (int j = 0; j <= t.deg; ++j) t.c[j] = gf2m_fold(acc[j], f);
  trim(t);
  return t;
}

// The roots of g (monic, deg >= 2, the product of distinct linear factors,
// dividing the polynomial p of which X[i] = x^(2^i) mod p for i < m). Writes
// deg g roots to roots and returns true; false if a factor were left
// unsplit after the last beta.
bool split_roots(const poly& g, const std::array<poly, kGf2mMaxDegree + 1>& X_p, const poly& p,
                 const gf2m_field& f, std::uint32_t* roots) {
  std::array<poly, kGf2mMaxDegree + 1> X;
  for (int i = 0; i < f.m; ++i) X[i] = g.deg == p.deg ? X_p[i] : mod(X_p[i], g, f);
  int found = 0;
  std::array<poly, kMaxDegree> open{};  // factors of degree >= 2 still to split
  std::array<poly, kMaxDegree> next{};
  int open_count = 0;
  open[open_count++] = g;
  // Every factor in open has all its roots on one side of each beta so far.
  for (int k = 0; k < f.m && open_count > 0; ++k) {
    const poly t = trace_mod(k, X, g, f);
    int next_count = 0;
    const auto keep = [&](const poly& h) {
      if (h.deg == 1)
        roots[found++] = h.c[0];
      else
        next[next_count++] = h;
    };
    for (int i = 0; i < open_count; ++i) {
      const poly& h = open[i];
      const poly a = gcd(h, h.deg == g.deg ? t : mod(t, h, f), f);
      if (a.deg == 0 || a.deg == h.deg) {
        next[next_count++] = h;
        continue;
      }
      keep(a);
      keep(quotient(h, a, f));
    }
    std::swap(open, next);
    open_count = next_count;
  }
  return open_count == 0 && found == g.deg;
}

}  // namespace

int bch_locator_roots(const std::uint32_t* locator, int L, std::uint32_t N, const gf2m_field& f,
                      std::uint32_t* pos) {
  int top = L;
  while (top >= 0 && locator[top] == 0) --top;
  if (top < 0) {
    // The zero polynomial vanishes everywhere, as the search finds it.
    const int k = static_cast<int>(std::min<std::uint32_t>(static_cast<std::uint32_t>(L), N));
    for (int i = 0; i < k; ++i) pos[i] = static_cast<std::uint32_t>(i);
    return k;
  }
  // A factor x^low has the root 0, which is no position.
  int low = 0;
  while (locator[low] == 0) ++low;
  poly p;
  p.deg = top - low;
  for (int i = 0; i <= p.deg; ++i) p.c[i] = locator[low + i];
  if (p.deg == 0) return 0;
  make_monic(p, f);

  std::uint32_t roots[kMaxDegree];
  int count = 0;
  if (p.deg == 1) {
    roots[count++] = p.c[0];
  } else {
    std::array<poly, kGf2mMaxDegree + 1> X;  // X[i] = x^(2^i) mod p
    X[0] = linear_x();
    for (int i = 1; i <= f.m; ++i) X[i] = square_mod(X[i - 1], p, f);
    poly y = X[f.m];  // x^(2^m) - x mod p
    y.deg = std::max(y.deg, 1);
    y.c[1] ^= 1;
    trim(y);
    const poly g = gcd(p, y, f);
    if (g.deg == 1) {
      roots[count++] = g.c[0];
    } else if (g.deg >= 2) {
      // Ruled out by the algebra at the top of this file.
      if (!split_roots(g, X, p, f, roots)) return -1;
      count = g.deg;
    }
  }
  // Root alpha^(-d) is code bit N-1-d; roots with d >= N lie outside the
  // (possibly shortened) word. There are at most deg p <= L of them, so the
  // search's stop at the L-th root never cuts this list.
  int k = 0;
  for (int i = 0; i < count; ++i) {
    const std::uint32_t l = f.log[roots[i]];
    const std::uint32_t d = l == 0 ? 0 : f.n - l;
    if (d < N) pos[k++] = N - 1 - d;
  }
  std::sort(pos, pos + k);
  return k;
}
