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
//
// A write from a stream, whose lengths are known only at its end, begins
// with begin_stream (encode_stream_pending_header); its rows go in place,
// its BCH bytes wait elsewhere (pending_bch_path) until set_lengths gives
// the lengths, after which put_bch places them, and finish then writes the
// lengths too (header bytes 16..91).
class record_writer {
 public:
  // rec's lengths and fields as they will be stored (name_len included);
  // its digest is given to finish. row is the parity stripe's position in
  // the configuration.
  record_writer(int fd, std::int64_t at, const file_record& rec, int row);
  int begin(std::string_view name);
  int begin_stream(std::string_view name);
  void set_lengths(const file_record& rec);
  int put_row(std::uint64_t off, std::span<const std::uint8_t> bytes);
  int put_bch(std::uint64_t off, std::span<const std::uint8_t> bytes);
  int finish(const std::uint8_t sha256[kSha256Bytes]);

 private:
  int fd_;
  std::int64_t at_;
  file_record rec_;
  int row_;
  std::uint64_t payload_at_ = 0;  // offset of the row bytes in the file
  std::size_t commit_at_ = kCommitOffset;  // the header bytes finish writes: from here to 91
};

// Where a write from a stream keeps the BCH bytes of parity stripe path's
// record until the row bytes before them are all written: beside the
// stripe's final target (on its file system), named after it with this
// suffix (temp_name_for). One of the volume's own files; only a write
// holding the volume's exclusive lock uses it, so any other run finding
// one finds what a killed write left.
inline constexpr const char* kPendingBchSuffix = ".pending-bch";
std::string pending_bch_path(const std::string& parity_path);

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
// and from a stream (whose pending header states no length), torn commits
// included (record_format.md lists them and the guards), and
// names the stripes whose tails are to be cut. False when none fits, and
// then found is empty.
//
// vol must be as open_volume leaves it: every parity stripe opened where it
// could be and scanned (own[p]), the index chosen or none (have_index
// false: no copy is an index, as after a killed first write; the index is
// then taken as empty). The data stripes need not be open in vol: where a
// torn commit has no intact pending header to be compared with, the file's
// digest is computed from its span, read through cfg's paths (so that
// check may read the whole span of the interrupted file; nothing else
// reads the data stripes). data_size holds each data stripe's size, -1 for
// one that is missing. Reads only: nothing is changed. A copy that was not
// scanned, or whose scan a read error cut short, makes the answer false.
bool find_interrupted_write(const opened_volume& vol, const std::array<std::int64_t, kDataStripes>& data_size,
                            interrupted_write& found);
