// Parity record headers: layout, CRC (fast path against its reference),
// decoding, and the pending header of a write under way.
#include "format/record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>

#include "format/coding.h"

namespace {

using bytes = std::vector<std::uint8_t>;

TEST(RecordCrc, CheckValues) {
  // Reference values from an independent CRC-32 (IEEE 802.3) implementation.
  std::uint8_t zeros[kRecordCrcCovered] = {};
  std::uint8_t counting[kRecordCrcCovered];
  for (std::size_t i = 0; i < kRecordCrcCovered; ++i) counting[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(record_crc32(zeros), 0xFB42584Du);
  EXPECT_EQ(record_crc32(counting), 0x7C7A2ED8u);
  EXPECT_EQ(record_crc32_ref(zeros), 0xFB42584Du);
  EXPECT_EQ(record_crc32_ref(counting), 0x7C7A2ED8u);
}

// The eight-bytes-at-a-time path against the byte-at-a-time reference on
// random headers, read at every alignment.
TEST(RecordCrc, FastMatchesReference) {
  const std::uint32_t seed = 20261223;
  SCOPED_TRACE(seed);
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> buf(kRecordCrcCovered + 8);
  for (int round = 0; round < 2000; ++round) {
    for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
    const std::uint8_t* h = buf.data() + round % 8;
    ASSERT_EQ(record_crc32(h), record_crc32_ref(h)) << round;
  }
}

TEST(RecordCrc, SameFromSeveralThreads) {
  std::uint8_t counting[kRecordCrcCovered];
  for (std::size_t i = 0; i < kRecordCrcCovered; ++i) counting[i] = static_cast<std::uint8_t>(i);
  std::uint32_t got[4] = {};
  std::vector<std::thread> threads;
  for (auto& g : got) threads.emplace_back([&g, &counting] { g = record_crc32(counting); });
  for (auto& t : threads) t.join();
  for (std::uint32_t g : got) EXPECT_EQ(g, 0x7C7A2ED8u);
}

file_record sample_record() {
  file_record r;
  r.parity_row = 9;  // ignored by the encoder: the row argument counts
  r.poly_id = 0x1234;
  r.t = 8;
  r.parity_count = 3;
  r.size = 0x0102030405060708ull;
  r.stripe_off = -2;
  r.stripe_len = 0x1112131415161718ull;
  r.parity_len = r.stripe_len;
  r.bch_len = 0x2122232425262728ull;
  for (int i = 0; i < 32; ++i) r.sha256[i] = static_cast<std::uint8_t>(0xC0 + i);
  return r;
}

TEST(RecordHeader, ByteLayout) {
  std::uint8_t h[kRecordHeaderSize];
  std::memset(h, 0xEE, sizeof h);
  encode_record_header(sample_record(), 2, 0x0A0B, h);
  const bytes want_start = {'Q', 'R', 'L', 'N', 1, 2, 0, 0, 0x0B, 0x0A, 0x34, 0x12, 8, 3, 0, 0,
                            8, 7, 6, 5, 4, 3, 2, 1,  // size
                            0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // stripe_off -2
                            0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,  // stripe_len
                            0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,  // parity_len
                            0x28, 0x27, 0x26, 0x25, 0x24, 0x23, 0x22, 0x21};  // bch_len
  EXPECT_EQ(bytes(h, h + 56), want_start);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(h[56 + i], 0xC0 + i);
  EXPECT_EQ(get_u32le(h + 88), record_crc32(h));
  EXPECT_EQ(bytes(h + 92, h + 96), bytes(4, 0));
}

TEST(RecordHeader, DecodeGivesBackTheFields) {
  file_record in = sample_record();
  in.parity_len = in.stripe_len = 5;
  std::uint8_t h[kRecordHeaderSize];
  encode_record_header(in, 1, 17, h);
  file_record out;
  ASSERT_EQ(decode_record_header(h, out), 0);
  EXPECT_EQ(out.parity_row, 1);
  EXPECT_EQ(out.name_len, 17);
  EXPECT_EQ(out.poly_id, in.poly_id);
  EXPECT_EQ(out.t, in.t);
  EXPECT_EQ(out.parity_count, in.parity_count);
  EXPECT_EQ(out.size, in.size);
  EXPECT_EQ(out.stripe_off, in.stripe_off);
  EXPECT_EQ(out.stripe_len, 5u);
  EXPECT_EQ(out.parity_len, 5u);
  EXPECT_EQ(out.bch_len, in.bch_len);
  EXPECT_EQ(std::memcmp(out.sha256, in.sha256, 32), 0);
  EXPECT_EQ(decode_record_header(std::span(h, kRecordHeaderSize - 1), out), -1);
}

// A pending header is the final header with a zero digest and the CRC
// complemented: every reader refuses it, and only the pending decoder
// takes it, with every field but the digest.
TEST(RecordHeader, PendingHeader) {
  const file_record in = sample_record();
  std::uint8_t h[kRecordHeaderSize];
  encode_pending_header(in, 2, 9, h);
  std::uint8_t final_h[kRecordHeaderSize];
  encode_record_header(in, 2, 9, final_h);
  EXPECT_EQ(std::memcmp(h, final_h, kSha256Offset), 0);
  EXPECT_EQ(bytes(h + kSha256Offset, h + kCrcOffset), bytes(32, 0));
  EXPECT_EQ(get_u32le(h + kCrcOffset), ~record_crc32(h));
  file_record out;
  EXPECT_EQ(decode_record_header(h, out), -1);
  EXPECT_EQ(decode_record_header_fields(h, out), -1);
  ASSERT_EQ(decode_pending_header(h, out), 0);
  EXPECT_EQ(out.parity_row, 2);
  EXPECT_EQ(out.name_len, 9);
  EXPECT_EQ(out.size, in.size);
  EXPECT_EQ(out.stripe_off, in.stripe_off);
  EXPECT_EQ(decode_pending_header(final_h, out), -1);
  // Any covered byte changed, or a digest byte set, and it is no pending
  // header either.
  for (std::size_t b = 0; b < kRecordCrcCovered; ++b) {
    std::uint8_t bad[kRecordHeaderSize];
    std::memcpy(bad, h, sizeof bad);
    bad[b] ^= 0x10;
    EXPECT_EQ(decode_pending_header(bad, out), -1) << b;
  }
}

// A stream's pending header states no length: the final header's fields
// but every length all ones, a zero digest, the CRC complemented. No
// reader takes it; the stream's pending decoder takes only that form, a
// file of known length's pending header is not one.
TEST(RecordHeader, StreamPendingHeader) {
  const file_record in = sample_record();
  std::uint8_t h[kRecordHeaderSize];
  encode_stream_pending_header(in, 1, 9, h);
  std::uint8_t final_h[kRecordHeaderSize];
  encode_record_header(in, 1, 9, final_h);
  EXPECT_EQ(std::memcmp(h, final_h, kSizeOffset), 0);
  EXPECT_EQ(bytes(h + kSizeOffset, h + kStripeOffOffset), bytes(8, 0xFF));
  EXPECT_EQ(std::memcmp(h + kStripeOffOffset, final_h + kStripeOffOffset, 8), 0);
  EXPECT_EQ(bytes(h + kStripeLenOffset, h + kSha256Offset), bytes(24, 0xFF));
  EXPECT_EQ(bytes(h + kSha256Offset, h + kCrcOffset), bytes(32, 0));
  EXPECT_EQ(get_u32le(h + kCrcOffset), ~record_crc32(h));
  file_record out;
  EXPECT_EQ(decode_record_header(h, out), -1);
  EXPECT_EQ(decode_record_header_fields(h, out), -1);
  ASSERT_EQ(decode_stream_pending_header(h, out), 0);
  EXPECT_EQ(out.parity_row, 1);
  EXPECT_EQ(out.name_len, 9);
  EXPECT_EQ(out.stripe_off, in.stripe_off);
  EXPECT_EQ(out.stripe_len, kUnknownLength);
  std::uint8_t known[kRecordHeaderSize];
  encode_pending_header(in, 1, 9, known);
  EXPECT_EQ(decode_stream_pending_header(known, out), -1);
  EXPECT_EQ(decode_stream_pending_header(final_h, out), -1);
}

// A header whose commit (digest and CRC) is torn: bytes 0..55 are the
// write's, 56..91 anything. Its fields decode whatever those bytes hold,
// the digest left zero; the checks on bytes 0..55 still apply.
TEST(RecordHeader, HeaderBeforeCommit) {
  file_record in = sample_record();
  in.parity_len = in.stripe_len = 5;
  std::uint8_t h[kRecordHeaderSize];
  encode_record_header(in, 1, 17, h);
  for (std::size_t i = kCommitOffset; i < kCommitEnd; ++i) h[i] = static_cast<std::uint8_t>(0x5A + i);
  file_record out;
  ASSERT_EQ(decode_header_before_commit(h, out), 0);
  EXPECT_EQ(out.parity_row, 1);
  EXPECT_EQ(out.name_len, 17);
  EXPECT_EQ(out.size, in.size);
  EXPECT_EQ(out.stripe_off, in.stripe_off);
  EXPECT_EQ(out.bch_len, in.bch_len);
  EXPECT_EQ(bytes(out.sha256, out.sha256 + 32), bytes(32, 0));
  EXPECT_EQ(decode_header_before_commit(std::span(h, kRecordHeaderSize - 1), out), -1);
  struct refusal {
    std::size_t at;
    std::uint8_t value;
  };
  for (const refusal& bad : {refusal{kMagicOffset, 'q'}, refusal{kVersionOffset, 2}, refusal{kParityRowOffset, 3},
                             refusal{kNameLenOffset, 0}, refusal{kParityLenOffset, 6}}) {
    std::uint8_t changed[kRecordHeaderSize];
    std::memcpy(changed, h, sizeof changed);
    changed[bad.at] = bad.value;
    if (bad.at == kNameLenOffset) changed[kNameLenOffset + 1] = 0;
    EXPECT_EQ(decode_header_before_commit(changed, out), -1) << bad.at;
  }
}

}  // namespace
