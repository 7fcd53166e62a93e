// Getting a stored file back: locate its record, load its span, repair the
// stripes that are dead for it from the parity rows, and verify: correct
// bit errors block by block and prove the bytes against the stored
// SHA-256. Shared by read, check, -rebuild and the scrub; the order of its
// hypotheses is in recovery.md. Nothing here writes to the volume.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "format/volume.h"
#include "pipeline/stream.h"
#include "recovery/verdict.h"

// A hypothesis over a file's whole span, beyond what the plain retrieval
// and the slow path try block by block: two stripes exchanged (plane k
// read from stripe source[k]), a stripe taken as lost although it holds
// the span (erased), or only some of the parity rows (rows, bit r for row
// r). The plain one is none of these. located_first: through the slow
// path, the bits a row left over places are tried before any other
// hypothesis of a block (heal_inputs::located_first).
struct span_hypothesis {
  std::array<std::uint8_t, 8> source{0, 1, 2, 3, 4, 5, 6, 7};
  std::array<bool, 8> erased{};
  unsigned rows = 7;
  bool located_first = false;
};

// One chunk of a proof: where it lies in the file, the SHA-256 of its
// verified bytes, and what was found there. Fixed in size, so a proof
// costs the same memory whatever the damage.
struct chunk_proof {
  std::uint64_t offset = 0, length = 0;
  std::array<std::uint8_t, kSha256Bytes> sha256{};
  chunk_facts facts;
};

struct retrieved_file {
  std::vector<std::uint8_t> data;  // the verified bytes (whole-file retrieval only)
  std::uint64_t size = 0;          // the file's size
  long long corrected = 0;         // bits the BCH decoder flipped
  int rebuilt = 0;                 // data stripes rebuilt from parity
  file_record record;              // the record the bytes were proved against
  int record_stripe = -1;          // the parity stripe it came from
  bool healed = false;             // the bytes came through the slow path (heal.h)
  unsigned from_rows = 0;          // bit k: some of data stripe k's bytes came from the parity rows
  // Entry k: the error of a read of data stripe k that failed part-way
  // (its bytes then came from the rows), 0 where none did.
  std::array<int, kDataStripes> read_errno{};
  span_hypothesis used;            // what the verified bytes were proved under (replayed by a second pass)
  // With retrieve_options::keep_proof, once verified: each chunk of the
  // pass that verified, in order.
  std::vector<chunk_proof> chunks;
};

// How a retrieval runs: the slow path from the start (a sink that cannot
// take a chunk twice, after a proof that needed it), through one parity
// stripe's record of the name at once, and the hypothesis a proof found
// replayed (span_hypothesis).
struct retrieve_options {
  bool heal_at_once = false;
  int from_stripe = -1;
  const span_hypothesis* replay = nullptr;
  bool keep_proof = false;  // fill retrieved_file::chunks (each chunk digested once more)
};

// Retrieves name from a volume opened with its data stripes (scanning the
// parity stripes' copies of the index as it needs them), streaming it
// through sink (none: only verified). The sink sees each chunk before the
// digest is known, the chunks of every attempt: the last attempt that ran
// whole is the verified one. The verdict says what was concluded; out is
// filled when it is verified (out.data stays empty).
//
// The plain retrieval runs first; only when its blocks or its digest fail
// does the slow path (heal.h) run, over everything the volume holds, so a
// file that reads back plainly always reads back exactly as it did.
// Where the first record of the name fails in a way another stripe's copy
// may not (its BCH bytes unreadable, bytes or a digest that do not
// verify), each other stripe's record of the name is tried through the
// slow path. Where all of that fails on the bytes (BCH or the digest),
// hypotheses over the whole span follow, each a file pass judged by the
// digest: each pair of stripes exchanged, each stripe taken as lost, each
// proper subset of the parity rows (so that a row more never makes a file
// unreadable that read back without it).
verdict retrieve_file(opened_volume& vol, const char* name, const chunk_sink& sink, retrieved_file& out,
                      const retrieve_options& options = {});

// Runs a proof (retrieved with keep_proof) again, for a writer in place:
// the same record, rows and hypothesis, each chunk handed to sink only
// once its bytes are the very ones proved (their SHA-256 the chunk's), so
// that nothing the proof did not see is written. Verified when every
// chunk was the proof's and the digest matched again; changed where the
// bytes or the record are not those proved (the volume changed since: a
// sink that writes then has written only proved chunks, each whole).
verdict replay_proof(opened_volume& vol, const retrieved_file& proof, const chunk_sink& sink);

// The record retrieval proves name against first: the first parity stripe
// (in configuration order) whose own index holds the name, and its first
// record of it (stripe set); nullptr when none does.
const file_record* find_file_record(opened_volume& vol, const char* name, int& stripe);

// The same retrieval over the whole file held in memory at once (out.data):
// the yardstick the streamed one is tested against.
verdict retrieve_file_whole(opened_volume& vol, const char* name, retrieved_file& out);
