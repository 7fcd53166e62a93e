// Feeds arbitrary bytes to the parity stripe reader: the header decoders
// directly, and the index scan and the choice of the index over the bytes
// as a whole stripe file. Every accepted header must survive an
// encode/decode round trip, every scanned record must lie whole in the file
// where the scan says it does, and a scan of a file held in memory never
// meets a read error, whatever lengths the records state.
//
// The first input byte is a mode, the rest is the stripe. With bit 0 clear
// every header along the chain of records gets the magic, the version and
// the true CRC stamped in before the checks, so that mutations of lengths,
// names and fields reach the decoder's later checks and the scan; with it
// set the bytes are scanned as they are, so damaged frames are fuzzed too.
// Bit 1 turns the last stamped header into the pending header of an
// unfinished write, which the scan must refuse. The committed seeds are
// real parity stripes behind a zero mode byte.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "format/index.h"
#include "format/record.h"
#include "record_chain.h"

namespace {

// Records are 96 bytes plus a name and payload; a few dozen of them show
// every path of the scan, and larger inputs only slow the fuzzer down.
constexpr std::size_t kMaxInput = 1 << 16;

constexpr std::uint8_t kModeRaw = 1;
constexpr std::uint8_t kModePendingLast = 2;

bool same_fields(const file_record& a, const file_record& b) {
  return a.size == b.size && a.stripe_off == b.stripe_off && a.stripe_len == b.stripe_len &&
         a.parity_len == b.parity_len && a.bch_len == b.bch_len && a.name_len == b.name_len &&
         a.parity_row == b.parity_row && a.poly_id == b.poly_id && a.t == b.t &&
         a.parity_count == b.parity_count && std::memcmp(a.sha256, b.sha256, sizeof a.sha256) == 0;
}

// Whatever a decoder accepts, its encoder gives back, and the two decoders
// never both accept one header (their CRCs are each other's complement).
void check_round_trip(std::span<const std::uint8_t> bytes) {
  const std::span<const std::uint8_t> header = bytes.first(std::min(bytes.size(), kRecordHeaderSize));
  std::uint8_t again[kRecordHeaderSize];
  file_record rec, back;
  const bool final_ok = decode_record_header(header, rec) == 0;
  if (final_ok) {
    encode_record_header(rec, rec.parity_row, rec.name_len, again);
    if (decode_record_header(again, back) != 0 || !same_fields(rec, back)) std::abort();
  }
  file_record fields;
  if (decode_record_header_fields(header, fields) == 0) {
    if (final_ok && !same_fields(rec, fields)) std::abort();
  } else if (final_ok) {
    std::abort();
  }
  if (decode_pending_header(header, rec) == 0) {
    if (final_ok) std::abort();
    encode_pending_header(rec, rec.parity_row, rec.name_len, again);
    if (decode_pending_header(again, back) != 0 || !same_fields(rec, back)) std::abort();
  }
}

// The stripe as a file: an anonymous memory file made once and refilled
// for every input, so that no run waits for a disk.
int stripe_fd() {
  static const int fd = [] {
    const int f = ::memfd_create("record_fuzzer", 0);
    if (f < 0) {
      std::perror("memfd_create");
      std::abort();
    }
    return f;
  }();
  return fd;
}

void refill(int fd, std::span<const std::uint8_t> bytes) {
  if (::ftruncate(fd, 0) != 0) std::abort();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  const std::uint8_t mode = data[0];
  std::vector<std::uint8_t> stripe(data + 1, data + size);

  std::int64_t last = -1;
  if (!(mode & kModeRaw)) {
    last = stamp_record_chain(stripe);
    if (last >= 0 && (mode & kModePendingLast)) {
      std::uint8_t* h = stripe.data() + last;
      std::memset(h + kSha256Offset, 0, kSha256Bytes);
      put_u32le(h + kCrcOffset, ~record_crc32_ref(h));
    }
  }
  // The two CRC paths agree (on stamped headers the scan's check below
  // compares them too).
  if (stripe.size() >= kRecordCrcCovered && record_crc32(stripe.data()) != record_crc32_ref(stripe.data()))
    std::abort();
  check_round_trip(stripe);

  const int fd = stripe_fd();
  refill(fd, stripe);
  volume_index index;
  scan_index_fd(fd, index);
  if (index.read_errno != 0) std::abort();
  // Every record lies whole (header and name) in the file, in file order,
  // none overlapping the one before; they follow each other without a
  // break from offset 0 up to the first bad record (past which the scan
  // may take the chain up again further on).
  std::int64_t expected = 0;     // where the record before ends
  std::int64_t prefix_end = 0;   // where the unbroken run from offset 0 ends
  bool unbroken = true;
  for (const file_record& r : index.records) {
    if (r.record_offset < expected || r.name_len < 1 || r.name_len > kMaxNameLen || r.name.size() != r.name_len ||
        r.stripe_len != r.parity_len || r.parity_row > kMaxParityRow)
      std::abort();
    if (static_cast<std::uint64_t>(r.record_offset) + kRecordHeaderSize + r.name_len > stripe.size()) std::abort();
    if (std::memcmp(r.name.data(), stripe.data() + r.record_offset + kRecordHeaderSize, r.name_len) != 0)
      std::abort();
    std::uint64_t bytes = 0;
    if (!record_bytes(r, bytes)) std::abort();
    unbroken = unbroken && r.record_offset == expected;
    expected = r.record_offset + static_cast<std::int64_t>(bytes);
    if (unbroken) prefix_end = expected;
  }
  if (!index.ends_in_bad_record && !unbroken) std::abort();
  // A pending header the scan reaches is a bad record, and (when its
  // fields are those of a record) nothing after it is taken.
  if (last >= 0 && (mode & kModePendingLast) && prefix_end == last) {
    if (!index.ends_in_bad_record) std::abort();
    file_record pending;
    if (decode_pending_header(std::span(stripe).subspan(last, kRecordHeaderSize), pending) == 0 &&
        !index.records.empty() && index.records.back().record_offset >= last)
      std::abort();
  }
  // A header the walk stamped is never refused for its frame (its CRC came
  // from the reference path, the scan's check uses the fast one): the first
  // bad record, if the walk stamped it, was refused for a field or its name.
  if (!(mode & kModeRaw) && index.ends_in_bad_record && prefix_end <= last &&
      !(prefix_end == last && (mode & kModePendingLast))) {
    file_record fields;
    if (decode_record_header_fields(std::span(stripe).subspan(prefix_end, kRecordHeaderSize), fields) != 0)
      std::abort();
  }

  // The chain and the choice over this one copy.
  const std::size_t chain = chain_prefix_length(index);
  if (chain > index.count() || index_forms_chain(index) != (chain == index.count())) std::abort();
  const index_copy copy{true, &index, static_cast<std::int64_t>(stripe.size())};
  int position = -1;
  std::size_t keep = 0;
  const int chosen = choose_index_of(&copy, 1, position, keep);
  if ((chosen != 0) != (index.records.empty() && index.ends_in_bad_record)) std::abort();
  if (chosen == 0) {
    if (position != 0 || keep > index.count() || (keep != chain && keep != index.count())) std::abort();
    const volume_index kept = index_keeping(index, keep);
    if (kept.count() != keep || (keep < index.count() && !kept.ends_in_bad_record)) std::abort();
  }
  return 0;
}
