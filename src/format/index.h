// The volume index: each parity stripe's records scanned into memory, and
// the choice of the copy the commands use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "format/record.h"

struct volume_config;

// Bytes of a parity stripe the scan could not take as records: from the
// start of a bad record to the record the scan took up again at, or to the
// end of the file when it found none. A bad record read at or past the
// file's size (a device that reads on forever) ends the scan with the flag
// set but is no gap.
struct index_gap {
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::size_t records_before = 0;  // records[records_before] is the first after the gap
};

// The first record of each name among an index's records, for find_record:
// an open-addressing table of positions keyed by a hash of the name, built
// on the first lookup and again whenever the records have changed in
// number or place since. A copy of an index starts without one.
class name_lookup {
 public:
  name_lookup() = default;
  name_lookup(const name_lookup&) {}
  name_lookup& operator=(const name_lookup&) {
    const std::lock_guard<std::mutex> hold(mutex_);
    built_for_ = nullptr;
    slots_.clear();
    return *this;
  }
  // The position of the first record named name (len bytes), or -1.
  std::int64_t find(const std::vector<file_record>& records, const char* name, std::size_t len) const;

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::uint32_t> slots_;  // record position + 1, 0 for none
  mutable const file_record* built_for_ = nullptr;
  mutable std::size_t built_count_ = 0;
};

struct volume_index {
  std::vector<file_record> records;  // in file order
  bool ends_in_bad_record = false;   // the scan met a record it could not accept
  std::vector<index_gap> gaps;       // the stretches the scan stepped over, in file order
  int read_errno = 0;                // the scan stopped at a read that failed with this error
  name_lookup names;                 // find_record's table
  std::size_t count() const { return records.size(); }
};

// Scans an open parity stripe into index (which must be empty): every
// record's header and name, in file order, reading the file sequentially in
// large pieces and skipping payloads larger than a piece. The scan stops
// quietly where nothing more can be read (the normal end of the index, also
// reached when a payload was cut short). A bad record (a header or name cut
// short, a header decode_record_header refuses, or a record whose end does
// not fit in a signed 64-bit offset, which would otherwise wrap the scan
// back to an earlier record) sets the flag and is searched past: the scan
// takes up again at the first record after it that can continue the chain
// (see index.cc), each skipped stretch noted in gaps, and ends there when
// there is none. A pending header (a write under way) is always the last
// record and is not searched past. A read error inside a piece falls back
// to reading that piece's headers one by one, so an unreadable payload
// never decides the scan; a read of a header or name that still fails ends
// the scan there, quietly, with read_errno set. A read that fails in the search
// past a bad record ends the scan at that record, as if nothing followed.
// The work stays linear in the stripe's size whatever it holds, and
// nothing beyond the size it had when the scan began is searched.
//
// How the scan reads: in large pieces (the fewest reads where records are
// small), or each header with its name alone, so that the bytes read grow
// with the records and not with the payloads stepped over (for a status
// that reads no data; only the search past a bad record reads more).
enum class scan_reads { pieces, headers };
void scan_index_fd(int fd, volume_index& index, scan_reads reads = scan_reads::pieces);

// Opens and scans the parity stripe at path. -1 when the file cannot be
// opened (index empty, flag clear); else 0.
int scan_index(const char* path, volume_index& index, scan_reads reads = scan_reads::pieces);

// How many leading records form the chain every successful write leaves:
// each record's stripe_off the sum of the spans before it, its lengths
// those of its size under the code it states, no name twice.
std::size_t chain_prefix_length(const volume_index& index);
bool index_forms_chain(const volume_index& index);

// Two records state the same file at the same place: every decoded field
// but the parity row (which differs by stripe), and the name.
bool same_record_fields(const file_record& a, const file_record& b);

// The same records in the same order, by same_record_fields.
bool same_index_records(const volume_index& a, const volume_index& b);

// One parity stripe's copy of the index, as choose_index weighs it.
struct index_copy {
  bool opened = false;            // the stripe could be opened and scanned to its end
  const volume_index* index = nullptr;
  std::int64_t file_size = -1;    // the stripe file's size
};

// Picks the copy the commands use. A copy is a candidate when its records
// form the chain a write leaves (chain_prefix_length), or when only records
// repeating names of that chain follow it (they are then not part of the
// index, which ends in a bad record). Among non-empty candidates: the most
// records, then the one held exactly by the most parity stripes; between
// copies that still differ, one whose scan met no bad record and whose last
// record is wholly on disk; then the earliest. When there is no candidate:
// the most records, the earliest on equal counts, and an empty index only
// when it is clean and nothing better was found. 0 with the position and
// the number of the copy's leading records that are the index (keep), or
// -1.
int choose_index_of(const index_copy copies[], int count, int& position, std::size_t& keep);

// Scans every parity stripe of cfg and chooses as above; index is a copy.
int choose_index(const volume_config& cfg, volume_index& index, int& position,
                 scan_reads reads = scan_reads::pieces);

// The index a copy gives when its first keep records are kept: the copy
// itself, or those records with the bad-record flag set.
volume_index index_keeping(const volume_index& copy, std::size_t keep);

// First record in index order whose name equals name (the stored length
// included), or nullptr. Constant time after the first lookup in an index,
// so a run looking up every file costs no scan per file.
const file_record* find_record(const volume_index& index, const char* name);
