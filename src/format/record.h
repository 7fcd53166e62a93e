// Parity records and the volume index.
//
// A parity stripe file is nothing but parity records back to back, one per
// stored file in write order: a 96-byte header, the name, this stripe's
// parity row bytes, the file's BCH bytes. The records are also the index;
// every parity stripe carries a full copy. The byte layout is described in
// record_format.md beside this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

struct volume_config;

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
static_assert(kCrcOffset == kRecordCrcCovered);
static_assert(kReserved92Offset + 4 == kRecordHeaderSize);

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
  char name[256] = {};            // name_len bytes and a NUL
  std::int64_t record_offset = 0; // header position in its parity stripe (not on disk)
};

struct volume_index {
  std::vector<file_record> records;  // in file order
  bool ends_in_bad_record = false;   // the scan stopped at a record it could not accept
  std::size_t count() const { return records.size(); }
};

// Standard CRC-32 (IEEE 802.3, reflected 0xEDB88320) of the first 88 header bytes.
std::uint32_t record_crc32(const std::uint8_t* header88);

// Encodes the 96-byte header for rec, with parity row `row`, name length
// name_len and the CRC filled in; rec.parity_row and rec.name_len are not
// used. Reserved bytes are 0.
void encode_record_header(const file_record& rec, int row, std::size_t name_len,
                          std::uint8_t out[kRecordHeaderSize]);

// Decodes a header as the scan does, checking in this order and stopping at
// the first failure: length (96 bytes), magic, version, CRC, then name_len
// 1..255, parity row 0..2, stripe_len == parity_len. 0 with rec filled
// (name and record_offset left zero), or -1. rec is zeroed first.
int decode_record_header(std::span<const std::uint8_t> header, file_record& rec);

// Only the first checks of decode_record_header (length, magic, version,
// CRC), then every field decoded whatever its value: what an intact header
// states even when the scan refuses one of its fields, for judging which
// bytes it claims. 0 with rec filled, or -1.
int decode_record_header_fields(std::span<const std::uint8_t> header, file_record& rec);

// Appends one complete record to parity stripe p's file (created if absent):
// header with parity row p, the name, the row bytes, the BCH bytes, each
// payload in pieces of at most 64 KiB. 0, or -1 on the first failed write
// or a failed close (errno set). Nothing is rolled back. -1 (EINVAL) without
// touching the file when p is not a parity stripe of cfg, the name is not
// 1..255 bytes, or row/bch do not hold exactly parity_len/bch_len bytes.
int append_record(const volume_config& cfg, int p, const file_record& rec,
                  std::span<const char> name, std::span<const std::uint8_t> row,
                  std::span<const std::uint8_t> bch);

// Scans a parity stripe file into index (which must be empty). -1 when the
// file cannot be opened (index empty, flag clear); else 0, the flag telling
// whether the scan stopped at a bad record: a header or name cut short, a
// header decode_record_header refuses, or a record whose end does not fit
// in a signed 64-bit offset (which would otherwise wrap the scan back to
// an earlier record). Only headers and names are read; payloads are
// skipped by seeking, and a payload cut short by the end of the file is
// not noticed here (see record_payload_present).
int scan_index(const char* path, volume_index& index);

// Picks the parity stripe whose index the commands use. A copy is a
// candidate when its records form the chain a write leaves
// (chain_prefix_length), or when only records repeating names of that
// chain follow it (they are then dropped, and the index ends in a bad
// record). Among non-empty candidates: the most records, then the one held
// exactly by the most parity stripes; between copies that still differ,
// one whose scan met no bad record and whose last record is wholly on
// disk; then the earliest. When there is no candidate: the most records,
// the earliest on equal counts, and an empty index only when it is clean
// and nothing better was found. 0 with index and position set, or -1.
int choose_index(const volume_config& cfg, volume_index& index, int& position);

// How many leading records form the chain every successful write leaves:
// each record's stripe_off the sum of the spans before it, no name twice.
std::size_t chain_prefix_length(const volume_index& index);
bool index_forms_chain(const volume_index& index);

// Two records state the same file at the same place: every decoded field
// but the parity row (which differs by stripe), and the name.
bool same_record_fields(const file_record& a, const file_record& b);

// The same records in the same order, by same_record_fields.
bool same_index_records(const volume_index& a, const volume_index& b);

// Reads the payload of rec (taken from parity stripe p's own index): parity
// row bytes into row (parity_len bytes) and BCH bytes into bch (bch_len
// bytes); an empty span skips that part, and skipping past the end of the
// file is not a failure. 0, or -1 on any failed open, seek or short read,
// or a non-empty span smaller than the length it is to receive.
int read_record_payload(const volume_config& cfg, int p, const file_record& rec,
                        std::span<std::uint8_t> row, std::span<std::uint8_t> bch);

// True when parity stripe p's file is long enough to hold all of rec's
// payload: at least record_offset + 96 + name_len + parity_len + bch_len
// bytes, computed without overflow. Lets a command check a length from disk
// before it sizes a buffer by it.
bool record_payload_present(const volume_config& cfg, int p, const file_record& rec);

// The bytes rec occupies in its parity stripe (96 + name_len + parity_len +
// bch_len), or false when that does not fit in a signed 64-bit offset.
bool record_bytes(const file_record& rec, std::uint64_t& bytes);

// First record in index order whose name equals name, or nullptr.
const file_record* find_record(const volume_index& index, const char* name);

// The record named like rec in parity stripe p's own index own, when it
// states rec's payload lengths and its whole payload is on disk (so a buffer
// sized from rec can receive it); else nullptr.
const file_record* find_usable_record(const volume_config& cfg, int p, const volume_index& own,
                                      const file_record& rec);
