// BCH codec throughput: encoding a file block by block (the word kernel and
// the byte-step reference side by side), decoding intact blocks (the path
// of every healthy read), and decoding blocks with bit errors: t (the most
// a block corrects) and t + 1 (a block that cannot be corrected), full
// length and short.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bch/bch.h"
#include "bch/encoder.h"
#include "bch/joint.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using ecc_fn = void (*)(const std::uint8_t*, std::size_t, const bch_encoder&, std::uint8_t*);

bytes random_bytes(std::size_t len, std::uint32_t seed) {
  std::mt19937 rng(seed);
  bytes b(len);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// The ECC bytes of a 1 MiB file cut into blocks of min(block, K) bytes, as
// `write` makes them.
void encode_file(benchmark::State& state, ecc_fn fn) {
  const bch_code& c = *bch_code_by_id(static_cast<std::uint16_t>(state.range(0)));
  const bch_encoder& enc = bch_encoder_for(c);
  const std::size_t K = bch_data_bytes(c);
  const std::size_t block = state.range(1) > 0 ? std::min<std::size_t>(K, state.range(1)) : K;
  const bytes data = random_bytes(std::size_t{1} << 20, 1);
  bytes ecc(bch_ecc_bytes(c) * (data.size() / block + 1));
  for (auto _ : state) {
    std::uint8_t* out = ecc.data();
    for (std::size_t off = 0; off < data.size(); off += block, out += enc.ecc_bytes)
      fn(data.data() + off, std::min(block, data.size() - off), enc, out);
    benchmark::DoNotOptimize(ecc.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.SetLabel("block " + std::to_string(block));
}

void BM_EncodeFile(benchmark::State& state) { encode_file(state, bch_encode_ecc_with); }
void BM_EncodeFile_ref(benchmark::State& state) { encode_file(state, bch_encode_ecc_ref); }

// {code, block}: block 0 means K.
void encode_args(benchmark::internal::Benchmark* b) {
  for (int id : {0x01, 0x11, 0x2c, 0x52}) b->Args({id, 0});
  for (int block : {64, 512, 4096}) b->Args({0x2c, block});
}
BENCHMARK(BM_EncodeFile)->Apply(encode_args);
BENCHMARK(BM_EncodeFile_ref)->Apply(encode_args);

// The remainder of one full-length received block: the whole cost of an
// intact decode but the copy to out.
void remainder_block(benchmark::State& state, bool ref) {
  const bch_code& c = *bch_code_by_id(static_cast<std::uint16_t>(state.range(0)));
  const bch_encoder& enc = bch_encoder_for(c);
  const std::size_t L = bch_data_bytes(c);
  bytes word = random_bytes(L + enc.ecc_bytes, 2);
  bch_encode_block(word.data(), L, c, word.data());
  std::uint8_t reg[kBchMaxEccBytes];
  for (auto _ : state) {
    (ref ? bch_remainder_ref : bch_remainder)(word.data(), L, word.data() + L, enc, reg);
    benchmark::DoNotOptimize(reg);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * L));
}
void BM_Remainder(benchmark::State& state) { remainder_block(state, false); }
void BM_Remainder_ref(benchmark::State& state) { remainder_block(state, true); }
BENCHMARK(BM_Remainder)->Arg(0x01)->Arg(0x2c)->Arg(0x52);
BENCHMARK(BM_Remainder_ref)->Arg(0x01)->Arg(0x2c)->Arg(0x52);

// One block of `block` data bytes (0: K) with `flips` random bit errors,
// decoded repeatedly. With at most t flips the decode must correct them all;
// beyond t it usually fails, and the time of that failure is what counts.
void decode_block(benchmark::State& state, int flips, std::size_t block) {
  const bch_code& c = *bch_code_by_id(static_cast<std::uint16_t>(state.range(0)));
  const std::size_t K = bch_data_bytes(c);
  const std::size_t L = block > 0 ? std::min(block, K) : K;
  const bytes data = random_bytes(L, 2);
  bytes word(L + bch_ecc_bytes(c));
  bch_encode_block(data.data(), L, c, word.data());
  std::mt19937 rng(3);
  std::set<std::size_t> pos;
  while (pos.size() < std::size_t(flips)) pos.insert(rng() % (8 * L + c.ecc_bits));
  for (std::size_t p : pos) word[p / 8] ^= static_cast<std::uint8_t>(0x80u >> (p % 8));
  bytes out(L);
  int corrected = 0;
  int rc = 0;
  for (auto _ : state) {
    rc = bch_decode_block(word.data(), word.size(), L, c, out.data(), &corrected);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(out.data());
  }
  if (flips <= c.t && (rc != 0 || corrected != flips)) state.SkipWithError("wrong correction");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * L));
  state.SetLabel(std::string(rc == 0 ? "corrected " : "failed ") + std::to_string(corrected) +
                 ", block " + std::to_string(L));
}

int t_of(const benchmark::State& state) {
  return bch_code_by_id(static_cast<std::uint16_t>(state.range(0)))->t;
}

void BM_DecodeIntact(benchmark::State& state) { decode_block(state, 0, 0); }
void BM_DecodeOneError(benchmark::State& state) { decode_block(state, 1, 0); }
void BM_DecodeTErrors(benchmark::State& state) { decode_block(state, t_of(state), 0); }
void BM_DecodeTPlus1Errors(benchmark::State& state) { decode_block(state, t_of(state) + 1, 0); }
// {code, block bytes}: short blocks, where walking every position is cheap.
void BM_DecodeTErrorsShort(benchmark::State& state) {
  decode_block(state, t_of(state), static_cast<std::size_t>(state.range(1)));
}
void BM_DecodeTPlus1ErrorsShort(benchmark::State& state) {
  decode_block(state, t_of(state) + 1, static_cast<std::size_t>(state.range(1)));
}

// 0x2c and 0x2e: m = 16 (t = 8, 32); 0x3a: m = 18; 0x4c: m = 21; 0x4d and
// 0x52: m = 22 (t = 1, 32).
void decode_error_args(benchmark::internal::Benchmark* b) {
  for (int id : {0x01, 0x2c, 0x2e, 0x3a, 0x4c, 0x4d, 0x52}) b->Arg(id);
  b->Unit(benchmark::kMicrosecond);
}
void decode_short_args(benchmark::internal::Benchmark* b) {
  for (int id : {0x0b, 0x2c, 0x2e, 0x52})
    for (int block : {64, 512, 2048}) b->Args({id, block});
  b->Unit(benchmark::kMicrosecond);
}
// The joint decode of one full block of code 0x2c (t = 8, W = 128) with
// one flip in each of f named bytes, far past t; with beside, one error
// more the row does not name (two flips in one byte), found through the
// left null space.
void BM_JointDecode(benchmark::State& state) {
  const bch_code& c = *bch_code_by_id(0x2c);
  const std::size_t K = bch_data_bytes(c);
  const std::size_t f = static_cast<std::size_t>(state.range(0));
  const bool beside = state.range(1) != 0;
  const bytes good = random_bytes(K, 7);
  bytes ecc(bch_ecc_bytes(c));
  bch_encode_ecc(good.data(), K, c, ecc.data());
  std::mt19937 rng(8);
  std::set<std::uint32_t> picked;
  while (picked.size() < f) picked.insert(static_cast<std::uint32_t>(rng() % K));
  const std::vector<std::uint32_t> named(picked.begin(), picked.end());
  bytes bad = good;
  for (std::uint32_t i : named) bad[i] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
  if (beside) {
    std::uint32_t other = 0;
    while (picked.count(other)) ++other;
    bad[other] ^= 0x11;
  }
  bytes work;
  for (auto _ : state) {
    work = bad;
    int n = 0;
    if (bch_joint_decode(work.data(), K, ecc.data(), c, named, 40, &n) != 0 || work != good) {
      state.SkipWithError("not decoded");
      break;
    }
    benchmark::DoNotOptimize(work.data());
  }
}
BENCHMARK(BM_JointDecode)->Args({8, 0})->Args({14, 0})->Args({18, 0})->Args({8, 1})->Unit(benchmark::kMicrosecond);

// With a stripe lost and a row left over: n wrong positions, each a group
// of 4 candidate bit patterns of its eight bytes, one true.
void BM_JointDecodeGroups(benchmark::State& state) {
  const bch_code& c = *bch_code_by_id(0x2c);
  const std::size_t K = bch_data_bytes(c);
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const bytes good = random_bytes(K, 9);
  bytes ecc(bch_ecc_bytes(c));
  bch_encode_ecc(good.data(), K, c, ecc.data());
  std::mt19937 rng(10);
  std::vector<std::vector<joint_candidate>> candidates(n);
  std::vector<joint_group> groups;
  bytes bad = good;
  for (std::size_t g = 0; g < n; ++g) {
    const std::int64_t first = static_cast<std::int64_t>(8 * (rng() % (K / 8)));
    for (int k = 0; k < 4; ++k) {
      joint_candidate cand;
      cand.first = first;
      cand.mask[rng() % 8] = static_cast<std::uint8_t>(1u << (rng() % 8) | 1u << 3);
      candidates[g].push_back(cand);
    }
    const joint_candidate& truth = candidates[g][rng() % 4];
    for (std::size_t i = 0; i < 8; ++i) bad[static_cast<std::size_t>(truth.first) + i] ^= truth.mask[i];
    groups.push_back({candidates[g]});
  }
  bytes work;
  for (auto _ : state) {
    work = bad;
    int flips = 0;
    if (bch_joint_decode_groups(work.data(), K, ecc.data(), c, groups, 40, &flips) != 0 || work != good) {
      state.SkipWithError("not decoded");
      break;
    }
    benchmark::DoNotOptimize(work.data());
  }
}
BENCHMARK(BM_JointDecodeGroups)->Arg(6)->Arg(12)->Arg(20)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_DecodeIntact)->Arg(0x01)->Arg(0x2c)->Arg(0x52);
BENCHMARK(BM_DecodeOneError)->Arg(0x2c)->Arg(0x52)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeTErrors)->Apply(decode_error_args);
BENCHMARK(BM_DecodeTPlus1Errors)->Apply(decode_error_args);
BENCHMARK(BM_DecodeTErrorsShort)->Apply(decode_short_args);
BENCHMARK(BM_DecodeTPlus1ErrorsShort)->Apply(decode_short_args);

}  // namespace
