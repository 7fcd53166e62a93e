// Erasure reconstruction: n dead data stripes (n = 1..3) are solved from the
// n lowest-numbered available parity rows. At each position the dead bytes
// x satisfy A x = S, where A[i][j] = coef(u_i, dead_j) and S_i is row u_i
// minus the surviving stripes' share; A is inverted once by Gauss-Jordan.
//
// Because every coefficient is constant over the span, each dead stripe is
// a fixed linear combination of the n used rows and the 8 - n surviving
// planes: x_j = sum_m Inv[j][m] row_m + sum_k (sum_m Inv[j][m] coef(u_m, k))
// plane_k. The fast path evaluates that with the vector region kernel, a
// cache-sized chunk at a time so the sources stay hot across the n outputs.
// Field arithmetic is exact, so the bytes equal the per-position solve.
#include "parity/reconstruct.h"

#include <algorithm>
#include <cstring>

#include "parity/gf256.h"

namespace {

constexpr int kMaxDead = 3;
constexpr int kDataStripes = 8;
constexpr int kParityRows = 3;
// 8 sources plus up to 3 outputs of this size fit in a core's L2 cache.
constexpr std::size_t kChunk = 8192;

struct solve_plan {
  int n = 0;                                   // dead stripes = rows used
  int dead[kMaxDead] = {};                     // in the caller's order
  int used[kMaxDead] = {};                     // row numbers, ascending
  bool is_dead[kDataStripes] = {};
  std::uint8_t inv[kMaxDead][kMaxDead] = {};  // A^-1
};

// Checks the request and inverts A. -1 when it cannot be solved, before
// anything is read from the planes or written.
int plan_solve(std::span<const int> dead, const std::array<const std::uint8_t*, 3>& rows,
               const std::array<std::uint8_t*, 8>& planes, std::size_t length, solve_plan& plan) {
  if (dead.empty() || dead.size() > static_cast<std::size_t>(kMaxDead)) return -1;
  const int n = static_cast<int>(dead.size());
  for (int j = 0; j < n; ++j) {
    if (dead[j] < 0 || dead[j] >= kDataStripes) return -1;
  }

  int available = 0;
  for (int r = 0; r < kParityRows && available < n; ++r) {
    if (rows[r] != nullptr) plan.used[available++] = r;
  }
  if (available < n) return -1;

  // Gauss-Jordan on [A | I]. A repeated stripe gives two equal columns, so
  // the pivot search is what turns it into -1.
  std::uint8_t m[kMaxDead][2 * kMaxDead] = {};
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) m[i][j] = parity_coef(plan.used[i], dead[j]);
    m[i][n + i] = 1;
  }
  for (int col = 0; col < n; ++col) {
    int r = col;
    while (r < n && m[r][col] == 0) ++r;
    if (r == n) return -1;
    if (r != col) {
      for (int e = 0; e < 2 * n; ++e) std::swap(m[r][e], m[col][e]);
    }
    const std::uint8_t scale = gf256_inv(m[col][col]);
    for (int e = 0; e < 2 * n; ++e) m[col][e] = gf256_mul(m[col][e], scale);
    for (int i = 0; i < n; ++i) {
      const std::uint8_t f = m[i][col];
      if (i == col || f == 0) continue;
      for (int e = 0; e < 2 * n; ++e) m[i][e] ^= gf256_mul(f, m[col][e]);
    }
  }

  plan.n = n;
  for (int j = 0; j < n; ++j) {
    plan.dead[j] = dead[j];
    plan.is_dead[dead[j]] = true;
    for (int i = 0; i < n; ++i) plan.inv[j][i] = m[j][n + i];
  }
  // Every buffer is touched when there is anything to do; an empty span may
  // come with the null data() of empty vectors.
  if (length != 0) {
    for (int k = 0; k < kDataStripes; ++k) {
      if (planes[k] == nullptr) return -1;
    }
  }
  return 0;
}

}  // namespace

int reconstruct_stripes_ref(std::span<const int> dead,
                            const std::array<const std::uint8_t*, 3>& rows,
                            const std::array<std::uint8_t*, 8>& planes, std::size_t length) {
  solve_plan plan;
  if (plan_solve(dead, rows, planes, length, plan) != 0) return -1;
  const int n = plan.n;
  for (std::size_t p = 0; p < length; ++p) {
    std::uint8_t s[kMaxDead] = {};
    for (int i = 0; i < n; ++i) {
      s[i] = rows[plan.used[i]][p];
      for (int k = 0; k < kDataStripes; ++k) {
        if (!plan.is_dead[k]) s[i] ^= gf256_mul(parity_coef(plan.used[i], k), planes[k][p]);
      }
    }
    for (int j = 0; j < n; ++j) {
      std::uint8_t x = 0;
      for (int i = 0; i < n; ++i) x ^= gf256_mul(plan.inv[j][i], s[i]);
      planes[plan.dead[j]][p] = x;
    }
  }
  return 0;
}

int reconstruct_stripes(std::span<const int> dead,
                        const std::array<const std::uint8_t*, 3>& rows,
                        const std::array<std::uint8_t*, 8>& planes, std::size_t length) {
  solve_plan plan;
  if (plan_solve(dead, rows, planes, length, plan) != 0) return -1;
  const int n = plan.n;

  // weight[j][k]: coefficient of surviving plane k in dead stripe j.
  std::uint8_t weight[kMaxDead][kDataStripes] = {};
  for (int j = 0; j < n; ++j) {
    for (int k = 0; k < kDataStripes; ++k) {
      if (plan.is_dead[k]) continue;
      for (int i = 0; i < n; ++i) {
        weight[j][k] ^= gf256_mul(plan.inv[j][i], parity_coef(plan.used[i], k));
      }
    }
  }

  for (std::size_t off = 0; off < length; off += kChunk) {
    const std::size_t len = std::min(kChunk, length - off);
    for (int j = 0; j < n; ++j) {
      std::uint8_t* out = planes[plan.dead[j]] + off;
      std::memset(out, 0, len);
      for (int i = 0; i < n; ++i) gf256_mul_add_region(plan.inv[j][i], rows[plan.used[i]] + off, out, len);
      for (int k = 0; k < kDataStripes; ++k) {
        if (!plan.is_dead[k]) gf256_mul_add_region(weight[j][k], planes[k] + off, out, len);
      }
    }
  }
  return 0;
}
