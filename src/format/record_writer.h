// Writing a parity record in the rounds that make a write durable, and
// recognising what a write that was killed part-way leaves behind. The
// order of a write's durable steps is in record_format.md.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "format/record.h"
#include "format/volume.h"

// Writes one record at offset `at` of an open parity stripe, in the rounds
// of a write: begin writes the pending header (encode_pending_header) and
// the name; put_row and put_bch write payload pieces at their offsets, in
// any order; finish writes the digest and the true CRC (header bytes
// 56..91). Flushing between the rounds is the caller's. Every call is 0 or
// -1 with errno set.
class record_writer {
 public:
  // rec's lengths and fields as they will be stored (name_len included);
  // its digest is given to finish. row is the parity stripe's position in
  // the configuration.
  record_writer(int fd, std::int64_t at, const file_record& rec, int row);
  int begin(std::string_view name);
  int put_row(std::uint64_t off, std::span<const std::uint8_t> bytes);
  int put_bch(std::uint64_t off, std::span<const std::uint8_t> bytes);
  int finish(const std::uint8_t sha256[kSha256Bytes]);

 private:
  int fd_;
  std::int64_t at_;
  file_record rec_;
  int row_;
  std::uint64_t payload_at_ = 0;  // offset of the row bytes in the file
};

// Appends one complete record to parity stripe p's file (created if absent)
// in one piece: header with parity row p, the name, the row bytes, the BCH
// bytes. Not flushed; for tests and benchmark fixtures. 0, or -1 (errno
// set); -1 (EINVAL) without touching the file when p is not a parity stripe
// of cfg, the name is not 1..255 bytes, or row/bch do not hold exactly
// parity_len/bch_len bytes.
int append_record(const volume_config& cfg, int p, const file_record& rec, std::string_view name,
                  std::span<const std::uint8_t> row, std::span<const std::uint8_t> bch);

// Parity stripe q's own index has the index's records, each taking the same
// bytes (span, payload lengths, name length): its copy, whatever names and
// digests it holds.
bool same_footprints(const volume_index& own, const volume_index& index);

// What a killed write left at the end of the volume.
struct interrupted_write {
  std::vector<int> data_tails;    // data stripes to cut back to the indexed extent
  std::vector<int> parity_tails;  // parity stripes to cut back to theirs
};

// Recognises the states a killed write leaves, in either order of writing
// (record_format.md), from the opened volume and the data stripes' sizes
// (-1 for a missing one):
//   - the planes appended one stripe after the other, no record yet: data
//     stripes 0..j-1 longer than the index says by one amount, stripe j by
//     less, the rest not longer;
//   - all planes appended, the records one stripe after the other: all
//     eight longer by one amount, and a parity stripe holding the index's
//     records followed by 1 to 95 bytes or an intact header placing its
//     file at the end of the data stripes, its record cut short (every
//     such stripe is a parity tail);
//   - a pending record (header encode_pending_header writes, placing its
//     file at the end of the data stripes) at the end of a parity stripe
//     holding the index's records, each data stripe longer by 0 to its
//     stripe_len, and every parity stripe that holds the index's records
//     followed by that pending record whole, cut short, or not at all;
//   - the data stripes not longer, and a parity stripe holding the index's
//     records followed by 1 to 95 bytes that begin such a pending header.
// A run of zero bytes is never evidence, and nothing is recognised while
// an intact header on any parity stripe (other than one of a record cut
// short at the end of the data stripes) claims bytes of the data tails:
// those may be a file read still returns. False when none fits.
bool find_interrupted_write(const opened_volume& vol, const std::array<std::int64_t, kDataStripes>& data_size,
                            interrupted_write& found);
