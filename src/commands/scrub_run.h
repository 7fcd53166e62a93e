// The parts of planestore-scrub its files share: what a scrub finds
// (the facts per stripe and per file), the comparison of one file's
// verified chunks with the volume's bytes (scrub_compare.cc), the scrubber
// that proves each file and repairs it (scrub.cc, scrub_repair.cc), and
// the report in text and JSON (scrub_report.cc).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "commands/scrub.h"
#include "format/record_writer.h"
#include "format/volume.h"
#include "pipeline/span_pass.h"
#include "recovery/retrieve.h"
#include "recovery/salvage.h"

namespace scrubbing {

struct data_facts {
  bool missing = false;
  bool wrong_length = false;
  bool ends_in_interrupted_write = false;  // longer than the index says by a killed write's tail
  std::uint64_t unreadable = 0;    // chunks that could not be read back for the comparison
  std::uint64_t bch_bits = 0;      // bits the BCH code corrected in it
  std::uint64_t padding_bits = 0;  // padding bits of a file's last byte here that are not 0
  std::uint64_t parity_bytes = 0;  // bytes found wrong through the parity
  std::uint64_t repaired = 0;      // bytes rewritten
  std::uint64_t left = 0;          // wrong bytes not rewritten (read-only, or not asked)
};

struct parity_facts {
  bool missing = false;
  int error = 0;  // why it cannot be read (its open or its scan failed), else 0
  bool wrong_length = false;
  bool ends_in_interrupted_write = false;  // its records are followed by a killed write's tail
  bool index_agrees = true;
  std::uint64_t row_bytes = 0;  // row bytes found wrong
  std::uint64_t bch_bytes = 0;  // BCH bytes found wrong
  std::uint64_t headers = 0;    // record headers whose fields differ from the verified record
  std::uint64_t repaired = 0;   // bytes rewritten (row, BCH and header bytes)
  std::uint64_t left = 0;
};

struct file_facts {
  std::string name;
  std::uint64_t size = 0;
  bool found = true;
  bool recoverable = true;
  std::string problem;  // why it is not recoverable
  unsigned from_rows = 0;
  unsigned held = 0xff;        // bit k: data stripe k holds the file's span (neither missing nor short)
  unsigned damaged_on = 0;     // bit k: data stripe k's share of it came from the parity or held wrong bytes
  bool record_damaged = false;  // its row, BCH bytes or header wrong on a parity stripe
  std::uint64_t wrong = 0;  // bytes of the volume that disagree with it
  // More data stripes it could lose now and still be read back: the
  // parity rows that agree with it, less the data stripes it cannot count
  // on (missing or short, unreadable in places, or holding a wrong bit of
  // it), at least 0. -1 when it has none: it cannot be read back now, was
  // not found, or has no bytes on the data stripes to lose.
  int margin = -1;
  std::vector<std::pair<int, int>> exchanged;
  bool repaired = false;
  bool left = false;  // damage of it this run did not put right (for --repair or -rebuild)
  // A file that fails on its bytes: what a salvage pass could not recover
  // (the byte ranges, their reasons and the stripes known lost there), and
  // that it ran. The text report prints them under the file's line
  // (fault_lines in scrub_report.cc).
  bool salvaged = false;
  salvaged_file salvage;
};

// A stripe of the volume by one number: data stripe k as k, parity stripe
// p as kDataStripes + p.
inline constexpr int parity_entry(int p) { return kDataStripes + p; }

struct scrub_report {
  std::array<data_facts, kDataStripes> data;
  std::array<parity_facts, kMaxParityStripes> parity;
  std::vector<file_facts> files;
  std::vector<std::pair<int, int>> exchanged;  // every pair found, once
  // The volume's stripes (parity_entry numbering) by file system: each
  // group two or more stripes on one, in configuration order.
  std::vector<std::vector<int>> shared_file_systems;
  std::uint64_t verified_files = 0, verified_bytes = 0, degraded = 0, unrecoverable = 0;
  bool fatal = false;
  std::string fatal_message;
  bool stopped = false;  // a signal cut the run short: the report covers what was done
  // With a state kept (scrub_state.h): the files an earlier run found
  // damaged that this one did not scrub.
  bool state_kept = false;
  struct known_file {
    std::string name;
    bool unrecoverable = false;
  };
  std::vector<known_file> known_damage;
};

// What one file's verified chunks say of the volume's bytes. A parity
// stripe that cannot be read is to be replaced, not compared or written.
class file_comparison {
 public:
  file_comparison(const opened_volume& vol, const file_record& rec);

  // The sink of a proving pass: chunks arrive in order, and a pass that
  // starts again (the slow path after the plain one) starts the counts again.
  int take(const pass_chunk& c);

  bool holds(int k) const { return holds_[k]; }
  const file_record* copy(int p) const { return copies_[p]; }
  std::uint64_t bytes(int k) const { return bytes_[k]; }
  std::uint64_t bits(int k) const { return bits_[k]; }
  std::uint64_t data_bytes(int k) const { return data_bytes_[k]; }  // bytes with a bit of the file wrong
  std::uint64_t padding(int k) const { return padding_[k]; }
  std::uint64_t unreadable(int k) const { return unreadable_[k]; }
  std::uint64_t row_wrong(int p) const { return row_wrong_[p]; }
  std::uint64_t bch_wrong(int p) const { return bch_wrong_[p]; }
  bool exchanged(int a, int b) const { return wrong_[a][b] > 0 && swapped_[a][b] * 10 >= wrong_[a][b] * 9; }

 private:
  static std::uint64_t count_differences(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);

  void reset();

  const opened_volume& vol_;
  const file_record& rec_;
  std::array<bool, kDataStripes> holds_{};
  std::array<const file_record*, kMaxParityStripes> copies_{};
  std::array<std::vector<std::uint8_t>, kDataStripes> raw_;
  std::array<bool, kDataStripes> raw_ok_{}, differs_{};
  std::array<std::uint64_t, kDataStripes> bytes_{}, bits_{}, data_bytes_{}, padding_{}, unreadable_{};
  // The padding bits of the span's last byte: those of file bytes past its
  // end (none when the file fills its last group).
  const std::uint8_t padding_mask_ =
      rec_.size % 8 == 0 ? 0 : static_cast<std::uint8_t>(0xff << static_cast<unsigned>(rec_.size % 8));
  std::array<std::uint64_t, kMaxParityStripes> row_wrong_{}, bch_wrong_{};
  // Per pair: bytes either stripe has wrong, and of those, the ones the
  // other stripe holds as verified.
  std::array<std::array<std::uint64_t, kDataStripes>, kDataStripes> wrong_{}, swapped_{};
  std::vector<std::uint8_t> row_, disk_, bch_;
};

// Whether parity stripe p's record of the file states other fields than the
// verified record (its own row and name aside).
bool header_differs(const file_record& mine, const file_record& verified);

// Whether a copy of the index holds the chosen one's records at the same
// places with the same names and lengths: what -rebuild would otherwise
// rewrite. Fields the scrub itself puts right (the size, the digest, the
// code) are counted as wrong headers instead.
bool same_layout(const volume_index& copy, const volume_index& index);

class scrubber {
 public:
  scrubber(const volume_config& cfg, const scrub_options& opt, opened_volume& vol, scrub_report& report)
      : cfg_(cfg), opt_(opt), vol_(vol), report_(report) {}

  // The stripes' lengths and copies of the index, with the tails of a
  // killed write (was_killed, its tails to cut in killed) told apart from
  // wrong lengths.
  void survey(bool was_killed, const interrupted_write& killed);

  void scrub_file(const file_record& rec);

 private:
  // The proof run again (replay_proof), its sink writing, for each chunk
  // that is the one the proof saw, what `write` says. False (nothing more written)
  // when a chunk differs, a write fails (reported) or a signal stopped the
  // pass (not a failure: the caller flushes what was written and stops).
  bool repair_pass(const retrieved_file& proof, const std::function<int(const pass_chunk&)>& write);

  void fail(std::string message);

  bool flush(const char* what, const std::string& path, int fd);

  // Rewrites the file's wrong bytes, round by round (see the top of this
  // file). True when every round ran to its end; written counts the bytes
  // rewritten either way. A round, once begun, runs to its end whatever
  // signal comes (then no further round starts); a round a changed chunk
  // stopped has what it wrote flushed and counted all the same (every byte
  // of it is verified).
  bool repair(const retrieved_file& proof, const file_comparison& cmp, const std::array<bool, kDataStripes>& data,
              const std::array<bool, kMaxParityStripes>& rows, const std::array<bool, kMaxParityStripes>& bch,
              const std::array<bool, kMaxParityStripes>& header, std::uint64_t& written_total);

  const volume_config& cfg_;
  const scrub_options& opt_;
  opened_volume& vol_;
  scrub_report& report_;
};

// The volume's margin over the files scrubbed: none once one of them is
// unrecoverable; unbounded when no file holds a byte on the data stripes.
struct volume_margin {
  bool none = false;
  bool bounded = false;
  int value = 0;  // the smallest file margin, when bounded and not none
};
volume_margin margin_of(const scrub_report& r);

// What the configuration itself tells at once, whatever the stripes hold:
// each entry whose path begins or ends in a blank (parity_entry numbering).
std::vector<int> blank_paths(const volume_config& cfg);
// The line that tells of entry e's blank, without the program's name.
std::string blank_path_news(const volume_config& cfg, int e);

// The report: the text one, and the JSON document with the run's exit
// status.
void print_text(const volume_config& cfg, const scrub_report& r);
void print_json(const volume_config& cfg, const scrub_report& r, int status);

}  // namespace scrubbing
