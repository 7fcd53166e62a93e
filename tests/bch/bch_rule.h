// Test-side arithmetic that rebuilds BCH generator polynomials from their
// definition, independently of the library's tables: shift-and-add field
// products, minimal polynomials over cyclotomic cosets, GF(2) polynomial
// products. Polynomials are vectors of 0/1 coefficients, lowest degree first.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

namespace bch_rule {

inline std::uint32_t mul(std::uint32_t a, std::uint32_t b, std::uint32_t poly, int m) {
  std::uint32_t r = 0;
  for (; b != 0; b >>= 1) {
    if (b & 1u) r ^= a;
    a <<= 1;
    if (a >> m) a ^= poly;
  }
  return r;
}

inline std::uint32_t power(std::uint32_t a, std::uint64_t e, std::uint32_t poly, int m) {
  std::uint32_t r = 1;
  for (; e != 0; e >>= 1) {
    if (e & 1u) r = mul(r, a, poly, m);
    a = mul(a, a, poly, m);
  }
  return r;
}

// Minimal polynomial of alpha^i (alpha = x) over GF(2); adds the coset's
// exponents to coset.
inline std::vector<std::uint8_t> minimal_poly(std::uint32_t i, std::uint32_t poly, int m,
                                              std::set<std::uint32_t>* coset = nullptr) {
  const std::uint32_t n = (1u << m) - 1u;
  std::vector<std::uint32_t> p{1};
  std::uint32_t c = i % n;
  std::uint32_t root = power(2, c, poly, m);
  do {
    if (coset) coset->insert(c);
    std::vector<std::uint32_t> q(p.size() + 1, 0);
    for (std::size_t j = 0; j < p.size(); ++j) {
      q[j + 1] ^= p[j];
      q[j] ^= mul(p[j], root, poly, m);
    }
    p.swap(q);
    c = static_cast<std::uint32_t>(std::uint64_t{c} * 2 % n);
    root = mul(root, root, poly, m);
  } while (c != i % n);
  std::vector<std::uint8_t> bits;
  for (std::uint32_t v : p) bits.push_back(static_cast<std::uint8_t>(v));  // 0/1 by theory
  return bits;
}

inline std::vector<std::uint8_t> mul_gf2(const std::vector<std::uint8_t>& a,
                                         const std::vector<std::uint8_t>& b) {
  std::vector<std::uint8_t> r(a.size() + b.size() - 1, 0);
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i])
      for (std::size_t j = 0; j < b.size(); ++j) r[i + j] ^= b[j];
  return r;
}

// lcm of the minimal polynomials of alpha^1..alpha^top: each distinct coset
// once. *cosets (if given) receives how many there were.
inline std::vector<std::uint8_t> lcm_minimal_polys(int top, std::uint32_t poly, int m,
                                                   int* cosets = nullptr) {
  std::set<std::uint32_t> seen;
  std::vector<std::uint8_t> g{1};
  int count = 0;
  for (int i = 1; i <= top; ++i) {
    if (seen.count(static_cast<std::uint32_t>(i))) continue;
    g = mul_gf2(g, minimal_poly(static_cast<std::uint32_t>(i), poly, m, &seen));
    ++count;
  }
  if (cosets) *cosets = count;
  return g;
}

}  // namespace bch_rule
