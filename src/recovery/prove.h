// The trials that prove a stored file's bytes over its span, one pass per
// hypothesis, for a writer that must know which record, rows and BCH bytes
// a proof drew on (-rebuild writes a lost stripe's share of each file, and
// the rows of a rewritten parity stripe, from the pass that verified). The
// sources of a file's proof (the dead stripes, the rows its copies lend,
// the BCH sources in trial order) are gathered here once, and the rules
// are those of recovery.md.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "format/volume.h"
#include "pipeline/span_pass.h"
#include "recovery/verdict.h"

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
  // The failure as a verdict (read_failed: the path and the error).
  verdict as_verdict() const;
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
std::vector<bch_source> bch_sources(const opened_volume& vol,
                                    const std::array<const file_record*, kMaxParityStripes>& copies, int first,
                                    const file_record& rec);

// A pass over rec's span with nothing read yet decided.
span_pass pass_over(const opened_volume& vol, const file_record& rec);

// The stripes dead for rec from the start: missing, or too short for its
// span (noted as trouble when the system would not let one be opened).
std::array<bool, kDataStripes> dead_for(const opened_volume& vol, const file_record& rec, read_trouble& trouble);

inline int count_of(const auto& flags) {
  int n = 0;
  for (const auto& f : flags) n += static_cast<bool>(f);
  return n;
}

// The path of what a failed pass could not read.
const std::string& path_of(const opened_volume& vol, const pass_result& r);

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
  void forget(const opened_volume& vol, const span_pass& pass, const pass_result& r) {
    trouble.note(r.err, path_of(vol, r));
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
void survey(const opened_volume& vol, const file_record& rec, file_state& st);

// interrupted: a signal asked the run to stop; nothing was learnt.
enum class proof { verified, refuted, changed, sink_failed, interrupted };

// Proves rec's bytes over its span, one pass per BCH source: the stripes
// in solved solved from the rows picked, the others read, every block
// corrected, the digest compared; where no record supplies BCH bytes, the
// bytes as they are must match the digest. The sink sees every chunk of
// every pass, so the pass that verified is the last it saw whole. A read
// that fails changes st: the caller starts its trials again.
proof prove_span(const opened_volume& vol, const file_record& rec, file_state& st,
                 const std::array<bool, kDataStripes>& solved, const std::array<bool, 3>& pick, const pass_sink& sink);

// The d-element subsets of the available rows, the lowest-numbered first
// (what the solver picks by itself), then the others in ascending order.
std::vector<std::array<bool, 3>> row_choices(const std::array<const file_record*, 3>& rows, int d);

// Tries every choice of rows for the stripes in solved (each with every
// BCH source) until one proves rec.
proof solve_and_verify(const opened_volume& vol, const file_record& rec, file_state& st,
                       const std::array<bool, kDataStripes>& solved, const pass_sink& sink);
