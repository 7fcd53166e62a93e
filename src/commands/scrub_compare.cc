// planestore-scrub: one file's verified chunks held against the volume's
// bytes, stripe by stripe and row by row.
#include <bit>
#include <cstring>

#include "commands/scrub_run.h"
#include "io/interrupt.h"
#include "parity/parity_row.h"
#include "pipeline/file_codec.h"

namespace scrubbing {

file_comparison::file_comparison(const opened_volume& vol, const file_record& rec) : vol_(vol), rec_(rec) {
  for (int k = 0; k < kDataStripes; ++k) holds_[k] = vol.data.holds(k, rec.stripe_off, rec.stripe_len);
  for (int p = 0; p < vol.cfg->parity_count; ++p)
    copies_[p] = parity_read_error(vol, p) == 0 ? usable_copy(vol, p, rec) : nullptr;
}

int file_comparison::take(const pass_chunk& c) {
  if (c.offset == 0 && c.plane_offset == 0) reset();
  const std::size_t len = static_cast<std::size_t>(c.plane_length);
  for (int k = 0; k < kDataStripes; ++k) {
    raw_ok_[k] = false;
    differs_[k] = false;
    if (!holds_[k]) continue;
    raw_[k].resize(len);
    if (vol_.data.read(k, rec_.stripe_off + static_cast<std::int64_t>(c.plane_offset), raw_[k]) != 0) {
      // A read the signal cut short says nothing of the stripe.
      if (!interrupted()) ++unreadable_[k];
      continue;
    }
    raw_ok_[k] = true;
    if (std::memcmp(raw_[k].data(), c.planes[k], len) == 0) continue;
    for (std::size_t i = 0; i < len; ++i) {
      const std::uint8_t x = raw_[k][i] ^ c.planes[k][i];
      if (x == 0) continue;
      // Bit j of a plane byte is file byte 8m + j: in the span's last
      // byte, those past the file's end are padding, which no code
      // covers and write leaves 0.
      const std::uint8_t pad = c.plane_offset + i + 1 == rec_.stripe_len ? padding_mask_ : 0;
      differs_[k] = true;
      ++bytes_[k];
      data_bytes_[k] += (x & ~pad) != 0;
      bits_[k] += static_cast<std::uint64_t>(std::popcount(static_cast<std::uint8_t>(x & ~pad)));
      padding_[k] += static_cast<std::uint64_t>(std::popcount(static_cast<std::uint8_t>(x & pad)));
    }
  }
  // Two stripes mounted the wrong way round: nearly every byte either
  // gets wrong is the other's verified byte (other damage on top may
  // spoil a few).
  for (int a = 0; a < kDataStripes; ++a)
    for (int b = a + 1; b < kDataStripes; ++b) {
      if (!differs_[a] || !differs_[b] || !raw_ok_[a] || !raw_ok_[b]) {
        if (differs_[a] || differs_[b]) wrong_[a][b] += len;  // damage on one alone is no exchange
        continue;
      }
      for (std::size_t i = 0; i < len; ++i) {
        const bool wrong = raw_[a][i] != c.planes[a][i] || raw_[b][i] != c.planes[b][i];
        if (!wrong) continue;
        ++wrong_[a][b];
        swapped_[a][b] += raw_[a][i] == c.planes[b][i] && raw_[b][i] == c.planes[a][i];
      }
    }
  row_.resize(len);
  disk_.resize(std::max(len, c.bch.size()));
  bch_.resize(c.bch.size());
  if (!c.bch.empty()) encode_chunk_bch(c.bytes, *vol_.cfg->code, bch_.data());
  for (int p = 0; p < vol_.cfg->parity_count; ++p) {
    const file_record* u = copies_[p];
    if (!u) continue;
    compute_parity_row(p, c.planes, len, row_.data());
    if (read_exact_at(vol_.parity_fd[p].get(), row_start(*u) + c.plane_offset, std::span(disk_.data(), len)) == 0)
      row_wrong_[p] += count_differences(row_.data(), disk_.data(), len);
    if (!c.bch.empty() && read_exact_at(vol_.parity_fd[p].get(), bch_start(*u) + c.bch_offset,
                                        std::span(disk_.data(), bch_.size())) == 0)
      bch_wrong_[p] += count_differences(bch_.data(), disk_.data(), bch_.size());
  }
  return 0;
}

std::uint64_t file_comparison::count_differences(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  if (std::memcmp(a, b, n) == 0) return 0;
  std::uint64_t d = 0;
  for (std::size_t i = 0; i < n; ++i) d += a[i] != b[i];
  return d;
}

void file_comparison::reset() {
  bytes_ = {};
  bits_ = {};
  data_bytes_ = {};
  padding_ = {};
  unreadable_ = {};
  row_wrong_ = {};
  bch_wrong_ = {};
  for (auto& row : wrong_) row.fill(0);
  for (auto& row : swapped_) row.fill(0);
}

bool header_differs(const file_record& mine, const file_record& verified) {
  return mine.size != verified.size || mine.poly_id != verified.poly_id || mine.t != verified.t ||
         mine.parity_count != verified.parity_count ||
         std::memcmp(mine.sha256, verified.sha256, sizeof mine.sha256) != 0;
}

bool same_layout(const volume_index& copy, const volume_index& index) {
  if (!same_footprints(copy, index)) return false;
  for (std::size_t i = 0; i < copy.count(); ++i)
    if (copy.records[i].name != index.records[i].name ||
        copy.records[i].record_offset != index.records[i].record_offset)
      return false;
  return true;
}

}  // namespace scrubbing
