// The code table is generated at compile time from the rule that defines it:
// ids run consecutively over m = 7..22, each m carrying the t values that
// fit (t = 1, 2 for m = 7, 8; up to 4, 8, 16 for m = 9, 10, 11; all six
// from m = 12), and the generator bytes are packed back to back in id order.
#include "bch/code_table.h"

#include <array>

namespace {

constexpr int max_log2_t(int m) {
  switch (m) {
    case 7:
    case 8: return 1;
    case 9: return 2;
    case 10: return 3;
    case 11: return 4;
    default: return 5;
  }
}

constexpr std::array<bch_code, kBchCodeCount> build_table() {
  std::array<bch_code, kBchCodeCount> rows{};
  int i = 0;
  std::uint16_t off = 0;
  for (int m = 7; m <= 22; ++m) {
    for (int lt = 0; lt <= max_log2_t(m); ++lt) {
      const int t = 1 << lt;
      const int w = m * t;
      bch_code c{};
      c.poly_id = static_cast<std::uint16_t>(i + 1);
      c.m = static_cast<std::uint8_t>(m);
      c.t = static_cast<std::uint8_t>(t);
      c.ecc_bits = static_cast<std::uint16_t>(w);
      c.n = (1u << m) - 1u;
      c.gen_len = static_cast<std::uint16_t>(w / 8 + 1);
      c.gen_off = off;
      off = static_cast<std::uint16_t>(off + c.gen_len);
      rows[i++] = c;
    }
  }
  return rows;
}

constexpr std::array<bch_code, kBchCodeCount> kTable = build_table();

static_assert(kTable.back().poly_id == 0x52);
static_assert(kTable.back().gen_off + kTable.back().gen_len == kBchGeneratorBytes);

constexpr int kTForLevel[8] = {0, 1, 2, 4, 8, 16, 32, 32};

}  // namespace

std::span<const bch_code> bch_code_table() { return kTable; }

const bch_code* bch_code_by_id(std::uint16_t id) {
  for (const bch_code& c : kTable)
    if (c.poly_id == id) return &c;
  return nullptr;
}

int bch_t_for_level(unsigned level) { return level > 7 ? -1 : kTForLevel[level]; }

std::uint32_t bch_data_bytes(const bch_code& c) { return (c.n - c.ecc_bits) / 8u; }

std::uint64_t bch_codeword_bytes(std::uint64_t len, const bch_code& c) {
  return len + bch_ecc_bytes(c);
}

std::uint64_t bch_total_bytes(std::uint64_t size, const bch_code& c) {
  const std::uint64_t k = bch_data_bytes(c);
  const std::uint64_t blocks = size == 0 ? 1 : size / k + (size % k != 0);
  return size + bch_ecc_bytes(c) * blocks;
}

bool bch_file_ecc_bytes(std::uint64_t size, const bch_code& c, std::uint64_t& bytes) {
  const std::uint64_t k = bch_data_bytes(c);
  const std::uint64_t e = bch_ecc_bytes(c);
  const std::uint64_t blocks = size / k + (size % k != 0);
  if (blocks > UINT64_MAX / e) return false;
  bytes = blocks * e;
  return true;
}
