// Getting a stored file back: locate its record, load its span, repair the
// stripes that are dead for it from the parity rows, and verify: correct
// bit errors block by block and prove the bytes against the stored
// SHA-256. Shared by read, check and the data phase of -rebuild. Nothing
// here writes to the volume.
#pragma once

#include <cstdint>
#include <vector>

#include "format/volume.h"
#include "pipeline/stream.h"

inline constexpr std::size_t kRetrieveMessageBytes = 256;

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
int retrieve_file(opened_volume& vol, const char* name, const chunk_sink& sink, retrieved_file& out,
                  char msg[kRetrieveMessageBytes], bool heal_at_once = false, int from_stripe = -1);

// The same retrieval over the whole file held in memory at once (out.data):
// the yardstick the streamed one is tested against.
int retrieve_file_whole(opened_volume& vol, const char* name, retrieved_file& out, char msg[kRetrieveMessageBytes]);
