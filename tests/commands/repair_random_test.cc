// Seeded random volumes and damage, the repairs run in process under the
// differential test's chunk sizes and worker counts (a chunk plan ties a
// proof's passes together, so each must hold whatever the plan):
//
//   - damage within the parity's reach (lost data stripes, a deleted parity
//     stripe, bit flips anywhere a file's blocks can still correct them
//     after the solve spreads them, padding bits included): -rebuild, then
//     planestore-scrub --repair, leave every stripe byte for byte as write
//     left it;
//   - any damage: restoring a lost parity stripe never makes a file
//     unreadable that read back without it.
//
// Each case prints its seed; PLANESTORE_SOAK=1 runs many more cases,
// PLANESTORE_SEED=<n> replays one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bch/code_table.h"
#include "commands/commands.h"
#include "commands/scrub.h"
#include "io/workers.h"
#include "pipeline/chunking.h"
#include "support/e2e.h"

namespace {

int scrub_repair(const volume_config& cfg, command_args) {
  scrub_options o;
  o.repair = true;
  return cmd_scrub(cfg, o);
}

int scrub_plain(const volume_config& cfg, command_args) { return cmd_scrub(cfg, scrub_options{}); }

struct code_choice {
  const char* poly;
  int level;
  std::uint16_t id;
};
constexpr code_choice kCodes[] = {{"0x0b", 4, 0x0b}, {"0x10", 5, 0x10}};  // t = 8, K = 117; t = 16, K = 233

std::vector<std::uint32_t> seeds(std::uint32_t base, int quick, int soak) {
  if (const char* one = std::getenv("PLANESTORE_SEED"); one && *one)
    return {static_cast<std::uint32_t>(std::strtoul(one, nullptr, 10))};
  const bool long_run = std::getenv("PLANESTORE_SOAK") != nullptr;
  std::vector<std::uint32_t> out;
  for (int i = 0; i < (long_run ? soak : quick); ++i) out.push_back(base + static_cast<std::uint32_t>(i));
  return out;
}

class RepairRandomTest : public VolumeTest {
 protected:
  void TearDown() override {
    set_chunk_target(0);
    set_worker_count(0);
    VolumeTest::TearDown();
  }

  // A fresh volume of random files; their sizes and bytes.
  void fill(std::mt19937& rng, int parities, const code_choice& code) {
    write_config(parities, code.poly, code.level);
    init_volume();
    files_.clear();
    const int n = 2 + static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) {
      const std::size_t size = rng() % 4 == 0 ? rng() % 9 : rng() % 20000;
      const std::string name = strf("f%d", i);
      write_file(path(name), random_bytes(size, static_cast<std::uint32_t>(rng())));
      ASSERT_EQ(ps({"write", name}).status, 0);
      files_[name] = read_file(path(name));
    }
  }

  // One of the differential test's settings, at random: chunks of 1, 3 or
  // 7 units (lcm(K, 8) bytes) or whole files, 1, 2 or 8 workers.
  void pick_setting(std::mt19937& rng, const code_choice& code) {
    const std::uint64_t k = bch_data_bytes(*bch_code_by_id(code.id));
    const std::uint64_t unit = std::lcm<std::uint64_t>(k, 8);
    const std::uint64_t units[] = {0, 1, 3, 7};
    const unsigned workers[] = {1, 2, 8};
    const std::uint64_t u = units[rng() % 4];
    set_chunk_target(u == 0 ? std::uint64_t{1} << 40 : u * unit);
    set_worker_count(workers[rng() % 3]);
  }

  // The file's offset in the data stripes and its record length, from the
  // index.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans() const {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    std::uint64_t off = 0;
    for (const auto& [name, bytes] : files_) {
      (void)name;
      out.emplace_back(off, bytes.size());
      off += (bytes.size() + 7) / 8;
    }
    return out;
  }

  std::set<std::string> readable() {
    std::set<std::string> ok;
    for (const auto& [name, bytes] : files_) {
      const run_result r = run_command(dir_, cmd_read, {name, "out.bin"});
      if (r.status == 0 && read_file(path("out.bin")) == bytes) ok.insert(name);
    }
    return ok;
  }

  std::map<std::string, std::string> files_;  // in write order (names f0, f1, ...)
};

// Damage within reach, then -rebuild and --repair: the volume byte for
// byte as write left it.
TEST_F(RepairRandomTest, RebuildThenScrubRepairPutEveryByteBack) {
  for (const std::uint32_t seed : seeds(1000, PLANESTORE_SANITIZED ? 4 : 12, 400)) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << " (PLANESTORE_SEED=" << seed << " replays it)");
    std::mt19937 rng(seed);
    const code_choice& code = kCodes[rng() % 2];
    const int t = code.level == 4 ? 8 : 16;
    const std::uint64_t k = bch_data_bytes(*bch_code_by_id(code.id));
    const int parities = 1 + static_cast<int>(rng() % 3);
    fill(rng, parities, code);
    if (HasFatalFailure()) return;
    const auto healthy = snapshot_dir(dir_);

    // Lost data stripes and perhaps one parity stripe, within the rows.
    std::set<int> lost;
    const int dead = static_cast<int>(rng() % static_cast<unsigned>(parities + 1));
    while (static_cast<int>(lost.size()) < dead) lost.insert(static_cast<int>(rng() % 8));
    // (A parity stripe goes only where another keeps the index, and rows
    // enough remain for the lost stripes.)
    const bool drop_parity = parities >= 2 && dead < parities && rng() % 2 == 0;
    const int dropped = drop_parity ? static_cast<int>(rng() % static_cast<unsigned>(parities)) : -1;

    // Bit flips on the surviving stripes, each block's budget kept: a flip
    // is one bit of its file byte, and with a stripe solved from the rows it
    // may spread over the eight bits of the solved byte too.
    std::map<std::pair<std::size_t, std::uint64_t>, int> used;  // (file, block) -> bits
    std::vector<std::pair<int, std::uint64_t>> flips;            // (stripe, byte) with the bit below
    std::vector<int> bits;
    const auto list = spans();
    for (int n = 0, tries = 0; n < 12 && tries < 200; ++tries) {
      const std::size_t f = rng() % list.size();
      const auto [off, size] = list[f];
      if (size == 0) continue;
      const std::uint64_t plane_len = (size + 7) / 8;
      const std::uint64_t q = rng() % plane_len;
      const int k_stripe = static_cast<int>(rng() % 8);
      if (lost.count(k_stripe)) continue;
      const int bit = static_cast<int>(rng() % 8);
      const std::uint64_t first = 8 * q, last = std::min<std::uint64_t>(8 * q + 7, size - 1);
      // Bits past the file's end are padding: no block counts them, but
      // the solve can spread them into the real bytes of the group.
      std::vector<std::uint64_t> blocks;
      if (8 * q + static_cast<std::uint64_t>(bit) < size) blocks.push_back((8 * q + static_cast<std::uint64_t>(bit)) / k);
      const int spread = 8 * dead;
      bool fits = true;
      std::map<std::uint64_t, int> add;
      for (std::uint64_t b : blocks) add[b] += 1;
      if (spread > 0) {
        add[first / k] += spread;
        if (last / k != first / k) add[last / k] += spread;
      }
      for (const auto& [b, bitsn] : add) fits = fits && used[{f, b}] + bitsn <= t;
      if (!fits) continue;
      for (const auto& [b, bitsn] : add) used[{f, b}] += bitsn;
      flips.emplace_back(k_stripe, off + q);
      bits.push_back(bit);
      ++n;
    }
    for (std::size_t i = 0; i < flips.size(); ++i) {
      std::string s = read_file(stripe(flips[i].first));
      s[flips[i].second] = static_cast<char>(s[flips[i].second] ^ (1 << bits[i]));
      write_file(stripe(flips[i].first), s);
    }
    for (int kk : lost) ::unlink(stripe(kk).c_str());
    if (dropped >= 0) ::unlink(parity(dropped).c_str());
    SCOPED_TRACE(testing::Message() << parities << " parity, code " << code.poly << ", " << lost.size()
                                    << " data stripe(s) lost, parity dropped " << dropped << ", " << flips.size()
                                    << " flips");

    pick_setting(rng, code);
    const run_result rebuilt = run_command(dir_, cmd_rebuild, {});
    EXPECT_EQ(rebuilt.status, 0) << rebuilt.out << rebuilt.err;
    const run_result repaired = run_command(dir_, scrub_repair, {});
    EXPECT_EQ(repaired.status, 0) << repaired.out << repaired.err;
    auto now = snapshot_dir(dir_);
    now.erase("out.bin");
    auto want = healthy;
    want.erase("out.bin");
    EXPECT_EQ(diff_snapshots(now, want), "");
    EXPECT_EQ(run_command(dir_, scrub_plain, {}).status, 0);
    if (HasFailure()) return;
  }
}

// Whatever the damage, a parity stripe restored never costs a file that
// read back without it.
TEST_F(RepairRandomTest, RestoringAParityStripeNeverCostsAFile) {
  for (const std::uint32_t seed : seeds(5000, PLANESTORE_SANITIZED ? 4 : 12, 400)) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << " (PLANESTORE_SEED=" << seed << " replays it)");
    std::mt19937 rng(seed);
    const code_choice& code = kCodes[rng() % 2];
    const int parities = 2 + static_cast<int>(rng() % 2);
    fill(rng, parities, code);
    if (HasFatalFailure()) return;
    const int q = static_cast<int>(rng() % static_cast<unsigned>(parities));
    const std::string kept = read_file(parity(q));
    // Damage anywhere but parity stripe q: stripes lost, ranges zeroed or
    // made garbage, bits flipped, two stripes exchanged.
    const int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits; ++e) {
      int which = static_cast<int>(rng() % static_cast<unsigned>(8 + parities));
      if (which == 8 + q) which = 0;
      const std::string file = which < 8 ? stripe(which) : parity(which - 8);
      std::string s = read_file(file);
      switch (rng() % 5) {
        case 0: ::unlink(file.c_str()); continue;
        case 1:
        case 2:
          for (int i = 0; i < 20 && !s.empty(); ++i) s[rng() % s.size()] ^= static_cast<char>(1 << (rng() % 8));
          break;
        case 3:
          if (!s.empty()) {
            const std::size_t at = rng() % s.size(), n = std::min<std::size_t>(s.size() - at, rng() % 600);
            for (std::size_t i = 0; i < n; ++i) s[at + i] = rng() % 2 ? '\0' : static_cast<char>(rng());
          }
          break;
        case 4: {
          std::string cfg = read_file(path("vol.cfg"));
          const int a = static_cast<int>(rng() % 8), b = static_cast<int>(rng() % 8);
          if (a == b) continue;
          const std::string na = strf("s%d.bin", a), nb = strf("s%d.bin", b);
          cfg.replace(cfg.find(na), na.size(), "sX.bin");
          cfg.replace(cfg.find(nb), nb.size(), na);
          cfg.replace(cfg.find("sX.bin"), 6, nb);
          write_file(path("vol.cfg"), cfg);
          continue;
        }
      }
      if (file_exists(file)) write_file(file, s);
    }
    pick_setting(rng, code);
    ::unlink(parity(q).c_str());
    const std::set<std::string> without = readable();
    write_file(parity(q), kept);
    const std::set<std::string> with = readable();
    for (const std::string& name : without) EXPECT_TRUE(with.count(name)) << name << " read back without p" << q;
    if (HasFailure()) return;
  }
}

}  // namespace
