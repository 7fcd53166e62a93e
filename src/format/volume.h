// One opened volume per run: every parity stripe opened and scanned once,
// the index the commands use, the size of every stripe file, and the data
// stripes as open handles; and the record checks every command shares,
// beside it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "bch/code_table.h"
#include "format/volume_config.h"
#include "format/index.h"
#include "format/stripes.h"
#include "io/file.h"

struct opened_volume {
  const volume_config* cfg = nullptr;
  // Each parity stripe, open for reading (or not: missing, unreadable),
  // its size, and its own copy of the index.
  std::array<unique_fd, kMaxParityStripes> parity_fd;
  std::array<int, kMaxParityStripes> parity_errno{};  // why one could not be opened
  std::array<std::int64_t, kMaxParityStripes> parity_size{};
  std::array<volume_index, kMaxParityStripes> own;
  std::array<bool, kMaxParityStripes> scanned{};  // own[p] has been read
  // The copy the commands use (choose_index_of), when have_index: parity
  // stripe index_pos's own, or only its first records (see trimmed).
  bool have_index = false;
  int index_pos = -1;
  const volume_index& index() const;
  // The data stripes, when opened with them.
  data_stripes data;

  // The index when records after a copy's chain were dropped (else empty,
  // and the copy itself is the index).
  bool use_trimmed = false;
  volume_index trimmed;

  // The copies were taken through the index cache (index_cache.h): each
  // own[p] holds only the record a lookup asked for (or none), or, for a
  // listing, own[0] alone was scanned and the cache vouches that every
  // other copy holds the same records.
  bool from_cache = false;
};

// Opens cfg's parity stripes, scans each (at the same time) and chooses the
// index; with data, opens the data stripes too (for writing with
// data_writable). Nothing is printed; what could not be opened is
// remembered in the value. The index cache is never consulted here.
void open_volume(const volume_config& cfg, opened_volume& vol, bool data = true, bool data_writable = false);

// For a lookup by name, which reads the copies in order and may stop at the
// first: the parity stripes opened, none scanned yet and no index chosen;
// scan_own reads a copy when it is first needed. The data stripes opened.
void open_volume_for_lookup(const volume_config& cfg, opened_volume& vol, bool data = true);

// For a lookup of one name through the index cache: as
// open_volume_for_lookup, then, where the cache is fresh, every own[p] is
// filled with the record for name the cache led to, read again from
// stripe p and checked, or left empty when no stored file has the name;
// from_cache is then set. In any doubt nothing is taken from it: where a
// cache can be written every copy is scanned now and the cache rebuilt
// from them (or removed, build_index_cache), else the copies are scanned
// when first needed; either way the lookup is the scan's.
void open_volume_for_name(const volume_config& cfg, opened_volume& vol, const char* name);

// For a listing through the index cache: where it is fresh, parity stripe
// 0 alone is scanned and, when its copy is whole and holds exactly the
// records the cache describes (every name under its slot's hash, none
// twice: index_cache::describes), taken as the index (from_cache set,
// true). Else false, and
// the caller opens the volume whole (open_volume), which rebuilds the
// cache where it can.
bool open_volume_from_cache(const volume_config& cfg, opened_volume& vol);
void scan_own(opened_volume& vol, int p);

// Scans the parity stripes again (after one was replaced) and chooses anew.
void rescan_parity(opened_volume& vol);

// Why parity stripe p cannot be read although it is there: the error of
// opening it, EISDIR for a directory in its place, or the error of the
// read its scan stopped at (scan_own must have run). 0 when it was read
// whole, and when it is simply missing (no such file).
int parity_read_error(const opened_volume& vol, int p);

// The lengths a record of rec.size bytes must state under code: stripe_len
// ceil(size / 8) and bch_len E per block (none for 0 bytes). Only a damaged
// record with a valid CRC breaks them, and every buffer is sized by them.
bool record_lengths_fit(const bch_code& code, const file_record& rec);

// The sum of the spans of the index's records (the size every data stripe
// must have) and of their records (the size every parity stripe must
// have), saturating at 2^64 - 1.
struct index_extent {
  std::uint64_t data = 0;
  std::uint64_t parity = 0;
};
index_extent indexed_extent(const volume_index& index);

// True when parity stripe p's file holds all of rec's payload (rec taken
// from p's own index), computed without overflow: a length from disk is
// checked against the file before it sizes a buffer.
bool payload_present(const opened_volume& vol, int p, const file_record& rec);

// Reads the payload of rec (from parity stripe p's own index): the row bytes
// into row (parity_len bytes) and the BCH bytes into bch (bch_len bytes); an
// empty span skips that part. 0, or -1 on a failed or short read, a stripe
// that is not open, or a non-empty span smaller than its length.
int read_payload(const opened_volume& vol, int p, const file_record& rec, std::span<std::uint8_t> row,
                 std::span<std::uint8_t> bch);

// Parity stripe p's own record for rec's name when it states rec's payload
// lengths and its whole payload is on disk (so a buffer sized from rec can
// receive it); else nullptr. The record a stripe lends its row through.
const file_record* usable_copy(const opened_volume& vol, int p, const file_record& rec);
