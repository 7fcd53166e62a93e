#include "pipeline/file_codec.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "bch/bch.h"
#include "io/workers.h"
#include "digest/sha256.h"
#include "format/planes.h"
#include "parity/parity_row.h"

// Blocks write to separate ranges of bch, so the parallel calls need no lock. With k = 1000 and
// 2500 bytes there are 2 + 1 = 3 blocks, the last of 500 bytes.
std::vector<std::uint8_t> file_bch_bytes(std::span<const std::uint8_t> data, const bch_code& code) {
  if (data.empty()) return {};
  const std::uint64_t k = bch_data_bytes(code);
  const std::uint64_t e = bch_ecc_bytes(code);
  const std::uint64_t blocks = data.size() / k + (data.size() % k != 0);
  std::vector<std::uint8_t> bch(static_cast<std::size_t>(blocks * e));
  parallel_for(blocks, [&](std::uint64_t b) {
    const std::uint64_t off = b * k;
    const std::uint64_t len = std::min<std::uint64_t>(k, data.size() - off);
    bch_encode_ecc(data.data() + off, static_cast<std::size_t>(len), code, bch.data() + b * e);
  });
  return bch;
}

// The digest is still compared after each block has decoded, since a block with too many errors
// can decode to a wrong codeword. A failed block leaves corrected as it was; a digest mismatch
// does not.
verify_result correct_and_verify(const bch_code& code, std::vector<std::uint8_t>& data,
                                 std::span<const std::uint8_t> bch, const std::uint8_t sha[32],
                                 long long& corrected) {
  const std::uint64_t k = bch_data_bytes(code);
  const std::uint64_t e = bch_ecc_bytes(code);
  const std::uint64_t blocks = data.size() / k + (data.size() % k != 0);
  std::atomic<long long> flipped{0};
  std::atomic<bool> failed{false};
  // Blocks are independent codewords, so they are decoded in parallel; each
  // corrected block is copied back over its own bytes only.
  parallel_for(blocks, [&](std::uint64_t b) {
    // One failed block settles the result, so blocks not yet begun are skipped; seeing the flag
    // late costs only wasted decoding.
    if (failed.load(std::memory_order_relaxed)) return;
    const std::uint64_t off = b * k;
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(k, data.size() - off));
    std::vector<std::uint8_t> word(len + e);
    std::memcpy(word.data(), data.data() + off, len);
    std::memcpy(word.data() + len, bch.data() + b * e, e);
    int n = 0;
    if (bch_decode_block(word.data(), word.size(), len, code, data.data() + off, &n) != 0) {
      failed = true;
      return;
    }
    flipped += n;
  });
  if (failed) return verify_result::bch_uncorrectable;
  corrected += flipped;
  std::uint8_t digest[kSha256Bytes];
  sha256_digest(data.data(), data.size(), digest);
  return std::memcmp(digest, sha, kSha256Bytes) == 0 ? verify_result::ok : verify_result::sha_mismatch;
}


void encode_chunk(std::span<const std::uint8_t> data, const bch_code& code, int parity_count,
                  const std::array<std::uint8_t*, 8>& planes, const std::array<std::uint8_t*, 3>& rows,
                  std::uint8_t* bch) {
  // The planes come first because the parity rows are computed from them. Entries of rows from
  // parity_count on are not touched.
  to_bit_planes(data.data(), data.size(), planes);
  const std::size_t len = static_cast<std::size_t>(stripe_len_for(data.size()));
  std::array<const std::uint8_t*, 8> in;
  for (int k = 0; k < 8; ++k) in[k] = planes[k];
  for (int p = 0; p < parity_count; ++p) compute_parity_row(p, in, len, rows[p]);
  encode_chunk_bch(data, code, bch);
}

void encode_chunk_bch(std::span<const std::uint8_t> data, const bch_code& code, std::uint8_t* bch) {
  const std::uint64_t k = bch_data_bytes(code);
  const std::uint64_t e = bch_ecc_bytes(code);
  for (std::uint64_t off = 0, b = 0; off < data.size(); off += k, ++b)
    bch_encode_ecc(data.data() + off, static_cast<std::size_t>(std::min<std::uint64_t>(k, data.size() - off)), code,
                   bch + b * e);
}

int correct_chunk(std::span<std::uint8_t> data, std::span<const std::uint8_t> bch, const bch_code& code,
                  long long& corrected, std::vector<byte_range>* failed, std::vector<byte_range>* doubtful) {
  const std::uint64_t k = bch_data_bytes(code);
  const std::uint64_t e = bch_ecc_bytes(code);
  for (std::uint64_t off = 0, b = 0; off < data.size(); off += k, ++b) {
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(k, data.size() - off));
    int n = 0;
    if (bch_correct_block(data.data() + off, len, bch.data() + b * e, code, &n) != 0) {
      if (!failed) return -1;
      note_range(*failed, off, len);
      continue;
    }
    if (doubtful && n > code.t / 2) note_range(*doubtful, off, len);
    corrected += n;
  }
  return 0;
}

void encode_whole_file(std::span<const std::uint8_t> data, const bch_code& code, int parity_count,
                       whole_encoding& out) {
  const std::size_t stripe_len = static_cast<std::size_t>(stripe_len_for(data.size()));
  for (auto& plane : out.planes) plane.assign(stripe_len, 0);
  sha256_digest(data.data(), data.size(), out.sha256);
  out.bch = file_bch_bytes(data, code);
  std::array<std::uint8_t*, 8> planes;
  std::array<const std::uint8_t*, 8> in;
  // Both arrays point at the same buffers: to_bit_planes fills them through planes, then the rows
  // read them through in.
  for (int k = 0; k < 8; ++k) in[k] = planes[k] = out.planes[k].data();
  to_bit_planes(data.data(), data.size(), planes);
  for (int p = 0; p < parity_count; ++p) {
    out.rows[p].assign(stripe_len, 0);
    compute_parity_row(p, in, stripe_len, out.rows[p].data());
  }
}
