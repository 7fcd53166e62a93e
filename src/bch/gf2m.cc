// GF(2^m) tables and products for the BCH decoder.
//
// The tables of one field are 2 * 2^m 32-bit entries (512 bytes at m = 7,
// 32 MiB at m = 22). A volume uses one code, so in practice one field is ever
// built; each degree has its own slot behind a std::once_flag, so decoders on
// several threads share one immutable field and nobody invalidates another's
// reference. A run that meets no bit error builds none. The fold tables
// are 3 KiB per field.
#include "bch/gf2m.h"

#include <mutex>

namespace {

struct field_slot {
  std::once_flag once;
  gf2m_field field;
};

void build_field(gf2m_field& f, int m) {
  f.m = m;
  f.n = (1u << m) - 1u;
  f.prim_poly = kBchPrimitivePoly[m];
  f.shift_multiply = m > kGf2mMaxTableDegree;
  f.exp.assign(std::size_t{1} << m, 0);
  f.log.assign(std::size_t{1} << m, 0);
  std::uint32_t a = 1;
  for (std::uint32_t i = 0; i < f.n; ++i) {
    f.exp[i] = a;
    f.log[a] = i;
    a = gf2m_mul_alpha(a, f.prim_poly, m);
  }
  f.exp[f.n] = 1;
  f.log[0] = 0;
  // Each table is linear in v: entry v is entry (v without its top bit)
  // plus the top bit's value, x^(m + 8k + b) mod prim_poly.
  std::uint32_t power = f.exp[m % f.n];
  for (auto& table : f.fold) {
    table[0] = 0;
    for (std::uint32_t b = 0; b < kGf2mFoldBits; ++b) {
      for (std::uint32_t v = 1u << b; v < (2u << b); ++v) table[v] = table[v ^ (1u << b)] ^ power;
      power = gf2m_mul_alpha(power, f.prim_poly, m);
    }
  }
}

}  // namespace

std::uint32_t bch_primitive_poly(int m) {
  return m >= kGf2mMinDegree && m <= kGf2mMaxDegree ? kBchPrimitivePoly[m] : 0;
}

const gf2m_field* gf2m_field_get(int m) {
  if (m < kGf2mMinDegree || m > kGf2mMaxDegree) return nullptr;
  static field_slot slots[kGf2mMaxDegree + 1];
  field_slot& s = slots[m];
  std::call_once(s.once, build_field, s.field, m);
  return &s.field;
}

std::uint32_t gf2m_mul_shift(std::uint32_t a, std::uint32_t b, std::uint32_t prim_poly, int m) {
  if (a == 0) return 0;
  std::uint32_t r = 0;
  while (b != 0) {
    if (b & 1u) r ^= a;
    b >>= 1;
    a = gf2m_mul_alpha(a, prim_poly, m);
  }
  return r;
}

std::uint32_t gf2m_eval_bits(const std::uint8_t* bits, int count, std::uint32_t x,
                             std::uint32_t prim_poly, int m) {
  std::uint32_t v = 0;
  for (int i = 0; i < count; ++i) {
    const std::uint32_t b = (bits[i / 8] >> (7 - i % 8)) & 1u;
    v = gf2m_mul_shift(v, x, prim_poly, m) ^ b;
  }
  return v;
}
