// read and check end to end: exact output and status, rebuilding lost
// stripes and correcting bit errors, never handing back wrong bytes.
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "bch/code_table.h"
#include "io/file.h"
#include "support/e2e.h"

namespace {

class RetrieveTest : public VolumeTest {
 protected:
  void fresh(int parities = 3, const std::string& poly = "0x2c", int level = 4) {
    write_config(parities, poly, level);
    init_volume();
  }
  std::string store(const std::string& name, const std::string& bytes) {
    write_file(path(name), bytes);
    const run_result r = ps({"write", name});
    EXPECT_EQ(r.status, 0) << r.err;
    return bytes;
  }
  // Flips bit `bit` of byte `off` of a file in the test directory.
  void flip(const std::string& file, std::size_t off, int bit) {
    std::string s = read_file(file);
    ASSERT_LT(off, s.size());
    s[off] = static_cast<char>(s[off] ^ (1 << bit));
    write_file(file, s);
  }
  // Flips bit k of file byte b of a file stored at stripe_off `base`.
  void flip_file_bit(std::uint64_t base, std::uint64_t b, int k) {
    flip(stripe(k), base + b / 8, static_cast<int>(b % 8));
  }
  void expect_read(const std::string& name, const std::string& bytes, const std::string& suffix = "") {
    const run_result r = ps({"read", name, "out.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "read '" + name + "': " + std::to_string(bytes.size()) + " bytes -> out.bin" + suffix + "\n");
    EXPECT_EQ(read_file(path("out.bin")), bytes);
  }
  void expect_check(const std::string& name, std::size_t size, const std::string& suffix = "") {
    const run_result r = ps({"check", name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "check '" + name + "': OK (" + std::to_string(size) + " bytes, sha256 verified)" + suffix + "\n");
  }
  void expect_failure(const std::string& name, const std::string& msg) {
    write_file(path("out.bin"), "untouched");
    run_result r = ps({"read", name, "out.bin"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "planestore: " + msg + "\n");
    EXPECT_EQ(read_file(path("out.bin")), "untouched");
    r = ps({"check", name});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "planestore: check '" + name + "' FAILED: " + msg + "\n");
  }
};

TEST_F(RetrieveTest, ArgumentsAndHealthyFiles) {
  fresh();
  run_result r = ps({"read", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "planestore: read needs <name> <out>\n");
  r = ps({"check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "planestore: check needs <name>\n");
  EXPECT_FALSE(file_exists(path("out.bin")));
  expect_failure("nothing", "no such file 'nothing' in the volume");

  const std::string a = store("a", random_bytes(50000, 1));
  const std::string empty = store("empty", "");
  expect_read("a", a);
  expect_check("a", a.size());
  expect_read("empty", "");
  expect_check("empty", 0);
  // Extra words are ignored.
  EXPECT_EQ(ps({"check", "a", "more"}).status, 0);
}

TEST_F(RetrieveTest, LostDataStripesAreRebuiltInMemory) {
  fresh(2);
  const std::string a = store("a", random_bytes(30000, 2));
  ::unlink(stripe(4).c_str());
  expect_read("a", a, " (rebuilt 1 dead stripe)");
  expect_check("a", a.size(), ", rebuilt 1 dead stripe");
  ::unlink(stripe(0).c_str());
  expect_read("a", a, " (rebuilt 2 dead stripes)");
  expect_check("a", a.size(), ", rebuilt 2 dead stripes");
  ::unlink(stripe(7).c_str());
  expect_failure("a", "3 data stripes dead for 'a', only 2 parity stripes can rebuild that many");
  EXPECT_FALSE(file_exists(stripe(4)));  // retrieval never writes to the volume
}

TEST_F(RetrieveTest, TwoLostWithOneParity) {
  fresh(1);
  store("a", random_bytes(1000, 3));
  ::unlink(stripe(1).c_str());
  ::unlink(stripe(6).c_str());
  expect_failure("a", "2 data stripes dead for 'a', only 1 parity stripes can rebuild that many");
}

TEST_F(RetrieveTest, ParityStripesLost) {
  fresh(2);
  const std::string a = store("a", random_bytes(5000, 4));
  ::unlink(stripe(2).c_str());
  const std::string p0 = read_file(parity(0));
  ::unlink(parity(0).c_str());
  // Record and BCH bytes from parity stripe 1; row 1 rebuilds the stripe.
  expect_read("a", a, " (rebuilt 1 dead stripe)");
  ::unlink(parity(1).c_str());
  expect_failure("a", "no such file 'a' in the volume");
  // With only row 0's stripe back but its row bytes damaged away, the solve has nothing to use.
  write_file(parity(0), p0.substr(0, 96 + 1 + 100));
  expect_failure("a", "cannot read parity record for 'a'");
}

TEST_F(RetrieveTest, TruncatedStripeIsDeadOnlyFromTheCut) {
  fresh(1);
  const std::string a = store("a", random_bytes(800, 5));   // 100 bytes per stripe
  const std::string b = store("b", random_bytes(800, 6));   // 100 more
  std::string s3 = read_file(stripe(3));
  write_file(stripe(3), s3.substr(0, 150));
  expect_read("a", a);
  expect_read("b", b, " (rebuilt 1 dead stripe)");
  write_file(stripe(3), s3.substr(0, 100));  // ends exactly at a's end
  expect_check("a", a.size());
}

TEST_F(RetrieveTest, BitErrorsAreCorrectedAndCounted) {
  fresh(1);
  // Code 0x2c: K = 8175, t = 8, E = 16. Three blocks: 8175, 8175, 3650.
  const std::string a = store("a", random_bytes(20000, 7));
  flip_file_bit(0, 123, 5);
  expect_read("a", a, " (BCH corrected 1 bit)");
  expect_check("a", a.size(), ", BCH corrected 1 bit");

  // Up to t per block, data and stored BCH bytes alike: 7 more in block 0,
  // 8 in block 1 (3 of them in its ECC bytes), 2 in block 2.
  for (int i = 0; i < 7; ++i) flip_file_bit(0, 1000 + 17 * i, i);
  for (int i = 0; i < 5; ++i) flip_file_bit(0, 8175 + 300 * i, 7 - i);
  const std::size_t bch_at = 96 + 1 + 2500;  // BCH bytes of the record on parity stripe 0
  flip(parity(0), bch_at + 16 + 0, 7);
  flip(parity(0), bch_at + 16 + 9, 0);
  flip(parity(0), bch_at + 16 + 15, 3);
  flip_file_bit(0, 16350, 0);
  flip_file_bit(0, 19999, 6);
  expect_read("a", a, " (BCH corrected 18 bits)");
  expect_check("a", a.size(), ", BCH corrected 18 bits");

  // Far beyond t in block 2 (more than trying a bit or two of the bytes the
  // row names can bring back): the file is refused, never handed back wrong.
  for (int i = 0; i < 24; ++i) flip_file_bit(0, 17000 + 11 * i, i % 8);
  write_file(path("out.bin"), "untouched");
  const run_result r = ps({"read", "a", "out.bin"});
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(r.err == "planestore: file 'a': BCH uncorrectable (too many bit errors)\n" ||
              r.err == "planestore: file 'a': SHA-256 mismatch (data corrupt)\n")
      << r.err;
  EXPECT_EQ(read_file(path("out.bin")), "untouched");
}

TEST_F(RetrieveTest, CodeMismatch) {
  fresh(1);
  store("a", "abc");
  write_config(1, "0x2d", 5);
  expect_failure("a", "file 'a' uses poly 0x002c (t=8), config uses 0x002d (t=16)");
}

TEST_F(RetrieveTest, RecordBehindADamagedRecordIsFoundOnTheNextStripe) {
  fresh(2);
  store("a", "first file");
  const std::string b = store("b", random_bytes(3000, 8));
  flip(parity(0), 3, 0);  // first record's magic on parity stripe 0
  expect_read("b", b);
  ::unlink(stripe(5).c_str());
  // Row 0 is gone with the damaged index of stripe 0; row 1 rebuilds.
  expect_read("b", b, " (rebuilt 1 dead stripe)");
}

TEST_F(RetrieveTest, RecordLengthsThatDoNotMatchTheSize) {
  fresh(1);
  store("a", random_bytes(100, 9));
  // Grow bch_len by 16 and re-fix the CRC: a damaged record with a valid
  // checksum.
  std::string p = read_file(parity(0));
  p[48] = static_cast<char>(p[48] + 16);
  refix_header_crc(p, 0);
  write_file(parity(0), p);
  expect_failure("a", "file 'a': record lengths do not match its size");
}

// When every parity stripe that is there cannot be read, the index itself
// is out of reach, and "no such file" would say the wrong thing: the
// stripe and the error are named. A missing stripe file keeps that
// verdict, and one copy read whole is enough to find the file.
TEST_F(RetrieveTest, AnIndexThatCannotBeReadIsNamed) {
  const auto expect_unreadable = [&](const run_result& read, const run_result& check, const std::string& why) {
    for (const run_result* r : {&read, &check}) {
      EXPECT_EQ(r->status, 3);
      EXPECT_EQ(r->out, "");
      EXPECT_EQ(r->err, "planestore: cannot read the index: " + why + "\n");
    }
    EXPECT_EQ(read_file(path("out.bin")), "untouched");
  };
  fresh(1);
  store("a", "abc");
  write_file(path("out.bin"), "untouched");
  const std::string p0 = read_file(parity(0));
  ::unlink(parity(0).c_str());
  ASSERT_EQ(::mkdir(parity(0).c_str(), 0755), 0);
  expect_unreadable(ps({"read", "a", "out.bin"}), ps({"check", "a"}), "p0.bin: Is a directory");
  ::rmdir(parity(0).c_str());
  expect_failure("a", "no such file 'a' in the volume");

  // A disk that fails every read of the one parity stripe.
  write_file(parity(0), p0);
  const auto eio = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"planestore", "-c", "vol.cfg"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_forked(dir_, argv, [] { set_read_fault_file("p0.bin", EIO); });
  };
  write_file(path("out.bin"), "untouched");
  expect_unreadable(eio({"read", "a", "out.bin"}), eio({"check", "a"}), "p0.bin: Input/output error");

  // Three parity stripes: one a directory, one failing, one missing; then
  // one readable copy finds the file.
  fresh(3);
  store("a", "abc");
  ::unlink(parity(1).c_str());
  ASSERT_EQ(::mkdir(parity(1).c_str(), 0755), 0);
  ::unlink(parity(2).c_str());
  expect_unreadable(eio({"read", "a", "out.bin"}), eio({"check", "a"}), "p0.bin: Input/output error");
  expect_read("a", "abc");
  EXPECT_EQ(eio({"read", "nothing", "out.bin"}).err, "planestore: cannot read the index: p0.bin: Input/output error\n");
  expect_failure("nothing", "no such file 'nothing' in the volume");
}

// A size forged on one copy of a record (its CRC made valid again): the
// first attempt, through that copy, writes as many bytes as it claims; only
// what the verified attempt wrote may reach the output, whatever the two
// sizes, and the output is cut to it.
TEST_F(RetrieveTest, OnlyTheVerifiedAttemptReachesTheOutput) {
  // Both parity counts in the release build; one under the sanitizers.
  for (const int parities : PLANESTORE_SANITIZED ? std::vector<int>{3} : std::vector<int>{2, 3}) {
    fresh(parities);
    for (int size = 1; size <= 8; ++size) store(strf("f%d", size), random_bytes(static_cast<std::size_t>(size), 40u + size));
    const std::string p0 = read_file(parity(0));
    for (std::uint64_t forged = 2; forged <= 8; forged += PLANESTORE_SANITIZED ? 3 : 1) {
      // Every record on p0 claims the forged size.
      std::string p = p0;
      for (std::size_t off = 0; off < p.size();) {
        const std::size_t name_len = static_cast<unsigned char>(p[off + 8]);
        const std::size_t stripe_len = static_cast<unsigned char>(p[off + 32]);
        const std::size_t bch_len = static_cast<unsigned char>(p[off + 48]) | static_cast<std::size_t>(static_cast<unsigned char>(p[off + 49])) << 8;
        for (int i = 0; i < 8; ++i) p[off + 16 + i] = static_cast<char>(i == 0 ? forged : 0);
        refix_header_crc(p, off);
        off += 96 + name_len + stripe_len + bch_len;
      }
      write_file(parity(0), p);
      for (int size = 1; size <= 8; ++size) {
        SCOPED_TRACE(strf("%d parity stripes, stored %d bytes, forged %llu", parities, size,
                          static_cast<unsigned long long>(forged)));
        const std::string name = strf("f%d", size);
        expect_read(name, read_file(path(name)));
        // An output that is written in place (another link holds it) too.
        write_file(path("out.bin"), std::string(20, 'x'));
        ASSERT_EQ(::link(path("out.bin").c_str(), path("other-link").c_str()), 0);
        const run_result r = ps({"read", name, "out.bin"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(path("out.bin")), read_file(path(name)));
        ::unlink(path("other-link").c_str());
      }
    }
  }
}

// Random files for several codes and parity counts: lose up to as many data
// stripes as there are parity stripes, flip bits within what the code can
// still correct, and read everything back exactly.
TEST_F(RetrieveTest, RandomizedRoundTrip) {
  struct code_case {
    const char* poly;
    int level;
    std::uint16_t id;
  };
  const code_case codes[] = {{"0x02", 2, 0x02}, {"0x2c", 4, 0x2c}, {"0x4e", 2, 0x4e}};
  std::mt19937 rng(2026);
  for (const code_case& cc : codes) {
    const bch_code& code = *bch_code_by_id(cc.id);
    const struct {
      const char* poly;
      int level;
      std::size_t k;
      int t;
    } c = {cc.poly, cc.level, bch_data_bytes(code), code.t};
    for (int parities = 1; parities <= 3; ++parities) {
      write_config(parities, c.poly, c.level);
      init_volume();
      const std::size_t sizes[] = {0, 1, c.k, c.k + 1, 3 * c.k / 2 + 5};
      std::vector<std::string> files;
      std::uint64_t off = 0;
      std::vector<std::uint64_t> offs;
      for (std::size_t i = 0; i < std::size(sizes); ++i) {
        files.push_back(store(numbered("f", i), random_bytes(sizes[i], rng())));
        offs.push_back(off);
        off += (sizes[i] + 7) / 8;
      }
      std::vector<int> all = {0, 1, 2, 3, 4, 5, 6, 7};
      std::shuffle(all.begin(), all.end(), rng);
      const int lost = static_cast<int>(rng() % (parities + 1));
      std::set<int> dead(all.begin(), all.begin() + lost);
      // A flipped bit in a surviving stripe spreads into the rebuilt ones:
      // through row 0 alone (one lost stripe) as the same bit, so a flip
      // costs two bit errors; through a solve of two or three rows as a
      // GF(2^8) multiple, up to eight bits in each rebuilt stripe.
      const int flips_per_block = lost == 0 ? c.t : lost == 1 ? c.t / 2 : 0;
      for (std::size_t i = 0; i < files.size(); ++i) {
        const std::size_t size = files[i].size();
        for (std::size_t blk = 0; blk * c.k < size; ++blk) {
          std::set<std::uint64_t> bytes;
          const std::size_t len = std::min(c.k, size - blk * c.k);
          while (static_cast<int>(bytes.size()) < std::min<int>(flips_per_block, static_cast<int>(len)))
            bytes.insert(blk * c.k + rng() % len);
          for (std::uint64_t b : bytes) {
            int k = all[lost + rng() % (8 - lost)];
            flip_file_bit(offs[i], b, k);
          }
        }
      }
      for (int k : dead) ::unlink(stripe(k).c_str());
      for (std::size_t i = 0; i < files.size(); ++i) {
        const run_result r = ps({"read", numbered("f", i), "out.bin"});
        ASSERT_EQ(r.status, 0) << c.poly << " parities " << parities << " lost " << lost << ": " << r.err;
        EXPECT_EQ(read_file(path("out.bin")), files[i]) << c.poly << " f" << i;
      }
    }
  }
}

}  // namespace
