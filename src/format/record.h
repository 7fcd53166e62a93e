// Parity records and the volume index.
//
// A parity stripe file is nothing but parity records back to back, one per
// stored file in write order: a 96-byte header, the name, this stripe's
// parity row bytes, the file's BCH bytes. The records are also the index;
// every parity stripe carries a full copy. The byte layout is described in
// record_format.md beside this header.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

struct volume_config;

inline constexpr std::size_t kRecordHeaderSize = 96;
inline constexpr std::size_t kRecordCrcCovered = 88;  // CRC over bytes 0..87
inline constexpr std::size_t kMaxNameLen = 255;
inline constexpr std::uint8_t kRecordVersion = 1;
inline constexpr char kRecordMagic[4] = {'Q', 'R', 'L', 'N'};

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
// name_len and the CRC filled in.
void encode_record_header(const file_record& rec, int row, std::size_t name_len,
                          std::uint8_t out[kRecordHeaderSize]);

// Appends one complete record to parity stripe p's file (created if absent):
// header with parity row p, the name, the row bytes, the BCH bytes, each
// payload in pieces of at most 64 KiB. 0, or -1 on the first failed write
// or a failed close (errno set). Nothing is rolled back.
int append_record(const volume_config& cfg, int p, const file_record& rec,
                  std::span<const char> name, std::span<const std::uint8_t> row,
                  std::span<const std::uint8_t> bch);

// Scans a parity stripe file into index (which must be empty). -1 when the
// file cannot be opened (index empty, flag clear); else 0, the flag telling
// whether the scan stopped at a bad record.
int scan_index(const char* path, volume_index& index);

// Picks the parity stripe whose index the commands use: the one with the
// most records (the earliest on equal counts); an empty stripe only when it
// is clean and nothing better was found. 0 with index and position set, or -1.
int choose_index(const volume_config& cfg, volume_index& index, int& position);

// Reads the payload of rec (taken from parity stripe p's own index): parity
// row bytes into row (parity_len bytes) and BCH bytes into bch (bch_len
// bytes); an empty span skips that part. 0, or -1 on any failed open, seek
// or short read.
int read_record_payload(const volume_config& cfg, int p, const file_record& rec,
                        std::span<std::uint8_t> row, std::span<std::uint8_t> bch);

// First record in index order whose name equals name, or nullptr.
const file_record* find_record(const volume_index& index, const char* name);
