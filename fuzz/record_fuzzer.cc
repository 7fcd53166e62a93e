// Feeds arbitrary bytes to the parity stripe reader: the header decoder
// directly, and the index scan over the bytes as a whole stripe file. Every
// accepted header must survive an encode/decode round trip, and every
// scanned record must lie where the scan says it does.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "format/index.h"
#include "format/record.h"

namespace {

// Records are 96 bytes plus a name; a few dozen of them show every path of
// the scan, and larger inputs only slow the fuzzer down.
constexpr std::size_t kMaxInput = 1 << 16;

void check_round_trip(const std::uint8_t* data, std::size_t size) {
  file_record rec;
  if (decode_record_header({data, size < kRecordHeaderSize ? size : kRecordHeaderSize}, rec) != 0) return;
  std::uint8_t again[kRecordHeaderSize];
  encode_record_header(rec, rec.parity_row, rec.name_len, again);
  file_record back;
  if (decode_record_header(again, back) != 0) std::abort();
  if (back.size != rec.size || back.stripe_off != rec.stripe_off || back.stripe_len != rec.stripe_len ||
      back.bch_len != rec.bch_len || back.name_len != rec.name_len || back.parity_row != rec.parity_row ||
      std::memcmp(back.sha256, rec.sha256, sizeof rec.sha256) != 0)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  check_round_trip(data, size);

  char path[] = "/tmp/planestore_fuzz_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return 0;
  if (::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    ::unlink(path);
    return 0;
  }
  ::close(fd);
  volume_index index;
  if (scan_index(path, index) != 0) std::abort();
  std::int64_t expected = 0;
  for (const file_record& r : index.records) {
    if (r.record_offset != expected || r.name_len < 1 || r.name_len > kMaxNameLen ||
        r.name.size() != r.name_len || r.stripe_len != r.parity_len)
      std::abort();
    // Every record but the last starts inside the file; the next one starts
    // where this one ends.
    if (static_cast<std::uint64_t>(r.record_offset) + kRecordHeaderSize + r.name_len > size) std::abort();
    expected = r.record_offset + static_cast<std::int64_t>(kRecordHeaderSize + r.name_len + r.parity_len + r.bch_len);
  }
  ::unlink(path);
  return 0;
}
