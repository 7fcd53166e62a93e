// Getting a stored file back: locate its record, load its span, repair the
// stripes that are dead for it from the parity rows, and verify: correct
// bit errors block by block and prove the bytes against the stored
// SHA-256. Shared by read, check and the data phase of -rebuild. Nothing
// here writes to the volume.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "format/volume.h"
#include "pipeline/stream.h"

inline constexpr std::size_t kRetrieveMessageBytes = 256;

// A hypothesis over a file's whole span, beyond what the plain retrieval
// and the slow path try block by block: two stripes exchanged (plane k
// read from stripe source[k]), a stripe taken as lost although it holds
// the span (erased), or only some of the parity rows (rows, bit r for row
// r). The plain one is none of these.
struct span_hypothesis {
  std::array<std::uint8_t, 8> source{0, 1, 2, 3, 4, 5, 6, 7};
  std::array<bool, 8> erased{};
  unsigned rows = 7;
};

struct retrieved_file {
  std::vector<std::uint8_t> data;  // the verified bytes (whole-file retrieval only)
  std::uint64_t size = 0;          // the file's size
  long long corrected = 0;         // bits the BCH decoder flipped
  int rebuilt = 0;                 // data stripes rebuilt from parity
  file_record record;              // the record the bytes were proved against
  int record_stripe = -1;          // the parity stripe it came from
  int sink_errno = 0;              // why the sink refused a chunk, when it did
  bool healed = false;             // the bytes came through the slow path (heal.h)
  unsigned from_rows = 0;          // bit k: some of data stripe k's bytes came from the parity rows
  bool interrupted = false;        // a signal stopped the retrieval: nothing is known of the file
  bool not_found = false;          // no copy of the index read holds the name
  span_hypothesis used;            // what the verified bytes were proved under (replayed by a second pass)
};

// Retrieves name from a volume opened with its data stripes (scanning the
// parity stripes' copies of the index as it needs them), streaming it
// through sink (none: only verified). The sink sees each chunk before the
// digest is known. 0 with out filled (out.data stays empty), or -1 with
// one message (at most 255 characters) in msg; where the sink refused a
// chunk, -1 with out.sink_errno set and msg empty; where a signal asked the
// run to stop, -1 with out.interrupted set (and "interrupted" in msg): no
// verdict on the file.
//
// The plain retrieval runs first; only when its blocks or its digest fail
// does the slow path (heal.h) run, over everything the volume holds, so a
// file that reads back plainly always reads back exactly as it did. With
// heal_at_once (a sink that cannot take a chunk twice, after a proof that
// needed the slow path) the slow path runs from the start.
//
// Where the first record of the name fails in a way another stripe's copy
// may not (its BCH bytes unreadable, bytes or a digest that do not
// verify), each other stripe's record of the name is tried through the
// slow path. from_stripe (with heal_at_once, for the write after a proof)
// takes that stripe's record at once.
//
// Where all of that fails on the bytes (BCH or the digest), hypotheses
// over the whole span follow, each a file pass judged by the digest: each
// pair of stripes exchanged, each stripe taken as lost, each proper subset
// of the parity rows (so that a row more never makes a file unreadable
// that read back without it). replay (with from_stripe, for the write
// after a proof) takes the one a proof found at once.
int retrieve_file(opened_volume& vol, const char* name, const chunk_sink& sink, retrieved_file& out,
                  char msg[kRetrieveMessageBytes], bool heal_at_once = false, int from_stripe = -1,
                  const span_hypothesis* replay = nullptr);

// The same retrieval over the whole file held in memory at once (out.data):
// the yardstick the streamed one is tested against.
int retrieve_file_whole(opened_volume& vol, const char* name, retrieved_file& out, char msg[kRetrieveMessageBytes]);
