// Scanning parity stripes into indexes and choosing the copy the commands
// use. The scan trusts the lengths of a header whose CRC is valid, but never
// reads or allocates by them: it only moves past payloads, and a record
// whose end cannot be expressed as a signed 64-bit offset is a bad record,
// so a wrapped sum can never send the scan back to an earlier record and
// round in circles. Past a bad record the scan only ever searches forward.
#include "format/index.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "bch/code_table.h"
#include "format/volume_config.h"
#include "format/coding.h"
#include "format/planes.h"
#include "io/file.h"
#include "io/workers.h"

namespace {

// A piece of a parity stripe read at once. A record's header and name
// (at most kRecordHead bytes) always fit; payloads longer than a piece are
// skipped by reading the next piece where they end.
constexpr std::size_t kScanPiece = std::size_t{1} << 20;
constexpr std::size_t kRecordHead = kRecordHeaderSize + kMaxNameLen;

// Reads a parity stripe's bytes for the scan: whole pieces where it can,
// just the bytes asked for inside a piece whose read failed.
class scan_reader {
 public:
  // The piece is no larger than the file (a stripe of a few records is
  // scanned without a megabyte to fill), and never under a page.
  // With headers_only, a header is read with its name and nothing more:
  // the payloads between headers are never read, only stepped over.
  scan_reader(int fd, bool headers_only) : fd_(fd), buf_(piece_for(fd)), headers_only_(headers_only) {}

  // Points out the n bytes at off (n <= kRecordHead), or fewer when the
  // file ends first (none at all past its end). Returns the count
  // available.
  std::size_t get(std::uint64_t off, std::size_t n, const std::uint8_t*& at) {
    if (off < start_ || off + n > start_ + len_) fill(off, n);
    if (off < start_ || off >= start_ + len_) return 0;
    at = buf_.data() + (off - start_);
    return static_cast<std::size_t>(std::min<std::uint64_t>(n, start_ + len_ - off));
  }

  static std::size_t piece_for(int fd) {
    const std::int64_t size = fd_size(fd);
    if (size < 0) return kScanPiece;
    return static_cast<std::size_t>(std::clamp<std::int64_t>(size, 4096, static_cast<std::int64_t>(kScanPiece)));
  }

  // No file reaches past the largest offset: a record that claims to end
  // there ends the index, it does not make a read fail.
  static bool beyond_any_file(std::uint64_t off, std::size_t n) {
    return off > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - n;
  }

  // For the search past a bad record: the bytes of the piece from off on,
  // at least kRecordHead of them unless the file ends first, read as a
  // whole piece where the current one holds fewer. 0 past the end and when
  // that read fails, noted as the scan's read error: the search stops and
  // the copy is no index to choose.
  std::size_t window(std::uint64_t off, const std::uint8_t*& at) {
    if (beyond_any_file(off, kRecordHead)) return 0;
    const bool inside = off >= start_ && off <= start_ + len_;
    if (!inside || (off + kRecordHead > start_ + len_ && !ends_file_)) {
      start_ = off;
      len_ = 0;
      ends_file_ = false;
      const std::int64_t got = read_at(fd_, off, buf_);
      if (got < 0 && error_ == 0) error_ = errno;
      if (got <= 0) return 0;
      len_ = static_cast<std::size_t>(got);
      ends_file_ = len_ < buf_.size();
    }
    at = buf_.data() + (off - start_);
    return static_cast<std::size_t>(start_ + len_ - off);
  }

  // Copies the bytes at off into out without moving the piece: from it when
  // it holds them all, else by a read of their own. The count (fewer at the
  // end of the file), or -1 when that read fails (noted as above).
  std::int64_t peek(std::uint64_t off, std::span<std::uint8_t> out) {
    if (beyond_any_file(off, out.size())) return 0;
    if (off >= start_ && off + out.size() <= start_ + len_) {
      std::memcpy(out.data(), buf_.data() + (off - start_), out.size());
      return static_cast<std::int64_t>(out.size());
    }
    const std::int64_t got = read_at(fd_, off, out);
    if (got < 0 && error_ == 0) error_ = errno;
    return got;
  }

  // The error of the first read that failed even for just the bytes asked
  // for, or 0.
  int error() const { return error_; }

 private:
  void fill(std::uint64_t off, std::size_t n) {
    start_ = off;
    len_ = 0;
    ends_file_ = false;
    if (beyond_any_file(off, buf_.size())) {
      ends_file_ = true;
      return;
    }
    if (off >= slow_until_) {
      const std::span<std::uint8_t> piece(buf_.data(), headers_only_ ? std::min(buf_.size(), kRecordHead) : buf_.size());
      const std::int64_t got = read_at(fd_, off, piece);
      if (got >= 0) {
        len_ = static_cast<std::size_t>(got);
        ends_file_ = len_ < piece.size();
        return;
      }
      // Somewhere in this piece a read fails; it may be only a payload.
      slow_until_ = off + kScanPiece;
    }
    const std::int64_t got = read_at(fd_, off, std::span(buf_.data(), n));
    if (got < 0 && error_ == 0) error_ = errno;
    len_ = got > 0 ? static_cast<std::size_t>(got) : 0;
  }

  int fd_;
  std::vector<std::uint8_t> buf_;
  std::uint64_t start_ = 0;      // file offset of buf_[0]
  std::size_t len_ = 0;          // bytes of buf_ that hold the file
  bool ends_file_ = false;       // a whole-piece read came back short: the file ends at start_ + len_
  std::uint64_t slow_until_ = 0; // below this, read only what is asked for
  int error_ = 0;                // the first read that failed even on its own
  bool headers_only_ = false;    // a piece is one header and its name
};

// The names of an index's first records, for telling whether a name was
// seen before: an open-addressing table of record positions keyed by a
// hash of the name, so an index of a hundred thousand files costs no
// allocation per name.
class name_table {
 public:
  name_table(const volume_index& index, std::size_t capacity) : index_(index) {
    std::size_t size = 16;
    while (size < 2 * capacity + 2) size <<= 1;
    slots_.assign(size, 0);
  }
  // Adds record i's name; false (and nothing added) when an earlier record
  // already has it.
  bool insert(std::size_t i) {
    std::size_t at = find(i);
    if (slots_[at] != 0) return false;
    slots_[at] = static_cast<std::uint32_t>(i + 1);
    return true;
  }
  bool contains(std::size_t i) const { return slots_[find(i)] != 0; }

 private:
  // The slot holding record i's name, or the empty slot where it would go.
  std::size_t find(std::size_t i) const {
    const file_record& r = index_.records[i];
    std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
    for (std::size_t k = 0; k < r.name_len; ++k) h = (h ^ static_cast<std::uint8_t>(r.name[k])) * 0x100000001b3ull;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = h & mask;; at = (at + 1) & mask) {
      const std::uint32_t s = slots_[at];
      if (s == 0) return at;
      const file_record& o = index_.records[s - 1];
      if (o.name_len == r.name_len && std::memcmp(o.name.data(), r.name.data(), r.name_len) == 0) return at;
    }
  }

  const volume_index& index_;
  std::vector<std::uint32_t> slots_;
};

// How many leading records form the chain, and how many of them a copy
// offers as its candidate index: all of them when nothing follows the
// chain, or only records repeating names in it; else 0.
struct chain_lengths {
  std::size_t chain = 0;
  std::size_t usable = 0;
};

// The lengths a write gives a record of its size under the code it states:
// only a damaged record with a valid CRC breaks them.
bool lengths_as_written(const file_record& r) {
  const bch_code* code = bch_code_by_id(r.poly_id);
  std::uint64_t bch_len = 0;
  return code && code->t == r.t && r.stripe_len == stripe_len_for(r.size) &&
         bch_file_ecc_bytes(r.size, *code, bch_len) && r.bch_len == bch_len;
}

chain_lengths measure_chain(const volume_index& index) {
  chain_lengths c;
  name_table names(index, index.count());
  std::uint64_t expected = 0;
  for (; c.chain < index.count(); ++c.chain) {
    const file_record& r = index.records[c.chain];
    if (r.stripe_off < 0 || static_cast<std::uint64_t>(r.stripe_off) != expected) break;
    if (!lengths_as_written(r)) break;
    if (r.stripe_len > UINT64_MAX - expected) break;
    if (!names.insert(c.chain)) break;
    expected += r.stripe_len;
  }
  c.usable = c.chain;
  for (std::size_t i = c.chain; i < index.count(); ++i)
    if (!names.contains(i)) c.usable = 0;
  return c;
}

std::size_t usable_chain_length(const volume_index& index) { return measure_chain(index).usable; }

// The first n records of a and of b are the same records.
bool same_prefix(const volume_index& a, const volume_index& b, std::size_t n) {
  if (a.count() < n || b.count() < n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (!same_record_fields(a.records[i], b.records[i])) return false;
  return true;
}

// The payload of the n-th record is all in a file of size bytes.
bool prefix_on_disk(const volume_index& index, std::size_t n, std::int64_t size) {
  if (n == 0) return true;
  const file_record& last = index.records[n - 1];
  std::uint64_t bytes = 0;
  return record_bytes(last, bytes) && size >= 0 &&
         bytes <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - last.record_offset) &&
         last.record_offset + static_cast<std::int64_t>(bytes) <= size;
}

// Room for the records a stripe probably holds, judged from its size and
// its first record: growing a vector of a hundred thousand records by
// doubling would touch twice its memory. Never more than a stripe of
// minimal records could hold, and capped, since the size is only a guess.
std::size_t expected_records(std::int64_t size, std::uint64_t first_record_bytes) {
  constexpr std::size_t kMinRecords = 16;
  constexpr std::size_t kMaxGuess = std::size_t{1} << 22;
  if (size <= 0 || first_record_bytes == 0) return kMinRecords;
  const std::uint64_t guess = static_cast<std::uint64_t>(size) / first_record_bytes + 1;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(guess, kMinRecords, kMaxGuess));
}

// ---- Taking the chain up again after a bad record
//
// A bad record's own lengths are not known (its CRC failed), so neither is
// where the next record starts nor how much of the data stripes its file
// took. The search looks for the next header forward from the bad record: a
// position holding the magic whose header passes every check of the scan,
// with the lengths a write gives its size, placing its file at or after the
// end of the last span taken (the lost files lie in between), and ending
// inside the stripe where either the stripe ends, or a record follows that
// continues from its span, or bytes follow that are no record (more damage,
// searched past in turn). A header with a valid CRC followed by a record
// elsewhere in the data stripes is not taken; a chance header in random
// payload bytes has odds below 2^-64 per position even before that. The
// first such position is taken, but for one: where the bad header's own
// lengths, read as they stand, lead to a record placed right after the span
// they state, that record is taken without looking into the bad record's
// name and payload, which may hold any bytes, a magic included. Only the
// bytes between a bad record and the record taken after it are searched;
// the payloads of the records taken are skipped as before.

enum class verdict { refused, taken, unreadable };

// What decode_record_header checks without the CRC, from the raw bytes:
// a stripe built to hold the magic every few bytes costs no CRC per
// position (any header that passes needs most of its 96 bytes just so).
bool plausible_header(const std::uint8_t* h) {
  const unsigned name_len = get_u16le(h + kNameLenOffset);
  return std::memcmp(h + kMagicOffset, kRecordMagic, sizeof kRecordMagic) == 0 && h[kVersionOffset] == kRecordVersion &&
         name_len != 0 && name_len <= kMaxNameLen && h[kParityRowOffset] <= kMaxParityRow &&
         std::memcmp(h + kStripeLenOffset, h + kParityLenOffset, 8) == 0;
}

// The judgement of the record whose header and name start head, at offset
// at of a stripe of size bytes: its file must start in [lo, hi].
verdict judge(scan_reader& in, std::span<const std::uint8_t> head, std::uint64_t at, std::uint64_t size,
              std::uint64_t lo, std::uint64_t hi) {
  file_record rec;
  std::uint64_t bytes = 0;
  if (decode_record_header(head, rec) != 0 || head.size() < kRecordHeaderSize + rec.name_len ||
      !lengths_as_written(rec) || rec.stripe_off < 0 || static_cast<std::uint64_t>(rec.stripe_off) < lo ||
      static_cast<std::uint64_t>(rec.stripe_off) > hi || !record_bytes(rec, bytes) || at > size ||
      bytes > size - at)
    return verdict::refused;
  const std::uint64_t end = at + bytes;
  if (end == size) return verdict::taken;
  std::uint8_t next[kRecordHeaderSize];
  const std::int64_t got = in.peek(end, next);
  if (got < 0) return verdict::unreadable;
  file_record after;
  if (decode_record_header(std::span(next, static_cast<std::size_t>(got)), after) != 0) return verdict::taken;
  const std::uint64_t span_end = static_cast<std::uint64_t>(rec.stripe_off) + rec.stripe_len;  // lengths_as_written: no wrap
  return after.stripe_off >= 0 && static_cast<std::uint64_t>(after.stripe_off) == span_end ? verdict::taken
                                                                                           : verdict::refused;
}

// The record the bad header at bad (its first got bytes in bad_head) leads
// to by its own lengths, when they are those of a record (at is set to its
// position): taken only when its file starts right after the span the bad
// header states.
verdict judge_stated_next(scan_reader& in, const std::uint8_t* bad_head, std::size_t got, std::uint64_t bad,
                          std::uint64_t size, std::uint64_t expected, std::uint64_t& at) {
  if (got < kRecordHeaderSize) return verdict::refused;
  const std::uint64_t name_len = get_u16le(bad_head + kNameLenOffset);
  const std::uint64_t stripe_len = get_u64le(bad_head + kStripeLenOffset);
  const std::uint64_t bch_len = get_u64le(bad_head + kBchLenOffset);
  if (name_len == 0 || name_len > kMaxNameLen || stripe_len != get_u64le(bad_head + kParityLenOffset))
    return verdict::refused;
  const std::uint64_t room = size - bad;  // bad < size: it was read
  if (stripe_len > room || bch_len > room) return verdict::refused;
  const std::uint64_t bytes = kRecordHeaderSize + name_len + stripe_len + bch_len;
  if (bytes >= room || stripe_len > UINT64_MAX - expected) return verdict::refused;
  at = bad + bytes;
  std::uint8_t head[kRecordHead];
  const std::int64_t n = in.peek(at, std::span(head, std::min<std::uint64_t>(kRecordHead, room - bytes)));
  if (n < 0) return verdict::unreadable;
  return judge(in, std::span(head, static_cast<std::size_t>(n)), at, size, expected + stripe_len,
               expected + stripe_len);
}

// Where the scan takes up the chain again after the bad record at bad
// (bad_head: its first got bytes, copied), the spans taken so far ending at
// expected, in a stripe of size bytes; -1 when nowhere (or a read failed).
std::int64_t resume_after(scan_reader& in, const std::uint8_t* bad_head, std::size_t got, std::uint64_t bad,
                          std::uint64_t size, std::uint64_t expected) {
  std::uint64_t stated = 0;
  switch (judge_stated_next(in, bad_head, got, bad, size, expected, stated)) {
    case verdict::taken: return static_cast<std::int64_t>(stated);
    case verdict::unreadable: return -1;
    case verdict::refused: break;
  }
  // Each window is searched for the magic at every position whose header
  // and name it holds whole (all the rest, in the window that ends the
  // stripe); the next window starts at the first position left.
  for (std::uint64_t pos = bad + 1; pos < size && size - pos >= kRecordHeaderSize;) {
    const std::uint8_t* w = nullptr;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(in.window(pos, w), size - pos));
    if (n < kRecordHeaderSize) return -1;  // the file ended early, or a read failed
    const bool last_window = n < kRecordHead || pos + n == size;
    const std::size_t limit = last_window ? n - kRecordHeaderSize + 1 : n - kRecordHead + 1;
    for (std::size_t i = 0; i < limit; ++i) {
      const void* q = std::memchr(w + i, kRecordMagic[0], limit - i);
      if (!q) break;
      i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(q) - w);
      if (!plausible_header(w + i)) continue;
      const std::span<const std::uint8_t> head(w + i, std::min(kRecordHead, n - i));
      switch (judge(in, head, pos + i, size, expected, UINT64_MAX)) {
        case verdict::taken: return static_cast<std::int64_t>(pos + i);
        case verdict::unreadable: return -1;
        case verdict::refused: break;
      }
    }
    if (last_window) break;
    pos += limit;
  }
  return -1;
}

// Where the spans of the records taken so far end: where the next file's
// span must start for the chain to go on.
std::uint64_t span_end(const volume_index& index) {
  if (index.records.empty()) return 0;
  const file_record& r = index.records.back();
  const std::uint64_t off = r.stripe_off < 0 ? 0 : static_cast<std::uint64_t>(r.stripe_off);
  return r.stripe_len > UINT64_MAX - off ? UINT64_MAX : off + r.stripe_len;
}

}  // namespace

void scan_index_fd(int fd, volume_index& index, scan_reads reads) {
  scan_reader in(fd, reads == scan_reads::headers);
  const std::int64_t size = fd_size(fd);
  std::uint64_t off = 0;
  for (;;) {
    const std::uint8_t* h = nullptr;
    const std::size_t got = in.get(off, kRecordHeaderSize, h);
    if (in.error() != 0) break;
    if (got == 0) break;  // the normal end of the index

    // Kept aside: reading the name or searching moves the reader's piece.
    std::uint8_t head[kRecordHeaderSize];
    std::memcpy(head, h, got);
    file_record rec;
    std::uint64_t bytes = 0;
    const std::uint8_t* name = nullptr;
    if (decode_record_header(std::span(head, got), rec) != 0 || !record_bytes(rec, bytes) ||
        bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - off ||
        in.get(off + kRecordHeaderSize, rec.name_len, name) != rec.name_len) {
      if (in.error() != 0) break;  // the name could not be read: not known to be bad
      index.ends_in_bad_record = true;
      // A write under way appends its pending record last and nothing after
      // it: there is nothing to search for behind one.
      file_record pending;
      const bool searchable = size >= 0 && off < static_cast<std::uint64_t>(size) &&
                              decode_pending_header(std::span(head, got), pending) != 0;
      const std::int64_t next =
          searchable ? resume_after(in, head, got, off, static_cast<std::uint64_t>(size), span_end(index)) : -1;
      // Bytes read past the size (a device, say) are no stretch of the
      // stripe: the scan only ends there, as at any bad record.
      const std::int64_t from = static_cast<std::int64_t>(off);
      const std::int64_t to = next >= 0 ? next : size;
      if (to > from) index.gaps.push_back(index_gap{from, to, index.count()});
      if (next < 0) break;
      off = static_cast<std::uint64_t>(next);
      continue;
    }
    rec.name.assign(reinterpret_cast<const char*>(name), rec.name_len);
    rec.record_offset = static_cast<std::int64_t>(off);
    if (index.records.capacity() == 0) index.records.reserve(expected_records(size, bytes));
    index.records.push_back(rec);
    // A payload cut short leaves the next record beyond the file; nothing
    // can be read there, which ends the scan quietly.
    off += bytes;
  }
  index.read_errno = in.error();
}

int scan_index(const char* path, volume_index& index, scan_reads reads) {
  unique_fd f = open_fd(path, O_RDONLY);
  if (!f) return -1;
  scan_index_fd(f.get(), index, reads);
  return 0;
}

std::size_t chain_prefix_length(const volume_index& index) { return measure_chain(index).chain; }

bool index_forms_chain(const volume_index& index) { return chain_prefix_length(index) == index.records.size(); }

bool same_record_fields(const file_record& a, const file_record& b) {
  return a.name_len == b.name_len && a.name == b.name &&
         a.poly_id == b.poly_id && a.t == b.t && a.parity_count == b.parity_count && a.size == b.size &&
         a.stripe_off == b.stripe_off && a.stripe_len == b.stripe_len && a.parity_len == b.parity_len &&
         a.bch_len == b.bch_len && std::memcmp(a.sha256, b.sha256, sizeof a.sha256) == 0 &&
         a.record_offset == b.record_offset;
}

bool same_index_records(const volume_index& a, const volume_index& b) {
  return a.count() == b.count() && same_prefix(a, b, a.count());
}

int choose_index_of(const index_copy copies[], int count, int& position, std::size_t& keep) {
  std::size_t chain[kMaxParityStripes] = {};
  for (int p = 0; p < count; ++p) chain[p] = copies[p].opened ? usable_chain_length(*copies[p].index) : 0;
  // Whether copies p and q hold the same candidate, each pair compared once.
  int same[kMaxParityStripes][kMaxParityStripes];
  for (auto& row : same)
    for (int& v : row) v = -1;
  const auto alike = [&](int p, int q) {
    if (p == q) return true;
    if (chain[p] != chain[q]) return false;
    int& v = same[std::min(p, q)][std::max(p, q)];
    if (v < 0) v = same_prefix(*copies[p].index, *copies[q].index, chain[p]) ? 1 : 0;
    return v == 1;
  };

  // A copy whose records form the chain a write leaves (each file where the
  // spans before it end, no name twice) is a candidate: a record
  // duplicated or moved by damage must not win on its count. So is the
  // chain before records that only repeat names already in it, which no
  // lookup by name ever reaches. Among the candidates the most records, so
  // an interrupted write's complete record still counts; then the one most
  // parity stripes hold exactly, so one damaged copy is outvoted by two
  // intact ones; between copies that still differ, one whose scan met no
  // damage and whose last record is wholly on disk; then the earliest.
  // Records the scan found past a bad record count like any others: the
  // lost record of a file with a span breaks the chain there, and garbage
  // stepped over moves every later record, so such a copy never outweighs
  // an intact copy of the same files.
  const auto votes = [&](int p) {
    int n = 0;
    for (int q = 0; q < count; ++q) n += alike(p, q) ? 1 : 0;
    return n;
  };
  // Its scan ended at the end of the file, and its last record is wholly
  // there.
  const auto sound = [&](int p) {
    const volume_index& c = *copies[p].index;
    return !c.ends_in_bad_record && prefix_on_disk(c, chain[p], copies[p].file_size);
  };
  int best = -1;
  for (int p = 0; p < count; ++p) {
    if (chain[p] == 0) continue;
    if (best < 0 || chain[p] > chain[best]) {
      best = p;
      continue;
    }
    // An equal copy leaves the earlier one; a different one that ties on
    // the count is weighed.
    if (chain[p] < chain[best] || alike(p, best)) continue;
    const int mine = votes(p), theirs = votes(best);
    if (mine > theirs || (mine == theirs && sound(p) && !sound(best))) best = p;
  }
  if (best >= 0) {
    keep = chain[best];
  } else {
    // No copy starts the chain: the most records, the earliest on equal
    // counts; an empty index only when it is clean and nothing better is.
    for (int p = 0; p < count; ++p) {
      if (!copies[p].opened) continue;
      const volume_index& candidate = *copies[p].index;
      const bool take = candidate.records.empty()
                            ? !candidate.ends_in_bad_record && best < 0
                            : best < 0 || candidate.count() > copies[best].index->count();
      if (take) best = p;
    }
    if (best >= 0) keep = copies[best].index->count();
  }
  if (best < 0) return -1;
  position = best;
  return 0;
}

int choose_index(const volume_config& cfg, volume_index& index, int& position, scan_reads reads) {
  volume_index scanned[kMaxParityStripes];
  index_copy copies[kMaxParityStripes];
  for (int p = 0; p < cfg.parity_count; ++p) {
    copies[p].opened = scan_index(cfg.parities[p].path.c_str(), scanned[p], reads) == 0 && scanned[p].read_errno == 0;
    copies[p].index = &scanned[p];
    copies[p].file_size = file_size(cfg.parities[p].path);
  }
  std::size_t keep = 0;
  if (choose_index_of(copies, cfg.parity_count, position, keep) != 0) return -1;
  index = index_keeping(scanned[position], keep);
  return 0;
}

volume_index index_keeping(const volume_index& copy, std::size_t keep) {
  volume_index index = copy;
  if (keep < index.count()) {
    // The repeated names after the chain are not part of the index.
    index.records.resize(keep);
    index.ends_in_bad_record = true;
  }
  return index;
}

namespace {

std::uint64_t name_hash(const char* name, std::size_t len) {
  std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
  for (std::size_t k = 0; k < len; ++k) h = (h ^ static_cast<std::uint8_t>(name[k])) * 0x100000001b3ull;
  return h;
}

bool named(const file_record& r, const char* name, std::size_t len) {
  return r.name_len == len && r.name.size() >= len && std::memcmp(r.name.data(), name, len) == 0;
}

}  // namespace

std::int64_t name_lookup::find(const std::vector<file_record>& records, const char* name, std::size_t len) const {
  // A few records are looked through faster than a table is built.
  if (records.size() < 16) {
    for (std::size_t i = 0; i < records.size(); ++i)
      if (named(records[i], name, len)) return static_cast<std::int64_t>(i);
    return -1;
  }
  const std::lock_guard<std::mutex> hold(mutex_);
  if (built_for_ != records.data() || built_count_ != records.size()) {
    std::size_t size = 16;
    while (size < 2 * records.size() + 2) size <<= 1;
    slots_.assign(size, 0);
    const std::size_t mask = size - 1;
    for (std::size_t i = 0; i < records.size(); ++i) {
      const file_record& r = records[i];
      if (r.name.size() < r.name_len) continue;  // no lookup can match it
      for (std::size_t at = name_hash(r.name.data(), r.name_len) & mask;; at = (at + 1) & mask) {
        const std::uint32_t s = slots_[at];
        if (s == 0) {
          slots_[at] = static_cast<std::uint32_t>(i + 1);
          break;
        }
        if (named(records[s - 1], r.name.data(), r.name_len)) break;  // the first keeps the name
      }
    }
    built_for_ = records.data();
    built_count_ = records.size();
  }
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = name_hash(name, len) & mask;; at = (at + 1) & mask) {
    const std::uint32_t s = slots_[at];
    if (s == 0) return -1;
    if (named(records[s - 1], name, len)) return static_cast<std::int64_t>(s - 1);
  }
}

const file_record* find_record(const volume_index& index, const char* name) {
  // By the stored length too: a damaged name holding a zero byte must not
  // pass for the shorter name before it.
  const std::int64_t at = index.names.find(index.records, name, std::strlen(name));
  return at < 0 ? nullptr : &index.records[static_cast<std::size_t>(at)];
}
