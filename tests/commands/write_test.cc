// write end to end: exact output, status and the bytes left on disk.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "cli/config.h"
#include "io/file.h"
#include "io/files.h"
#include "commands/commands.h"
#include "io/workers.h"
#include "format/index.h"
#include "format/record_writer.h"
#include "parity/parity_row.h"
#include "support/e2e.h"

namespace {

const char kEmptySha[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class WriteTest : public VolumeTest {
 protected:
  void fresh(int parities = 3, const std::string& capacity = "64M") {
    write_config(parities, "0x2c", 4, capacity);
    init_volume();
  }
  run_result write_bytes(const std::string& name, const std::string& bytes) {
    write_file(path(name), bytes);
    return ps({"write", name});
  }
};

TEST_F(WriteTest, ArgumentAndNameRules) {
  fresh();
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0755), 0);
  write_file(path("f"), "x");
  const std::string n255(255, 'n'), n256(256, 'n');
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"write"}, "planestore: write needs a file\n"},
      {{"write", "dir/"}, "planestore: bad file name ''\n"},
      {{"write", "/tmp/a:b"}, "planestore: bad file name 'a:b' (1..255 chars, no '/' or ':')\n"},
      {{"write", "f", "a/b"}, "planestore: bad file name 'a/b' (1..255 chars, no '/' or ':')\n"},
      {{"write", "f", ""}, "planestore: bad file name '' (1..255 chars, no '/' or ':')\n"},
      {{"write", "f", n256}, "planestore: bad file name '" + n256 + "' (1..255 chars, no '/' or ':')\n"},
      {{"write", "dir/" + n256}, "planestore: bad file name '" + n256 + "'\n"},
      // Control bytes would let a name forge a line of list or drive the
      // terminal; the older rules come first, and print the name escaped.
      {{"write", "f", "a\nb"}, "planestore: bad file name (control characters are not allowed)\n"},
      {{"write", "f", std::string("\x1b[2J") + "\x7f"}, "planestore: bad file name (control characters are not allowed)\n"},
      {{"write", "f", "\t/x"}, "planestore: bad file name '\\x09/x' (1..255 chars, no '/' or ':')\n"},
  };
  const auto before = snapshot_dir(dir_);
  for (const auto& c : cases) {
    const run_result r = ps(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(snapshot_dir(dir_), before);
  const run_result r = ps({"write", "f", n255, "ignored"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, 264), "wrote '" + n255 + "':");
}

TEST_F(WriteTest, EmptyAndNineByteFiles) {
  fresh();
  run_result r = write_bytes("empty", "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, std::string("wrote 'empty': 0 bytes, stripe_off 0, stripe_len 0, bch 0 bytes, sha256 ") +
                       kEmptySha + "\n");
  for (int k = 0; k < 8; ++k) EXPECT_EQ(read_file(stripe(k)).size(), 0u);
  for (int p = 0; p < 3; ++p) EXPECT_EQ(read_file(parity(p)).size(), 96u + 5u);

  // Nine bytes: stripe_len 2, the ninth byte's bit k in bit 0 of plane k's
  // second byte, zeros above.
  const std::string nine = "ABCDEFGH\xA5";
  r = write_bytes("nine", nine);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "wrote 'nine': 9 bytes, stripe_off 0, stripe_len 2, bch 16 bytes, sha256 " +
                       sha256sum_of(path("nine")) + "\n");
  const unsigned char first[8] = {0x55, 0x66, 0x78, 0x80, 0x00, 0x00, 0xFF, 0x00};
  for (int k = 0; k < 8; ++k) {
    const std::string s = read_file(stripe(k));
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(s[0]), first[k]) << k;
    EXPECT_EQ(static_cast<unsigned char>(s[1]), (0xA5 >> k) & 1) << k;
  }
}

TEST_F(WriteTest, DuplicateAndReadOnlyAreRefusedUnchanged) {
  fresh();
  ASSERT_EQ(write_bytes("a", "hello").status, 0);
  auto before = snapshot_dir(dir_);
  write_file(path("other"), "different");
  run_result r = ps({"write", "other", "a"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "planestore: file 'a' already exists in the volume (no overwrite in v1)\n");
  before["other"] = "different";
  EXPECT_EQ(snapshot_dir(dir_), before);

  std::string cfg = read_file(path("vol.cfg"));
  std::string ro_data = cfg;
  ro_data.replace(ro_data.find("s6.bin:rw"), 9, "s6.bin:ro");
  write_file(path("vol.cfg"), ro_data);
  r = ps({"write", "other", "b"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "planestore: stripe d6 is read-only; cannot write\n");
  std::string ro_parity = cfg;
  ro_parity.replace(ro_parity.find("p2.bin:rw"), 9, "p2.bin:ro");
  write_file(path("vol.cfg"), ro_parity);
  r = ps({"write", "other", "b"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "planestore: parity p2 is read-only; cannot write\n");
  before["vol.cfg"] = ro_parity;
  EXPECT_EQ(snapshot_dir(dir_), before);
}

TEST_F(WriteTest, DataStripeChecks) {
  fresh();
  write_file(path("f"), std::string(128, 'x'));
  ::unlink(stripe(3).c_str());
  run_result r = ps({"write", "f"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "planestore: stripe d3: s3.bin missing (run -init or -rebuild)\n");

  for (int k = 0; k < 8; ++k) write_file(stripe(k), std::string(k == 5 ? 96 : 100, '\0'));
  r = ps({"write", "f"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "planestore: stripe files out of sync (d0 is 100 bytes, d5 is 96); run -rebuild\n");

  write_config(3, "0x2c", 4, "16");
  init_volume();
  r = ps({"write", "f"});  // 16 of 16 bytes: exactly full is allowed
  EXPECT_EQ(r.status, 0) << r.err;
  write_file(path("g"), "y");
  r = ps({"write", "g"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "planestore: stripe d0 would exceed capacity (16 + 1 > 16)\n");
}

TEST_F(WriteTest, MissingParityFilesAreCreatedOverEmptyDataStripes) {
  fresh();
  for (int p = 0; p < 3; ++p) ::unlink(parity(p).c_str());
  const run_result r = write_bytes("a", "abc");
  EXPECT_EQ(r.status, 0) << r.err;
  for (int p = 0; p < 3; ++p) EXPECT_EQ(read_file(parity(p)).size(), 96u + 1 + 1 + 16);
}

// The index must account for every byte of the data stripes, or the new
// file would drop the earlier ones out of the index for good.
TEST_F(WriteTest, RefusesDataTheIndexDoesNotDescribe) {
  fresh();
  ASSERT_EQ(write_bytes("a", std::string(80, 'a')).status, 0);  // 10 bytes per stripe
  write_file(path("b"), "bbb");
  for (int p = 0; p < 3; ++p) ::unlink(parity(p).c_str());
  auto before = snapshot_dir(dir_);
  run_result r = ps({"write", "b"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "planestore: the parity stripes index no file, but the data stripes already hold 10 bytes; "
            "restore the parity stripes first\n");
  EXPECT_EQ(snapshot_dir(dir_), before);

  for (int p = 0; p < 3; ++p) write_file(parity(p), "");
  r = ps({"write", "b"});
  EXPECT_EQ(r.err,
            "planestore: the parity stripes index no file, but the data stripes already hold 10 bytes; "
            "restore the parity stripes first\n");

  // A whole span on every data stripe without its records.
  init_volume();
  ASSERT_EQ(write_bytes("a", std::string(80, 'a')).status, 0);
  for (int k = 0; k < 8; ++k) write_file(stripe(k), read_file(stripe(k)) + std::string(3, '\1'));
  before = snapshot_dir(dir_);
  r = ps({"write", "b"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "planestore: the index accounts for 10 bytes of each data stripe, but they hold 13; run -rebuild\n");
  EXPECT_EQ(snapshot_dir(dir_), before);
}

// A parity stripe that cannot be read may hold the name, and a record
// appended behind what could not be read would be lost: the write refuses
// before anything changes, naming the stripe and the error.
TEST_F(WriteTest, AParityStripeThatCannotBeReadIsNamed) {
  fresh();
  ASSERT_EQ(write_bytes("a", "first").status, 0);
  write_file(path("b"), "second");
  const std::string p1 = read_file(parity(1));
  ::unlink(parity(1).c_str());
  ASSERT_EQ(::mkdir(parity(1).c_str(), 0755), 0);
  auto before = snapshot_dir(dir_);
  run_result r = ps({"write", "b"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "planestore: cannot read parity stripe p1 (p1.bin): Is a directory\n");
  EXPECT_EQ(snapshot_dir(dir_), before);
  ::rmdir(parity(1).c_str());
  write_file(parity(1), p1);

  before = snapshot_dir(dir_);
  r = run_forked(dir_, {"planestore", "-c", "vol.cfg", "write", "b"}, [] { set_read_fault_file("p2.bin", EIO); });
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "planestore: cannot read parity stripe p2 (p2.bin): Input/output error\n");
  EXPECT_EQ(snapshot_dir(dir_), before);
  EXPECT_EQ(ps({"write", "b"}).status, 0);
}

// The volume's checks speak in one order, so the message names the cause
// rather than a symptom: an index of no file over data the data stripes
// hold comes before the damaged records that made it so, and (KilledWrite
// tests) a killed write's tail before the capacity it seems to fill.
TEST_F(WriteTest, AnEmptyIndexOverDataNamesTheRemedy) {
  fresh(2);
  ASSERT_EQ(write_bytes("a", std::string(80, 'a')).status, 0);
  for (int p = 0; p < 2; ++p) {
    std::string bytes = read_file(parity(p));
    bytes[20] = static_cast<char>(bytes[20] ^ 1);  // the first record's size: its CRC fails
    write_file(parity(p), bytes);
  }
  write_file(path("b"), "bbb");
  const auto before = snapshot_dir(dir_);
  const run_result r = ps({"write", "b"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "planestore: the parity stripes index no file, but the data stripes already hold 10 bytes; "
            "restore the parity stripes first\n");
  EXPECT_EQ(snapshot_dir(dir_), before);
}

std::uint64_t le(const std::string& s, std::size_t off, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[off + i]);
  return v;
}

TEST_F(WriteTest, RecordBytesOnEveryParityStripe) {
  fresh();
  const std::string data = random_bytes(20000, 7);  // 3 blocks of code 0x2c
  ASSERT_EQ(write_bytes("file.bin", data).status, 0);
  std::string recs[3];
  for (int p = 0; p < 3; ++p) recs[p] = read_file(parity(p));
  const std::size_t stripe_len = 2500, bch_len = 3 * 16;
  ASSERT_EQ(recs[0].size(), 96 + 8 + stripe_len + bch_len);
  const std::string& r0 = recs[0];
  EXPECT_EQ(r0.substr(0, 5), "QRLN\x01");
  EXPECT_EQ(le(r0, 8, 2), 8u);        // name_len
  EXPECT_EQ(le(r0, 10, 2), 0x2cu);    // poly id
  EXPECT_EQ(le(r0, 12, 1), 8u);       // t
  EXPECT_EQ(le(r0, 13, 1), 3u);       // parity count
  EXPECT_EQ(le(r0, 16, 8), 20000u);   // size
  EXPECT_EQ(le(r0, 24, 8), 0u);       // stripe_off
  EXPECT_EQ(le(r0, 32, 8), stripe_len);
  EXPECT_EQ(le(r0, 40, 8), stripe_len);
  EXPECT_EQ(le(r0, 48, 8), bch_len);
  EXPECT_EQ(le(r0, 6, 2) | le(r0, 14, 2) | le(r0, 92, 4), 0u);
  EXPECT_EQ(r0.substr(96, 8), "file.bin");

  std::string planes[8];
  std::array<const std::uint8_t*, 8> ptrs{};
  for (int k = 0; k < 8; ++k) {
    planes[k] = read_file(stripe(k));
    ptrs[k] = reinterpret_cast<const std::uint8_t*>(planes[k].data());
  }
  for (int p = 0; p < 3; ++p) {
    const std::string& r = recs[p];
    EXPECT_EQ(static_cast<unsigned char>(r[5]), p);
    EXPECT_EQ(le(r, 88, 4), crc32_bitwise(r.substr(0, 88)));
    // Only the row byte, the CRC and the row bytes differ between stripes.
    EXPECT_EQ(r.substr(6, 82), r0.substr(6, 82));
    EXPECT_EQ(r.substr(0, 5), r0.substr(0, 5));
    EXPECT_EQ(r.substr(96 + 8 + stripe_len), r0.substr(96 + 8 + stripe_len));
    std::string row(stripe_len, '\0');
    compute_parity_row_ref(p, ptrs, stripe_len, reinterpret_cast<std::uint8_t*>(row.data()));
    EXPECT_EQ(r.substr(96 + 8, stripe_len), row) << p;
  }
}

TEST_F(WriteTest, ListShowsEveryWriteInOrder) {
  fresh(2);
  std::string listing;
  std::uint64_t total = 0;
  const std::size_t sizes[] = {1, 1000, 0, 8175, 8176, 70001};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    const std::string name = numbered("f", i);
    const run_result r = write_bytes(name, random_bytes(sizes[i], static_cast<std::uint32_t>(i)));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("sha256 " + sha256sum_of(path(name)) + "\n"), std::string::npos);
    const std::string off = r.out.substr(r.out.find("stripe_off ") + 11);
    char line[200];
    std::snprintf(line, sizeof line, "  %-24s %10zu bytes  poly 0x002c t=8   stripe_off %lld  stripe_len %zu\n",
                  name.c_str(), sizes[i], std::stoll(off), (sizes[i] + 7) / 8);
    listing += line;
    total += sizes[i];
  }
  const run_result r = ps({"list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "index from parity stripe 0 (p0): 6 file(s)\n" + listing + "6 file(s), " +
                       std::to_string(total) + " bytes total\n");
}

// An append that fails for real (the stripe is /dev/full) must leave every
// file as it was, and the next write must work.
TEST_F(WriteTest, FailedAppendLeavesTheVolumeUnchanged) {
  if (!file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const std::string data = random_bytes(1 << 20, 3);  // 128 KiB planes: fwrite itself fails
  for (int target = 0; target < 8 + 3; ++target) {
    fresh();
    ASSERT_EQ(write_bytes("first", "some earlier bytes").status, 0);
    // A fresh-sized stripe: only an empty volume keeps the sizes in step.
    init_volume();
    const std::string victim = target < 8 ? stripe(target) : parity(target - 8);
    ::unlink(victim.c_str());
    ASSERT_EQ(::symlink("/dev/full", victim.c_str()), 0);
    write_file(path("big"), data);
    const auto before = snapshot_dir(dir_);
    const run_result r = ps({"write", "big"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    const std::string name = victim.substr(dir_.size() + 1);
    EXPECT_EQ(r.err, target < 8 ? "planestore: cannot write " + name + ": No space left on device\n"
                                : "planestore: cannot append parity record to " + name +
                                      ": No space left on device\n")
        << target;
    EXPECT_EQ(snapshot_dir(dir_), before) << target;
    ::unlink(victim.c_str());
    write_file(victim, "");
    const run_result again = ps({"write", "big"});
    EXPECT_EQ(again.status, 0) << again.err;
  }
}

// A parity stripe that is a dangling link: the failed write removes the file
// it created behind the link, and leaves the link.
TEST_F(WriteTest, UndoRemovesTheFileCreatedBehindALink) {
  if (!file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  fresh();
  ::unlink(parity(1).c_str());
  ::unlink(parity(2).c_str());
  ASSERT_EQ(::symlink("p1target", parity(1).c_str()), 0);
  ASSERT_EQ(::symlink("/dev/full", parity(2).c_str()), 0);
  write_file(path("f"), random_bytes(1 << 20, 4));
  const auto before = snapshot_dir(dir_);
  const run_result r = ps({"write", "f"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "planestore: cannot append parity record to p2.bin: No space left on device\n");
  EXPECT_EQ(snapshot_dir(dir_), before);
  EXPECT_FALSE(file_exists(path("p1target")));
}

// In-process: make the nth I/O call of a write fail, for every call a clean
// run makes; after every failure the volume is byte for byte what it was
// (or, where the failed call was only a read of the index, the write went
// through exactly), on a volume that already holds files. One worker, so
// that the nth call is the same call every time.
class WriteFaultTest : public WriteTest {
 protected:
  void SetUp() override {
    WriteTest::SetUp();
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    set_worker_count(1);
  }
  void TearDown() override {
    set_fault_countdown(0);
    set_worker_count(0);
    ASSERT_EQ(::chdir(old_cwd_.c_str()), 0);
    WriteTest::TearDown();
  }
  // Runs the write with the countdown armed at n (0: off).
  int run_write(const volume_config& cfg, int n, std::string& err, fault_kind kind = fault_kind::fail) {
    char arg0[] = "b";
    char* argv[] = {arg0};
    set_fault_countdown(n, false, kind == fault_kind::short_write ? ENOSPC : EIO, kind);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const int status = cmd_write(cfg, command_args(argv, 1));
    err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    calls_ = fault_points_passed();
    set_fault_countdown(0);
    return status;
  }
  std::string old_cwd_;
  int calls_ = 0;  // fault points the last run passed
};

TEST_F(WriteFaultTest, EveryFailurePointIsUndone) {
  fresh(3);
  ASSERT_EQ(write_bytes("a", random_bytes(3000, 1)).status, 0);
  ::unlink(parity(2).c_str());  // this write creates it again, and must remove it on failure
  write_file(path("b"), random_bytes(200000, 2));
  volume_config cfg;
  ASSERT_EQ(load_config(cfg, "vol.cfg"), 0);
  const auto before = snapshot_dir(dir_);
  std::string err;
  ASSERT_EQ(run_write(cfg, 0, err), 0) << err;
  const auto after = snapshot_dir(dir_);
  const int calls = calls_;
  EXPECT_GT(calls, 3 * (8 + 3));  // three rounds over eleven files at least
  for (const fault_kind kind : {fault_kind::fail, fault_kind::short_write}) {
    int failed = 0;
    for (int n = 1; n <= calls; ++n) {
      restore_dir(dir_, before);
      const int status = run_write(cfg, n, err, kind);
      if (status == 0) {
        EXPECT_EQ(snapshot_dir(dir_), after) << "failure point " << n;
        continue;
      }
      ++failed;
      EXPECT_EQ(status, 2);
      EXPECT_EQ(err.find("cannot cut"), std::string::npos) << err;
      EXPECT_EQ(snapshot_dir(dir_), before) << "failure point " << n << ": " << err;
    }
    // Every call that changes or flushes the volume made the write fail.
    EXPECT_GT(failed, 3 * (8 + 3)) << static_cast<int>(kind);
  }
  std::fflush(stdout);
}

TEST_F(WriteFaultTest, FailedCutBackIsReported) {
  fresh(1);
  write_file(path("b"), random_bytes(100000, 2));
  volume_config cfg;
  ASSERT_EQ(load_config(cfg, "vol.cfg"), 0);
  // Find the call that writes data stripe 2's plane, then fail it and
  // everything after it, the cuts included.
  const auto before = snapshot_dir(dir_);
  std::string err;
  ASSERT_EQ(run_write(cfg, 0, err), 0);
  const int calls = calls_;
  int target = 0;
  for (int n = 1; target == 0 && n <= calls; ++n) {
    restore_dir(dir_, before);
    if (run_write(cfg, n, err) != 0 && err.rfind("planestore: cannot write s2.bin", 0) == 0) target = n;
  }
  ASSERT_GT(target, 0);
  restore_dir(dir_, before);
  char arg0[] = "b";
  char* argv[] = {arg0};
  set_fault_countdown(target, true);
  testing::internal::CaptureStderr();
  const int status = cmd_write(cfg, command_args(argv, 1));
  err = testing::internal::GetCapturedStderr();
  set_fault_countdown(0);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(err,
            "planestore: cannot write s2.bin: Input/output error\n"
            "planestore: cannot cut s1.bin back to 0 bytes: Input/output error\n"
            "planestore: cannot cut s0.bin back to 0 bytes: Input/output error\n"
            "planestore: cannot cut p0.bin back to 0 bytes: Input/output error\n");
}

// A write's durable steps, in order: the pending records flushed (and the
// directory of a parity stripe the write created), then the data and the
// payloads, then the committed headers; nothing is reported before.
TEST_F(WriteTest, FlushesInTheOrderOfItsRounds) {
  fresh(3);
  ::unlink(parity(1).c_str());  // created by this write
  write_file(path("f"), random_bytes(5000, 7));
  int status = -1;
  std::string out;
  const std::vector<std::string> steps = trace_command(dir_, cmd_write, {"f"}, status, out);
  ASSERT_EQ(status, 0);
  std::vector<std::string> want = {"sync p0.bin", "sync p1.bin", "sync p2.bin", "sync-dir ."};
  for (int k = 0; k < 8; ++k) want.push_back(strf("sync s%d.bin", k));
  for (const char* again : {"sync p0.bin", "sync p1.bin", "sync p2.bin", "sync p0.bin", "sync p1.bin", "sync p2.bin"})
    want.push_back(again);
  EXPECT_EQ(steps, want);
  EXPECT_EQ(out.substr(0, 10), "wrote 'f':");
}

TEST_F(WriteTest, ADirectoryIsAFileThatCannotBeRead) {
  fresh(1);
  ASSERT_EQ(::mkdir(path("d").c_str(), 0755), 0);
  const auto before = snapshot_dir(dir_);
  const run_result r = ps({"write", "d"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "planestore: cannot read d: Is a directory\n");
  EXPECT_EQ(snapshot_dir(dir_), before);
}

// The size a source gives when it is opened is the size stored: a source
// that yields more (or fewer) bytes is not stored at all.
TEST_F(WriteTest, ASourceThatChangesSizeIsNotStored) {
  fresh(1);
  const auto before = snapshot_dir(dir_);
  const run_result r = ps({"write", "/proc/self/status", "st"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "planestore: /proc/self/status changed size while being read; nothing stored\n");
  EXPECT_EQ(diff_snapshots(before, snapshot_dir(dir_)), "");
  EXPECT_EQ(ps({"list"}).out, "index from parity stripe 0 (p0): 0 file(s)\n0 file(s), 0 bytes total\n");
}

// A name any parity stripe holds is taken, even when the index is another
// copy: read finds a name on the first stripe that holds it.
TEST_F(WriteTest, ANameOnAnyCopyIsTaken) {
  fresh(2);
  ASSERT_EQ(write_bytes("f", "the stored bytes").status, 0);
  std::string p0 = read_file(parity(0));
  p0[96] = 'g';  // the index (the first copy on the tie) now says "g"
  write_file(parity(0), p0);
  const auto before = snapshot_dir(dir_);
  const run_result r = write_bytes("f", "other bytes");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "planestore: file 'f' already exists in the volume (no overwrite in v1)\n");
  EXPECT_EQ(diff_snapshots(snapshot_dir(dir_), before), "f: 11 vs 16 bytes, first difference at 0\n");  // only the input changed
}

}  // namespace
