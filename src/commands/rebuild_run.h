// The parts of -rebuild its phases share (rebuild.cc, rebuild_data.cc,
// rebuild_parity.cc): what one run knows about the volume, and the proofs
// of a file's bytes its trials run.
#pragma once

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands/status.h"
#include "format/record_writer.h"
#include "format/volume.h"
#include "io/temp_file.h"
#include "pipeline/span_pass.h"
#include "recovery/prove.h"
#include "ui/progress.h"
#include "ui/report.h"

namespace rebuilding {

// For one record of the index: every parity stripe's own record with the
// same footprint (span, payload lengths, name length), that stripe's copy
// of the record. Copies may differ in what only verification can judge:
// the size, the digest, the name (which the header CRC does not cover).
// Rewriting one copy after another would make the file unreadable through
// the one it had, so such differences never make a stripe damaged, a
// rewritten stripe keeps its own name, and its other fields come from the
// copy the file's bytes verify against.
struct slot {
  std::array<const file_record*, kMaxParityStripes> own{};
};

// Everything one run knows about the volume.
struct rebuild_run {
  const volume_config& cfg;
  opened_volume vol;
  volume_index index;                                    // the index the run judges by
  int index_pos = -1;                                    // the parity stripe it came from
  index_extent extent;                                   // what every stripe must hold
  std::array<std::int64_t, kDataStripes> data_size{};    // each data stripe's size, -1 when missing
  std::vector<slot> slots;                               // one per index record
  bool parity_damaged[kMaxParityStripes] = {};
  bool unverified = false;  // a file did not verify: the run ends with 3
  // The tails of an interrupted write, once recognised before the
  // assessment (a first write's, which is all there is without an index).
  bool tails_known = false;
  interrupted_write tails;
};

std::string name_of(const file_record& r);

bool same_footprint(const file_record& a, const file_record& b);

void find_slots(rebuild_run& run);

// Parity stripe q's own scan gives the index's records: the same count,
// each with the same footprint (see slot for what may differ).
bool matches_index(const rebuild_run& run, int q);

// The name parity stripe p's copy of index record i is written with: the
// stripe's own copy's where read reaches the copy by it (it is the first
// record of its name there), else the index's. A later record of a name
// is nobody's file under that name; keeping it would rewrite the damage.
std::string name_for(const rebuild_run& run, std::size_t i, int p);

// After a parity stripe was replaced: its copy is read again, and the
// slots follow (the index itself stays the one the run judged by).
void rescan(rebuild_run& run);

// ---- Proving a file's bytes

// Prints a read that failed while a file was being proved ("rebuild
// FAILED: cannot read PATH: ERROR"); the run ends with 3, nothing installed.
int report_trouble(const read_trouble& trouble);

// The warning for a file that verifies under no hypothesis; its span is
// then written as solved.
void warn_unverified(const char* name);

// Where the replacement tmp for `what` ("data stripe d3") could not be
// created (err) because its directory does not exist (a disk not mounted,
// a directory not made again): prints what to do and returns true. False,
// with nothing printed, for any other failure.
bool report_missing_directory(const temp_file& tmp, const std::string& what, int err);

// The data phase: rebuilds the lost data stripes into temporary files,
// installs them once every file was handled, and cuts the interrupted
// write's tails. -1 to go on to the parity phase, else the status
// (printed).
int data_phase(rebuild_run& run, const std::vector<int>& lost_list, const interrupted_write& cuts);

// The parity phase: rewrites each damaged parity stripe through its own
// temporary file. -1 when every one was rewritten, else the status
// (printed).
int parity_phase(rebuild_run& run);

}  // namespace rebuilding
