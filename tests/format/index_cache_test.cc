// The index cache: built from a volume whose copies are whole and alike,
// found stale by each thing that binds it to the stripes, never trusted
// when it is damaged or leads to another record than the name's.
#include "format/index_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cli/config.h"
#include "format/coding.h"
#include "format/derived.h"
#include "format/volume.h"
#include "support/e2e.h"

namespace {

// The cache's layout, as index_cache.md states it.
constexpr std::size_t kHeader = 256, kStates = 48, kStateBytes = 64, kHeaderCrc = 252, kSlot = 16;

void put64(std::string& s, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
void put32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
std::uint64_t get64(const std::string& s, std::size_t at) {
  return get_u64le(reinterpret_cast<const std::uint8_t*>(s.data() + at));
}
void fix_header_crc(std::string& c) { put32(c, kHeaderCrc, crc32_bitwise(c.substr(0, kHeaderCrc))); }

// A slot as the cache writes it: offset, hash, CRC over position, offset, hash.
void put_slot(std::string& c, std::uint64_t pos, std::int64_t offset, std::uint32_t hash) {
  std::string covered(20, '\0');
  put64(covered, 0, pos);
  put64(covered, 8, static_cast<std::uint64_t>(offset));
  put32(covered, 16, hash);
  const std::size_t at = kHeader + pos * kSlot;
  c.replace(at, 12, covered.substr(8));
  put32(c, at + 12, crc32_bitwise(covered));
}

class IndexCacheTest : public VolumeTest {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    write_config(3);
    init_volume();
    for (int i = 0; i < 30; ++i) {
      const std::string name = numbered("f", static_cast<std::size_t>(i));
      write_file(path("in"), random_bytes(static_cast<std::size_t>(7 * i), static_cast<std::uint32_t>(i)));
      const run_result r = ps({"write", "in", name});
      ASSERT_EQ(r.status, 0) << r.err;
    }
    ::unlink(cache().c_str());
    const in_dir here(dir_);
    ASSERT_EQ(load_config(cfg_, "vol.cfg"), 0);
  }
  std::string cache() const { return path("vol.cfg.index-cache"); }

  void build() {
    const in_dir here(dir_);
    opened_volume vol;
    open_volume(cfg_, vol, false);
    build_index_cache(vol);
  }
  // What the cache answers for name (doubt when it is not fresh), and the
  // records it led to.
  index_cache::answer ask(const std::string& name, std::vector<file_record>& found) {
    const in_dir here(dir_);
    opened_volume vol;
    open_volume_for_lookup(cfg_, vol, false);
    index_cache c;
    if (!c.open_fresh(vol, false)) return index_cache::answer::doubt;
    return c.lookup(vol, name, found);
  }
  bool fresh() {
    const in_dir here(dir_);
    opened_volume vol;
    open_volume_for_lookup(cfg_, vol, false);
    index_cache c;
    return c.open_fresh(vol, false);
  }
  void rebind() { rebind_index_cache(cache(), {parity(0), parity(1), parity(2)}); }
  volume_index scanned(int p) {
    volume_index idx;
    EXPECT_EQ(scan_index(parity(p).c_str(), idx), 0);
    return idx;
  }

  volume_config cfg_;
};

TEST_F(IndexCacheTest, AnswersEveryNameAsTheScanAndGrowsWithWrites) {
  build();
  ASSERT_TRUE(fresh());
  volume_index own[3] = {scanned(0), scanned(1), scanned(2)};
  for (const file_record& r : own[0].records) {
    std::vector<file_record> found;
    ASSERT_EQ(ask(r.name, found), index_cache::answer::found) << r.name;
    for (int p = 0; p < 3; ++p) {
      EXPECT_TRUE(same_record_fields(found[static_cast<std::size_t>(p)], *find_record(own[p], r.name.c_str())));
      EXPECT_EQ(found[static_cast<std::size_t>(p)].parity_row, p);
    }
  }
  std::vector<file_record> none;
  for (const char* absent : {"nope", "f", "f300", "f1 "}) EXPECT_EQ(ask(absent, none), index_cache::answer::absent);

  // A write extends it in place: fresh again, with the new name.
  write_file(path("in"), "new bytes");
  ASSERT_EQ(ps({"write", "in", "late"}).status, 0);
  ASSERT_TRUE(fresh());
  std::vector<file_record> found;
  ASSERT_EQ(ask("late", found), index_cache::answer::found);
  EXPECT_EQ(found[0].size, 9u);
  EXPECT_EQ(found[0].record_offset, scanned(0).records.back().record_offset);
}

TEST_F(IndexCacheTest, EveryFieldBindingItToTheStripesMakesItStale) {
  build();
  const std::string built = read_file(cache());
  // Each of dev, inode, size, mtime s/ns, ctime s/ns and the last record's
  // offset, on each stripe, one bit off.
  for (int p = 0; p < 3; ++p)
    for (std::size_t field = 0; field < 8; ++field) {
      SCOPED_TRACE(testing::Message() << "stripe " << p << " field " << field);
      std::string c = built;
      const std::size_t at = kStates + kStateBytes * static_cast<std::size_t>(p) + 8 * field;
      put64(c, at, get64(c, at) ^ 1);
      fix_header_crc(c);
      write_file(cache(), c);
      EXPECT_FALSE(fresh());
    }
  write_file(cache(), built);
  EXPECT_TRUE(fresh());
}

TEST_F(IndexCacheTest, EachChangeToAStripeMakesItStale) {
  struct change {
    const char* what;
    std::function<void()> apply;
    bool rebound;  // the cache bound again afterwards: only the last record can tell
  };
  const std::string p1 = read_file(parity(1));
  const change changes[] = {
      {"a byte appended", [&] { write_file(parity(1), p1 + "x"); }, false},
      {"the same bytes rewritten", [&] { write_file(parity(1), p1); }, false},
      {"replaced by a copy", [&] {
         write_file(path("copy"), p1);
         ASSERT_EQ(::rename(path("copy").c_str(), parity(1).c_str()), 0);
       }, false},
      {"touched", [&] {
         const struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, parity(1).c_str(), times, 0), 0);
       }, false},
      {"its mode changed (ctime alone)", [&] { ASSERT_EQ(::chmod(parity(1).c_str(), 0600), 0); }, false},
      {"the last header damaged", [&] {
         std::string s = p1;
         const std::size_t last = static_cast<std::size_t>(scanned(1).records.back().record_offset);
         s[last + 20] = static_cast<char>(s[last + 20] ^ 4);
         write_file(parity(1), s);
       }, true},
      {"bytes after the last record", [&] { write_file(parity(1), p1 + std::string(100, '\0')); }, true},
      {"the last record cut short", [&] { write_file(parity(1), p1.substr(0, p1.size() - 1)); }, true},
  };
  for (const change& ch : changes) {
    SCOPED_TRACE(ch.what);
    write_file(parity(1), p1);
    build();
    ASSERT_TRUE(fresh());
    ch.apply();
    if (ch.rebound) rebind();
    EXPECT_FALSE(fresh());
  }
}

TEST_F(IndexCacheTest, DamagedCachesAreNeverBelievedAndAreRebuilt) {
  build();
  const std::string built = read_file(cache());
  const std::uint64_t slots = get64(built, 16);
  struct damage {
    const char* what;
    std::function<std::string(std::string)> apply;
  };
  const damage damages[] = {
      {"empty", [](std::string) { return std::string(); }},
      {"cut inside the header", [](std::string c) { return c.substr(0, 100); }},
      {"cut inside the table", [](std::string c) { return c.substr(0, c.size() / 2); }},
      {"zeros", [](std::string c) { return std::string(c.size(), '\0'); }},
      {"random bytes", [](std::string c) { return random_bytes(c.size(), 77); }},
      {"random table", [](std::string c) { return c.substr(0, kHeader) + random_bytes(c.size() - kHeader, 78); }},
      {"a huge table claimed", [](std::string c) {
         put64(c, 16, std::uint64_t{1} << 40);
         fix_header_crc(c);
         return c;
       }},
      {"more files than slots", [slots](std::string c) {
         put64(c, 24, slots);
         fix_header_crc(c);
         return c;
       }},
      {"one bit of every slot", [slots](std::string c) {
         for (std::uint64_t s = 0; s < slots; ++s) c[kHeader + s * kSlot + 3] ^= 0x10;
         return c;
       }},
      {"slots moved by one", [](std::string c) { return c.substr(0, kHeader) + c.substr(kHeader + kSlot) + c.substr(kHeader, kSlot); }},
  };
  const volume_index own = scanned(0);
  for (const damage& d : damages) {
    SCOPED_TRACE(d.what);
    write_file(cache(), d.apply(built));
    // No answer but the truth or a doubt, for a stored name and another.
    for (const file_record& r : own.records) {
      std::vector<file_record> found;
      const index_cache::answer a = ask(r.name, found);
      EXPECT_NE(a, index_cache::answer::absent) << r.name;
      if (a == index_cache::answer::found) {
        EXPECT_EQ(found[0].record_offset, r.record_offset);
      }
    }
    std::vector<file_record> none;
    EXPECT_NE(ask("nope", none), index_cache::answer::found);
    // A read finds the file all the same, and leaves the cache rebuilt.
    const run_result r = ps({"read", "f7", "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(path("out")), random_bytes(49, 7));
    EXPECT_EQ(read_file(cache()), built);
  }
}

TEST_F(IndexCacheTest, OffsetsLeadingToAnotherRecordMeanAFullScan) {
  build();
  const std::string built = read_file(cache());
  const volume_index own = scanned(0);
  const std::int64_t f3 = find_record(own, "f3")->record_offset, f4 = find_record(own, "f4")->record_offset;
  const std::uint64_t slots = get64(built, 16);
  for (const std::int64_t wrong : {f4, f3 + 1, f3 - 1, std::int64_t{0}, std::int64_t{1} << 40}) {
    SCOPED_TRACE(wrong);
    std::string c = built;
    for (std::uint64_t s = 0; s < slots; ++s)
      if (static_cast<std::int64_t>(get64(c, kHeader + s * kSlot)) == f3)
        put_slot(c, s, wrong, static_cast<std::uint32_t>(get_u32le(reinterpret_cast<const std::uint8_t*>(c.data()) + kHeader + s * kSlot + 8)));
    write_file(cache(), c);
    std::vector<file_record> found;
    EXPECT_EQ(ask("f3", found), index_cache::answer::doubt);
    const run_result r = ps({"read", "f3", "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(path("out")), random_bytes(21, 3));
  }
}

TEST_F(IndexCacheTest, NoneForAVolumeItCannotDescribe) {
  const std::string p0 = read_file(parity(0)), p2 = read_file(parity(2));
  const std::size_t r5 = static_cast<std::size_t>(scanned(0).records[5].record_offset);
  const std::function<void()> kinds[] = {
      // A header that no longer checks: a bad record.
      [&] {
        std::string s = p0;
        s[r5 + 17] ^= 1;
        write_file(parity(0), s);
      },
      // A header still valid that states another digest: copies unlike.
      [&] {
        std::string s = p2;
        s[r5 + 60] ^= 1;
        refix_header_crc(s, r5);
        write_file(parity(2), s);
      },
      // Bytes after the last record.
      [&] { write_file(parity(0), p0 + "tail"); },
  };
  for (const auto& damage : kinds) {
    write_file(parity(0), p0);
    write_file(parity(2), p2);
    damage();
    build();
    EXPECT_FALSE(file_exists(cache()));
  }
}

}  // namespace
