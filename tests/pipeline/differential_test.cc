// The streamed commands against the whole-file reference: every setting of
// chunk size (one unit, odd multiples of it, the whole file) and workers
// (1, 2, 8) must leave the same bytes on disk and print the same, the
// streamed write must store exactly what the whole-file encoding computes,
// and the streamed retrieval must decide exactly as the whole-file one,
// with stripes lost and bits flipped on both sides of chunk boundaries.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bch/bch.h"
#include "cli/config.h"
#include "commands/commands.h"
#include "recovery/retrieve.h"
#include "format/volume.h"
#include "io/file.h"
#include "io/workers.h"
#include "pipeline/chunking.h"
#include "pipeline/file_codec.h"
#include "support/e2e.h"

namespace {

struct setting {
  std::uint64_t units;  // chunk size in lcm(K, 8) units; 0: the whole file
  unsigned workers;
};

std::vector<setting> all_settings() {
  std::vector<setting> out;
  for (std::uint64_t units : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{7}})
    for (unsigned w : {1u, 2u, 8u}) out.push_back({units, w});
  return out;
}

std::string describe(const setting& s) {
  return (s.units == 0 ? std::string("whole-file chunks") : numbered("chunks of units: ", s.units)) +
         numbered(", workers: ", s.workers);
}

// A change of damage: a file removed, cut to a length, or one bit flipped.
struct edit {
  enum { remove, cut, flip } what;
  std::string file;
  std::uint64_t at = 0;  // byte (flip), length (cut)
  int bit = 0;
};

struct scenario {
  const char* name;
  std::vector<edit> edits;
  // The files -rebuild must bring back byte for byte (the rest stay as
  // damaged: it never touches surviving stripes).
  std::vector<std::string> rebuilt;
};

class DifferentialTest : public VolumeTest {
 protected:
  // A small code (K = 122 bytes, so a unit is 488 bytes of a file and 61
  // of a plane): many chunks in files of a few hundred KiB.
  void SetUp() override {
    VolumeTest::SetUp();
    write_config(3, "0x0a", 3);
    init_volume();
    const bch_code* code = bch_code_by_id(0x0a);
    ASSERT_NE(code, nullptr);
    unit_ = std::lcm<std::uint64_t>(bch_data_bytes(*code), 8);
    const std::uint32_t seed = 20261223;
    std::printf("differential test seed %u\n", seed);
    files_ = {{"a", random_bytes(37 * unit_ + 5, seed)},
              {"b", random_bytes(3, seed + 1)},
              {"c", ""},
              {"d", random_bytes(11 * unit_, seed + 2)}};
    for (const auto& [name, bytes] : files_) write_file(path("in." + name), bytes);
    fresh_ = snapshot_dir(dir_);
  }
  void TearDown() override {
    set_chunk_target(0);
    set_worker_count(0);
    VolumeTest::TearDown();
  }

  void use(const setting& s) {
    set_chunk_target(s.units == 0 ? std::uint64_t{1} << 40 : s.units * unit_);
    set_worker_count(s.workers);
  }

  // Writes every file in process; the output of all of them.
  run_result write_all() {
    run_result all{"", "", 0};
    for (const auto& [name, bytes] : files_) {
      const run_result r = run_command(dir_, cmd_write, {"in." + name, name});
      all.out += r.out;
      all.err += r.err;
      all.status = std::max(all.status, r.status);
    }
    return all;
  }

  // The healthy volume with every file written (by the reference setting).
  std::map<std::string, std::string> written() {
    restore_dir(dir_, fresh_);
    use(all_settings().front());
    const run_result r = write_all();
    EXPECT_EQ(r.status, 0) << r.err;
    return snapshot_dir(dir_);
  }

  // Where file a's row sits in parity stripe p, and its plane in a data
  // stripe (it is written first, at stripe offset 0).
  std::uint64_t row_of_a(int p) {
    in_dir here(dir_);
    volume_config cfg;
    EXPECT_EQ(load_config(cfg, "vol.cfg"), 0);
    opened_volume vol;
    open_volume(cfg, vol, false);
    const file_record& r = vol.own[p].records.at(0);
    return static_cast<std::uint64_t>(r.record_offset) + kRecordHeaderSize + r.name_len;
  }

  void damage(const std::vector<edit>& edits) {
    for (const edit& e : edits) {
      const std::string p = path(e.file);
      if (e.what == edit::remove) {
        ASSERT_EQ(::unlink(p.c_str()), 0) << p;
        continue;
      }
      std::string s = read_file(p);
      if (e.what == edit::cut) {
        s.resize(e.at);
      } else {
        ASSERT_LT(e.at, s.size()) << p;
        s[e.at] = static_cast<char>(s[e.at] ^ (1 << e.bit));
      }
      write_file(p, s);
    }
  }

  // Flips of one bit of a plane on either side of every chunk boundary
  // the settings have (in one stripe file, shifted by a few planes' bytes
  // so that no BCH block gets more than one).
  std::vector<edit> edge_flips(const std::string& file, std::uint64_t base, int bit) const {
    std::vector<edit> out;
    const std::uint64_t plane_unit = unit_ / 8;
    for (std::uint64_t b : {std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{7}, std::uint64_t{21}}) {
      out.push_back({edit::flip, file, base + b * plane_unit - 1, bit});
      out.push_back({edit::flip, file, base + b * plane_unit + 16, bit});
    }
    return out;
  }

  std::uint64_t unit_ = 0;
  std::vector<std::pair<std::string, std::string>> files_;
  std::map<std::string, std::string> fresh_;
};

TEST_F(DifferentialTest, WriteStoresTheWholeFileEncodingInEverySetting) {
  const std::map<std::string, std::string> reference = written();
  for (const setting& s : all_settings()) {
    SCOPED_TRACE(describe(s));
    restore_dir(dir_, fresh_);
    use(s);
    const run_result r = write_all();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(diff_snapshots(snapshot_dir(dir_), reference), "");
  }

  // The reference itself holds what the whole-file encoding computes.
  in_dir here(dir_);
  volume_config cfg;
  ASSERT_EQ(load_config(cfg, "vol.cfg"), 0);
  opened_volume vol;
  open_volume(cfg, vol, false);
  for (int p = 0; p < 3; ++p) {
    ASSERT_EQ(vol.own[p].count(), files_.size());
    const std::string stripe_bytes = read_file(parity(p));
    for (std::size_t i = 0; i < files_.size(); ++i) {
      const auto& [name, bytes] = files_[i];
      SCOPED_TRACE(name + numbered(" in parity stripe ", static_cast<std::size_t>(p)));
      const file_record& rec = vol.own[p].records[i];
      whole_encoding whole;
      encode_whole_file(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), *cfg.code, 3,
                        whole);
      EXPECT_EQ(rec.name, name);
      EXPECT_EQ(rec.size, bytes.size());
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec.sha256), 32),
                std::string(reinterpret_cast<const char*>(whole.sha256), 32));
      const std::size_t payload = static_cast<std::size_t>(rec.record_offset) + kRecordHeaderSize + rec.name_len;
      EXPECT_EQ(stripe_bytes.substr(payload, rec.parity_len),
                std::string(whole.rows[p].begin(), whole.rows[p].end()));
      EXPECT_EQ(stripe_bytes.substr(payload + rec.parity_len, rec.bch_len),
                std::string(whole.bch.begin(), whole.bch.end()));
      for (int k = 0; k < 8 && p == 0; ++k) {
        EXPECT_EQ(read_file(stripe(k)).substr(static_cast<std::size_t>(rec.stripe_off), rec.stripe_len),
                  std::string(whole.planes[k].begin(), whole.planes[k].end()))
            << "data stripe " << k;
      }
    }
  }
}

class DamagedDifferentialTest : public DifferentialTest {
 protected:
  std::vector<scenario> scenarios() {
    std::vector<edit> many_in_one_block;
    // Five bits of one 122-byte block (t = 4): uncorrectable, just after
    // a boundary of the 3-unit chunks.
    for (std::uint64_t j = 0; j < 5; ++j) many_in_one_block.push_back({edit::flip, "s0.bin", 3 * unit_ / 8 + j, 2});
    // A flip on a surviving stripe enters a stripe solved from row 0 as
    // the same bit (two errors in a block, which BCH corrects); through
    // the other rows it spreads over a plane byte (beyond it).
    std::vector<scenario> out;
    {
      scenario s{"a data stripe lost, flips on a surviving one at chunk edges", edge_flips("s0.bin", 0, 1),
                 {"s2.bin"}};
      s.edits.push_back({edit::remove, "s2.bin"});
      out.push_back(s);
    }
    {
      scenario s{"a data stripe lost, flips in the row that solves it", edge_flips("p0.bin", row_of_a(0), 4),
                 {"s5.bin"}};
      s.edits.push_back({edit::remove, "s5.bin"});
      out.push_back(s);
    }
    out.push_back({"three data stripes lost",
                   {{edit::remove, "s1.bin"}, {edit::remove, "s3.bin"}, {edit::remove, "s6.bin"}},
                   {"s1.bin", "s3.bin", "s6.bin"}});
    {
      scenario s{"two data stripes lost, flips on a surviving one: beyond the plain solve", edge_flips("s0.bin", 0, 1), {}};
      s.edits.push_back({edit::remove, "s2.bin"});
      s.edits.push_back({edit::remove, "s5.bin"});
      out.push_back(s);
    }
    {
      scenario s{"two data stripes lost, flips in a row they do not need", edge_flips("p2.bin", row_of_a(2), 3),
                 {"s0.bin", "s4.bin"}};
      s.edits.push_back({edit::remove, "s0.bin"});
      s.edits.push_back({edit::remove, "s4.bin"});
      out.push_back(s);
    }
    {
      scenario s{"a block beyond BCH after a chunk edge, one stripe lost", many_in_one_block, {}};
      s.edits.push_back({edit::remove, "s4.bin"});
      out.push_back(s);
    }
    {
      scenario s{"a parity stripe and a data stripe lost, flips on two stripes", {}, {"p2.bin", "s7.bin"}};
      s.edits = edge_flips("s1.bin", 0, 0);
      for (const edit& e : edge_flips("s2.bin", 30, 7)) s.edits.push_back(e);
      s.edits.push_back({edit::remove, "p2.bin"});
      s.edits.push_back({edit::remove, "s7.bin"});
      out.push_back(s);
    }
    {
      scenario s{"a stripe too short for the later files, flips on another", edge_flips("s3.bin", 0, 6), {"s6.bin"}};
      s.edits.push_back({edit::cut, "s6.bin", 20 * unit_ / 8});
      out.push_back(s);
    }
    return out;
  }
};

TEST_F(DamagedDifferentialTest, RetrievalDecidesAsTheWholeFileRetrieval) {
  const std::map<std::string, std::string> healthy = written();
  for (const scenario& sc : scenarios()) {
    SCOPED_TRACE(sc.name);
    restore_dir(dir_, healthy);
    damage(sc.edits);
    const std::map<std::string, std::string> damaged = snapshot_dir(dir_);
    run_result check_ref, read_ref;
    std::map<std::string, std::string> after_read_ref;
    for (const setting& s : all_settings()) {
      SCOPED_TRACE(describe(s));
      restore_dir(dir_, damaged);
      use(s);
      {
        in_dir here(dir_);
        volume_config cfg;
        ASSERT_EQ(load_config(cfg, "vol.cfg"), 0);
        for (const auto& [name, bytes] : files_) {
          SCOPED_TRACE(name);
          opened_volume whole_vol, stream_vol;
          open_volume_for_lookup(cfg, whole_vol);
          open_volume_for_lookup(cfg, stream_vol);
          retrieved_file whole, streamed;
          const verdict whole_v = retrieve_file_whole(whole_vol, name.c_str(), whole);
          const int whole_rc = whole_v.ok() ? 0 : -1;
          std::string got(bytes.size(), '\0');
          const verdict stream_v = retrieve_file(
              stream_vol, name.c_str(),
              [&](const pass_chunk& c) {
                if (c.offset + c.bytes.size() > got.size()) return -1;
                std::copy(c.bytes.begin(), c.bytes.end(), got.begin() + static_cast<std::ptrdiff_t>(c.offset));
                return 0;
              },
              streamed);
          const int stream_rc = stream_v.ok() ? 0 : -1;
          // The plain retrieval decides as the whole-file one; where that
          // fails, the slow path may still recover the file, and then only
          // with its exact bytes.
          if (whole_rc != 0 && stream_rc == 0) {
            EXPECT_TRUE(streamed.healed);
            EXPECT_EQ(got, bytes);
            continue;
          }
          EXPECT_EQ(stream_rc, whole_rc);
          EXPECT_EQ(describe(stream_v), describe(whole_v));
          if (whole_rc == 0) {
            EXPECT_EQ(streamed.corrected, whole.corrected);
            EXPECT_EQ(streamed.rebuilt, whole.rebuilt);
            EXPECT_EQ(std::string(whole.data.begin(), whole.data.end()), bytes);
            EXPECT_EQ(got, bytes);
          }
        }
      }
      // The commands themselves print the same in every setting.
      run_result check{"", "", 0}, read{"", "", 0};
      for (const auto& [name, bytes] : files_) {
        const run_result c = run_command(dir_, cmd_check, {name});
        const run_result r = run_command(dir_, cmd_read, {name, "out." + name});
        check.out += c.out, check.err += c.err, check.status = std::max(check.status, c.status);
        read.out += r.out, read.err += r.err, read.status = std::max(read.status, r.status);
      }
      if (s.units == 0 && s.workers == 1) {
        check_ref = check, read_ref = read, after_read_ref = snapshot_dir(dir_);
        continue;
      }
      EXPECT_EQ(check.out, check_ref.out);
      EXPECT_EQ(check.err, check_ref.err);
      EXPECT_EQ(check.status, check_ref.status);
      EXPECT_EQ(read.out, read_ref.out);
      EXPECT_EQ(read.err, read_ref.err);
      EXPECT_EQ(read.status, read_ref.status);
      EXPECT_EQ(diff_snapshots(snapshot_dir(dir_), after_read_ref), "");
    }
  }
}

TEST_F(DamagedDifferentialTest, RebuildLeavesTheSameBytesInEverySetting) {
  const std::map<std::string, std::string> healthy = written();
  for (const scenario& sc : scenarios()) {
    SCOPED_TRACE(sc.name);
    restore_dir(dir_, healthy);
    damage(sc.edits);
    const std::map<std::string, std::string> damaged = snapshot_dir(dir_);
    // What a rebuild must leave: the damaged volume with its lost stripes
    // as they were before the damage.
    std::map<std::string, std::string> expected = damaged;
    for (const std::string& f : sc.rebuilt) expected[f] = healthy.at(f);
    run_result reference;
    std::map<std::string, std::string> reference_after;
    for (const setting& s : all_settings()) {
      SCOPED_TRACE(describe(s));
      restore_dir(dir_, damaged);
      use(s);
      const run_result r = run_command(dir_, cmd_rebuild, {});
      const std::map<std::string, std::string> after = snapshot_dir(dir_);
      if (s.units == 0 && s.workers == 1) {
        reference = r;
        reference_after = after;
        if (!sc.rebuilt.empty()) {
          EXPECT_EQ(r.status, 0) << r.err;
          EXPECT_EQ(diff_snapshots(after, expected), "");
        }
        continue;
      }
      EXPECT_EQ(r.status, reference.status);
      EXPECT_EQ(r.out, reference.out);
      EXPECT_EQ(r.err, reference.err);
      EXPECT_EQ(diff_snapshots(after, reference_after), "");
    }
  }
}

// A read that fails part-way through a file marks that stripe dead and
// starts the file again: whichever I/O call fails, the file comes back
// whole (three rows can stand in for it), or retrieval names the record
// it could not read; never a wrong byte or another verdict.
TEST_F(DifferentialTest, AReadFailingPartWayGivesTheFileOrAClearFailure) {
  written();
  set_chunk_target(unit_);
  set_worker_count(1);
  in_dir here(dir_);
  volume_config cfg;
  ASSERT_EQ(load_config(cfg, "vol.cfg"), 0);
  const std::string& bytes = files_.front().second;
  const auto retrieve = [&](retrieved_file& out, std::string& got, verdict& v) {
    opened_volume vol;
    open_volume_for_lookup(cfg, vol);
    got.assign(bytes.size(), '\0');
    v = retrieve_file(
        vol, "a",
        [&](const pass_chunk& c) {
          std::copy(c.bytes.begin(), c.bytes.end(), got.begin() + static_cast<std::ptrdiff_t>(c.offset));
          return 0;
        },
        out);
    return v.ok() ? 0 : -1;
  };
  retrieved_file out;
  std::string got;
  verdict msg;
  set_fault_countdown(1 << 30);
  ASSERT_EQ(retrieve(out, got, msg), 0);
  const int points = fault_points_passed();
  int restarted = 0;
  for (int n = 1; n <= points; ++n) {
    SCOPED_TRACE(numbered("failing I/O call ", static_cast<std::size_t>(n)));
    set_fault_countdown(n);
    const int rc = retrieve(out, got, msg);
    if (rc == 0) {
      EXPECT_EQ(got, bytes);
      EXPECT_LE(out.rebuilt, 1);
      restarted += out.rebuilt;
    } else {
      EXPECT_EQ(describe(msg), "cannot read parity record for 'a'");
    }
  }
  set_fault_countdown(0);
  EXPECT_GT(restarted, 0);
}

}  // namespace
