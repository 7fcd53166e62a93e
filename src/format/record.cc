// Parity records and the volume index: encoding and decoding the 96-byte
// record header, appending a record to a parity stripe, scanning a parity
// stripe into an index, choosing the index the commands use, and reading a
// record's payload back. The byte layout is in record_format.md.
//
// A parity stripe is untrusted input. The scan trusts the lengths of a
// header whose CRC is valid, but never reads or allocates by them: it only
// seeks past payloads, and a record whose end cannot be expressed as a
// signed 64-bit offset is a bad record, so a wrapped sum can never send the
// scan back to an earlier record and round in circles.
#include "format/record.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "cli/config.h"
#include "cli/files.h"
#include "format/coding.h"

namespace {

// The header fields tile the 96 bytes without gaps; encode and decode rely
// on that, so a mistyped offset fails the build rather than the format.
static_assert(kMagicOffset + 4 == kVersionOffset);
static_assert(kVersionOffset + 1 == kParityRowOffset);
static_assert(kParityRowOffset + 1 == kReserved6Offset);
static_assert(kReserved6Offset + 2 == kNameLenOffset);
static_assert(kNameLenOffset + 2 == kPolyIdOffset);
static_assert(kPolyIdOffset + 2 == kTOffset);
static_assert(kTOffset + 1 == kParityCountOffset);
static_assert(kParityCountOffset + 1 == kReserved14Offset);
static_assert(kReserved14Offset + 2 == kSizeOffset);
static_assert(kSizeOffset + 8 == kStripeOffOffset);
static_assert(kStripeOffOffset + 8 == kStripeLenOffset);
static_assert(kStripeLenOffset + 8 == kParityLenOffset);
static_assert(kParityLenOffset + 8 == kBchLenOffset);
static_assert(kBchLenOffset + 8 == kSha256Offset);
static_assert(kSha256Offset + 32 == kCrcOffset);
static_assert(kCrcOffset + 4 == kReserved92Offset);

constexpr std::uint32_t kCrcPolynomial = 0xEDB88320;  // IEEE 802.3, reflected
constexpr auto kMaxOffset = std::numeric_limits<std::int64_t>::max();

// Built on first use; the initialisation of a function-local static runs
// once even when several threads arrive together.
const std::array<std::uint32_t, 256>& crc_table() {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int b = 0; b < 8; ++b) c = (c & 1) ? (c >> 1) ^ kCrcPolynomial : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

// *out = a + b when the sum is a valid (non-negative, signed 64-bit) file
// offset; false otherwise.
bool add_offset(std::int64_t a, std::uint64_t b, std::int64_t& out) {
  if (a < 0 || b > static_cast<std::uint64_t>(kMaxOffset - a)) return false;
  out = a + static_cast<std::int64_t>(b);
  return true;
}

// Offset just past the record that starts at off, or false when it does
// not fit in a signed 64-bit offset.
bool record_end(std::int64_t off, const file_record& rec, std::int64_t& end) {
  std::int64_t pos;
  return add_offset(off, kRecordHeaderSize + rec.name_len, pos) &&
         add_offset(pos, rec.parity_len, pos) && add_offset(pos, rec.bch_len, end);
}

bool valid_parity(const volume_config& cfg, int p) { return p >= 0 && p < cfg.parity_count; }

// Reads exactly buf.size() bytes at pos. 0 or -1.
int read_at(std::FILE* f, std::int64_t pos, std::span<std::uint8_t> buf) {
  if (fseeko(f, static_cast<off_t>(pos), SEEK_SET) != 0) return -1;
  return std::fread(buf.data(), 1, buf.size(), f) == buf.size() ? 0 : -1;
}

}  // namespace

std::uint32_t record_crc32(const std::uint8_t* header88) {
  const std::array<std::uint32_t, 256>& table = crc_table();
  std::uint32_t c = 0xFFFFFFFF;
  for (std::size_t i = 0; i < kRecordCrcCovered; ++i)
    c = table[(c ^ header88[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFF;
}

void encode_record_header(const file_record& rec, int row, std::size_t name_len,
                          std::uint8_t out[kRecordHeaderSize]) {
  std::memset(out, 0, kRecordHeaderSize);
  for (std::size_t i = 0; i < sizeof kRecordMagic; ++i)
    out[kMagicOffset + i] = static_cast<std::uint8_t>(kRecordMagic[i]);
  out[kVersionOffset] = kRecordVersion;
  out[kParityRowOffset] = static_cast<std::uint8_t>(row);
  put_u16le(out + kNameLenOffset, static_cast<std::uint16_t>(name_len));
  put_u16le(out + kPolyIdOffset, rec.poly_id);
  out[kTOffset] = rec.t;
  out[kParityCountOffset] = rec.parity_count;
  put_u64le(out + kSizeOffset, rec.size);
  put_u64le(out + kStripeOffOffset, static_cast<std::uint64_t>(rec.stripe_off));
  put_u64le(out + kStripeLenOffset, rec.stripe_len);
  put_u64le(out + kParityLenOffset, rec.parity_len);
  put_u64le(out + kBchLenOffset, rec.bch_len);
  std::memcpy(out + kSha256Offset, rec.sha256, sizeof rec.sha256);
  put_u32le(out + kCrcOffset, record_crc32(out));
}

int decode_record_header_fields(std::span<const std::uint8_t> header, file_record& rec) {
  rec = file_record{};
  if (header.size() < kRecordHeaderSize) return -1;
  const std::uint8_t* h = header.data();
  if (std::memcmp(h + kMagicOffset, kRecordMagic, sizeof kRecordMagic) != 0) return -1;
  if (h[kVersionOffset] != kRecordVersion) return -1;
  if (get_u32le(h + kCrcOffset) != record_crc32(h)) return -1;

  rec.parity_row = h[kParityRowOffset];
  rec.name_len = get_u16le(h + kNameLenOffset);
  rec.poly_id = get_u16le(h + kPolyIdOffset);
  rec.t = h[kTOffset];
  rec.parity_count = h[kParityCountOffset];
  rec.size = get_u64le(h + kSizeOffset);
  rec.stripe_off = static_cast<std::int64_t>(get_u64le(h + kStripeOffOffset));
  rec.stripe_len = get_u64le(h + kStripeLenOffset);
  rec.parity_len = get_u64le(h + kParityLenOffset);
  rec.bch_len = get_u64le(h + kBchLenOffset);
  std::memcpy(rec.sha256, h + kSha256Offset, sizeof rec.sha256);
  return 0;
}

int decode_record_header(std::span<const std::uint8_t> header, file_record& rec) {
  if (decode_record_header_fields(header, rec) != 0) return -1;
  if (rec.name_len == 0 || rec.name_len > kMaxNameLen) return -1;
  if (rec.parity_row > kMaxParityRow) return -1;
  if (rec.stripe_len != rec.parity_len) return -1;
  return 0;
}

int append_record(const volume_config& cfg, int p, const file_record& rec,
                  std::span<const char> name, std::span<const std::uint8_t> row,
                  std::span<const std::uint8_t> bch) {
  if (!valid_parity(cfg, p) || name.empty() || name.size() > kMaxNameLen ||
      row.size() != rec.parity_len || bch.size() != rec.bch_len) {
    errno = EINVAL;
    return -1;
  }
  unique_file f = open_file(cfg.parities[p].path, "ab");
  if (!f) return -1;

  std::uint8_t header[kRecordHeaderSize];
  encode_record_header(rec, p, name.size(), header);
  const std::span<const std::uint8_t> name_bytes(
      reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
  int result = 0;
  if (write_pieces(f.get(), header) != 0 || write_pieces(f.get(), name_bytes) != 0 ||
      write_pieces(f.get(), row) != 0 || write_pieces(f.get(), bch) != 0)
    result = -1;
  const int write_errno = errno;
  if (close_file(f) != 0) return -1;
  errno = write_errno;
  return result;
}

int scan_index(const char* path, volume_index& index) {
  unique_file f = open_file(path, "rb");
  if (!f) return -1;
  std::int64_t off = 0;
  for (;;) {
    if (fseeko(f.get(), static_cast<off_t>(off), SEEK_SET) != 0) break;
    std::uint8_t header[kRecordHeaderSize];
    const std::size_t got = std::fread(header, 1, sizeof header, f.get());
    if (got == 0) break;  // the normal end of the index

    file_record rec;
    std::int64_t end = 0;
    if (decode_record_header(std::span(header, got), rec) != 0 || !record_end(off, rec, end) ||
        std::fread(rec.name, 1, rec.name_len, f.get()) != rec.name_len) {
      index.ends_in_bad_record = true;
      break;
    }
    rec.name[rec.name_len] = '\0';
    rec.record_offset = off;
    if (index.records.capacity() == 0) index.records.reserve(16);
    index.records.push_back(rec);
    // A payload cut short leaves end beyond the file; the next read there
    // returns nothing, which ends the scan quietly.
    off = end;
  }
  return 0;
}

std::size_t chain_prefix_length(const volume_index& index) {
  std::uint64_t expected = 0;
  std::unordered_set<std::string_view> names;
  names.reserve(index.records.size());
  for (std::size_t i = 0; i < index.records.size(); ++i) {
    const file_record& r = index.records[i];
    if (r.stripe_off < 0 || static_cast<std::uint64_t>(r.stripe_off) != expected) return i;
    if (r.stripe_len > UINT64_MAX - expected) return i;
    if (!names.insert(std::string_view(r.name, r.name_len)).second) return i;
    expected += r.stripe_len;
  }
  return index.records.size();
}

bool index_forms_chain(const volume_index& index) { return chain_prefix_length(index) == index.records.size(); }

bool same_record_fields(const file_record& a, const file_record& b) {
  return a.name_len == b.name_len && std::memcmp(a.name, b.name, a.name_len) == 0 &&
         a.poly_id == b.poly_id && a.t == b.t && a.parity_count == b.parity_count && a.size == b.size &&
         a.stripe_off == b.stripe_off && a.stripe_len == b.stripe_len && a.parity_len == b.parity_len &&
         a.bch_len == b.bch_len && std::memcmp(a.sha256, b.sha256, sizeof a.sha256) == 0 &&
         a.record_offset == b.record_offset;
}

bool same_index_records(const volume_index& a, const volume_index& b) {
  if (a.count() != b.count()) return false;
  for (std::size_t i = 0; i < a.count(); ++i)
    if (!same_record_fields(a.records[i], b.records[i])) return false;
  return true;
}

namespace {

// The length of the candidate index a copy offers: all its records when
// they form the chain; the chain before records that only repeat names in
// it; else 0.
std::size_t usable_chain_length(const volume_index& index) {
  const std::size_t n = chain_prefix_length(index);
  std::unordered_set<std::string_view> names;
  for (std::size_t i = 0; i < n; ++i) names.insert(std::string_view(index.records[i].name, index.records[i].name_len));
  for (std::size_t i = n; i < index.count(); ++i)
    if (!names.count(std::string_view(index.records[i].name, index.records[i].name_len))) return 0;
  return n;
}

// The first n records of a and of b are the same records.
bool same_prefix(const volume_index& a, const volume_index& b, std::size_t n) {
  if (a.count() < n || b.count() < n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (!same_record_fields(a.records[i], b.records[i])) return false;
  return true;
}

// The payload of the n-th record of index is all in the file at path.
bool prefix_on_disk(const std::string& path, const volume_index& index, std::size_t n) {
  if (n == 0) return true;
  const file_record& last = index.records[n - 1];
  std::int64_t end = 0;
  const std::int64_t size = file_size(path);
  return record_end(last.record_offset, last, end) && size >= end;
}

}  // namespace

int choose_index(const volume_config& cfg, volume_index& index, int& position) {
  volume_index scanned[kMaxParityStripes];
  bool opened[kMaxParityStripes] = {};
  std::size_t chain[kMaxParityStripes] = {};
  for (int p = 0; p < cfg.parity_count; ++p) {
    opened[p] = scan_index(cfg.parities[p].path.c_str(), scanned[p]) == 0;
    chain[p] = opened[p] ? usable_chain_length(scanned[p]) : 0;
  }

  // A copy whose records form the chain a write leaves (each file where the
  // spans before it end, no name twice) is a candidate: a record
  // duplicated or moved by damage must not win on its count. So is the
  // chain before records that only repeat names already in it, which no
  // lookup by name ever reaches. Among the candidates the most records, so
  // an interrupted write's complete record still counts; then the one most
  // parity stripes hold exactly, so one damaged copy is outvoted by two
  // intact ones; between copies that still differ, one whose scan met no
  // damage and whose last record is wholly on disk; then the earliest.
  int best = -1;
  int best_votes = 0;
  bool best_on_disk = false;
  for (int p = 0; p < cfg.parity_count; ++p) {
    if (chain[p] == 0) continue;
    int votes = 0;
    for (int q = 0; q < cfg.parity_count; ++q)
      if (chain[q] == chain[p] && same_prefix(scanned[p], scanned[q], chain[p])) ++votes;
    // Its scan ended at the end of the file, and its last record is
    // wholly there.
    const bool on_disk =
        !scanned[p].ends_in_bad_record && prefix_on_disk(cfg.parities[p].path, scanned[p], chain[p]);
    bool take = best < 0 || chain[p] > chain[best];
    if (!take && chain[p] == chain[best] && !same_prefix(scanned[p], scanned[best], chain[p]))
      take = votes > best_votes || (votes == best_votes && on_disk && !best_on_disk);
    if (take) {
      best = p;
      best_votes = votes;
      best_on_disk = on_disk;
    }
  }
  if (best >= 0) {
    volume_index& chosen = scanned[best];
    if (chain[best] < chosen.count()) {
      // The repeated names after the chain are not part of the index.
      chosen.records.resize(chain[best]);
      chosen.ends_in_bad_record = true;
    }
  } else {
    // No copy starts the chain: the most records, the earliest on equal
    // counts; an empty index only when it is clean and nothing better is.
    for (int p = 0; p < cfg.parity_count; ++p) {
      if (!opened[p]) continue;
      const volume_index& candidate = scanned[p];
      const bool take = candidate.records.empty()
                            ? !candidate.ends_in_bad_record && best < 0
                            : best < 0 || candidate.count() > scanned[best].count();
      if (take) best = p;
    }
  }
  if (best < 0) return -1;
  index = std::move(scanned[best]);
  position = best;
  return 0;
}

int read_record_payload(const volume_config& cfg, int p, const file_record& rec,
                        std::span<std::uint8_t> row, std::span<std::uint8_t> bch) {
  if (!valid_parity(cfg, p)) return -1;
  if ((!row.empty() && row.size() < rec.parity_len) || (!bch.empty() && bch.size() < rec.bch_len))
    return -1;
  unique_file f = open_file(cfg.parities[p].path, "rb");
  if (!f) return -1;
  std::int64_t pos;
  if (!add_offset(rec.record_offset, kRecordHeaderSize + rec.name_len, pos)) return -1;
  if (rec.parity_len != 0) {
    if (!row.empty() && read_at(f.get(), pos, row.first(rec.parity_len)) != 0) return -1;
    if (!add_offset(pos, rec.parity_len, pos)) return -1;
  }
  if (rec.bch_len != 0 && !bch.empty() && read_at(f.get(), pos, bch.first(rec.bch_len)) != 0)
    return -1;
  return close_file(f) == 0 ? 0 : -1;
}

bool record_payload_present(const volume_config& cfg, int p, const file_record& rec) {
  if (!valid_parity(cfg, p)) return false;
  std::int64_t end;
  if (!record_end(rec.record_offset, rec, end)) return false;
  const std::int64_t have = file_size(cfg.parities[p].path);
  return have >= 0 && have >= end;
}

bool record_bytes(const file_record& rec, std::uint64_t& bytes) {
  std::int64_t end;
  if (!record_end(0, rec, end)) return false;
  bytes = static_cast<std::uint64_t>(end);
  return true;
}

const file_record* find_record(const volume_index& index, const char* name) {
  // By the stored length too: a damaged name holding a zero byte must not
  // pass for the shorter name before it.
  const std::size_t len = std::strlen(name);
  for (const file_record& r : index.records)
    if (r.name_len == len && std::memcmp(r.name, name, len) == 0) return &r;
  return nullptr;
}

const file_record* find_usable_record(const volume_config& cfg, int p, const volume_index& own,
                                      const file_record& rec) {
  const file_record* r = find_record(own, rec.name);
  if (!r || r->parity_len != rec.parity_len || r->bch_len != rec.bch_len ||
      !record_payload_present(cfg, p, *r))
    return nullptr;
  return r;
}
