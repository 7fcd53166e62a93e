// One pass over a stored file's span, chunk by chunk: the stripes' bytes
// read (and the parity rows that solve the ones not read), the unread
// stripes solved, and, when asked, the bytes corrected block by block with
// one record's BCH bytes and digested in order. Each chunk then reaches a
// sink. Retrieval makes one such pass per dead set; a repair that tries a
// hypothesis at a time makes one per hypothesis. Memory is a few chunks
// whatever the file's size; a pass that fails says where. Each pass counts
// its chunks' file bytes on the run's progress line as the current item,
// from its start, through set_pass_progress.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>

#include "digest/sha256.h"
#include "format/volume.h"
#include "pipeline/heal.h"

struct span_pass {
  const opened_volume* vol = nullptr;  // opened with its data stripes
  std::int64_t stripe_off = 0;         // the span: stripe_len bytes of each stripe at stripe_off
  std::uint64_t stripe_len = 0;
  // The file's bytes. Used, with stripe_len its stripe_len_for, whenever the
  // pass reads BCH bytes, corrects or digests; a pass of planes alone goes
  // by stripe_len (a record whose size does not fit may still be copied).
  std::uint64_t size = 0;
  // Stripes not read. With rows for as many of them, they are solved from
  // the rows; with none, their planes are undefined (a pass that joins the
  // planes into bytes must have them solved).
  std::array<bool, kDataStripes> unread{};
  // Plane k is read from data stripe source[k]: itself, or for the
  // hypothesis that two stripes were mounted the wrong way round, the
  // other one.
  std::array<std::uint8_t, kDataStripes> source{0, 1, 2, 3, 4, 5, 6, 7};
  // Row r read from parity stripe r through this record of it (nullptr:
  // not used).
  std::array<const file_record*, kMaxParityStripes> rows{};
  // The BCH bytes, read chunk by chunk from this record of parity stripe
  // bch_stripe (nullptr: none).
  int bch_stripe = -1;
  const file_record* bch_record = nullptr;
  bool correct = false;  // correct every block with them
  // With correct: a block that does not decode goes to the slow path
  // (heal.h), with every row these records lend (read for each chunk; one
  // that cannot be read is left out) and the BCH bytes of these other
  // records of the file, by parity stripe, after the record's own.
  bool heal = false;
  std::array<const file_record*, kMaxParityStripes> heal_rows{};
  std::array<const file_record*, kMaxParityStripes> heal_bch{};
  bool digest = false;   // digest the bytes (as corrected) in order
  // Digest each chunk's bytes (as corrected) on its own, in the parallel
  // stage, for a proof that must know later which bytes it saw.
  bool chunk_digests = false;
  // The sink takes the chunks in order (a stream), or in any order and in
  // parallel (positioned writes; then it must be safe to call so).
  bool sink_in_order = true;
  // A salvage of what can be had: with correct, a block that does not
  // decode (through the slow path, with heal) is handed on as it lies and
  // named in pass_chunk::failed, and the pass goes on; without BCH bytes
  // every block is so named. Stripes not read that the rows cannot solve
  // (fewer rows than such stripes) are taken as zeros, and no block is
  // healed then (no hypothesis has rows to spare).
  bool salvage = false;
  // Only this chunk of the plan, read, solved and corrected, with no
  // digest, no sink and no progress: a cheap test of whether a hypothesis
  // gets past a chunk where another one failed (kNoProbe: every chunk).
  static constexpr std::uint64_t kNoProbe = UINT64_MAX;
  std::uint64_t probe_chunk = kNoProbe;
  // In a probe through the slow path: the block of that chunk another pass
  // failed on, healed first (heal_inputs::first_block).
  std::size_t probe_block = heal_inputs::kNoBlock;
  bool located_first = false;  // heal_inputs::located_first
};

// What a correcting pass found in one chunk, fixed in size whatever the
// damage. Plane k's bits are stripe k's (or, under an exchange, those of
// the stripe it was read from).
struct chunk_facts {
  long long corrected = 0;   // bits the correction flipped
  std::uint8_t solved = 0;   // bit k: some of plane k came from the rows
  std::uint8_t wrong = 0;    // bit k: plane k, as read or solved, had a bit of the file wrong
  std::uint8_t padding = 0;  // bit k: plane k had a padding bit set (those handed on are clear)
  unsigned hypotheses = 0;   // heal.h's heal_hypothesis bits: how the slow path healed its blocks
  // The file bytes the correction changed, merged where they touch: the
  // first kMaxRanges, the last one stretched to cover all the others when
  // there are more (more set), so that the ranges always cover them all.
  static constexpr int kMaxRanges = 4;
  std::array<byte_range, kMaxRanges> changed{};
  int changed_count = 0;
  bool more = false;
  void note_changed(std::uint64_t at, std::uint64_t n);
};

// What a sink sees of one chunk.
struct pass_chunk {
  std::uint64_t offset = 0;        // of its bytes in the file
  std::uint64_t plane_offset = 0;  // of its share in each plane (and row)
  std::uint64_t plane_length = 0;
  std::uint64_t bch_offset = 0;    // of its BCH bytes among the file's (a pass by size)
  // The eight planes: as read or solved, or, when the pass corrects, those
  // of the corrected bytes.
  std::array<const std::uint8_t*, kDataStripes> planes{};
  // The file's bytes (when the pass corrects or digests; else empty).
  std::span<const std::uint8_t> bytes;
  // The chunk's BCH bytes as read (when the pass reads them).
  std::span<const std::uint8_t> bch;
  // The chunk's own scratch space, as large as its plane share and its
  // BCH bytes, for the sink to compute into.
  std::span<std::uint8_t> scratch;
  // What the correction found (a correcting pass; else only solved).
  chunk_facts facts;
  // The SHA-256 of its bytes (with span_pass::chunk_digests; else null).
  const std::uint8_t* sha256 = nullptr;
  // With span_pass::salvage: the file bytes of the blocks that did not
  // decode, merged, in order; the stripes not read, and whether the rows
  // could not solve them (then their planes are zeros).
  std::span<const byte_range> failed;
  // And the blocks healed only by the best of candidates nothing confirms
  // (heal.h), or decoded plainly with more than t/2 bits flipped: bytes
  // that may be wrong, which only the file's digest could prove.
  std::span<const byte_range> doubtful;
  std::uint8_t unread = 0;
  bool unsolved = false;
};

// Takes one chunk. 0, or -1 with errno set to stop the pass.
using pass_sink = std::function<int(const pass_chunk&)>;

enum class pass_end {
  done,         // every chunk passed (the digest below when asked)
  bch_failed,   // a block could not be corrected
  read_failed,  // a read failed (failed, failed_index, err)
  sink_failed,  // the sink stopped it (err)
  interrupted,  // a signal asked the run to stop (io/interrupt.h): nothing is known of the bytes
};

enum class pass_read { data, row, bch };

struct pass_result {
  pass_end end = pass_end::done;
  int err = 0;  // errno of a failed read or sink
  // A read that failed: of data stripe failed_index, of parity stripe
  // failed_index's row, or of the BCH bytes.
  pass_read failed = pass_read::data;
  int failed_index = -1;
  std::uint64_t failed_chunk = 0;
  // Through the slow path, where a block failed: that block of failed_chunk
  // (heal_inputs::kNoBlock where not known).
  std::size_t failed_block = heal_inputs::kNoBlock;
  long long corrected = 0;
  unsigned replaced = 0;  // bit k: the slow path took stripe k's bytes from the rows somewhere
  std::uint8_t digest[kSha256Bytes] = {};
};

pass_result run_span_pass(const span_pass& pass, const pass_sink& sink);

// Where passes report their progress, for a run's progress line: a pass
// starts the current item's count again, then adds each chunk's file bytes
// once it has left the last stage (from any thread). Set by the program's
// entry point; none by default.
struct pass_progress {
  void (*restart_item)() = nullptr;
  void (*add)(std::uint64_t bytes) = nullptr;
};
void set_pass_progress(const pass_progress& progress);
