// The index cache: a derived file beside the configuration that tells a
// run where on the parity stripes a name's record lies, so that a write or
// a read of one file does not scan every parity stripe whole. It is only
// ever a pointer: every record it leads to is read again from the stripes
// and checked (header CRC and name) before it is used, and any doubt
// sends the run back to the full scan. The file format and the rules for
// when it is trusted are in index_cache.md.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "format/record.h"
#include "format/volume.h"

inline constexpr const char* kIndexCacheTempTag = "planestore-index";

// An open index cache found fresh for the open parity stripes of a volume.
class index_cache {
 public:
  // Opens the cache of vol's configuration (read-write when writable) and
  // checks that it describes vol's open parity stripes as they are now
  // (index_cache.md lists the checks). False when there is
  // none, it cannot be read, it is damaged or it is stale.
  bool open_fresh(const opened_volume& vol, bool writable);

  // What the cache says of a name. found: the record is at offset on
  // every parity stripe, read again from each stripe and checked. absent:
  // no stored file has the name. doubt: the cache cannot be trusted for
  // this name (a damaged slot, a record that no longer checks, a read that
  // failed); the caller scans.
  enum class answer { found, absent, doubt };
  answer lookup(const opened_volume& vol, std::string_view name, std::vector<file_record>& per_stripe);

  // Whether the table holds exactly index's records: a slot for each at
  // its offset under the hash of the name the stripe now shows there, and
  // no other; and no name twice among them. Reads the whole table; false
  // on any read that fails.
  bool describes(const volume_index& index) const;

  std::uint64_t file_count() const { return file_count_; }
  std::uint64_t data_extent() const { return data_extent_; }
  // The offset of the last record on every parity stripe (-1 when none).
  std::int64_t last_offset() const { return last_offset_; }

  // After a write under the exclusive lock appended rec (at rec's
  // record_offset on every parity stripe) to the stripes the lookup
  // before it found absent: records it and the stripes' new state.
  // Silent: -1 leaves a cache no later run takes for fresh.
  int add(const opened_volume& vol, const file_record& rec);

 private:
  unique_fd fd_;
  std::uint64_t slot_count_ = 0;
  std::uint64_t file_count_ = 0;
  std::uint64_t data_extent_ = 0;
  std::int64_t last_offset_ = -1;
  std::int64_t free_slot_ = -1;  // the empty slot the last absent lookup ended at
  std::uint32_t free_hash_ = 0;  // the name hash it was for
};

// Whether vol (every parity stripe opened and scanned) is a volume the
// cache can describe: every copy of the index read whole, with no bad
// record and no gap, ending where its stripe ends, forming the chain a
// write leaves, and every copy the same records.
bool index_cacheable(const opened_volume& vol);

// Writes the cache for vol when index_cacheable and the cache there does
// not already hold exactly that: built in a temporary file of a unique
// name in the cache's own directory, flushed, renamed over the cache path
// itself (a symbolic link there is replaced, never followed) and the
// directory flushed, with parity stripe 0's read and write permission
// bits. A volume that is not index_cacheable loses its cache
// (forget_index_cache). Silent: where it cannot be written (no path beside
// a configuration read through a pipe, a read-only directory, any failed
// call) there is none, and a cache left from before stays stale.
void build_index_cache(const opened_volume& vol);

// Removes cfg's cache, silently (a failure is ignored): for a scan that
// found the volume uncacheable, so that no later run trusts what the
// cache said before the damage was seen.
void forget_index_cache(const volume_config& cfg);

// Reads the record at offset of an open parity stripe: its header, checked
// as the scan checks it, and its name. 0 with rec filled (record_offset
// set), or -1.
int read_record_at(int fd, std::int64_t offset, file_record& rec);
