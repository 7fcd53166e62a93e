// The proof retrieval keeps: per chunk of the pass that verified, the
// SHA-256 of the verified bytes and what was found there; and its replay,
// which hands on only chunks whose bytes are the ones proved.
#include <gtest/gtest.h>

#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "bch/code_table.h"
#include "cli/config.h"
#include "digest/sha256.h"
#include "format/volume.h"
#include "io/workers.h"
#include "pipeline/chunking.h"
#include "pipeline/heal.h"
#include "recovery/retrieve.h"
#include "support/e2e.h"

namespace {

std::array<std::uint8_t, kSha256Bytes> digest_of(const std::string& bytes, std::uint64_t at, std::uint64_t n) {
  std::array<std::uint8_t, kSha256Bytes> d{};
  sha256_digest(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, static_cast<std::size_t>(n), d.data());
  return d;
}

class ProofTest : public VolumeTest {
 protected:
  // A small code (K = 122 bytes, a unit of 488 file bytes), so a file of a
  // few KiB has many chunks; the file ends inside a group (5 bytes into
  // its last), so its last plane bytes carry padding bits.
  void SetUp() override {
    VolumeTest::SetUp();
    write_config(3, "0x0a", 3);
    init_volume();
    unit_ = std::lcm<std::uint64_t>(bch_data_bytes(*bch_code_by_id(0x0a)), 8);
    const std::uint32_t seed = 20261231;
    std::printf("proof test seed %u\n", seed);
    bytes_ = random_bytes(9 * unit_ + 5, seed);
    write_file(path("in"), bytes_);
    const run_result r = ps({"write", "in", "a"});
    ASSERT_EQ(r.status, 0) << r.err;
    set_chunk_target(2 * unit_);
  }
  void TearDown() override {
    set_chunk_target(0);
    set_worker_count(0);
    VolumeTest::TearDown();
  }

  // Proves file a (the volume's first, at stripe offset 0), keeping the
  // proof; the bytes the sink saw of the last attempt in got.
  verdict prove(retrieved_file& proof, std::string* got = nullptr) {
    in_dir here(dir_);
    volume_config cfg;
    EXPECT_EQ(load_config(cfg, "vol.cfg"), 0);
    opened_volume vol;
    open_volume_for_lookup(cfg, vol);
    retrieve_options keep;
    keep.keep_proof = true;
    if (got) got->assign(bytes_.size(), '\0');
    return retrieve_file(
        vol, "a",
        [&](const pass_chunk& c) {
          if (got) std::copy(c.bytes.begin(), c.bytes.end(), got->begin() + static_cast<std::ptrdiff_t>(c.offset));
          return 0;
        },
        proof, keep);
  }

  // Replays proof; the offsets of the chunks the sink was handed.
  verdict replay(const retrieved_file& proof, std::vector<std::uint64_t>& handed) {
    in_dir here(dir_);
    volume_config cfg;
    EXPECT_EQ(load_config(cfg, "vol.cfg"), 0);
    opened_volume vol;
    open_volume_for_lookup(cfg, vol);
    handed.clear();
    return replay_proof(vol, proof, [&](const pass_chunk& c) {
      handed.push_back(c.offset);
      return 0;
    });
  }

  // Flips bit k of file byte b: stripe k, plane byte b / 8, bit b % 8.
  void flip_file_bit(std::uint64_t b, int k) {
    std::string s = read_file(stripe(k));
    s[b / 8] = static_cast<char>(s[b / 8] ^ (1 << (b % 8)));
    write_file(stripe(k), s);
  }

  std::uint64_t unit_ = 0;
  std::string bytes_;
};

// Every chunk of the verified pass, in order and without gaps, digested as
// the stored bytes are, in every chunk size and worker count; nothing found.
TEST_F(ProofTest, AHealthyFileHasEachChunkDigestedAndNothingFound) {
  for (const std::uint64_t units : {std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{1} << 30})
    for (const unsigned workers : {1u, 8u}) {
      SCOPED_TRACE(strf("chunks of %llu units, %u workers", static_cast<unsigned long long>(units), workers));
      set_chunk_target(units * unit_);
      set_worker_count(workers);
      retrieved_file proof;
      ASSERT_TRUE(prove(proof).ok());
      ASSERT_FALSE(proof.chunks.empty());
      std::uint64_t at = 0;
      for (const chunk_proof& c : proof.chunks) {
        EXPECT_EQ(c.offset, at);
        EXPECT_EQ(c.sha256, digest_of(bytes_, c.offset, c.length));
        EXPECT_EQ(c.facts.corrected, 0);
        EXPECT_EQ(c.facts.solved | c.facts.wrong | c.facts.padding, 0);
        EXPECT_EQ(c.facts.hypotheses, 0u);
        EXPECT_EQ(c.facts.changed_count, 0);
        at += c.length;
      }
      EXPECT_EQ(at, bytes_.size());
    }
}

// What the proof says of each chunk follows the damage: the stripe and the
// bytes a flip hit, a lost stripe solved everywhere, padding bits seen
// apart from the file's bits, a garbage range healed by the slow path and
// covered by the ranges it names. The bytes are right in every case.
TEST_F(ProofTest, EachChunkSaysWhatWasFound) {
  const std::string fresh_stripe2 = read_file(stripe(2));
  const std::uint64_t last_group = bytes_.size() / 8;  // the plane byte holding the padding
  struct damage_case {
    const char* what;
    std::function<void()> damage;
    // Per chunk: what it must say (chunks the damage misses say nothing).
    std::function<void(const chunk_proof&)> expect;
  };
  const std::uint64_t garbage_at = 3 * unit_ / 8 + 5, garbage_len = 20;  // plane bytes of stripe 2
  const damage_case cases[] = {
      {"a bit flipped", [&] { flip_file_bit(700, 3); },
       [&](const chunk_proof& c) {
         const bool hit = c.offset <= 700 && 700 < c.offset + c.length;
         EXPECT_EQ(c.facts.corrected, hit ? 1 : 0);
         EXPECT_EQ(c.facts.wrong, hit ? 1u << 3 : 0u);
         EXPECT_EQ(c.facts.changed_count, hit ? 1 : 0);
         if (hit) {
           EXPECT_EQ(c.facts.changed[0].offset, 700u);
           EXPECT_EQ(c.facts.changed[0].length, 1u);
         }
         EXPECT_EQ(c.facts.solved | c.facts.padding, 0);
       }},
      {"a stripe lost", [&] { std::remove(stripe(5).c_str()); },
       [&](const chunk_proof& c) {
         EXPECT_EQ(c.facts.solved, 1u << 5);
         EXPECT_EQ(c.facts.wrong | c.facts.padding, 0);
         EXPECT_EQ(c.facts.corrected, 0);
       }},
      {"a padding bit set",
       [&] {
         std::string s = read_file(stripe(0));
         s[last_group] = static_cast<char>(s[last_group] ^ 0x40);  // file byte 8 * last_group + 6: past the end
         write_file(stripe(0), s);
       },
       [&](const chunk_proof& c) {
         const bool last = c.offset + c.length == bytes_.size();
         EXPECT_EQ(c.facts.padding, last ? 1u : 0u);
         EXPECT_EQ(c.facts.wrong | c.facts.solved, 0);
         EXPECT_EQ(c.facts.corrected, 0);
       }},
      {"a garbage range",
       [&] {
         std::string s = fresh_stripe2;
         for (std::uint64_t i = 0; i < garbage_len; ++i) s[garbage_at + i] = static_cast<char>(~s[garbage_at + i]);
         write_file(stripe(2), s);
       },
       [&](const chunk_proof& c) {
         const std::uint64_t from = garbage_at * 8, to = (garbage_at + garbage_len) * 8;
         const bool hit = c.offset < to && from < c.offset + c.length;
         if (!hit) {
           EXPECT_EQ(c.facts.wrong | c.facts.solved, 0);
           EXPECT_EQ(c.facts.changed_count, 0);
           return;
         }
         EXPECT_NE(c.facts.hypotheses, 0u);
         EXPECT_EQ(c.facts.wrong, 1u << 2);
         ASSERT_GT(c.facts.changed_count, 0);
         for (int i = 0; i < c.facts.changed_count; ++i) {
           EXPECT_GE(c.facts.changed[i].offset, std::max(from, c.offset));
           EXPECT_LE(c.facts.changed[i].end(), std::min(to, c.offset + c.length));
         }
       }},
  };
  const std::map<std::string, std::string> fresh = snapshot_dir(dir_);
  for (const damage_case& d : cases) {
    SCOPED_TRACE(d.what);
    restore_dir(dir_, fresh);
    d.damage();
    retrieved_file proof;
    std::string got;
    ASSERT_TRUE(prove(proof, &got).ok());
    EXPECT_EQ(got, bytes_);
    for (const chunk_proof& c : proof.chunks) {
      SCOPED_TRACE(strf("chunk at %llu", static_cast<unsigned long long>(c.offset)));
      EXPECT_EQ(c.sha256, digest_of(bytes_, c.offset, c.length));
      d.expect(c);
    }
  }
}

// A replay hands on every chunk of a proof of the bytes on disk (a flip
// since the proof changes nothing: the bytes proved are the same), and
// stops before the first chunk that is not the proof's, or says so when
// the record is not the one proved.
TEST_F(ProofTest, AReplayHandsOnOnlyTheChunksProved) {
  retrieved_file proof;
  ASSERT_TRUE(prove(proof).ok());
  ASSERT_GE(proof.chunks.size(), 3u);
  std::vector<std::uint64_t> all;
  for (const chunk_proof& c : proof.chunks) all.push_back(c.offset);

  std::vector<std::uint64_t> handed;
  EXPECT_TRUE(replay(proof, handed).ok());
  EXPECT_EQ(handed, all);
  flip_file_bit(1000, 6);
  EXPECT_TRUE(replay(proof, handed).ok());
  EXPECT_EQ(handed, all);

  retrieved_file other = proof;
  other.chunks[2].sha256[0] ^= 1;
  EXPECT_EQ(replay(other, handed).kind, verdict_kind::changed);
  EXPECT_EQ(handed, std::vector<std::uint64_t>(all.begin(), all.begin() + 2));

  other = proof;
  other.chunks.pop_back();
  EXPECT_EQ(replay(other, handed).kind, verdict_kind::changed);

  other = proof;
  other.record.sha256[0] ^= 1;
  EXPECT_EQ(replay(other, handed).kind, verdict_kind::changed);
}

}  // namespace
