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
#include "pipeline/span_pass.h"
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
  const file_record* own[kMaxParityStripes] = {};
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

// An error of the disk or the system, not a state of the volume: a file
// that is missing, or that this user may not open, is damage -rebuild
// repairs; a read that fails is not knowledge about the bytes.
bool io_error(int e);

// The first read that failed with an error while a file was being proved:
// then nothing proved is not proof that the bytes are bad, and no fallback
// may be written from them (a later run, that can read, does it right).
struct read_trouble {
  int err = 0;
  std::string path;
  void note(int e, const std::string& p) {
    if (err == 0 && io_error(e)) {
      err = e;
      path = p;
    }
  }
  // Prints the failure; the run ends with 3, nothing installed.
  int report() const {
    print_line(stderr, "%s: rebuild FAILED: cannot read %s: %s\n", program_name(), printable(path).c_str(),
               std::strerror(err));
    return kExitUnrecovered;
  }
};

// The record's code is the volume's and its lengths are its size's, so
// that its bytes and BCH bytes can be checked at all.
bool checkable(const volume_config& cfg, const file_record& rec);

// A record whose BCH bytes a proof may use, and its parity stripe.
struct bch_source {
  int stripe = -1;
  const file_record* rec = nullptr;
};

// Where a proof of rec takes the BCH bytes from, in the order tried: every
// copy of the record, parity stripe first's own first (a copy's BCH bytes
// have no checksum of their own); then every other record of the name
// with as many BCH bytes (the one read reaches may sit elsewhere on its
// stripe). Only those whose stripe holds them.
std::vector<bch_source> bch_sources(const rebuild_run& run, const slot& sl, int first, const file_record& rec);

// A pass over rec's span with nothing read yet decided.
span_pass pass_over(const rebuild_run& run, const file_record& rec);

// The stripes dead for rec from the start: missing, or too short for its
// span (noted as trouble when the system would not let one be opened).
std::array<bool, kDataStripes> dead_for(const rebuild_run& run, const file_record& rec, read_trouble& trouble);

inline int count_of(const auto& flags) {
  int n = 0;
  for (const auto& f : flags) n += static_cast<bool>(f);
  return n;
}

// The path of what a failed pass could not read.
const std::string& path_of(const rebuild_run& run, const pass_result& r);

// What the proofs of one file know of its stripes: which are dead for it
// (missing, too short, or a read failed), which parity rows they may use,
// which BCH bytes, and the first read that failed.
struct file_state {
  std::array<bool, kDataStripes> dead{};
  std::array<const file_record*, kMaxParityStripes> rows{};
  std::vector<bch_source> sources;
  read_trouble trouble;
  int sink_errno = 0;  // why the sink stopped a pass

  // A read that failed part-way: its stripe, row or BCH bytes are not
  // used again for this file.
  void forget(const rebuild_run& run, const span_pass& pass, const pass_result& r) {
    trouble.note(r.err, path_of(run, r));
    switch (r.failed) {
      case pass_read::data: dead[r.failed_index] = true; break;
      case pass_read::row: rows[r.failed_index] = nullptr; break;
      case pass_read::bch:
        std::erase_if(sources, [&](const bch_source& s) { return s.rec == pass.bch_record; });
        break;
    }
  }
};

// Reads rec's span from every stripe and row st may use, so that any read
// that fails is known before anything is proved, as when the whole span
// was read at once. Every trial needs the span on at least five surviving
// stripes, so only then is it read (and its length a real size).
void survey(const rebuild_run& run, const file_record& rec, file_state& st);

// interrupted: a signal asked the run to stop; nothing was learnt.
enum class proof { verified, refuted, changed, sink_failed, interrupted };

// Proves rec's bytes over its span, one pass per BCH source: the stripes
// in solved solved from the rows picked, the others read, every block
// corrected, the digest compared; where no record supplies BCH bytes, the
// bytes as they are must match the digest. The sink sees every chunk of
// every pass, so the pass that verified is the last it saw whole. A read
// that fails changes st: the caller starts its trials again.
proof prove_span(const rebuild_run& run, const file_record& rec, file_state& st,
                 const std::array<bool, kDataStripes>& solved, const std::array<bool, 3>& pick, const pass_sink& sink);

void warn_unverified(const char* name);

// The d-element subsets of the available rows, the lowest-numbered first
// (what the solver picks by itself), then the others in ascending order.
std::vector<std::array<bool, 3>> row_choices(const std::array<const file_record*, 3>& rows, int d);

// Tries every choice of rows for the stripes in solved (each with every
// BCH source) until one proves rec.
proof solve_and_verify(const rebuild_run& run, const file_record& rec, file_state& st,
                       const std::array<bool, kDataStripes>& solved, const pass_sink& sink);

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
