// planestore-scrub end to end: it names the damaged stripe in each case,
// its --repair puts every byte back as it was before the damage, and a
// second scrub then finds nothing; what only -rebuild or the user can put
// right is reported and left alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "format/index.h"
#include "format/record.h"
#include "io/file.h"
#include "support/e2e.h"

namespace {

class ScrubTest : public VolumeTest {
 protected:
  // Must run before any other helper, since it sets parities_ and takes the healthy_ snapshot. big
  // is 1048576 bytes and small is 13, which gives the 1048589 in the reports. Each data stripe
  // holds an eighth of a file, rounded up: 131072 bytes of big, then 2 of small.
  void store(int parities) {
    parities_ = parities;
    write_config(parities);
    init_volume();
    // The fixed seed makes the damage counts exact. Zeroing 65536 bytes of d3 makes only 65296
    // wrong, because the other 240 were already zero, so another seed or size would change the
    // expected numbers.
    std::mt19937 rng(11);
    std::string big(1 << 20, '\0');
    for (char& c : big) c = static_cast<char>(rng());
    write_file(path("big"), big);
    write_file(path("small"), "a small file\n");
    ASSERT_EQ(ps({"write", "big"}).status, 0);
    ASSERT_EQ(ps({"write", "small"}).status, 0);
    healthy_ = snapshot_dir(dir_);
  }

  // Replaces bytes in place. The bound keeps the file at its old length, as a write past the end
  // would grow it and turn the damage into a length error.
  void overwrite(const std::string& file, std::size_t at, const std::string& with) {
    std::string b = read_file(path(file));
    ASSERT_LE(at + with.size(), b.size());
    b.replace(at, with.size(), with);
    write_file(path(file), b);
  }

  // Where big's row (or BCH bytes) starts in parity stripe p.
  std::size_t payload(int p, bool bch) {
    // The offset comes from scanning the stripe's own index, so call this while that stripe's
    // headers are still intact. A record is laid out as header, name, row, then BCH bytes, so
    // skipping parity_len as well reaches the BCH part.
    volume_index idx;
    EXPECT_EQ(scan_index(parity(p).c_str(), idx), 0);
    const file_record& r = idx.records.at(0);
    return static_cast<std::size_t>(r.record_offset) + kRecordHeaderSize + r.name_len + (bch ? r.parity_len : 0);
  }

  std::string stripe_lines(const std::vector<std::string>& data, const std::vector<std::string>& parity) {
    return scrub_stripe_lines(data, std::vector<std::string>(parity.begin(), parity.begin() + parities_));
  }

  std::string volume_lines(const std::vector<std::string>& news) { return scrub_volume_lines(news, parities_); }

  std::string clean_report() {
    return volume_lines({"nothing wrong found"}) +
           stripe_lines(std::vector<std::string>(8, "ok"), std::vector<std::string>(3, "ok, index agrees")) +
           "2 file(s) verified (1048589 bytes), 0 degraded but recoverable, 0 unrecoverable" + scrub_margin(parities_) +
           "\n";
  }

  int parities_ = 3;
  // Snapshot taken right after both writes. A repair must bring the directory back to exactly
  // this.
  std::map<std::string, std::string> healthy_;
};

TEST_F(ScrubTest, AHealthyVolumeIsClean) {
  store(3);
  const run_result r = scrub({});
  EXPECT_EQ(r.out, clean_report());
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(diff_snapshots(healthy_, snapshot_dir(dir_)), "");
}

struct repair_case {
  const char* what;
  int parities;
  std::function<void()> damage;
  std::vector<std::string> news;    // the volume's state
  std::vector<std::string> data;    // the eight data stripe states found
  std::vector<std::string> parity;  // the parity stripe states found
  std::string files;                // the files lines
  int margin;                       // before the repair
};

TEST_F(ScrubTest, RepairPutsEveryByteBack) {
  const std::string ok = "ok", agrees = "ok, index agrees";
  const std::vector<repair_case> cases = {
      {"zeros in a data stripe", 3,
       [this] { overwrite("s3.bin", 4096, std::string(65536, '\0')); },
       {"d3 holds bytes found wrong: run planestore-scrub --repair"},
       {ok, ok, ok, "ok, 65296 bytes wrong (found through the parity)", ok, ok, ok, ok},
       {agrees, agrees, agrees},
       "files:\n  'big': damaged, recoverable (rebuilt from parity: d3)\n", 2},
      {"a data stripe zeroed at its full length, one row", 1,
       [this] { overwrite("s6.bin", 0, std::string((1 << 17) + 2, '\0')); },
       {"d6 holds bytes found wrong: run planestore-scrub --repair"},
       {ok, ok, ok, ok, ok, ok, "ok, 130574 bytes wrong (found through the parity)", ok},
       {agrees},
       "files:\n  'big': damaged, recoverable (rebuilt from parity: d6)\n"
       "  'small': damaged, recoverable (rebuilt from parity: d6)\n", 0},
      {"scattered bits, BCH bytes, a row and a header", 3,
       [this] {
         std::string b = read_file(stripe(5));
         for (std::size_t i = 0; i < (1u << 17); i += 5000) b[i] = static_cast<char>(b[i] ^ 1);
         write_file(stripe(5), b);
         overwrite("p0.bin", payload(0, true) + 100, "\x55\xaa\x55\xaa");
         overwrite("p1.bin", payload(1, false) + 1000, std::string(500, '\0'));
         std::string p2 = read_file(parity(2));
         p2[kSha256Offset] = static_cast<char>(p2[kSha256Offset] ^ 0x80);
         refix_header_crc(p2, 0);
         write_file(parity(2), p2);
       },
       {"d5, p0, p1 and p2 hold bytes found wrong: run planestore-scrub --repair"},
       {ok, ok, ok, ok, ok, "ok, 27 bits corrected by BCH", ok, ok},
       {"ok, 4 BCH bytes wrong, index agrees", "ok, 498 row bytes wrong, index agrees",
        "ok, 1 record header wrong, index agrees"},
       // A wrong row stands in for no lost stripe, and a stripe holding a
       // wrong bit of the file cannot be counted on: the margin counts both
       // out.
       "files:\n  'big': damaged, recoverable\n", 1},
  };
  for (const repair_case& c : cases) {
    SCOPED_TRACE(c.what);
    store(c.parities);
    c.damage();
    const run_result found = scrub({});
    EXPECT_EQ(found.out, volume_lines(c.news) + stripe_lines(c.data, c.parity) + c.files +
                             strf("2 file(s) verified (1048589 bytes), %d degraded but recoverable, 0 unrecoverable",
                                  c.files.find("'small'") == std::string::npos ? 1 : 2) +
                             scrub_margin(c.margin) + "\n");
    EXPECT_EQ(found.status, 4);
    EXPECT_EQ(found.err, "");
    const run_result fixed = scrub({"--repair"});
    EXPECT_EQ(fixed.status, 0) << fixed.out << fixed.err;
    EXPECT_EQ(diff_snapshots(healthy_, snapshot_dir(dir_)), "");
    const run_result again = scrub({});
    EXPECT_EQ(again.out, clean_report());
    EXPECT_EQ(again.status, 0);
  }
}

// Exchanged stripes are the configuration's fault: reported, never written,
// and clean once the paths are swapped in the configuration.
TEST_F(ScrubTest, ExchangedStripesAreReportedNotRewritten) {
  store(2);
  ASSERT_EQ(::rename(stripe(2).c_str(), path("t").c_str()), 0);
  ASSERT_EQ(::rename(stripe(5).c_str(), stripe(2).c_str()), 0);
  ASSERT_EQ(::rename(path("t").c_str(), stripe(5).c_str()), 0);
  overwrite("s2.bin", 100, "\x42");  // and a byte of other damage on top
  const auto exchanged = snapshot_dir(dir_);
  std::vector<std::string> data(8, "ok");
  data[2] = "exchanged with d5 (swap their paths in the configuration)";
  data[5] = "exchanged with d2 (swap their paths in the configuration)";
  // Each file's damage is the exchange's, said once above; the byte on top
  // hides in it. Both stripes are as good as lost until the paths are
  // swapped: with two rows, no margin is left.
  const std::string report =
      volume_lines({"d2 and d5 look exchanged: swap their paths in the configuration (never --repair)"}) +
      stripe_lines(data, std::vector<std::string>(2, "ok, index agrees")) +
      "files:\n  2 files damaged only by the stripes above, all recoverable (rebuilt from parity: d2, d5)\n"
      "2 file(s) verified (1048589 bytes), 2 degraded but recoverable, 0 unrecoverable" + scrub_margin(0) + "\n";
  for (const char* repair : {"", "--repair"}) {
    SCOPED_TRACE(repair);
    const run_result r = *repair ? scrub({repair}) : scrub({});
    EXPECT_EQ(r.out, report);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(diff_snapshots(exchanged, snapshot_dir(dir_)), "");
  }
  std::string cfg = read_file(path("vol.cfg"));
  cfg.replace(cfg.find("s2.bin"), 6, "sX.bin");
  cfg.replace(cfg.find("s5.bin"), 6, "s2.bin");
  cfg.replace(cfg.find("sX.bin"), 6, "s5.bin");
  write_file(path("vol.cfg"), cfg);
  EXPECT_EQ(scrub({}).status, 4);  // the byte of other damage
  EXPECT_EQ(scrub({"--repair"}).status, 0);
  EXPECT_EQ(scrub({}).status, 0);
}

// A proof found only with two stripes read the other way round over the
// whole span names the pair exchanged however much other damage hides the
// exchange from the comparison, so --repair never writes them: written, the
// next round's replay of the proof would read each from the other again and
// stop. (A short code, with damage on top on one stripe and in p2's BCH
// bytes.)
TEST_F(ScrubTest, APairProvedExchangedIsNeverWritten) {
  write_config(3, "0x08", 1);
  parities_ = 3;
  init_volume();
  write_file(path("f0"), random_bytes(10378, 3));
  ASSERT_EQ(ps({"write", "f0"}).status, 0);
  const std::string bch_p2 = read_file(parity(2)).substr(payload(2, true) + 20, 16);
  ASSERT_EQ(::rename(stripe(1).c_str(), path("t").c_str()), 0);
  ASSERT_EQ(::rename(stripe(3).c_str(), stripe(1).c_str()), 0);
  ASSERT_EQ(::rename(path("t").c_str(), stripe(3).c_str()), 0);
  std::mt19937 rng(3);
  std::string on_top(156, '\0');
  for (char& c : on_top) c = static_cast<char>(rng());
  overwrite("s3.bin", 1083, on_top);
  std::string bch(16, '\0');
  for (char& c : bch) c = static_cast<char>(rng());
  overwrite("p2.bin", payload(2, true) + 20, bch);
  const run_result r = scrub({"--repair"});
  EXPECT_NE(r.out.find("d1 and d3 look exchanged"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 4);  // the exchange is the configuration's to mend
  // Every round ran: p2's BCH bytes are repaired, the exchanged pair untouched.
  EXPECT_EQ(read_file(parity(2)).substr(payload(2, true) + 20, 16), bch_p2);
  std::string cfg = read_file(path("vol.cfg"));
  cfg.replace(cfg.find("s1.bin"), 6, "sX.bin");
  cfg.replace(cfg.find("s3.bin"), 6, "s1.bin");
  cfg.replace(cfg.find("sX.bin"), 6, "s3.bin");
  write_file(path("vol.cfg"), cfg);
  EXPECT_EQ(scrub({"--repair"}).status, 0);
  EXPECT_EQ(scrub({}).status, 0);
}

// Lengths are -rebuild's: a missing stripe is named, not created.
TEST_F(ScrubTest, AMissingStripeIsLeftToRebuild) {
  store(3);
  ASSERT_EQ(::unlink(stripe(4).c_str()), 0);
  const auto before = snapshot_dir(dir_);
  std::vector<std::string> data(8, "ok");
  data[4] = "missing (run planestore -rebuild)";
  const std::string report =
      volume_lines({"d4 is missing: run planestore -rebuild"}) +
      stripe_lines(data, std::vector<std::string>(3, "ok, index agrees")) +
      "files:\n  2 files damaged only by the stripes above, all recoverable (rebuilt from parity: d4)\n"
      "2 file(s) verified (1048589 bytes), 2 degraded but recoverable, 0 unrecoverable" + scrub_margin(2) + "\n";
  for (const char* repair : {"", "--repair"}) {
    const run_result r = *repair ? scrub({repair}) : scrub({});
    EXPECT_EQ(r.out, report);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(diff_snapshots(before, snapshot_dir(dir_)), "");
  }
  ASSERT_EQ(ps({"-rebuild"}).status, 0);
  EXPECT_EQ(scrub({}).out, clean_report());
}

// A read-only stripe is never written, and the damage stays reported; a
// file counts as repaired only when bytes of it were written: 'big' whose
// only damage is on the read-only d1 is not, 'small' on the writable d2 is,
// and is listed once, as repaired.
TEST_F(ScrubTest, ReadOnlyStripesStayAsTheyAre) {
  if (std::system("python3 -c '' 2>/dev/null") != 0) GTEST_SKIP() << "python3 not installed";
  store(3);
  overwrite("s1.bin", 100, std::string(300, '\0'));
  overwrite("s2.bin", 1 << 17, "\xff");  // small's span starts where big's ends
  std::string cfg = read_file(path("vol.cfg"));
  cfg.replace(cfg.find("s1.bin:rw"), 9, "s1.bin:ro");
  write_file(path("vol.cfg"), cfg);
  const auto damaged = snapshot_dir(dir_);
  std::vector<std::string> data(8, "ok");
  data[1] = "ok, 300 bytes wrong (found through the parity)";
  data[2] = "ok, 5 bits corrected by BCH, 1 byte repaired";
  const run_result r = scrub({"--repair"});
  EXPECT_EQ(r.out, volume_lines({"d1 holds bytes found wrong but is read-only in the configuration: --repair "
                                 "leaves it",
                                 "rewrote 1 byte found wrong on d2"}) +
                       stripe_lines(data, std::vector<std::string>(3, "ok, index agrees")) +
                       "files:\n  'big': damaged, recoverable (rebuilt from parity: d1)\n"
                       "  'small': repaired\n"
                       "2 file(s) verified (1048589 bytes), 2 degraded but recoverable, 0 unrecoverable" +
                       scrub_margin(2) + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 4);
  auto want = damaged;
  want["s2.bin"] = healthy_.at("s2.bin");
  EXPECT_EQ(diff_snapshots(want, snapshot_dir(dir_)), "");

  restore_dir(dir_, damaged);
  write_file(path("check.py"),
             "import json, sys\n"
             "d = json.load(sys.stdin)\n"
             "assert [(f['name'], f['state']) for f in d['files']] == [('big', 'recoverable'), ('small', 'repaired')], d['files']\n"
             "assert d['data_stripes'][1]['repaired_bytes'] == 0 and d['data_stripes'][2]['repaired_bytes'] == 1\n"
             "assert d['summary']['exit_status'] == 4, d['summary']\n"
             "print('ok')\n");
  const run_result j = run_sh(dir_, "\"$PS\"-scrub -c vol.cfg --repair --json > report.json; echo $?; python3 check.py < report.json");
  EXPECT_EQ(j.out, "4\nok\n") << j.err;
}

// A parity stripe that cannot be read is named with the system's error and
// the remedy, whether every read of it fails or a directory stands in its
// place; it is neither compared nor written. With none readable there is
// no index to scrub by, and each stripe's error is still said.
TEST_F(ScrubTest, UnreadableParityStripes) {
  if (std::system("python3 -c '' 2>/dev/null") != 0) GTEST_SKIP() << "python3 not installed";
  const std::string eio = "unreadable (Input/output error; replace it, then run planestore -rebuild)";
  const std::string dir = "unreadable (Is a directory; replace it, then run planestore -rebuild)";
  const std::string agrees = "ok, index agrees";
  struct unreadable_case {
    const char* what;
    int eio;                  // the parity stripe every read of which fails, or -1
    std::vector<int> dirs;    // parity stripes replaced by a directory
    std::vector<std::string> parity;  // their lines; none: no index
    std::string news;
    int margin;
  };
  const std::vector<unreadable_case> cases = {
      {"EIO on every read of p1", 1, {}, {agrees, eio, agrees},
       "p1 cannot be read: replace it, then run planestore -rebuild", 2},
      {"EIO on p0, a directory for p2", 0, {2}, {eio, agrees, dir},
       "p0 and p2 cannot be read: replace them, then run planestore -rebuild", 1},
      {"EIO on p0, directories for p1 and p2", 0, {1, 2}, {}, "", 0},
  };
  for (const unreadable_case& c : cases) {
    SCOPED_TRACE(c.what);
    store(3);
    for (int p : c.dirs) {
      ASSERT_EQ(::unlink(parity(p).c_str()), 0);
      ASSERT_EQ(::mkdir(parity(p).c_str(), 0755), 0);
    }
    const std::string eio_path = c.eio >= 0 ? strf("p%d.bin", c.eio) : "";
    const auto arm = [&] { ASSERT_EQ(set_read_fault_file(eio_path), 0); };
    const auto before = snapshot_dir(dir_);
    for (const char* repair : {"", "--repair"}) {
      std::vector<std::string> argv = {"planestore-scrub", "-c", "vol.cfg"};
      if (*repair) argv.push_back(repair);
      const run_result r = run_forked(dir_, argv, arm, /*scrub=*/true);
      if (c.parity.empty()) {
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  "planestore-scrub: cannot read parity stripe p0 (p0.bin): Input/output error\n"
                  "planestore-scrub: cannot read parity stripe p1 (p1.bin): Is a directory\n"
                  "planestore-scrub: cannot read parity stripe p2 (p2.bin): Is a directory\n"
                  "planestore-scrub: no readable parity stripe; cannot scrub (index lives in the parity stripes)\n");
        EXPECT_EQ(r.status, 3);
      } else {
        EXPECT_EQ(r.out, volume_lines({c.news}) + stripe_lines(std::vector<std::string>(8, "ok"), c.parity) +
                             "2 file(s) verified (1048589 bytes), 0 degraded but recoverable, 0 unrecoverable" +
                             scrub_margin(c.margin) + "\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 4);
      }
      EXPECT_EQ(diff_snapshots(before, snapshot_dir(dir_)), "");
    }
    if (!c.parity.empty()) {
      const run_result j = run_forked(dir_, {"planestore-scrub", "-c", "vol.cfg", "--json"}, arm, true);
      write_file(path("report.json"), j.out);
      std::string want = "[";
      for (int p = 0; p < 3; ++p) {
        const std::string& line = c.parity[static_cast<std::size_t>(p)];
        want += line == agrees ? "('ok', None, True), "
                               : strf("('unreadable', '%s', False), ", line == eio ? "Input/output error" : "Is a directory");
      }
      want += "]";
      write_file(path("check.py"),
                 "import json, sys\n"
                 "d = json.load(sys.stdin)\n"
                 "got = [(p['state'], p.get('error'), p['index_agrees']) for p in d['parity_stripes']]\n"
                 "assert got == " + want + ", got\n"
                 "assert d['summary']['exit_status'] == 4, d['summary']\n"
                 "print('ok')\n");
      EXPECT_EQ(run_sh(dir_, "python3 check.py < report.json").out, "ok\n");
      ::unlink(path("check.py").c_str());
      ::unlink(path("report.json").c_str());
    }
    // Replaced (here: removed, as a new disk would come), then rebuilt.
    for (int p = 0; p < 3; ++p) {
      if (p != c.eio && std::find(c.dirs.begin(), c.dirs.end(), p) == c.dirs.end()) continue;
      std::error_code ec;
      std::filesystem::remove_all(parity(p), ec);
    }
    if (c.parity.empty()) continue;  // nothing left to rebuild the index from
    const run_result rebuilt = ps({"-rebuild"});
    EXPECT_EQ(rebuilt.status, 0) << rebuilt.err;
    EXPECT_EQ(scrub({}).out, clean_report());
    EXPECT_EQ(diff_snapshots(healthy_, snapshot_dir(dir_)), "");
  }
}

// What a killed write of "c" leaves (record_format.md lists the states),
// built from the volume before it and after a successful write of it: c's
// record on parity stripe p is the bytes after[p] has past before[p], and
// its pending form has a zero digest and its CRC complemented.
struct killed_write_case {
  const char* what;
  std::vector<std::size_t> data_extra;  // bytes of c's plane each data stripe kept
  std::vector<int> parity_kept;         // bytes of c's record each parity stripe kept (-1: all)
  bool pending;                         // the record in its pending form
};

class ScrubKilledWriteTest : public ScrubTest {
 protected:
  void write_c(bool empty_volume) {
    if (empty_volume) {
      parities_ = 3;
      write_config(3);
      init_volume();
      healthy_ = snapshot_dir(dir_);
    } else {
      store(3);
    }
    write_file(path("c"), random_bytes(9000, 13));  // 1125 bytes per stripe
    ASSERT_EQ(ps({"write", "c"}).status, 0);
    after_ = snapshot_dir(dir_);
  }
  std::string record_of_c(int p, bool pending) const {
    const std::string& b = healthy_.at(strf("p%d.bin", p));
    std::string r = after_.at(strf("p%d.bin", p)).substr(b.size());
    if (!pending) return r;
    for (int i = 56; i < 88; ++i) r[i] = 0;
    const std::uint32_t crc = ~crc32_bitwise(r.substr(0, 88));
    for (int i = 0; i < 4; ++i) r[88 + i] = static_cast<char>(crc >> (8 * i));
    return r;
  }
  void kill(const killed_write_case& c) {
    restore_dir(dir_, healthy_);
    for (int k = 0; k < 8; ++k) {
      const std::string& before = healthy_.at(strf("s%d.bin", k));
      write_file(stripe(k), after_.at(strf("s%d.bin", k)).substr(0, before.size() + c.data_extra[k]));
    }
    for (int p = 0; p < 3; ++p) {
      const std::string r = record_of_c(p, c.pending);
      const int kept = c.parity_kept[static_cast<std::size_t>(p)];
      write_file(parity(p), healthy_.at(strf("p%d.bin", p)) +
                                r.substr(0, kept < 0 ? r.size() : static_cast<std::size_t>(kept)));
    }
  }
  std::map<std::string, std::string> after_;
};

const std::vector<killed_write_case> kKilledWrites = {
    {"during the data round", {0, 1125, 500, 1, 1124, 0, 700, 300}, {-1, 96 + 1 + 600, 96 + 1}, true},
    {"during the pending round", {0, 0, 0, 0, 0, 0, 0, 0}, {96 + 1, 40, 0}, true},
    {"planes first, then the records", {1125, 1125, 1125, 1125, 1125, 1125, 1125, 1125}, {50, 0, 0}, false},
};

// A killed write is damage -rebuild mends, not a lost file: the stripes
// holding its tails say so, no nameless file is reported, and --repair
// leaves the lengths alone; so too when it was the volume's first write,
// which leaves no index at all. One -rebuild later the volume is clean and
// c can be written again.
TEST_F(ScrubKilledWriteTest, NamedAsAnInterruptedWrite) {
  if (std::system("python3 -c '' 2>/dev/null") != 0) GTEST_SKIP() << "python3 not installed";
  const std::string tail = "ends in an interrupted write (run planestore -rebuild)";
  for (const bool empty_volume : {false, true})
    for (const killed_write_case& c : kKilledWrites) {
      SCOPED_TRACE(std::string(c.what) + (empty_volume ? ", the volume's first write" : ""));
      write_c(empty_volume);
      kill(c);
      const auto killed = snapshot_dir(dir_);
      std::vector<std::string> data, parity, tails;
      std::string flags = "[";
      for (int k = 0; k < 8; ++k) {
        data.push_back(c.data_extra[k] > 0 ? "ok, " + tail : "ok");
        flags += c.data_extra[k] > 0 ? "True, " : "False, ";
        if (c.data_extra[k] > 0) tails.push_back(strf("d%d", k));
      }
      for (int p = 0; p < 3; ++p) {
        const bool kept = c.parity_kept[static_cast<std::size_t>(p)] != 0;
        parity.push_back(kept ? "ok, index agrees, " + tail : "ok, index agrees");
        flags += kept ? "True, " : "False, ";
        if (kept) tails.push_back(strf("p%d", p));
      }
      flags += "]";
      const std::string news =
          joined_labels(tails) + (tails.size() == 1 ? " ends" : " end") + " in an interrupted write: run planestore -rebuild";
      const std::string summary =
          empty_volume ? "0 file(s) verified (0 bytes), 0 degraded but recoverable, 0 unrecoverable\n"
                       : "2 file(s) verified (1048589 bytes), 0 degraded but recoverable, 0 unrecoverable" +
                             scrub_margin(3) + "\n";
      for (const char* repair : {"", "--repair"}) {
        const run_result r = *repair ? scrub({repair}) : scrub({});
        EXPECT_EQ(r.out, volume_lines({news}) + stripe_lines(data, parity) + summary);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 4);
        EXPECT_EQ(diff_snapshots(killed, snapshot_dir(dir_)), "");
      }
      write_file(path("check.py"),
                 "import json, sys\n"
                 "d = json.load(sys.stdin)\n"
                 "got = [s['interrupted_write'] for s in d['data_stripes'] + d['parity_stripes']]\n"
                 "assert got == " + flags + ", got\n"
                 "assert all(s['state'] == 'ok' for s in d['data_stripes'] + d['parity_stripes'])\n"
                 "assert d['files'] == [] and d['summary']['unrecoverable'] == 0, d\n"
                 "assert d['summary']['exit_status'] == 4, d['summary']\n"
                 "print('ok')\n");
      const run_result j = run_sh(dir_, "\"$PS\"-scrub -c vol.cfg --json | python3 check.py");
      EXPECT_EQ(j.out, "ok\n") << j.err;
      ::unlink(path("check.py").c_str());

      // Trimming the tails of a volume's killed first write is -rebuild's
      // own case; here only what the scrub says of it is shown.
      if (empty_volume) continue;
      const run_result rebuilt = ps({"-rebuild"});
      EXPECT_EQ(rebuilt.status, 0) << rebuilt.out << rebuilt.err;
      EXPECT_EQ(diff_snapshots(healthy_, snapshot_dir(dir_)), "");
      const run_result clean = scrub({});
      EXPECT_EQ(clean.status, 0) << clean.out;
      write_file(path("c"), random_bytes(9000, 13));
      const run_result again = ps({"write", "c"});
      ASSERT_EQ(again.status, 0) << again.err;
      EXPECT_EQ(diff_snapshots(after_, snapshot_dir(dir_)), "");
    }
}

// A stretch the index had to step over that is no killed write's hides a
// file: with big's record damaged on every parity stripe, it is reported
// as a file that cannot be named, and the volume has no margin left
// whatever the file read back has.
TEST_F(ScrubTest, ARecordLostOnEveryParityStripe) {
  store(3);
  for (int p = 0; p < 3; ++p) overwrite(strf("p%d.bin", p), 0, "XXXX");
  const run_result r = scrub({});
  EXPECT_EQ(r.out, volume_lines({"1 file cannot be read back (listed below)",
                                 "d0, d1, d2, d3, d4, d5, d6, d7, p0, p1 and p2 have the wrong length: run "
                                 "planestore -rebuild",
                                 "p0, p1 and p2 hold copies of the index that differ: run planestore -rebuild"}) +
                       stripe_lines(std::vector<std::string>(8, "wrong length (run planestore -rebuild)"),
                                std::vector<std::string>(3, "wrong length (run planestore -rebuild), index differs "
                                                            "(run planestore -rebuild)")) +
                       "files:\n  unrecoverable: a damaged record on every parity stripe hides a file; it cannot be "
                       "named or read\n"
                       "1 file(s) verified (13 bytes), 0 degraded but recoverable, 1 unrecoverable" + scrub_margin(kScrubMarginNone) +
                       "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 3);
}

TEST_F(ScrubTest, UnrecoverableFilesAndUnknownNames) {
  store(2);
  // Three stripes are wrong over the same range and two rows can rebuild only two, while the
  // errors far exceed what BCH corrects per block. The range ends at byte 22000, well before
  // small's bytes at 131072, so small stays intact.
  for (int k : {0, 3, 6}) overwrite(numbered("s", static_cast<std::size_t>(k)) + ".bin", 2000, std::string(20000, '\x77'));
  const auto before = snapshot_dir(dir_);
  const run_result r = scrub({"--repair", "nosuch", "big", "small"});
  EXPECT_EQ(r.err, "planestore-scrub: no such file 'nosuch' in the volume\n");
  EXPECT_NE(r.out.find("  'big': unrecoverable: file 'big': BCH uncorrectable (too many bit errors)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("1 file(s) verified (13 bytes), 0 degraded but recoverable, 1 unrecoverable"), std::string::npos);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(diff_snapshots(before, snapshot_dir(dir_)), "");
  // Naming a file limits the verdict to it: small alone gives 0 although big is still beyond
  // recovery.
  const run_result one = scrub({"small"});
  EXPECT_EQ(one.status, 0) << one.out;
}

// The same facts for scripts, read back with a real JSON parser.
TEST_F(ScrubTest, JsonReport) {
  if (std::system("python3 -c '' 2>/dev/null") != 0) GTEST_SKIP() << "python3 not installed";
  store(3);
  // The same damage as the first repair case, hence the same 65296 wrong bytes and margin of 2 in
  // the script.
  overwrite("s3.bin", 4096, std::string(65536, '\0'));
  write_file(path("check.py"),
             "import json, sys\n"
             "d = json.load(sys.stdin)\n"
             "s = d['data_stripes'][3]\n"
             "assert s['label'] == 'd3' and s['label_hex'] == '6433', s\n"
             "assert s['parity_wrong_bytes'] == 65296 and s['state'] == 'ok', s\n"
             "assert [(f['name'], f['state']) for f in d['files']] == [('big', 'recoverable'), ('nosuch', 'not_found')], d['files']\n"
             "assert d['files'][0]['rebuilt_from_parity'] == [{'label': 'd3', 'label_hex': '6433'}]\n"
             "assert d['files'][1]['margin'] is None\n"
             "assert d['summary']['exit_status'] == 3 and d['summary']['margin'] == 2, d['summary']\n"
             "assert all(p['index_agrees'] for p in d['parity_stripes'])\n"
             "print('ok')\n");
  // The report goes to a file, so stdout holds just the scrub's status and the script's "ok". The
  // unknown name raises the status from 4 to 3. A failed assert prints no "ok" and leaves its
  // traceback in r.err.
  const run_result r = run_sh(dir_, "\"$PS\"-scrub -c vol.cfg --json big nosuch > report.json; echo $?; python3 check.py < report.json");
  EXPECT_EQ(r.out, "3\nok\n") << r.err;
}

TEST_F(ScrubTest, HelpVersionAndUsage) {
  // These runs pass the whole argument list, program name included, so that -c can be left out. No
  // volume is stored first, and only the first line of each longer text is compared.
  const run_result help = run_scrub_in(dir_, {"planestore-scrub", "--help"});
  EXPECT_EQ(help.out.substr(0, help.out.find('\n')), "usage: planestore-scrub -c config.txt [--repair] [--json] [name...]");
  EXPECT_EQ(help.status, 0);
  const run_result version = run_scrub_in(dir_, {"planestore-scrub", "-V"});
  EXPECT_EQ(version.out, "planestore-scrub 0.1.0\n");
  EXPECT_EQ(version.status, 0);
  const run_result none = run_scrub_in(dir_, {"planestore-scrub"});
  EXPECT_EQ(none.err.substr(0, none.err.find('\n') + 1),
            "planestore-scrub: no config file given (use -c config.txt)\n");
  EXPECT_EQ(none.status, 1);
  const run_result bad = run_scrub_in(dir_, {"planestore-scrub", "-c", "vol.cfg", "--fix"});
  EXPECT_EQ(bad.err.substr(0, bad.err.find('\n') + 1), "planestore-scrub: unknown option '--fix'\n");
  EXPECT_EQ(bad.status, 1);
}

// A silently wrong row only shows once it is needed: with a data stripe
// lost, the reconstruction through it fails to verify and another choice
// of rows is taken; -rebuild puts the stripe back from the verified bytes
// and the scrub then finds and repairs the row.
TEST_F(ScrubTest, AWrongRowThenALostStripe) {
  store(3);
  // Rebuilding d6 through this row would carry its errors into the stripe, far more than the 8
  // bits per block that BCH can correct, so check succeeds only by turning to another row.
  overwrite("p0.bin", payload(0, false) + 20000, std::string(500, '\0'));
  ASSERT_EQ(::unlink(stripe(6).c_str()), 0);
  const run_result c = ps({"check", "big"});
  EXPECT_EQ(c.out, "check 'big': OK (1048576 bytes, sha256 verified), rebuilt 1 dead stripe\n");
  EXPECT_EQ(c.status, 0) << c.err;
  const run_result rebuilt = ps({"-rebuild"});
  EXPECT_EQ(rebuilt.status, 0) << rebuilt.err;
  // Only the stripe is compared at this point, since p0.bin still holds the wrong row and a full
  // snapshot would differ.
  EXPECT_EQ(read_file(stripe(6)), healthy_.at("s6.bin"));
  const run_result found = scrub({});
  EXPECT_NE(found.out.find("  p0 (p0.bin): ok, 497 row bytes wrong, index agrees\n"), std::string::npos) << found.out;
  EXPECT_EQ(found.status, 4);
  EXPECT_EQ(scrub({"--repair"}).status, 0);
  EXPECT_EQ(diff_snapshots(healthy_, snapshot_dir(dir_)), "");
}

}  // namespace
