// The index cache end to end: write, read and list print, exit with and
// leave the same with a fresh cache, none, a stale one, a damaged one, and
// where none can be written; a cached name whose record is damaged is
// still refused; runs at the same time rebuild it without a trace; a link
// in its place is replaced, never followed; it takes parity stripe 0's
// permissions, is written only when it would change, and goes once a scan
// has seen damage; a listing through it catches a name changed silently.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/terminal.h"

namespace {

class IndexCacheE2eTest : public VolumeTest {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    write_config(3);
    init_volume();
  }
  std::string cache() const { return path("vol.cfg.index-cache"); }
  // Flips a bit of f3's header size on every copy (its CRC then fails),
  // the cache bound again to the stripes: damage no stat shows.
  void damage_f3() {
    for (int p = 0; p < 3; ++p) {
      std::string s = read_file(parity(p));
      const std::size_t f3 = s.find("f3") - 96;
      s[f3 + 17] = static_cast<char>(s[f3 + 17] ^ 2);
      write_file(parity(p), s);
    }
    if (file_exists(cache())) rebind_index_cache(cache(), {parity(0), parity(1), parity(2)});
  }
  void store(const std::string& name, std::size_t size, std::uint32_t seed) {
    write_file(path("in"), random_bytes(size, seed));
    const run_result r = ps({"write", "in", name});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Everything a run of each command shows and leaves: list; each name
  // read (its line and bytes); a stored name and a new one written (the
  // volume after each, then put back as it was).
  std::string outcome(const std::vector<std::string>& names, const std::function<void()>& before_each) {
    std::string all;
    const auto note = [&](const char* what, const run_result& r) {
      all += std::string("== ") + what + " " + std::to_string(r.status) + "\n" + r.out + r.err;
    };
    before_each();
    note("list", ps({"list"}));
    for (const std::string& n : names) {
      before_each();
      note("read", ps({"read", n, "out"}));
      all += read_file(path("out"));
    }
    const auto volume = snapshot_dir(dir_);
    before_each();
    note("write stored", ps({"write", "in", names.front()}));
    EXPECT_EQ(diff_snapshots(snapshot_dir(dir_), volume), "");
    before_each();
    note("write new", ps({"write", "in", "brand-new"}));
    for (const auto& [name, bytes] : snapshot_dir(dir_))
      if (name.ends_with(".bin")) all += name + " " + std::to_string(bytes.size()) + "\n";
    all += read_file(parity(0));
    restore_dir(dir_, volume);
    return all;
  }
};

TEST_F(IndexCacheE2eTest, EveryCommandAgreesWhateverTheCache) {
  std::vector<std::string> names;
  for (std::uint32_t i = 0; i < 60; ++i) {
    names.push_back(numbered("file-", i));
    store(names.back(), 13 * i % 700, i);
  }
  ASSERT_TRUE(file_exists(cache()));
  const std::string stale = read_file(cache());
  for (std::uint32_t i = 60; i < 66; ++i) {
    names.push_back(numbered("file-", i));
    store(names.back(), i, i);
  }
  const std::vector<std::string> asked = {"file-0", "file-17", "file-59", "file-65", "missing", "file-6"};
  const std::string none = outcome(asked, [&] { ::unlink(cache().c_str()); });
  EXPECT_NE(none.find("wrote 'brand-new'"), std::string::npos);
  EXPECT_NE(none.find("already exists"), std::string::npos);
  struct mode {
    const char* what;
    std::function<void()> before_each;
  };
  const mode modes[] = {
      {"fresh", [] {}},
      {"stale", [&] { write_file(cache(), stale); }},
      {"random bytes", [&] { write_file(cache(), random_bytes(stale.size(), 5)); }},
      {"cut short", [&] { write_file(cache(), stale.substr(0, 300)); }},
      {"a directory", [&] {
         ::unlink(cache().c_str());
         ::mkdir(cache().c_str(), 0755);
       }},
  };
  for (const mode& m : modes) {
    SCOPED_TRACE(m.what);
    // A first run builds a fresh one where the mode leaves none.
    ASSERT_EQ(ps({"list"}).status, 0);
    EXPECT_EQ(outcome(asked, m.before_each), none);
    std::filesystem::remove_all(cache());
  }
  // The configuration through a pipe: no place for a cache, and none made.
  const run_result piped = run_sh(dir_, "cat vol.cfg | \"$PS\" -c /dev/stdin read file-17 out2");
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, "read 'file-17': " + std::to_string(13 * 17 % 700) + " bytes -> out2\n");
  EXPECT_FALSE(file_exists(cache()));
}

TEST_F(IndexCacheE2eTest, ADirectoryItCannotBeWrittenInHasNone) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only directory";
  for (std::uint32_t i = 0; i < 5; ++i) store(numbered("f", i), 100 + i, i);
  ::unlink(cache().c_str());
  const run_result before = ps({"list"});
  ::unlink(cache().c_str());
  ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
  const run_result r = ps({"list"});
  const run_result c = ps({"check", "f3"});
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  EXPECT_EQ(r.out, before.out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_FALSE(file_exists(cache()));
}

TEST_F(IndexCacheE2eTest, ACachedNameWhoseRecordIsDamagedIsStillRefused) {
  for (std::uint32_t i = 0; i < 8; ++i) store(numbered("f", i), 50 * i, i);
  const auto volume = snapshot_dir(dir_);
  write_file(path("in"), "new");
  ::unlink(cache().c_str());
  damage_f3();
  const run_result scanned = ps({"write", "in", "f3"});
  restore_dir(dir_, volume);
  ASSERT_EQ(ps({"list"}).status, 0);  // a fresh cache
  damage_f3();
  const run_result cached = ps({"write", "in", "f3"});
  EXPECT_NE(scanned.status, 0);
  EXPECT_EQ(cached.status, scanned.status);
  EXPECT_EQ(cached.out, scanned.out);
  EXPECT_EQ(cached.err, scanned.err);
}

TEST_F(IndexCacheE2eTest, RunsAtTheSameTimeRebuildItThroughTheirOwnNames) {
  for (std::uint32_t i = 0; i < 20; ++i) store(numbered("f", i), 10 * i, i);
  ::unlink(cache().c_str());
  ASSERT_EQ(ps({"list"}).status, 0);
  const std::string fresh = read_file(cache());  // what one run alone builds
  for (int round = 0; round < 3; ++round) {
    ::unlink(cache().c_str());
    const run_result r = run_sh(dir_,
                                "for i in 1 2 3 4 5 6 7 8; do \"$PS\" -c vol.cfg read f$i o$i >/dev/null & done; "
                                "\"$PS\" -c vol.cfg list >/dev/null & wait");
    EXPECT_EQ(r.err, "");
    for (int i = 1; i <= 8; ++i) EXPECT_EQ(read_file(path(numbered("o", static_cast<std::size_t>(i)))), random_bytes(10 * static_cast<std::size_t>(i), static_cast<std::uint32_t>(i)));
    EXPECT_TRUE(read_file(cache()) == fresh);
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      EXPECT_EQ(e.path().filename().string().find("planestore-index"), std::string::npos) << e.path();
  }
}

TEST_F(IndexCacheE2eTest, ARunThatHasSeenDamageLeavesNoCacheForTheNextWrite) {
  for (std::uint32_t i = 0; i < 8; ++i) store(numbered("f", i), 50 * i, i);
  const auto volume = snapshot_dir(dir_);
  write_file(path("in"), "new");
  ::unlink(cache().c_str());
  damage_f3();
  const run_result scanned = ps({"write", "in", "brand-new"});
  EXPECT_NE(scanned.err.find("ends in a damaged or unfinished record"), std::string::npos) << scanned.err;
  const std::vector<std::string> seeing[] = {{"read", "f3", "out"}, {"write", "in", "f3"}};
  for (const auto& args : seeing) {
    SCOPED_TRACE(args[0]);
    restore_dir(dir_, volume);
    ASSERT_EQ(ps({"list"}).status, 0);  // a fresh cache
    damage_f3();
    EXPECT_NE(ps(args).status, 0);
    EXPECT_FALSE(file_exists(cache()));
    const run_result later = ps({"write", "in", "brand-new"});
    EXPECT_EQ(later.status, scanned.status);
    EXPECT_EQ(later.out, scanned.out);
    EXPECT_EQ(later.err, scanned.err);
  }
}

TEST_F(IndexCacheE2eTest, AListingCatchesANameChangedSilentlyInTheFirstCopy) {
  // The first record's name on parity stripe 0 only, its header intact:
  // into a name stored after it, into one of another hash, and into a
  // stored one of the same hash as its own (only the repeat shows).
  struct change {
    std::vector<std::string> names;
    std::string into;
  };
  const change changes[] = {
      {{"a", "b", "c"}, "c"},
      {{"a", "b", "c"}, "d"},
      {{"n0029758", "b", "n0038729"}, "n0038729"},
  };
  const auto empty = snapshot_dir(dir_);
  for (const change& c : changes) {
    SCOPED_TRACE(c.into);
    restore_dir(dir_, empty);
    for (std::uint32_t i = 0; i < 3; ++i) store(c.names[i], 300 - 100 * i, i);
    const auto volume = snapshot_dir(dir_);
    const auto rename_first = [&] {
      std::string s = read_file(parity(0));
      ASSERT_EQ(s.substr(96, c.into.size()), c.names[0]);
      s.replace(96, c.into.size(), c.into);
      write_file(parity(0), s);
    };
    restore_dir(dir_, volume);
    rename_first();
    const run_result scanned = ps({"list"});
    EXPECT_EQ(scanned.out.rfind("index from parity stripe 1 (p1): 3 file(s)\n  " + c.names[0] + " ", 0), 0u)
        << scanned.out;
    restore_dir(dir_, volume);
    ASSERT_EQ(ps({"list"}).status, 0);  // a fresh cache
    rename_first();
    rebind_index_cache(cache(), {parity(0), parity(1), parity(2)});
    const run_result cached = ps({"list"});
    EXPECT_EQ(cached.status, scanned.status);
    EXPECT_EQ(cached.out, scanned.out);
    EXPECT_EQ(cached.err, scanned.err);
    EXPECT_FALSE(file_exists(cache()));  // the copies differ: none is written
  }
}

TEST_F(IndexCacheE2eTest, ALinkInItsPlaceIsReplacedNeverFollowed) {
  store("a", 300, 1);
  store("b", 200, 2);
  struct use {
    const char* target;
    std::vector<std::string> args;
  };
  const use uses[] = {{"s3.bin", {"read", "a", "oa"}}, {"p2.bin", {"list"}}};
  for (const use& u : uses) {
    SCOPED_TRACE(u.target);
    ::unlink(cache().c_str());
    const run_result plain = ps(u.args);
    const auto volume = snapshot_dir(dir_);
    ::unlink(cache().c_str());
    ASSERT_EQ(::symlink(u.target, cache().c_str()), 0);
    const run_result linked = ps(u.args);
    EXPECT_EQ(linked.status, plain.status);
    EXPECT_EQ(linked.out, plain.out);
    EXPECT_EQ(linked.err, plain.err);
    EXPECT_EQ(diff_snapshots(snapshot_dir(dir_), volume), "");
    struct stat st;
    ASSERT_EQ(::lstat(cache().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
}

TEST_F(IndexCacheE2eTest, ItTakesTheFirstParityStripesPermissions) {
  store("a", 300, 1);
  const std::pair<mode_t, mode_t> modes[] = {{0600, 0600}, {0640, 0640}, {0764, 0664}};
  for (const auto& [stripe_mode, mode] : modes) {
    SCOPED_TRACE(stripe_mode);
    ASSERT_EQ(::chmod(parity(0).c_str(), stripe_mode), 0);
    ::unlink(cache().c_str());
    ASSERT_EQ(ps({"list"}).status, 0);
    struct stat st;
    ASSERT_EQ(::stat(cache().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
}

TEST_F(IndexCacheE2eTest, AListingAtATerminalWritesItOnlyWhenItWouldChange) {
  for (std::uint32_t i = 0; i < 5; ++i) store(numbered("f", i), 100 + i, i);
  ASSERT_EQ(ps({"list"}).status, 0);
  const std::string fresh = read_file(cache());
  const auto inode = [&] {
    struct stat st;
    return ::stat(cache().c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto listed = [&] {
    int status = -1;
    run_on_terminal(dir_, PLANESTORE_BIN, {"planestore", "-c", "vol.cfg", "list"}, status);
    EXPECT_EQ(status, 0);
  };
  const ino_t before = inode();
  listed();
  EXPECT_EQ(inode(), before);  // fresh and right: left alone
  ::unlink(cache().c_str());
  listed();
  EXPECT_TRUE(read_file(cache()) == fresh);
  std::string wrong = fresh;
  wrong[300] = static_cast<char>(wrong[300] ^ 1);
  write_file(cache(), wrong);
  listed();
  EXPECT_TRUE(read_file(cache()) == fresh);
}

}  // namespace
