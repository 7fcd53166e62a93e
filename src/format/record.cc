// Parity records: encoding and decoding the 96-byte header and its CRC-32.
// The byte layout is in record_format.md.
//
// A parity stripe is untrusted input. Decoding checks in one fixed order
// and stops at the first failure, so each check can be aimed at; lengths
// from a header whose CRC is valid are still only ever compared, added
// without overflow, or checked against the file before anything is sized
// by them.
#include "format/record.h"

#include <array>
#include <cstring>
#include <limits>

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
constexpr std::size_t kSlices = 8;

// Slice 0 is the classic byte table; slice j advances a byte through j
// more zero bytes, so eight bytes are folded with eight lookups at once
// (the "slicing-by-8" table CRC). Built on first use; the initialisation
// of a function-local static runs once even when several threads arrive
// together.
using crc_tables = std::array<std::array<std::uint32_t, 256>, kSlices>;
const crc_tables& tables() {
  static const crc_tables t = [] {
    crc_tables c{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t v = i;
      for (int b = 0; b < 8; ++b) v = (v & 1) ? (v >> 1) ^ kCrcPolynomial : v >> 1;
      c[0][i] = v;
    }
    for (std::size_t j = 1; j < kSlices; ++j)
      for (std::uint32_t i = 0; i < 256; ++i) c[j][i] = (c[j - 1][i] >> 8) ^ c[0][c[j - 1][i] & 0xFF];
    return c;
  }();
  return t;
}

// end = off + 96 + name_len + parity_len + bch_len when that fits in a
// signed 64-bit offset; false otherwise.
bool record_end(std::int64_t off, const file_record& rec, std::int64_t& end) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  std::uint64_t sum = kRecordHeaderSize + std::uint64_t{rec.name_len};
  for (std::uint64_t part : {rec.parity_len, rec.bch_len}) {
    if (part > static_cast<std::uint64_t>(kMax) - sum) return false;
    sum += part;
  }
  if (off < 0 || sum > static_cast<std::uint64_t>(kMax - off)) return false;
  end = off + static_cast<std::int64_t>(sum);
  return true;
}

// The checks after the CRC, in decode order.
bool fields_valid(const file_record& rec) {
  return rec.name_len != 0 && rec.name_len <= kMaxNameLen && rec.parity_row <= kMaxParityRow &&
         rec.stripe_len == rec.parity_len;
}

// Length, magic and version; the CRC check is the caller's.
bool frame_valid(std::span<const std::uint8_t> header) {
  return header.size() >= kRecordHeaderSize &&
         std::memcmp(header.data() + kMagicOffset, kRecordMagic, sizeof kRecordMagic) == 0 &&
         header[kVersionOffset] == kRecordVersion;
}

void decode_fields(const std::uint8_t* h, file_record& rec) {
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
}

}  // namespace

std::uint32_t record_crc32_ref(const std::uint8_t* header88) {
  const auto& t = tables()[0];
  std::uint32_t c = 0xFFFFFFFF;
  for (std::size_t i = 0; i < kRecordCrcCovered; ++i) c = t[(c ^ header88[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFF;
}

std::uint32_t record_crc32(const std::uint8_t* header88) {
  static_assert(kRecordCrcCovered % kSlices == 0);
  const crc_tables& t = tables();
  std::uint32_t c = 0xFFFFFFFF;
  for (std::size_t i = 0; i < kRecordCrcCovered; i += kSlices) {
    const std::uint8_t* p = header88 + i;
    const std::uint32_t lo = c ^ get_u32le(p);
    const std::uint32_t hi = get_u32le(p + 4);
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
        t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
  }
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

void encode_pending_header(const file_record& rec, int row, std::size_t name_len,
                           std::uint8_t out[kRecordHeaderSize]) {
  file_record pending = rec;
  std::memset(pending.sha256, 0, sizeof pending.sha256);
  encode_record_header(pending, row, name_len, out);
  put_u32le(out + kCrcOffset, ~record_crc32(out));
}

void encode_stream_pending_header(const file_record& rec, int row, std::size_t name_len,
                                  std::uint8_t out[kRecordHeaderSize]) {
  file_record unknown = rec;
  unknown.size = unknown.stripe_len = unknown.parity_len = unknown.bch_len = kUnknownLength;
  encode_pending_header(unknown, row, name_len, out);
}

int decode_stream_pending_header(std::span<const std::uint8_t> header, file_record& rec) {
  if (decode_pending_header(header, rec) != 0) return -1;
  for (const std::uint64_t len : {rec.size, rec.stripe_len, rec.parity_len, rec.bch_len})
    if (len != kUnknownLength) return -1;
  return 0;
}

int decode_record_header_fields(std::span<const std::uint8_t> header, file_record& rec) {
  rec = file_record{};
  if (!frame_valid(header)) return -1;
  const std::uint8_t* h = header.data();
  if (get_u32le(h + kCrcOffset) != record_crc32(h)) return -1;
  decode_fields(h, rec);
  return 0;
}

int decode_record_header(std::span<const std::uint8_t> header, file_record& rec) {
  if (decode_record_header_fields(header, rec) != 0) return -1;
  return fields_valid(rec) ? 0 : -1;
}

int decode_pending_header(std::span<const std::uint8_t> header, file_record& rec) {
  rec = file_record{};
  if (!frame_valid(header)) return -1;
  const std::uint8_t* h = header.data();
  if (get_u32le(h + kCrcOffset) != ~record_crc32(h)) return -1;
  decode_fields(h, rec);
  static constexpr std::uint8_t kZeroDigest[kSha256Bytes] = {};
  if (std::memcmp(rec.sha256, kZeroDigest, sizeof kZeroDigest) != 0 || !fields_valid(rec)) return -1;
  return 0;
}

int decode_header_before_commit(std::span<const std::uint8_t> header, file_record& rec) {
  rec = file_record{};
  if (!frame_valid(header)) return -1;
  decode_fields(header.data(), rec);
  std::memset(rec.sha256, 0, sizeof rec.sha256);
  return fields_valid(rec) ? 0 : -1;
}

bool record_bytes(const file_record& rec, std::uint64_t& bytes) {
  std::int64_t end;
  if (!record_end(0, rec, end)) return false;
  bytes = static_cast<std::uint64_t>(end);
  return true;
}
