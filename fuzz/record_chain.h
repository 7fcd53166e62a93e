// For the fuzz targets: makes every header of a mutated parity stripe pass
// the frame checks again. Random bytes practically never carry a valid
// CRC-32, so without this a fuzzer spends all its time at the first check
// of the decoder and never sees what lies behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "format/coding.h"
#include "format/record.h"

// Walks the records as their headers chain them (each one starts where the
// lengths of the one before say), from offset 0 while a whole header fits,
// and writes the magic, the version and the true CRC into each. The walk
// stops at a record whose lengths reach beyond the bytes. Returns the
// offset of the last header stamped, or -1 when none fits.
inline std::int64_t stamp_record_chain(std::span<std::uint8_t> stripe) {
  std::int64_t last = -1;
  std::size_t off = 0;
  while (stripe.size() - off >= kRecordHeaderSize) {
    std::uint8_t* h = stripe.data() + off;
    std::memcpy(h + kMagicOffset, kRecordMagic, sizeof kRecordMagic);
    h[kVersionOffset] = kRecordVersion;
    put_u32le(h + kCrcOffset, record_crc32_ref(h));
    last = static_cast<std::int64_t>(off);
    // What remains after this record, taken part by part so that no sum of
    // lengths from the bytes can wrap.
    std::uint64_t rest = stripe.size() - off - kRecordHeaderSize;
    for (const std::uint64_t part : {std::uint64_t{get_u16le(h + kNameLenOffset)}, get_u64le(h + kParityLenOffset),
                                     get_u64le(h + kBchLenOffset)}) {
      if (part > rest) return last;
      rest -= part;
    }
    off = stripe.size() - static_cast<std::size_t>(rest);
  }
  return last;
}
