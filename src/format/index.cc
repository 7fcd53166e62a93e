// Scanning parity stripes into indexes and choosing the copy the commands
// use. The scan trusts the lengths of a header whose CRC is valid, but never
// reads or allocates by them: it only moves past payloads, and a record
// whose end cannot be expressed as a signed 64-bit offset is a bad record,
// so a wrapped sum can never send the scan back to an earlier record and
// round in circles.
#include "format/index.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "cli/config.h"
#include "io/file.h"
#include "io/workers.h"

namespace {

// A piece of a parity stripe read at once. A record's header and name
// (at most 351 bytes) always fit; payloads longer than a piece are skipped
// by reading the next piece where they end.
constexpr std::size_t kScanPiece = std::size_t{1} << 20;

// Reads a parity stripe's bytes for the scan: whole pieces where it can,
// just the bytes asked for inside a piece whose read failed.
class scan_reader {
 public:
  explicit scan_reader(int fd) : fd_(fd), buf_(kScanPiece) {}

  // Points out the n bytes at off (n <= 351), or fewer when the file ends
  // first (none at all past its end). Returns the count available.
  std::size_t get(std::uint64_t off, std::size_t n, const std::uint8_t*& at) {
    if (off < start_ || off + n > start_ + len_) fill(off, n);
    if (off < start_ || off >= start_ + len_) return 0;
    at = buf_.data() + (off - start_);
    return static_cast<std::size_t>(std::min<std::uint64_t>(n, start_ + len_ - off));
  }

  // The error of the first read that failed even for just the bytes asked
  // for, or 0.
  int error() const { return error_; }

 private:
  void fill(std::uint64_t off, std::size_t n) {
    start_ = off;
    len_ = 0;
    if (off >= slow_until_) {
      const std::int64_t got = read_at(fd_, off, buf_);
      if (got >= 0) {
        len_ = static_cast<std::size_t>(got);
        return;
      }
      // Somewhere in this piece a read fails; it may be only a payload.
      slow_until_ = off + kScanPiece;
    }
    const std::int64_t got = read_at(fd_, off, std::span(buf_.data(), n));
    if (got < 0 && error_ == 0) error_ = errno;
    len_ = got > 0 ? static_cast<std::size_t>(got) : 0;
  }

  int fd_;
  std::vector<std::uint8_t> buf_;
  std::uint64_t start_ = 0;      // file offset of buf_[0]
  std::size_t len_ = 0;          // bytes of buf_ that hold the file
  std::uint64_t slow_until_ = 0; // below this, read only what is asked for
  int error_ = 0;                // the first read that failed even on its own
};

// The length of the candidate index a copy offers: all its records when
// they form the chain; the chain before records that only repeat names in
// it; else 0.
std::size_t usable_chain_length(const volume_index& index) {
  const std::size_t n = chain_prefix_length(index);
  std::unordered_set<std::string_view> names;
  names.reserve(n);
  for (std::size_t i = 0; i < n; ++i) names.insert(std::string_view(index.records[i].name, index.records[i].name_len));
  for (std::size_t i = n; i < index.count(); ++i)
    if (!names.count(std::string_view(index.records[i].name, index.records[i].name_len))) return 0;
  return n;
}

// The first n records of a and of b are the same records.
bool same_prefix(const volume_index& a, const volume_index& b, std::size_t n) {
  if (a.count() < n || b.count() < n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (!same_record_fields(a.records[i], b.records[i])) return false;
  return true;
}

// The payload of the n-th record is all in a file of size bytes.
bool prefix_on_disk(const volume_index& index, std::size_t n, std::int64_t size) {
  if (n == 0) return true;
  const file_record& last = index.records[n - 1];
  std::uint64_t bytes = 0;
  return record_bytes(last, bytes) && size >= 0 &&
         bytes <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - last.record_offset) &&
         last.record_offset + static_cast<std::int64_t>(bytes) <= size;
}

}  // namespace

void scan_index_fd(int fd, volume_index& index) {
  scan_reader in(fd);
  std::uint64_t off = 0;
  for (;;) {
    const std::uint8_t* h = nullptr;
    const std::size_t got = in.get(off, kRecordHeaderSize, h);
    if (in.error() != 0) break;
    if (got == 0) break;  // the normal end of the index

    file_record rec;
    std::uint64_t bytes = 0;
    const std::uint8_t* name = nullptr;
    if (decode_record_header(std::span(h, got), rec) != 0 || !record_bytes(rec, bytes) ||
        bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - off ||
        in.get(off + kRecordHeaderSize, rec.name_len, name) != rec.name_len) {
      index.ends_in_bad_record = true;
      break;
    }
    std::memcpy(rec.name, name, rec.name_len);
    rec.name[rec.name_len] = '\0';
    rec.record_offset = static_cast<std::int64_t>(off);
    if (index.records.capacity() == 0) index.records.reserve(16);
    index.records.push_back(rec);
    // A payload cut short leaves the next record beyond the file; nothing
    // can be read there, which ends the scan quietly.
    off += bytes;
  }
  index.read_errno = in.error();
}

int scan_index(const char* path, volume_index& index) {
  unique_fd f = open_fd(path, O_RDONLY);
  if (!f) return -1;
  scan_index_fd(f.get(), index);
  return 0;
}

std::size_t chain_prefix_length(const volume_index& index) {
  std::uint64_t expected = 0;
  std::unordered_set<std::string_view> names;
  names.reserve(index.records.size());
  for (std::size_t i = 0; i < index.records.size(); ++i) {
    const file_record& r = index.records[i];
    if (r.stripe_off < 0 || static_cast<std::uint64_t>(r.stripe_off) != expected) return i;
    if (r.stripe_len > UINT64_MAX - expected) return i;
    if (!names.insert(std::string_view(r.name, r.name_len)).second) return i;
    expected += r.stripe_len;
  }
  return index.records.size();
}

bool index_forms_chain(const volume_index& index) { return chain_prefix_length(index) == index.records.size(); }

bool same_record_fields(const file_record& a, const file_record& b) {
  return a.name_len == b.name_len && std::memcmp(a.name, b.name, a.name_len) == 0 &&
         a.poly_id == b.poly_id && a.t == b.t && a.parity_count == b.parity_count && a.size == b.size &&
         a.stripe_off == b.stripe_off && a.stripe_len == b.stripe_len && a.parity_len == b.parity_len &&
         a.bch_len == b.bch_len && std::memcmp(a.sha256, b.sha256, sizeof a.sha256) == 0 &&
         a.record_offset == b.record_offset;
}

bool same_index_records(const volume_index& a, const volume_index& b) {
  return a.count() == b.count() && same_prefix(a, b, a.count());
}

int choose_index_of(const index_copy copies[], int count, volume_index& index, int& position) {
  std::size_t chain[kMaxParityStripes] = {};
  for (int p = 0; p < count; ++p) chain[p] = copies[p].opened ? usable_chain_length(*copies[p].index) : 0;

  // A copy whose records form the chain a write leaves (each file where the
  // spans before it end, no name twice) is a candidate: a record
  // duplicated or moved by damage must not win on its count. So is the
  // chain before records that only repeat names already in it, which no
  // lookup by name ever reaches. Among the candidates the most records, so
  // an interrupted write's complete record still counts; then the one most
  // parity stripes hold exactly, so one damaged copy is outvoted by two
  // intact ones; between copies that still differ, one whose scan met no
  // damage and whose last record is wholly on disk; then the earliest.
  int best = -1;
  int best_votes = 0;
  bool best_sound = false;
  for (int p = 0; p < count; ++p) {
    if (chain[p] == 0) continue;
    const volume_index& mine = *copies[p].index;
    int votes = 0;
    for (int q = 0; q < count; ++q)
      if (chain[q] == chain[p] && same_prefix(mine, *copies[q].index, chain[p])) ++votes;
    // Its scan ended at the end of the file, and its last record is
    // wholly there.
    const bool sound = !mine.ends_in_bad_record && prefix_on_disk(mine, chain[p], copies[p].file_size);
    bool take = best < 0 || chain[p] > chain[best];
    if (!take && chain[p] == chain[best] && !same_prefix(mine, *copies[best].index, chain[p]))
      take = votes > best_votes || (votes == best_votes && sound && !best_sound);
    if (take) {
      best = p;
      best_votes = votes;
      best_sound = sound;
    }
  }
  if (best >= 0) {
    index = *copies[best].index;
    if (chain[best] < index.count()) {
      // The repeated names after the chain are not part of the index.
      index.records.resize(chain[best]);
      index.ends_in_bad_record = true;
    }
  } else {
    // No copy starts the chain: the most records, the earliest on equal
    // counts; an empty index only when it is clean and nothing better is.
    for (int p = 0; p < count; ++p) {
      if (!copies[p].opened) continue;
      const volume_index& candidate = *copies[p].index;
      const bool take = candidate.records.empty()
                            ? !candidate.ends_in_bad_record && best < 0
                            : best < 0 || candidate.count() > copies[best].index->count();
      if (take) best = p;
    }
    if (best >= 0) index = *copies[best].index;
  }
  if (best < 0) return -1;
  position = best;
  return 0;
}

int choose_index(const volume_config& cfg, volume_index& index, int& position) {
  volume_index scanned[kMaxParityStripes];
  index_copy copies[kMaxParityStripes];
  for (int p = 0; p < cfg.parity_count; ++p) {
    copies[p].opened = scan_index(cfg.parities[p].path.c_str(), scanned[p]) == 0;
    copies[p].index = &scanned[p];
    copies[p].file_size = file_size(cfg.parities[p].path);
  }
  return choose_index_of(copies, cfg.parity_count, index, position);
}

const file_record* find_record(const volume_index& index, const char* name) {
  // By the stored length too: a damaged name holding a zero byte must not
  // pass for the shorter name before it.
  const std::size_t len = std::strlen(name);
  for (const file_record& r : index.records)
    if (r.name_len == len && std::memcmp(r.name, name, len) == 0) return &r;
  return nullptr;
}
