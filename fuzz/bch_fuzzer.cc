// Feeds arbitrary received words to the BCH decoder. The first byte picks
// the code, the rest is the codeword. A decode that succeeds must report at
// most t flips, and its data re-encoded must be exactly as many bits away
// from the received word as it said it flipped.
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "bch/bch.h"

namespace {

// Codes up to m = 16 only: a received word for m = 22 can be half a
// megabyte and a single decode with errors takes a fraction of a second,
// which starves the fuzzer of iterations without adding paths.
constexpr std::uint16_t kMaxFuzzedId = 0x2e;
constexpr std::size_t kMaxInput = 8192 + 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > kMaxInput) return 0;
  const bch_code* code = bch_code_by_id(static_cast<std::uint16_t>(1 + data[0] % kMaxFuzzedId));
  const std::uint8_t* word = data + 1;
  const std::size_t len = size - 1;
  const std::size_t e = bch_ecc_bytes(*code);
  if (len < e) {
    // A size that is not L + E must fail.
    std::vector<std::uint8_t> out(1);
    if (bch_decode_block(word, len, 0, *code, out.data(), nullptr) == 0) std::abort();
    return 0;
  }
  const std::size_t l = len - e;
  std::vector<std::uint8_t> out(l + 1);
  int corrected = -1;
  if (bch_decode_block(word, len, l, *code, out.data(), &corrected) != 0) return 0;
  // A block longer than K is never accepted.
  if (l > bch_data_bytes(*code) || corrected < 0 || corrected > code->t) std::abort();
  std::vector<std::uint8_t> ecc(e);
  bch_encode_ecc(out.data(), l, *code, ecc.data());
  // Count the code bits that differ; the padding bits of the last ECC byte
  // are never code bits.
  int distance = 0;
  for (std::size_t i = 0; i < l; ++i) distance += std::popcount(static_cast<unsigned>(out[i] ^ word[i]));
  const unsigned pad = 8 * e - code->ecc_bits;
  for (std::size_t i = 0; i < e; ++i) {
    unsigned diff = ecc[i] ^ word[l + i];
    if (i == e - 1) diff &= 0xffu << pad;
    distance += std::popcount(diff & 0xffu);
  }
  if (distance != corrected) std::abort();
  return 0;
}
