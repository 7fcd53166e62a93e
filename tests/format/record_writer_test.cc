// Recognising what a killed write left, from a volume opened as write opens
// it before it stores a file: every parity stripe scanned, the data
// stripes not opened, with or without an index. The volumes are made by
// the real binary; the states are cut from them.
#include "format/record_writer.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "cli/config.h"
#include "format/volume.h"
#include "io/file.h"
#include "support/e2e.h"

namespace {

class RecognitionTest : public VolumeTest {
 protected:
  // A volume of `parities` parity stripes holding `stored` files, before
  // and after a write of c (9000 bytes, 1125 per data stripe). With
  // sector_at (1..35), empty files are stored before c until a 512-byte
  // sector ends before byte sector_at of c's commit (header bytes 56..91).
  void prepare(int parities, int stored, int sector_at = 0) {
    write_config(parities);
    init_volume();
    for (int i = 0; i < stored; ++i) {
      write_file(path("in"), random_bytes(3000 + 100 * i, 40 + i));
      ASSERT_EQ(ps({"write", "in", strf("f%d", i)}).status, 0);
    }
    std::size_t need =
        sector_at > 0 ? (512 - (read_file(parity(0)).size() + 56 + static_cast<std::size_t>(sector_at)) % 512) % 512 : 0;
    for (int pad = 0; need != 0; ++pad) {
      // An empty file's record is 96 bytes and its name (1..255).
      if (need < 97) need += 512;
      const std::size_t take = need <= 351 ? need : std::min<std::size_t>(351, need - 97);
      std::string name = strf("pad%d", pad);
      name.resize(take - 96, 'x');
      write_file(path("in"), "");
      ASSERT_EQ(ps({"write", "in", name}).status, 0);
      need -= take;
    }
    before_ = snapshot_dir(dir_);
    write_file(path("in"), random_bytes(9000, 13));
    ASSERT_EQ(ps({"write", "in", "c"}).status, 0);
    after_ = snapshot_dir(dir_);
  }
  std::string record_of_c(int p) const {
    const std::string name = strf("p%d.bin", p);
    return after_.at(name).substr(before_.at(name).size());
  }
  // c's record on p as the write's first round put it, with the commit
  // bytes (header bytes 56..91) for which written(i) holds on disk.
  std::string pending_of_c(int p, const std::function<bool(int)>& written = [](int) { return false; }) const {
    const std::string done = record_of_c(p);
    std::string r = done;
    for (int i = 56; i < 88; ++i) r[i] = 0;
    const std::uint32_t crc = ~crc32_bitwise(r.substr(0, 88));
    for (int i = 0; i < 4; ++i) r[88 + i] = static_cast<char>(crc >> (8 * i));
    for (int i = 0; i < 36; ++i)
      if (written(i)) r[56 + i] = done[56 + i];
    return r;
  }
  // Every data stripe as after c's data round.
  void data_written() {
    for (int k = 0; k < 8; ++k) write_file(stripe(k), after_.at(strf("s%d.bin", k)));
  }
  void parity_is(int p, const std::string& tail) { write_file(parity(p), before_.at(strf("p%d.bin", p)) + tail); }

  // The tails find_interrupted_write names ("d0 ... p2"), or "none"; and
  // whether the volume had an index.
  std::string recognised(bool* had_index = nullptr) {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr || ::chdir(dir_.c_str()) != 0) return "cannot enter the test directory";
    volume_config cfg;
    std::string got = "bad configuration";
    if (load_config(cfg, "vol.cfg") == 0) {
      opened_volume vol;
      open_volume(cfg, vol, false);
      if (had_index) *had_index = vol.have_index;
      std::array<std::int64_t, kDataStripes> sizes{};
      for (int k = 0; k < kDataStripes; ++k) sizes[k] = file_size(cfg.stripes[k].path);
      interrupted_write found;
      got = "none";
      if (find_interrupted_write(vol, sizes, found)) {
        got.clear();
        for (int k : found.data_tails) got += strf("d%d ", k);
        for (int p : found.parity_tails) got += strf("p%d ", p);
        if (!got.empty()) got.pop_back();
      }
    }
    if (::chdir(cwd) != 0) return "cannot leave the test directory";
    return got;
  }

  std::map<std::string, std::string> before_, after_;
};

const char* const kAllTails3 = "d0 d1 d2 d3 d4 d5 d6 d7 p0 p1 p2";

// A first write killed after its data round: no copy is an index, and the
// write is known from the pending records alone, intact or with the
// commit torn on a stripe beside one still pending whole. Torn on all
// three, nothing shows a write under way, and a first record's commit
// (bytes 56..91 of the file) lies within one sector, which a power cut
// leaves written whole or not at all: no tear, but damage.
TEST_F(RecognitionTest, FirstWriteWithoutAnIndex) {
  prepare(3, 0);
  data_written();
  const auto first_bytes = [](int n) { return [n](int i) { return i < n; }; };
  const struct {
    std::function<bool(int)> torn[3];
    const char* found;
  } cases[] = {
      {{first_bytes(0), first_bytes(0), first_bytes(0)}, kAllTails3},
      {{first_bytes(0), first_bytes(20), first_bytes(0)}, kAllTails3},
      {{first_bytes(4), first_bytes(20), first_bytes(35)}, "none"},
  };
  for (const auto& c : cases) {
    for (int p = 0; p < 3; ++p) parity_is(p, pending_of_c(p, c.torn[p]));
    bool had_index = true;
    EXPECT_EQ(recognised(&had_index), c.found);
    EXPECT_FALSE(had_index);
  }
}

// With no intact pending header to compare with, the written bytes of a
// torn commit are worked out from the data stripes (which the caller need
// not have opened): the commit's digest is the file's. Only a split where
// a sector ends is a tear: split elsewhere, or when the span no longer
// gives that digest (a bit changed in one data stripe), nothing proves the
// header torn rather than damaged after its commit; nor for a digest byte
// zeroed (its pending form) in a committed header.
TEST_F(RecognitionTest, TornCommitOnTheOnlyParityStripe) {
  prepare(1, 2, 30);
  data_written();
  parity_is(0, pending_of_c(0, [](int i) { return i >= 30; }));
  EXPECT_EQ(recognised(), "d0 d1 d2 d3 d4 d5 d6 d7 p0");
  parity_is(0, pending_of_c(0, [](int i) { return i < 30; }));
  EXPECT_EQ(recognised(), "d0 d1 d2 d3 d4 d5 d6 d7 p0");
  parity_is(0, pending_of_c(0, [](int i) { return i >= 29; }));
  EXPECT_EQ(recognised(), "none");
  for (const int zeroed : {0, 14, 31}) {
    std::string damaged = record_of_c(0);
    damaged[56 + zeroed] = 0;
    parity_is(0, damaged);
    EXPECT_EQ(recognised(), "none") << "digest byte " << zeroed;
  }
  parity_is(0, pending_of_c(0, [](int i) { return i >= 30; }));
  std::string s3 = after_.at("s3.bin");
  s3[before_.at("s3.bin").size() + 7] ^= 0x08;
  write_file(stripe(3), s3);
  EXPECT_EQ(recognised(), "none");
}

// States no write leaves are not taken for one, so that write can name
// them: a volume as written; the first record of every parity stripe
// damaged while the data stripes hold files (no index over data); and a
// parity stripe whose every read fails, which might hold c committed.
TEST_F(RecognitionTest, NotAKilledWrite) {
  prepare(2, 2);
  EXPECT_EQ(recognised(), "none");
  for (int p = 0; p < 2; ++p) {
    std::string s = after_.at(strf("p%d.bin", p));
    s[20] ^= 0x01;  // a bit of the first record's size
    write_file(parity(p), s);
  }
  EXPECT_EQ(recognised(), "none");

  restore_dir(dir_, before_);
  data_written();
  parity_is(0, pending_of_c(0));
  parity_is(1, pending_of_c(1));
  EXPECT_EQ(recognised(), "d0 d1 d2 d3 d4 d5 d6 d7 p0 p1");
  ASSERT_EQ(set_read_fault_file(parity(1)), 0);
  EXPECT_EQ(recognised(), "none");
  set_read_fault_file("");
}

}  // namespace
