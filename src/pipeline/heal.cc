#include "pipeline/heal.h"

#include <algorithm>
#include <bit>

#include "bch/bch.h"
#include "format/planes.h"
#include "parity/reconstruct.h"

namespace {

// One block's view: its bytes in the chunk and the plane bytes that hold
// them (blocks of K bytes need not start on an 8-byte group, so a plane
// byte at either end may be shared with the next block).
struct block_range {
  std::size_t offset = 0;  // of the block in the chunk's bytes
  std::size_t length = 0;
  std::size_t plane_from = 0, plane_to = 0;  // plane bytes [from, to)
};

class block_healer {
 public:
  block_healer(const heal_inputs& in, std::span<std::uint8_t> data) : in_(in), data_(data) {
    for (int r = 0; r < 3; ++r)
      if (in.rows[r]) rows_.push_back(r);
    for (int k = 0; k < 8; ++k)
      if (in.dead[k]) dead_mask_ |= 1u << k;
  }

  // Tries every hypothesis on block b; true with the block corrected.
  bool heal(const block_range& b, std::size_t ecc_at, heal_outcome& out) {
    block_ = b;
    ecc_at_ = ecc_at;
    prepare();
    // The planes as they are, with another copy's ECC bytes.
    join(in_.planes, block_.plane_from);
    for (std::size_t s = 1; s < in_.bch.size(); ++s)
      if (decode(s)) return accept(dead_mask_, out);
    const int dead = std::popcount(dead_mask_);
    const int spare = static_cast<int>(rows_.size()) - dead;
    for (int extra = 0; extra <= spare; ++extra) {
      for (unsigned set = 0; set < 256; ++set) {
        if ((set & dead_mask_) != 0 || std::popcount(set) != extra) continue;
        if (try_erased(set | dead_mask_, extra == 0, out)) return true;
      }
    }
    return false;
  }

 private:
  void prepare() {
    const std::size_t n = block_.plane_to - block_.plane_from;
    for (auto& p : work_) p.resize(n);
    joined_.resize(n * 8);
    block_bytes_.resize(block_.length);
  }

  // The block's bytes out of planes whose byte `skip` is the block's
  // first plane byte.
  void join(const std::array<const std::uint8_t*, 8>& planes, std::size_t skip) {
    std::array<const std::uint8_t*, 8> at;
    for (int k = 0; k < 8; ++k) at[k] = planes[k] + skip;
    const std::size_t from = block_.plane_from * 8;
    const std::size_t size = std::min(joined_.size(), data_.size() - from);
    from_bit_planes(at, size, joined_.data());
  }

  bool decode(std::size_t source) {
    const std::size_t skip = block_.offset - block_.plane_from * 8;
    std::copy_n(joined_.begin() + static_cast<std::ptrdiff_t>(skip), block_.length, block_bytes_.begin());
    int n = 0;
    if (bch_correct_block(block_bytes_.data(), block_.length, in_.bch[source].data() + ecc_at_, *in_.code, &n) != 0)
      return false;
    corrected_ = n;
    return true;
  }

  bool accept(unsigned replaced, heal_outcome& out) {
    std::copy(block_bytes_.begin(), block_bytes_.end(), data_.begin() + static_cast<std::ptrdiff_t>(block_.offset));
    out.corrected += corrected_;
    out.replaced |= replaced;
    return true;
  }

  // The stripes of `erased` solved over the block from each choice of as
  // many rows (the lowest first; with only the dead stripes erased, the
  // lowest choice is the pass's own, already tried).
  bool try_erased(unsigned erased, bool skip_lowest, heal_outcome& out) {
    const int need = std::popcount(erased);
    if (need == 0 || need > static_cast<int>(rows_.size())) return false;
    int erased_list[8], e = 0;
    for (int k = 0; k < 8; ++k)
      if (erased & (1u << k)) erased_list[e++] = k;
    const std::size_t n = block_.plane_to - block_.plane_from;
    bool lowest = true;
    for (unsigned choice = 0; choice < (1u << rows_.size()); ++choice) {
      if (std::popcount(choice) != need) continue;
      const bool is_lowest = lowest;
      lowest = false;
      if (is_lowest && skip_lowest) continue;
      std::array<const std::uint8_t*, 3> rows{};
      for (std::size_t i = 0; i < rows_.size(); ++i)
        if (choice & (1u << i)) rows[rows_[i]] = in_.rows[rows_[i]] + block_.plane_from;
      std::array<std::uint8_t*, 8> planes;
      for (int k = 0; k < 8; ++k) {
        planes[k] = work_[k].data();
        if (!(erased & (1u << k))) std::copy_n(in_.planes[k] + block_.plane_from, n, work_[k].begin());
      }
      if (reconstruct_stripes(std::span<const int>(erased_list, static_cast<std::size_t>(e)), rows, planes, n) != 0)
        continue;
      std::array<const std::uint8_t*, 8> view;
      for (int k = 0; k < 8; ++k) view[k] = planes[k];
      join(view, 0);
      for (std::size_t s = 0; s < in_.bch.size(); ++s)
        if (decode(s)) return accept(erased, out);
    }
    return false;
  }

  const heal_inputs& in_;
  std::span<std::uint8_t> data_;
  std::vector<int> rows_;
  unsigned dead_mask_ = 0;
  block_range block_;
  std::size_t ecc_at_ = 0;
  std::array<std::vector<std::uint8_t>, 8> work_;
  std::vector<std::uint8_t> joined_, block_bytes_;
  int corrected_ = 0;
};

}  // namespace

int heal_chunk(const heal_inputs& in, std::span<std::uint8_t> data, heal_outcome& out) {
  if (in.bch.empty()) return -1;
  const std::size_t k = static_cast<std::size_t>(bch_data_bytes(*in.code));
  const std::size_t e = static_cast<std::size_t>(bch_ecc_bytes(*in.code));
  block_healer healer(in, data);
  for (std::size_t off = 0, b = 0; off < data.size(); off += k, ++b) {
    const std::size_t len = std::min(k, data.size() - off);
    int n = 0;
    if (bch_correct_block(data.data() + off, len, in.bch[0].data() + b * e, *in.code, &n) == 0) {
      out.corrected += n;
      continue;
    }
    const block_range range{off, len, off / 8, std::min(in.plane_length, (off + len + 7) / 8)};
    if (!healer.heal(range, b * e, out)) return -1;
  }
  return 0;
}
