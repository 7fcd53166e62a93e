// Getting a stored file back: find its record, load its span, rebuild the
// stripes that are dead for it, correct bit errors block by block and prove
// the bytes against the stored SHA-256. Shared by read, check and the
// verification step of -rebuild. Nothing here writes to the volume.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "cli/config.h"
#include "format/record.h"

inline constexpr std::size_t kRetrieveMessageBytes = 256;

struct retrieved_file {
  std::vector<std::uint8_t> data;  // the verified bytes
  long long corrected = 0;         // bits the BCH decoder flipped
  int rebuilt = 0;                 // data stripes rebuilt from parity
  file_record record;              // the record the bytes were proved against
  int record_stripe = -1;          // the parity stripe it came from
};

// Each parity stripe's own index, scanned once; a stripe that cannot be
// opened has an empty one.
struct parity_indexes {
  volume_index of[kMaxParityStripes];
};
void scan_parity_indexes(const volume_config& cfg, parity_indexes& out);

// 0 with out filled, or -1 with one message (at most 255 characters) in msg.
int retrieve_file(const volume_config& cfg, const char* name, retrieved_file& out,
                  char msg[kRetrieveMessageBytes]);

// The same retrieval over indexes already scanned.
int retrieve_from(const volume_config& cfg, const parity_indexes& indexes, const char* name,
                  retrieved_file& out, char msg[kRetrieveMessageBytes]);

