// Getting a stored file back: locate its record, load its span, repair the
// stripes that are dead for it from the parity rows, and verify: correct
// bit errors block by block and prove the bytes against the stored
// SHA-256. Shared by read, check and the data phase of -rebuild. Nothing
// here writes to the volume.
#pragma once

#include <cstdint>
#include <vector>

#include "format/volume.h"

inline constexpr std::size_t kRetrieveMessageBytes = 256;

struct retrieved_file {
  std::vector<std::uint8_t> data;  // the verified bytes
  long long corrected = 0;         // bits the BCH decoder flipped
  int rebuilt = 0;                 // data stripes rebuilt from parity
  file_record record;              // the record the bytes were proved against
  int record_stripe = -1;          // the parity stripe it came from
};

// Retrieves name from a volume opened with its data stripes (scanning the
// parity stripes' copies of the index as it needs them). 0 with out
// filled, or -1 with one message (at most 255 characters) in msg.
int retrieve_file(opened_volume& vol, const char* name, retrieved_file& out, char msg[kRetrieveMessageBytes]);
