// Parity records: the 96-byte header's codec.
//
// A parity stripe file is nothing but parity records back to back, one per
// stored file in write order: a 96-byte header, the name, this stripe's
// parity row bytes, the file's BCH bytes. The records are also the index;
// every parity stripe carries a full copy (index.h). The byte layout and
// the order of a write's durable steps are in record_format.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "digest/sha256.h"

inline constexpr std::size_t kRecordHeaderSize = 96;
inline constexpr std::size_t kRecordCrcCovered = 88;  // CRC over bytes 0..87
inline constexpr std::size_t kMaxNameLen = 255;
inline constexpr std::uint8_t kRecordVersion = 1;
inline constexpr char kRecordMagic[4] = {'Q', 'R', 'L', 'N'};
inline constexpr std::uint8_t kMaxParityRow = 2;

// Header field offsets (bytes from the start of the record). Multi-byte
// fields are little-endian; see record_format.md.
inline constexpr std::size_t kMagicOffset = 0;         // 4 bytes
inline constexpr std::size_t kVersionOffset = 4;       // 1
inline constexpr std::size_t kParityRowOffset = 5;     // 1
inline constexpr std::size_t kReserved6Offset = 6;     // 2, written 0
inline constexpr std::size_t kNameLenOffset = 8;       // 2
inline constexpr std::size_t kPolyIdOffset = 10;       // 2
inline constexpr std::size_t kTOffset = 12;            // 1
inline constexpr std::size_t kParityCountOffset = 13;  // 1
inline constexpr std::size_t kReserved14Offset = 14;   // 2, written 0
inline constexpr std::size_t kSizeOffset = 16;         // 8, unsigned
inline constexpr std::size_t kStripeOffOffset = 24;    // 8, signed
inline constexpr std::size_t kStripeLenOffset = 32;    // 8
inline constexpr std::size_t kParityLenOffset = 40;    // 8
inline constexpr std::size_t kBchLenOffset = 48;       // 8
inline constexpr std::size_t kSha256Offset = 56;       // 32
inline constexpr std::size_t kCrcOffset = 88;          // 4, CRC-32 of bytes 0..87
inline constexpr std::size_t kReserved92Offset = 92;   // 4, written 0, never checked
// A write's last round, its commit, writes the digest and the CRC (header
// bytes 56..91) in one piece; everything before them it wrote in its first.
inline constexpr std::size_t kCommitOffset = kSha256Offset;
inline constexpr std::size_t kCommitEnd = kCrcOffset + 4;
// A write from a stream learns the file's length only at its end: its
// pending header states every length (size, stripe_len, parity_len,
// bch_len) as kUnknownLength, which no record can hold (its end would lie
// beyond any offset), and its commit writes the lengths with the digest
// and the CRC: header bytes 16..91 in one piece (24..31, the span's
// offset, the same in both forms).
inline constexpr std::uint64_t kUnknownLength = ~std::uint64_t{0};
inline constexpr std::size_t kStreamCommitOffset = kSizeOffset;
static_assert(kCrcOffset == kRecordCrcCovered);
static_assert(kReserved92Offset + 4 == kRecordHeaderSize);
static_assert(kSha256Offset + kSha256Bytes == kCrcOffset);

struct file_record {
  std::uint8_t parity_row = 0;    // header byte 5
  std::uint16_t name_len = 0;     // 1..255
  std::uint16_t poly_id = 0;      // BCH code the file was written with
  std::uint8_t t = 0;             // its t
  std::uint8_t parity_count = 0;  // parity stripes at write time (informational)
  std::uint64_t size = 0;         // file size in bytes
  std::int64_t stripe_off = 0;    // span offset in every data stripe
  std::uint64_t stripe_len = 0;   // span length
  std::uint64_t parity_len = 0;   // parity row bytes after the name (== stripe_len)
  std::uint64_t bch_len = 0;      // BCH bytes after the parity row
  std::uint8_t sha256[32] = {};   // digest of the file's bytes
  std::string name;               // the name_len name bytes (1..255)
  std::int64_t record_offset = 0; // header position in its parity stripe (not on disk)
};

// Standard CRC-32 (IEEE 802.3, reflected 0xEDB88320) of the first 88 header
// bytes. The fast path (slicing by eight) and the plain byte-at-a-time
// reference give the same value.
std::uint32_t record_crc32(const std::uint8_t* header88);
std::uint32_t record_crc32_ref(const std::uint8_t* header88);

// Encodes the 96-byte header for rec, with parity row `row`, name length
// name_len and the CRC filled in; rec.parity_row and rec.name_len are not
// used. Reserved bytes are 0.
void encode_record_header(const file_record& rec, int row, std::size_t name_len,
                          std::uint8_t out[kRecordHeaderSize]);

// The header of a record whose write is still under way: every field as
// encode_record_header writes it but the digest, which is zero, and the
// CRC, which is stored complemented, so every reader takes it for a bad
// record until the write finishes it.
void encode_pending_header(const file_record& rec, int row, std::size_t name_len,
                           std::uint8_t out[kRecordHeaderSize]);

// The pending header of a write from a stream: encode_pending_header of
// rec with every length kUnknownLength (rec's own lengths are not used).
void encode_stream_pending_header(const file_record& rec, int row, std::size_t name_len,
                                  std::uint8_t out[kRecordHeaderSize]);

// Decodes a header as the scan does, checking in this order and stopping at
// the first failure: length (96 bytes), magic, version, CRC, then name_len
// 1..255, parity row 0..2, stripe_len == parity_len. 0 with rec filled
// (name and record_offset left empty), or -1. rec is cleared first.
int decode_record_header(std::span<const std::uint8_t> header, file_record& rec);

// Only the first checks of decode_record_header (length, magic, version,
// CRC), then every field decoded whatever its value: what an intact header
// states even when the scan refuses one of its fields, for judging which
// bytes it claims. 0 with rec filled, or -1.
int decode_record_header_fields(std::span<const std::uint8_t> header, file_record& rec);

// A pending header (encode_pending_header) that passes every check of
// decode_record_header with its complemented CRC and carries a zero
// digest. 0 with rec filled, or -1.
int decode_pending_header(std::span<const std::uint8_t> header, file_record& rec);

// A stream's pending header (encode_stream_pending_header): length, magic,
// version, the complemented CRC, a zero digest, every length
// kUnknownLength, name_len 1..255, parity row 0..2. 0 with rec filled, or
// -1.
int decode_stream_pending_header(std::span<const std::uint8_t> header, file_record& rec);

// The header of a record whose commit (bytes 56..91) may be on disk in
// part, in whole or not at all: bytes 0..55 checked as decode_record_header
// checks them but for the CRC, which they cannot prove (length, magic,
// version, then name_len 1..255, parity row 0..2, stripe_len ==
// parity_len), and every field but the digest decoded; bytes 56..91 are
// not looked at and rec's digest is zero. Whether the header is the pending
// header of a write, torn or not, is for the caller to judge (re-encode it
// with encode_pending_header and compare). 0 with rec filled, or -1.
int decode_header_before_commit(std::span<const std::uint8_t> header, file_record& rec);

// The bytes rec occupies in its parity stripe (96 + name_len + parity_len +
// bch_len), or false when that does not fit in a signed 64-bit offset.
bool record_bytes(const file_record& rec, std::uint64_t& bytes);

// Where rec's row bytes start in its parity stripe (after its header and
// name), and where its BCH bytes start (after the row). rec's offset and
// lengths are the scan's, which keeps every record within a signed 64-bit
// offset (record_bytes).
inline std::uint64_t row_start(const file_record& rec) {
  return static_cast<std::uint64_t>(rec.record_offset) + kRecordHeaderSize + rec.name_len;
}
inline std::uint64_t bch_start(const file_record& rec) { return row_start(rec) + rec.parity_len; }
