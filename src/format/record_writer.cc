// Writing parity records in rounds, and recognising the states a killed
// write leaves.
#include "format/record_writer.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "cli/config.h"
#include "io/file.h"

record_writer::record_writer(int fd, std::int64_t at, const file_record& rec, int row)
    : fd_(fd), at_(at), rec_(rec), row_(row) {}

int record_writer::begin(std::string_view name) {
  std::vector<std::uint8_t> head(kRecordHeaderSize + name.size());
  encode_pending_header(rec_, row_, name.size(), head.data());
  std::memcpy(head.data() + kRecordHeaderSize, name.data(), name.size());
  payload_at_ = static_cast<std::uint64_t>(at_) + head.size();
  return write_at(fd_, static_cast<std::uint64_t>(at_), head);
}

int record_writer::put_row(std::uint64_t off, std::span<const std::uint8_t> bytes) {
  return write_at(fd_, payload_at_ + off, bytes);
}

int record_writer::put_bch(std::uint64_t off, std::span<const std::uint8_t> bytes) {
  return write_at(fd_, payload_at_ + rec_.parity_len + off, bytes);
}

int record_writer::finish(const std::uint8_t sha256[kSha256Bytes]) {
  std::memcpy(rec_.sha256, sha256, kSha256Bytes);
  std::uint8_t h[kRecordHeaderSize];
  encode_record_header(rec_, row_, rec_.name_len, h);
  // The digest and the CRC lie together at the end of the covered bytes:
  // one write of bytes 56..91 turns the pending header into the real one.
  return write_at(fd_, static_cast<std::uint64_t>(at_) + kSha256Offset,
                  std::span<const std::uint8_t>(h + kSha256Offset, kSha256Bytes + 4));
}

int append_record(const volume_config& cfg, int p, const file_record& rec, std::string_view name,
                  std::span<const std::uint8_t> row, std::span<const std::uint8_t> bch) {
  if (p < 0 || p >= cfg.parity_count || name.empty() || name.size() > kMaxNameLen ||
      row.size() != rec.parity_len || bch.size() != rec.bch_len) {
    errno = EINVAL;
    return -1;
  }
  unique_fd f = open_fd(cfg.parities[p].path, O_WRONLY | O_CREAT | O_APPEND);
  if (!f) return -1;
  std::vector<std::uint8_t> all(kRecordHeaderSize);
  encode_record_header(rec, p, name.size(), all.data());
  all.insert(all.end(), name.begin(), name.end());
  all.insert(all.end(), row.begin(), row.end());
  all.insert(all.end(), bch.begin(), bch.end());
  if (write_all(f.get(), all) != 0) return -1;
  return close_fd(f);
}

bool same_footprints(const volume_index& own, const volume_index& index) {
  if (own.count() != index.count()) return false;
  for (std::size_t i = 0; i < own.count(); ++i) {
    const file_record& a = own.records[i];
    const file_record& b = index.records[i];
    if (a.stripe_off != b.stripe_off || a.stripe_len != b.stripe_len || a.parity_len != b.parity_len ||
        a.bch_len != b.bch_len || a.name_len != b.name_len)
      return false;
  }
  return true;
}

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// What follows the last record of a parity stripe's own scan.
struct stripe_tail {
  std::int64_t at = 0;         // where the scan's records end
  std::uint64_t trailing = 0;  // bytes from there to the end of the file
  std::uint8_t head[kRecordHeaderSize] = {};
  std::size_t head_len = 0;    // of them read into head (up to 96)
  bool all_zero = true;        // every trailing byte read is zero
};

stripe_tail tail_of(const opened_volume& vol, int p) {
  stripe_tail t;
  const volume_index& own = vol.own[p];
  if (!own.records.empty()) {
    const file_record& last = own.records.back();
    std::uint64_t bytes = 0;
    // The scan only accepts records whose end fits in an offset.
    if (!record_bytes(last, bytes)) return t;
    t.at = last.record_offset + static_cast<std::int64_t>(bytes);
  }
  const std::int64_t size = vol.parity_size[p];
  if (!vol.parity_fd[p] || size <= t.at) return t;
  t.trailing = static_cast<std::uint64_t>(size - t.at);
  const std::int64_t got = read_at(vol.parity_fd[p].get(), static_cast<std::uint64_t>(t.at),
                                   std::span(t.head, std::min<std::uint64_t>(t.trailing, kRecordHeaderSize)));
  t.head_len = got > 0 ? static_cast<std::size_t>(got) : 0;
  for (std::size_t i = 0; i < t.head_len; ++i) t.all_zero = t.all_zero && t.head[i] == 0;
  return t;
}

// An intact header places its file at the end of the data stripes and its
// record is cut short: the interrupted write's own record.
bool cut_short_at_end(const stripe_tail& t, const file_record& h, std::uint64_t data_size) {
  std::uint64_t need = 0;
  return h.stripe_off >= 0 && static_cast<std::uint64_t>(h.stripe_off) == data_size && record_bytes(h, need) &&
         t.trailing < need;
}

// True when some intact header on some parity stripe places a file in
// [from, to) of the data stripes. Headers of the interrupted record itself
// are not counted: a record cut short cannot be read.
bool tail_is_claimed(const opened_volume& vol, std::uint64_t data_size, std::uint64_t from, std::uint64_t to) {
  const auto claims = [&](const file_record& r) {
    if (r.stripe_len == 0 || r.stripe_off < 0) return false;
    const std::uint64_t off = static_cast<std::uint64_t>(r.stripe_off);
    return off < to && saturating_add(off, r.stripe_len) > from;
  };
  for (int p = 0; p < vol.cfg->parity_count; ++p) {
    for (const file_record& r : vol.own[p].records)
      if (claims(r)) return true;
    const stripe_tail t = tail_of(vol, p);
    file_record h;
    if (decode_record_header_fields(std::span(t.head, t.head_len), h) == 0 && !cut_short_at_end(t, h, data_size) &&
        claims(h))
      return true;
  }
  return false;
}

// The first bytes of a pending header for parity row p at the end of the
// data stripes: what a write's first round leaves when cut short. Fields
// not reached yet are not judged; the CRC and digest are not known here.
bool begins_pending_header(const stripe_tail& t, int p, std::uint64_t data_size) {
  const std::uint8_t* h = t.head;
  const std::size_t n = t.head_len;
  if (n == 0 || n >= kRecordHeaderSize || t.trailing != n || t.all_zero) return false;
  for (std::size_t i = 0; i < sizeof kRecordMagic && i < n; ++i)
    if (h[kMagicOffset + i] != static_cast<std::uint8_t>(kRecordMagic[i])) return false;
  if (n > kVersionOffset && h[kVersionOffset] != kRecordVersion) return false;
  if (n > kParityRowOffset && h[kParityRowOffset] != p) return false;
  if (n >= kStripeOffOffset + 8) {
    std::uint64_t off = 0;
    for (int i = 0; i < 8; ++i) off |= std::uint64_t{h[kStripeOffOffset + i]} << (8 * i);
    if (off != data_size) return false;
  }
  return true;
}

// A tail that is the pending record `pending` (for parity row p) whole or
// cut short: its header bytes as the pending header for row p would be.
bool holds_pending_record(const stripe_tail& t, int p, const file_record& pending) {
  std::uint64_t need = 0;
  if (!record_bytes(pending, need) || t.trailing > need) return false;
  std::uint8_t expect[kRecordHeaderSize];
  encode_pending_header(pending, p, pending.name_len, expect);
  return std::memcmp(t.head, expect, t.head_len) == 0;
}

}  // namespace

bool find_interrupted_write(const opened_volume& vol, const std::array<std::int64_t, kDataStripes>& data_size,
                            interrupted_write& found) {
  found = interrupted_write{};
  const volume_config& cfg = *vol.cfg;
  const index_extent extent = indexed_extent(vol.index());
  const auto over = [&](int k) -> std::uint64_t {
    const std::int64_t s = data_size[k];
    return s >= 0 && static_cast<std::uint64_t>(s) > extent.data ? static_cast<std::uint64_t>(s) - extent.data : 0;
  };
  std::uint64_t longest = 0;
  for (int k = 0; k < kDataStripes; ++k) longest = std::max(longest, over(k));
  std::array<stripe_tail, kMaxParityStripes> tails;
  std::array<bool, kMaxParityStripes> holds_index{};
  for (int p = 0; p < cfg.parity_count; ++p) {
    holds_index[p] = static_cast<bool>(vol.parity_fd[p]) && same_footprints(vol.own[p], vol.index());
    if (holds_index[p]) tails[p] = tail_of(vol, p);
  }
  const auto at_extent = [&](int p) {
    return holds_index[p] && tails[p].at >= 0 && static_cast<std::uint64_t>(tails[p].at) == extent.parity &&
           tails[p].trailing > 0 && !tails[p].all_zero;
  };

  // A pending record at the end of some stripe: the new order of writing.
  const file_record* pending = nullptr;
  file_record decoded;
  for (int p = 0; p < cfg.parity_count && !pending; ++p)
    if (at_extent(p) && decode_pending_header(std::span(tails[p].head, tails[p].head_len), decoded) == 0 &&
        decoded.stripe_off >= 0 && static_cast<std::uint64_t>(decoded.stripe_off) == extent.data)
      pending = &decoded;
  if (pending) {
    for (int k = 0; k < kDataStripes; ++k) {
      if (over(k) > pending->stripe_len) return false;
      if (over(k) > 0) found.data_tails.push_back(k);
    }
    for (int p = 0; p < cfg.parity_count; ++p) {
      if (!at_extent(p)) continue;
      if (!holds_pending_record(tails[p], p, *pending)) return false;
      found.parity_tails.push_back(p);
    }
  } else if (longest == 0) {
    // The first round cut short: only torn pending headers.
    for (int p = 0; p < cfg.parity_count; ++p)
      if (at_extent(p) && begins_pending_header(tails[p], p, extent.data)) found.parity_tails.push_back(p);
    if (found.parity_tails.empty()) return false;
  } else {
    // The earlier order: planes first, then each stripe's whole record.
    const std::uint64_t amount = over(0);
    if (amount == 0) return false;
    int j = 1;
    while (j < kDataStripes && over(j) == amount) ++j;
    for (int k = 0; k < j; ++k) found.data_tails.push_back(k);
    if (j < kDataStripes) {
      if (over(j) >= amount) return false;
      if (over(j) > 0) found.data_tails.push_back(j);
      for (int k = j + 1; k < kDataStripes; ++k)
        if (over(k) > 0) return false;
    } else {
      // The records were being appended: each stripe that holds the
      // index's records and then the start of the new one is cut back with
      // the data stripes, in the same run. Left for the parity phase, a
      // run that fails before it would leave such a tail behind, and the
      // next run would cut it: a run that changes the volume after one
      // that ended in failure.
      for (int p = 0; p < cfg.parity_count; ++p) {
        if (!at_extent(p)) continue;
        const stripe_tail& t = tails[p];
        file_record h;
        if (t.trailing < kRecordHeaderSize ||
            (decode_record_header_fields(std::span(t.head, t.head_len), h) == 0 && cut_short_at_end(t, h, extent.data)))
          found.parity_tails.push_back(p);
      }
      if (found.parity_tails.empty()) return false;
    }
  }
  if (longest > 0 && tail_is_claimed(vol, extent.data, extent.data, saturating_add(extent.data, longest))) {
    found = interrupted_write{};
    return false;
  }
  return true;
}
