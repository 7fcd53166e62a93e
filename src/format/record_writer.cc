// Writing parity records in rounds, and recognising the states a killed
// write leaves.
#include "format/record_writer.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "format/volume_config.h"
#include "digest/sha256.h"
#include "format/planes.h"
#include "format/stripes.h"
#include "io/file.h"
#include "io/files.h"
#include "io/temp_file.h"

record_writer::record_writer(int fd, std::int64_t at, const file_record& rec, int row)
    : fd_(fd), at_(at), rec_(rec), row_(row) {}

int record_writer::begin(std::string_view name) {
  std::vector<std::uint8_t> head(kRecordHeaderSize + name.size());
  encode_pending_header(rec_, row_, name.size(), head.data());
  std::memcpy(head.data() + kRecordHeaderSize, name.data(), name.size());
  payload_at_ = static_cast<std::uint64_t>(at_) + head.size();
  return write_at(fd_, static_cast<std::uint64_t>(at_), head);
}

int record_writer::begin_stream(std::string_view name) {
  std::vector<std::uint8_t> head(kRecordHeaderSize + name.size());
  encode_stream_pending_header(rec_, row_, name.size(), head.data());
  std::memcpy(head.data() + kRecordHeaderSize, name.data(), name.size());
  payload_at_ = static_cast<std::uint64_t>(at_) + head.size();
  commit_at_ = kStreamCommitOffset;
  return write_at(fd_, static_cast<std::uint64_t>(at_), head);
}

void record_writer::set_lengths(const file_record& rec) {
  rec_.size = rec.size;
  rec_.stripe_len = rec.stripe_len;
  rec_.parity_len = rec.parity_len;
  rec_.bch_len = rec.bch_len;
}

std::string pending_bch_path(const std::string& parity_path) {
  return temp_name_for(final_link_target(parity_path), kPendingBchSuffix);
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
  // one write of bytes 56..91 (16..91 from a stream, its lengths with
  // them) turns the pending header into the real one.
  return write_at(fd_, static_cast<std::uint64_t>(at_) + commit_at_,
                  std::span<const std::uint8_t>(h + commit_at_, kCommitEnd - commit_at_));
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
  std::uint8_t head[kRecordHeaderSize + kMaxNameLen] = {};  // its first bytes: a header and a name at most
  std::size_t head_len = 0;    // of them read into head
  bool all_zero = true;        // every byte read into head is zero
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
                                   std::span(t.head, std::min<std::uint64_t>(t.trailing, sizeof t.head)));
  t.head_len = got > 0 ? static_cast<std::size_t>(got) : 0;
  for (std::size_t i = 0; i < t.head_len; ++i) t.all_zero = t.all_zero && t.head[i] == 0;
  return t;
}

// The name bytes a tail holds after its header, name_len of them at most.
std::string_view name_in(const stripe_tail& t, std::size_t name_len) {
  if (t.head_len <= kRecordHeaderSize) return {};
  return {reinterpret_cast<const char*>(t.head) + kRecordHeaderSize, std::min(t.head_len - kRecordHeaderSize, name_len)};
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

// Where no stripe shows by an intact pending header that a write was under
// way, a commit that is partly pending could as well be a committed header
// damaged since: a zeroed digest byte is exactly its pending form. A power
// cut tears the commit's one write of 36 bytes only where a sector ends
// (they lie in two sectors at most), so only that is taken for a tear:
// every byte before a file offset that is a multiple of kSectorBytes of
// one form, every byte after it of the other. (A byte whose two forms are
// equal fits either.) t's header and commit are whole.
constexpr std::uint64_t kSectorBytes = 512;  // every sector size in use is a multiple

// commit_from is where the commit begins: kCommitOffset, or a stream's
// kStreamCommitOffset (its 76 bytes too lie in two sectors at most).
bool torn_at_a_sector(const stripe_tail& t, const std::uint8_t pending[kRecordHeaderSize],
                      const std::uint8_t written[kRecordHeaderSize], std::size_t commit_from) {
  const std::uint64_t commit = static_cast<std::uint64_t>(t.at) + commit_from;
  const std::uint64_t boundary = (commit / kSectorBytes + 1) * kSectorBytes;
  const std::uint64_t length = kCommitEnd - commit_from;
  if (boundary >= commit + length) return false;  // within one sector: written whole or not at all
  const std::size_t split = commit_from + static_cast<std::size_t>(boundary - commit);
  const auto all = [&](std::size_t from, std::size_t to, const std::uint8_t* form) {
    for (std::size_t i = from; i < to; ++i)
      if (t.head[i] != form[i]) return false;
    return true;
  };
  return (all(commit_from, split, written) && all(split, kCommitEnd, pending)) ||
         (all(commit_from, split, pending) && all(split, kCommitEnd, written));
}

// The interrupted write's record, as the tails show it.
struct pending_record {
  file_record rec;            // the fields of header bytes 0..55; name: the bytes of it a tail holds
  bool digest_known = false;  // rec.sha256 is the file's digest, computed from its span
  // A write from a stream: its pending header states no length, and its
  // commit is header bytes 16..91. Its lengths are rec's only where the
  // digest is known (worked out with it); else they are kUnknownLength.
  bool stream = false;
};

// Tail t of parity stripe p holds ref's record, whole or cut short: its
// header and name are those of ref's pending header for row p as far as
// the tail reaches, except for the commit (header bytes 56..91), where a
// power cut may have left any mix of the pending bytes and the written
// ones. The commit begins only once the first round is flushed, so only a
// tail that holds the header and name whole can show one. Each byte of
// the commit is then the pending form's or, where the digest is known, the
// one the commit writes (the digest, the true CRC); where it is not (an
// intact pending header elsewhere showed the write was under way), the
// written bytes are not known and any byte is taken.
//
// A stream's record has no length until its commit: with the lengths not
// known (an intact pending header elsewhere), its rows may run on to any
// length after the name.
bool holds_pending_record(const stripe_tail& t, int p, const pending_record& ref) {
  const file_record& r = ref.rec;
  const bool unbounded = ref.stream && !ref.digest_known;
  std::uint64_t need = 0;
  if (!unbounded && (!record_bytes(r, need) || t.trailing > need)) return false;
  const std::size_t commit = ref.stream ? kStreamCommitOffset : kCommitOffset;
  std::uint8_t pending[kRecordHeaderSize];
  std::uint8_t written[kRecordHeaderSize];
  if (ref.stream)
    encode_stream_pending_header(r, p, r.name_len, pending);
  else
    encode_pending_header(r, p, r.name_len, pending);
  encode_record_header(r, p, r.name_len, written);
  const bool committing = t.trailing >= kRecordHeaderSize + r.name_len;
  const std::size_t n = std::min(t.head_len, kRecordHeaderSize);
  for (std::size_t i = 0; i < n; ++i) {
    if (t.head[i] == pending[i]) continue;
    if (!committing || i < commit || i >= kCommitEnd) return false;
    if (ref.digest_known && t.head[i] != written[i]) return false;
  }
  if (ref.digest_known && committing && !torn_at_a_sector(t, pending, written, commit)) return false;
  const std::string_view name = name_in(t, r.name_len);
  const std::size_t common = std::min(name.size(), r.name.size());
  return name.substr(0, common) == std::string_view(r.name).substr(0, common);
}

// An intact pending header at the start of tail t, placing its file at the
// end of the data stripes: no reader takes such a record, and nothing but
// a write under way leaves one.
// A stream's pending header, stating no length, is one too.
bool intact_pending(const stripe_tail& t, std::uint64_t data_end, pending_record& out) {
  file_record r;
  const std::span<const std::uint8_t> head(t.head, t.head_len);
  // (A stream's passes decode_pending_header's checks too: asked first.)
  const bool stream = decode_stream_pending_header(head, r) == 0;
  if (!stream && decode_pending_header(head, r) != 0) return false;
  if (r.stripe_off < 0 || static_cast<std::uint64_t>(r.stripe_off) != data_end) return false;
  r.name = name_in(t, r.name_len);
  out = pending_record{r, false, stream};
  return true;
}

// The SHA-256 of the files of the given sizes from one span [off, off +
// len) of cfg's data stripes, read once, a piece at a time (memory stays a
// few hundred KiB whatever the file's size): every size has this span
// (stripe_len_for(size) == len), so they differ only in the last eight
// bytes. False when a stripe cannot be read there.
bool digests_of_span(const volume_config& cfg, std::int64_t off, std::uint64_t len,
                     std::span<const std::uint64_t> sizes, std::uint8_t (*out)[kSha256Bytes]) {
  constexpr std::uint64_t kPiece = std::uint64_t{1} << 16;  // bytes of each plane per read
  const std::uint64_t common = len == 0 ? 0 : 8 * (len - 1);  // bytes every size has
  for (const std::uint64_t size : sizes)
    if (stripe_len_for(size) != len) return false;
  data_stripes stripes;
  stripes.open(cfg);
  plane_set planes;
  for (auto& plane : planes) plane.resize(static_cast<std::size_t>(std::min(len, kPiece)));
  std::vector<std::uint8_t> bytes(8 * planes[0].size());
  std::uint8_t last[8] = {};
  sha256_context ctx;
  sha256_init(ctx);
  for (std::uint64_t done = 0; done < len;) {
    const std::size_t n = static_cast<std::size_t>(std::min(kPiece, len - done));
    for (int k = 0; k < kDataStripes; ++k)
      if (stripes.read(k, off + static_cast<std::int64_t>(done), std::span(planes[k].data(), n)) != 0) return false;
    // A piece starts at a multiple of eight file bytes, so it untransposes
    // on its own.
    from_bit_planes(plane_pointers(std::as_const(planes)), 8 * n, bytes.data());
    const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(8 * std::uint64_t{n}, common - 8 * done));
    sha256_update(ctx, bytes.data(), m);
    done += n;
    if (done == len) std::memcpy(last, bytes.data() + 8 * n - 8, 8);
  }
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    sha256_context end = ctx;
    sha256_update(end, last, static_cast<std::size_t>(sizes[i] - common));
    sha256_final(end, out[i]);
  }
  return true;
}

bool digest_of_span(const volume_config& cfg, std::int64_t off, std::uint64_t len, std::uint64_t size,
                    std::uint8_t out[kSha256Bytes]) {
  std::uint8_t (*digests)[kSha256Bytes] = reinterpret_cast<std::uint8_t (*)[kSha256Bytes]>(out);
  return digests_of_span(cfg, off, len, std::span(&size, 1), digests);
}

// Tail t of parity stripe p begins with a header whose commit may be torn,
// where no intact pending header is there to compare it with (a single
// parity stripe, or a commit torn on every one). Nothing on disk states
// the written bytes then, and a header damaged after its commit could look
// torn, so they are worked out: bytes 0..55 and the name must be a pending
// header's for row p (the pending CRC follows from them with a zero
// digest), of a file of the volume's code placed at the end of the data
// stripes, whose span every data stripe holds with nothing after it (a
// write flushes its data before it commits); the digest the commit writes
// is computed from that span, the true CRC from the digest, and each byte
// of 56..91 must be the pending form's or the written one. A header with
// every byte of its commit has a valid CRC and is a record; one damaged
// later fails on a changed byte.
bool torn_commit(const volume_config& cfg, const stripe_tail& t, int p, std::uint64_t data_end,
                 const std::array<std::uint64_t, kDataStripes>& over, pending_record& out) {
  file_record r;
  std::uint64_t need = 0;
  if (decode_header_before_commit(std::span(t.head, t.head_len), r) != 0 || r.parity_row != p || r.stripe_off < 0 ||
      static_cast<std::uint64_t>(r.stripe_off) != data_end || r.poly_id != cfg.code->poly_id || r.t != cfg.t ||
      !record_lengths_fit(*cfg.code, r) || !record_bytes(r, need) || t.trailing > need ||
      t.trailing < kRecordHeaderSize + r.name_len)
    return false;
  for (const std::uint64_t extra : over)
    if (extra != r.stripe_len) return false;
  r.name = name_in(t, r.name_len);
  if (!digest_of_span(cfg, r.stripe_off, r.stripe_len, r.size, r.sha256)) return false;
  out = pending_record{r, true, false};
  return holds_pending_record(t, p, out);
}

// The same for a write from a stream, whose commit (header bytes 16..91)
// writes the lengths too: bytes 0..15 and 24..31 (the span's offset, alike
// in both forms) and the name must be a stream's pending header for row p
// of the volume's code at the end of the data stripes, and the data
// stripes must all be longer by one amount, the span (flushed before the
// commit). That fixes stripe_len; the size is one of the eight it allows
// (any size of that span), and for each the lengths, the digest (all from
// one read of the span) and so both forms follow; the tear must fit one.
bool torn_stream_commit(const volume_config& cfg, const stripe_tail& t, int p, std::uint64_t data_end,
                        const std::array<std::uint64_t, kDataStripes>& over, pending_record& out) {
  if (t.head_len < kRecordHeaderSize) return false;
  std::uint8_t head[kRecordHeaderSize];
  std::memcpy(head, t.head, sizeof head);
  std::memset(head + kSizeOffset, 0xFF, 8);
  std::memset(head + kStripeLenOffset, 0xFF, kSha256Offset - kStripeLenOffset);
  std::memset(head + kSha256Offset, 0, kSha256Bytes);
  file_record r;
  if (decode_header_before_commit(std::span(head, sizeof head), r) != 0 || r.parity_row != p || r.stripe_off < 0 ||
      static_cast<std::uint64_t>(r.stripe_off) != data_end || r.poly_id != cfg.code->poly_id || r.t != cfg.t ||
      t.trailing < kRecordHeaderSize + r.name_len)
    return false;
  const std::uint64_t len = over[0];
  for (const std::uint64_t extra : over)
    if (extra != len) return false;
  if (len > std::numeric_limits<std::uint64_t>::max() / 8) return false;
  std::vector<std::uint64_t> sizes;
  for (std::uint64_t s = len == 0 ? 0 : 8 * len - 7; s <= 8 * len; ++s) sizes.push_back(s);
  std::vector<std::array<std::uint8_t, kSha256Bytes>> digests(sizes.size());
  r.name = name_in(t, r.name_len);
  if (!digests_of_span(cfg, r.stripe_off, len, sizes, reinterpret_cast<std::uint8_t (*)[kSha256Bytes]>(digests.data())))
    return false;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    r.size = sizes[i];
    r.stripe_len = r.parity_len = len;
    if (!bch_file_ecc_bytes(r.size, *cfg.code, r.bch_len) || !record_lengths_fit(*cfg.code, r)) continue;
    std::memcpy(r.sha256, digests[i].data(), kSha256Bytes);
    out = pending_record{r, true, true};
    if (holds_pending_record(t, p, out)) return true;
  }
  return false;
}

// Some parity stripe's own scan holds ref's record, committed there: the
// file is in that copy of the index, and none of it is an unfinished
// write's.
// (A stream's pending header states no length: its place and name tell.)
bool committed_somewhere(const opened_volume& vol, const file_record& ref) {
  const bool any_length = ref.stripe_len == kUnknownLength;
  for (int p = 0; p < vol.cfg->parity_count; ++p)
    for (const file_record& r : vol.own[p].records)
      if (r.stripe_off == ref.stripe_off &&
          (any_length || (r.stripe_len == ref.stripe_len && r.bch_len == ref.bch_len)) && r.name_len == ref.name_len && std::string_view(r.name).substr(0, ref.name.size()) == ref.name)
        return true;
  return false;
}

// find_interrupted_write's judgement, which may leave found half filled
// when it fails.
bool recognise(const opened_volume& vol, const std::array<std::int64_t, kDataStripes>& data_size,
               interrupted_write& found) {
  const volume_config& cfg = *vol.cfg;
  // A copy not scanned, or whose scan a read error cut short, might hold
  // the record committed: nothing is judged then.
  for (int p = 0; p < cfg.parity_count; ++p)
    if (!vol.scanned[p] || (vol.parity_fd[p] && vol.own[p].read_errno != 0)) return false;
  // Without an index (no copy is one: a first write killed part-way leaves
  // every stripe ending in its unfinished record) the index is empty.
  const bool no_index = !vol.have_index;
  const index_extent extent = indexed_extent(vol.index());
  std::array<std::uint64_t, kDataStripes> over{};
  std::uint64_t longest = 0;
  for (int k = 0; k < kDataStripes; ++k) {
    const std::int64_t s = data_size[k];
    over[k] = s >= 0 && static_cast<std::uint64_t>(s) > extent.data ? static_cast<std::uint64_t>(s) - extent.data : 0;
    longest = std::max(longest, over[k]);
  }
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

  // The new order of writing: the pending record at the end of some
  // stripe, intact, or with its commit torn.
  pending_record ref;
  bool pending = false;
  for (int p = 0; p < cfg.parity_count && !pending; ++p) pending = at_extent(p) && intact_pending(tails[p], extent.data, ref);
  for (int p = 0; p < cfg.parity_count && !pending; ++p)
    if (at_extent(p)) {
      pending = torn_commit(cfg, tails[p], p, extent.data, over, ref) ||
                torn_stream_commit(cfg, tails[p], p, extent.data, over, ref);
      if (!pending) break;  // every stripe must hold the same record: this one is not it
    }
  if (pending) {
    if (committed_somewhere(vol, ref.rec)) return false;
    for (int k = 0; k < kDataStripes; ++k) {
      if (over[k] > ref.rec.stripe_len) return false;
      if (over[k] > 0) found.data_tails.push_back(k);
    }
    for (int p = 0; p < cfg.parity_count; ++p) {
      if (!at_extent(p)) continue;
      if (!holds_pending_record(tails[p], p, ref)) return false;
      found.parity_tails.push_back(p);
    }
  } else if (longest == 0) {
    // The first round cut short: only torn pending headers. A first write
    // is known by them alone, so then every stripe must hold one.
    for (int p = 0; p < cfg.parity_count; ++p) {
      if (!at_extent(p)) continue;
      if (begins_pending_header(tails[p], p, extent.data))
        found.parity_tails.push_back(p);
      else if (no_index)
        return false;
    }
    if (found.parity_tails.empty()) return false;
  } else if (no_index) {
    // Only a pending record tells a first write killed part-way from data
    // stripes whose every record was lost: the earlier order left none.
    return false;
  } else {
    // The earlier order: planes first, then each stripe's whole record.
    const std::uint64_t amount = over[0];
    if (amount == 0) return false;
    int j = 1;
    while (j < kDataStripes && over[j] == amount) ++j;
    for (int k = 0; k < j; ++k) found.data_tails.push_back(k);
    if (j < kDataStripes) {
      if (over[j] >= amount) return false;
      if (over[j] > 0) found.data_tails.push_back(j);
      for (int k = j + 1; k < kDataStripes; ++k)
        if (over[k] > 0) return false;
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
  return longest == 0 || !tail_is_claimed(vol, extent.data, extent.data, saturating_add(extent.data, longest));
}

}  // namespace

bool find_interrupted_write(const opened_volume& vol, const std::array<std::int64_t, kDataStripes>& data_size,
                            interrupted_write& found) {
  found = interrupted_write{};
  if (recognise(vol, data_size, found)) return true;
  found = interrupted_write{};
  return false;
}
