// The index cache's file: a header naming the parity stripes it describes
// and an open-addressing table of record offsets keyed by a hash of the
// name, every slot checked on its own. A volume's files are untrusted: no
// length read from the cache sizes a buffer or drives a read beyond what
// the header, checked against the file's own size, allows.
#include "format/index_cache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "format/coding.h"
#include "format/derived.h"
#include "io/temp_file.h"

namespace {

constexpr std::uint8_t kMagic[4] = {'P', 'S', 'I', 'X'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeaderSize = 256;
constexpr std::size_t kStripeOffset = 48;  // the parity stripes' states, 64 bytes each
constexpr std::size_t kStripeBytes = 64;
constexpr std::size_t kHeaderCrcOffset = 252;
constexpr std::size_t kSlotSize = 16;
constexpr std::uint64_t kMinSlots = 16;
constexpr std::uint64_t kMaxSlots = std::uint64_t{1} << 32;
constexpr std::size_t kProbeRead = 256;  // slots read at once by a lookup
static_assert(kStripeOffset + kMaxParityStripes * kStripeBytes <= kHeaderCrcOffset);

std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}

std::uint32_t name_hash(std::string_view name) {
  std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
  for (const char c : name) h = (h ^ static_cast<std::uint8_t>(c)) * 0x100000001b3ull;
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

// A slot: the record's offset (-1: empty), the name's hash and a CRC over
// both and the slot's own position, so that no garbage, zeros or bytes
// moved from elsewhere pass for a slot.
void encode_slot(std::uint64_t pos, std::int64_t offset, std::uint32_t hash, std::uint8_t out[kSlotSize]) {
  std::uint8_t covered[20];
  put_u64le(covered, pos);
  put_u64le(covered + 8, static_cast<std::uint64_t>(offset));
  put_u32le(covered + 16, hash);
  std::memcpy(out, covered + 8, 12);
  put_u32le(out + 12, crc32(covered, sizeof covered));
}

bool decode_slot(std::uint64_t pos, const std::uint8_t in[kSlotSize], std::int64_t& offset, std::uint32_t& hash) {
  offset = static_cast<std::int64_t>(get_u64le(in));
  hash = get_u32le(in + 8);
  std::uint8_t again[kSlotSize];
  encode_slot(pos, offset, hash, again);
  return std::memcmp(again, in, kSlotSize) == 0 && offset >= -1;
}

// The state of a parity stripe the cache is bound to: any change to the
// file (another file in its place, a write, a cut, a touch) changes one.
struct stripe_state {
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
};

bool state_of(int fd, stripe_state& s) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  s.dev = static_cast<std::uint64_t>(st.st_dev);
  s.ino = static_cast<std::uint64_t>(st.st_ino);
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.mtime_s = st.st_mtim.tv_sec;
  s.mtime_ns = st.st_mtim.tv_nsec;
  s.ctime_s = st.st_ctim.tv_sec;
  s.ctime_ns = st.st_ctim.tv_nsec;
  return true;
}

void put_state(std::uint8_t* at, const stripe_state& s, std::int64_t last) {
  put_u64le(at, s.dev);
  put_u64le(at + 8, s.ino);
  put_u64le(at + 16, s.size);
  put_u64le(at + 24, static_cast<std::uint64_t>(s.mtime_s));
  put_u64le(at + 32, static_cast<std::uint64_t>(s.mtime_ns));
  put_u64le(at + 40, static_cast<std::uint64_t>(s.ctime_s));
  put_u64le(at + 48, static_cast<std::uint64_t>(s.ctime_ns));
  put_u64le(at + 56, static_cast<std::uint64_t>(last));
}

// The header for these counts and the stripes' present states; false when
// a stripe's state cannot be read.
bool encode_header(const opened_volume& vol, std::uint64_t slots, std::uint64_t files, std::uint64_t extent,
                   std::int64_t last, std::uint8_t out[kHeaderSize]) {
  std::memset(out, 0, kHeaderSize);
  std::memcpy(out, kMagic, sizeof kMagic);
  put_u32le(out + 4, kVersion);
  put_u32le(out + 8, static_cast<std::uint32_t>(vol.cfg->parity_count));
  put_u64le(out + 16, slots);
  put_u64le(out + 24, files);
  put_u64le(out + 32, extent);
  for (int p = 0; p < vol.cfg->parity_count; ++p) {
    stripe_state s;
    if (!vol.parity_fd[p] || !state_of(vol.parity_fd[p].get(), s)) return false;
    put_state(out + kStripeOffset + kStripeBytes * static_cast<std::size_t>(p), s, last);
  }
  put_u32le(out + kHeaderCrcOffset, crc32(out, kHeaderCrcOffset));
  return true;
}

// The last record on parity stripe p is whole at last and ends where the
// file ends (size); no record and an empty file when last is -1.
bool ends_in_record(int fd, std::int64_t last, std::uint64_t size) {
  if (last < 0) return last == -1 && size == 0;
  file_record rec;
  std::uint64_t bytes = 0;
  return read_record_at(fd, last, rec) == 0 && record_bytes(rec, bytes) &&
         bytes <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - last) &&
         static_cast<std::uint64_t>(last) + bytes == size;
}

std::uint64_t slots_for(std::uint64_t files) {
  std::uint64_t slots = kMinSlots;
  while (slots < files + files / 2 + kMinSlots) slots <<= 1;
  return slots;
}

// Room for one more file while the table is at most three quarters full.
bool room_for_one_more(std::uint64_t files, std::uint64_t slots) { return (files + 1) * 4 <= slots * 3; }

std::string cache_path(const volume_config& cfg) { return derived_file_path(cfg, kIndexCacheSuffix); }

// The cache at path, never through a symbolic link: a link there (or a
// FIFO, which would hold the run up) is no cache.
unique_fd open_cache(const std::string& path, int flags) {
  return open_fd(path, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
}

// The whole cache file at path when it is a regular file of a header that
// checks and the size its slot_count gives, that count no more than
// max_slots (so that no file sizes the buffer); else empty.
std::vector<std::uint8_t> read_cache_file(const std::string& path, std::uint64_t max_slots) {
  const unique_fd fd = open_cache(path, O_RDONLY);
  struct stat st;
  std::uint8_t h[kHeaderSize];
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || read_exact_at(fd.get(), 0, h) != 0 ||
      std::memcmp(h, kMagic, sizeof kMagic) != 0 || get_u32le(h + kHeaderCrcOffset) != crc32(h, kHeaderCrcOffset))
    return {};
  const std::uint64_t slots = get_u64le(h + 16);
  if (slots < kMinSlots || slots > max_slots || (slots & (slots - 1)) != 0 ||
      static_cast<std::uint64_t>(st.st_size) != kHeaderSize + kSlotSize * slots)
    return {};
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  if (read_exact_at(fd.get(), 0, bytes) != 0) return {};
  return bytes;
}

// The table's size for files: the one the cache there now has while it
// holds them as add would have let it grow (so that a cache grown by
// writes is not written again only for its size), else a new one.
std::uint64_t slots_keeping(const std::vector<std::uint8_t>& old, std::uint64_t files) {
  if (old.size() >= kHeaderSize) {
    const std::uint64_t slots = get_u64le(old.data() + 16);
    if (files * 4 <= slots * 3) return slots;
  }
  return slots_for(files);
}

// Parity stripe 0's permission bits (read and write only) for the cache
// of its index, or 0600 when they cannot be read or would not let the
// owner read it.
mode_t cache_mode(const opened_volume& vol) {
  struct stat st;
  if (!vol.parity_fd[0] || ::fstat(vol.parity_fd[0].get(), &st) != 0 || (st.st_mode & S_IRUSR) == 0) return 0600;
  return st.st_mode & 0666;
}

}  // namespace

int read_record_at(int fd, std::int64_t offset, file_record& rec) {
  if (offset < 0) return -1;
  std::uint8_t head[kRecordHeaderSize + kMaxNameLen];
  const std::int64_t got = read_at(fd, static_cast<std::uint64_t>(offset), head);
  if (got < static_cast<std::int64_t>(kRecordHeaderSize)) return -1;
  const std::size_t n = static_cast<std::size_t>(got);
  if (decode_record_header(std::span(head, kRecordHeaderSize), rec) != 0 || n < kRecordHeaderSize + rec.name_len)
    return -1;
  rec.name.assign(reinterpret_cast<const char*>(head + kRecordHeaderSize), rec.name_len);
  rec.record_offset = offset;
  return 0;
}

bool index_cache::open_fresh(const opened_volume& vol, bool writable) {
  const volume_config& cfg = *vol.cfg;
  const std::string path = cache_path(cfg);
  if (path.empty()) return false;
  fd_ = open_cache(path, writable ? O_RDWR : O_RDONLY);
  if (!fd_) return false;
  std::uint8_t h[kHeaderSize];
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode) || read_exact_at(fd_.get(), 0, h) != 0) return false;
  if (std::memcmp(h, kMagic, sizeof kMagic) != 0 || get_u32le(h + 4) != kVersion ||
      get_u32le(h + kHeaderCrcOffset) != crc32(h, kHeaderCrcOffset) ||
      get_u32le(h + 8) != static_cast<std::uint32_t>(cfg.parity_count))
    return false;
  slot_count_ = get_u64le(h + 16);
  file_count_ = get_u64le(h + 24);
  data_extent_ = get_u64le(h + 32);
  // The table's size is a power of two the file holds whole.
  if (slot_count_ < kMinSlots || slot_count_ > kMaxSlots || (slot_count_ & (slot_count_ - 1)) != 0 ||
      file_count_ >= slot_count_ ||
      static_cast<std::uint64_t>(st.st_size) != kHeaderSize + kSlotSize * slot_count_)
    return false;
  for (int p = 0; p < cfg.parity_count; ++p) {
    const std::uint8_t* at = h + kStripeOffset + kStripeBytes * static_cast<std::size_t>(p);
    stripe_state now;
    if (!vol.parity_fd[p] || !state_of(vol.parity_fd[p].get(), now)) return false;
    std::uint8_t expect[kStripeBytes];
    last_offset_ = static_cast<std::int64_t>(get_u64le(at + 56));
    put_state(expect, now, last_offset_);
    if (std::memcmp(expect, at, kStripeBytes) != 0) return false;
    if ((file_count_ == 0) != (last_offset_ == -1)) return false;
    if (!ends_in_record(vol.parity_fd[p].get(), last_offset_, now.size)) return false;
  }
  return true;
}

index_cache::answer index_cache::lookup(const opened_volume& vol, std::string_view name,
                                        std::vector<file_record>& per_stripe) {
  free_slot_ = -1;
  if (!fd_ || name.empty() || name.size() > kMaxNameLen) return answer::doubt;
  const std::uint32_t hash = name_hash(name);
  const std::uint64_t mask = slot_count_ - 1;
  std::uint8_t buf[kProbeRead * kSlotSize];
  // Every slot is looked at once at most: a table with no empty slot
  // (which no cache written here has) ends in doubt, not in a loop.
  std::uint64_t pos = hash & mask;
  for (std::uint64_t seen = 0; seen < slot_count_;) {
    const std::uint64_t n = std::min<std::uint64_t>({std::uint64_t{kProbeRead}, slot_count_ - pos, slot_count_ - seen});
    if (read_exact_at(fd_.get(), kHeaderSize + pos * kSlotSize, std::span(buf, n * kSlotSize)) != 0)
      return answer::doubt;
    for (std::uint64_t i = 0; i < n; ++i, ++seen) {
      std::int64_t offset = 0;
      std::uint32_t h = 0;
      if (!decode_slot(pos + i, buf + i * kSlotSize, offset, h)) return answer::doubt;
      if (offset < 0) {
        free_slot_ = static_cast<std::int64_t>(pos + i);
        free_hash_ = hash;
        return answer::absent;
      }
      if (h != hash) continue;
      // The record there, on every stripe: the same name on each is the
      // file; another name of the same hash on each is another file; any
      // other answer (a record that no longer checks, or one whose name
      // is not the slot's) is a cache that does not fit the stripes.
      const int count = vol.cfg->parity_count;
      per_stripe.assign(static_cast<std::size_t>(count), file_record{});
      int same = 0, other = 0;
      for (int p = 0; p < count; ++p) {
        file_record& r = per_stripe[static_cast<std::size_t>(p)];
        if (!vol.parity_fd[p] || read_record_at(vol.parity_fd[p].get(), offset, r) != 0) return answer::doubt;
        if (std::string_view(r.name) == name) ++same;
        else if (name_hash(r.name) == hash) ++other;
      }
      if (same == count) return answer::found;
      if (other != count) return answer::doubt;
    }
    pos = (pos + n) & mask;
  }
  return answer::doubt;
}

bool index_cache::describes(const volume_index& index) const {
  // No table this run or a write wrote is larger than a new one: a larger
  // one (a sparse file, say) does not size the buffer.
  if (!fd_ || index.count() != file_count_ || slot_count_ > slots_for(file_count_)) return false;
  std::vector<std::uint8_t> table(kSlotSize * slot_count_);
  if (read_exact_at(fd_.get(), kHeaderSize, table) != 0) return false;
  const auto offset_at = [&](std::uint64_t pos) {
    return static_cast<std::int64_t>(get_u64le(table.data() + pos * kSlotSize));
  };
  // Every slot that holds an offset checks, and there are as many as
  // records (an empty slot, whatever else it holds, leads nowhere).
  std::uint64_t filled = 0;
  for (std::uint64_t pos = 0; pos < slot_count_; ++pos) {
    if (offset_at(pos) == -1) continue;
    std::int64_t offset = 0;
    std::uint32_t hash = 0;
    if (!decode_slot(pos, table.data() + pos * kSlotSize, offset, hash)) return false;
    ++filled;
  }
  if (filled != file_count_) return false;
  // Each record where a lookup of the name it now shows would look: its
  // offset under that name's hash. The records' offsets differ, so each
  // takes a slot of its own and together they are every filled slot. Two
  // records of one name probe from one place, so the later in the probe
  // passes the other's slot under the same hash: only there are names
  // compared (the records lie in file order, so by offset).
  const std::vector<file_record>& records = index.records;
  const std::uint64_t mask = slot_count_ - 1;
  for (const file_record& r : records) {
    const std::uint32_t hash = name_hash(r.name);
    std::uint64_t pos = hash & mask;
    for (std::uint64_t seen = 0;; ++seen, pos = (pos + 1) & mask) {
      const std::int64_t offset = offset_at(pos);
      if (offset == -1 || seen == slot_count_) return false;
      const bool same_hash = get_u32le(table.data() + pos * kSlotSize + 8) == hash;
      if (offset == r.record_offset) {
        if (!same_hash) return false;
        break;
      }
      if (!same_hash) continue;
      const auto other = std::lower_bound(records.begin(), records.end(), offset,
                                          [](const file_record& x, std::int64_t o) { return x.record_offset < o; });
      if (other != records.end() && other->record_offset == offset && other->name == r.name) return false;
    }
  }
  return true;
}

int index_cache::add(const opened_volume& vol, const file_record& rec) {
  if (!fd_ || free_slot_ < 0 || free_hash_ != name_hash(rec.name) || !room_for_one_more(file_count_, slot_count_) ||
      rec.stripe_len > UINT64_MAX - data_extent_)
    return -1;
  // The slot first, flushed, then the header that makes the cache fresh
  // again: a cache whose header reached the disk without its slot would
  // answer absent for a stored name.
  std::uint8_t slot[kSlotSize];
  const std::uint64_t pos = static_cast<std::uint64_t>(free_slot_);
  encode_slot(pos, rec.record_offset, free_hash_, slot);
  std::uint8_t h[kHeaderSize];
  free_slot_ = -1;
  if (write_at(fd_.get(), kHeaderSize + pos * kSlotSize, slot) != 0 || sync_data(fd_.get()) != 0 ||
      !encode_header(vol, slot_count_, file_count_ + 1, data_extent_ + rec.stripe_len, rec.record_offset, h) ||
      write_at(fd_.get(), 0, h) != 0)
    return -1;
  ++file_count_;
  data_extent_ += rec.stripe_len;
  last_offset_ = rec.record_offset;
  return 0;
}

bool index_cacheable(const opened_volume& vol) {
  const volume_config& cfg = *vol.cfg;
  if (cfg.parity_count < 1) return false;
  for (int p = 0; p < cfg.parity_count; ++p) {
    const volume_index& own = vol.own[p];
    if (!vol.parity_fd[p] || !vol.scanned[p] || own.read_errno != 0 || own.ends_in_bad_record || !own.gaps.empty() ||
        vol.parity_size[p] < 0)
      return false;
    std::uint64_t end = 0;
    if (!own.records.empty()) {
      const file_record& last = own.records.back();
      std::uint64_t bytes = 0;
      if (!record_bytes(last, bytes)) return false;
      end = static_cast<std::uint64_t>(last.record_offset) + bytes;
    }
    if (end != static_cast<std::uint64_t>(vol.parity_size[p])) return false;
    if (p > 0 && !same_index_records(vol.own[0], own)) return false;
  }
  return vol.own[0].count() < kMaxSlots / 2 && index_forms_chain(vol.own[0]);
}

void forget_index_cache(const volume_config& cfg) {
  const std::string path = cache_path(cfg);
  if (!path.empty()) ::unlink(path.c_str());
}

void build_index_cache(const opened_volume& vol) {
  const std::string path = cache_path(*vol.cfg);
  if (path.empty()) return;
  if (!index_cacheable(vol)) {
    forget_index_cache(*vol.cfg);
    return;
  }
  const volume_index& index = vol.own[0];
  // A table grown by writes from a smaller volume is never larger than a
  // new one.
  const std::vector<std::uint8_t> old = read_cache_file(path, slots_for(index.count()));
  const std::uint64_t slots = slots_keeping(old, index.count());
  std::vector<std::uint8_t> bytes(kHeaderSize + kSlotSize * slots);
  for (std::uint64_t s = 0; s < slots; ++s) encode_slot(s, -1, 0, bytes.data() + kHeaderSize + s * kSlotSize);
  const std::uint64_t mask = slots - 1;
  for (const file_record& r : index.records) {
    const std::uint32_t hash = name_hash(r.name);
    std::uint64_t s = hash & mask;
    // The chain holds no name twice: each takes the first empty slot.
    while (static_cast<std::int64_t>(get_u64le(bytes.data() + kHeaderSize + s * kSlotSize)) != -1) s = (s + 1) & mask;
    encode_slot(s, r.record_offset, hash, bytes.data() + kHeaderSize + s * kSlotSize);
  }
  const std::int64_t last = index.records.empty() ? -1 : index.records.back().record_offset;
  if (!encode_header(vol, slots, index.count(), indexed_extent(index).data, last, bytes.data())) return;
  // The stripes as the scan saw them, still: a size or a last record
  // changed since leaves no cache.
  for (int p = 0; p < vol.cfg->parity_count; ++p)
    if (get_u64le(bytes.data() + kStripeOffset + kStripeBytes * static_cast<std::size_t>(p) + 16) !=
            static_cast<std::uint64_t>(vol.parity_size[p]) ||
        !ends_in_record(vol.parity_fd[p].get(), last, static_cast<std::uint64_t>(vol.parity_size[p])))
      return;
  // A cache that already says all this is not written again.
  if (old == bytes) return;
  remove_stale_unique(path, kIndexCacheTempTag, false);
  temp_file tmp;
  if (tmp.create_unique(path, kIndexCacheTempTag, false) != 0) return;
  if (write_at(tmp.fd(), 0, bytes) != 0 || ::fchmod(tmp.fd(), cache_mode(vol)) != 0 || tmp.finish() != 0) return;
  tmp.install();
}
