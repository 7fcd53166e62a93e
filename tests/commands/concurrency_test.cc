// Runs of the real binary on one volume at the same time: each command
// locks the configuration (exclusive to change the volume, shared to read
// it), so runs started together take turns and every one succeeds as if
// it had run alone; a run that has to wait says so once on stderr.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "support/e2e.h"

namespace {

const std::string kWaiting = std::string(PLANESTORE_BIN) + ": waiting for another run on vol.cfg\n";

// Waits, in a script, until a condition holds; gives up (status 1) after
// about 20 s so that a run that never gets there fails instead of hanging.
const char kAwait[] =
    "await() { i=0; until eval \"$1\"; do i=$((i + 1)); [ $i -lt 2000 ] || return 1; sleep 0.01; done; }\n";

struct stored {
  std::string name;
  std::string bytes;
  long long stripe_off = -1;  // as the write reported it
};

class ConcurrencyTest : public VolumeTest {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    write_config(3);
    init_volume();
    files_.push_back({"base", random_bytes(30000, 1)});
    write_file(path("base"), files_[0].bytes);
    const run_result r = ps({"write", "base"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_wrote(files_[0], r.out);
  }

  // What write prints for f; f.stripe_off is taken from out, the one
  // figure that depends on the order of the runs.
  void expect_wrote(stored& f, const std::string& out) {
    const std::string head = "wrote '" + f.name + "': " + std::to_string(f.bytes.size()) + " bytes, stripe_off ";
    ASSERT_EQ(out.substr(0, head.size()), head) << out;
    f.stripe_off = std::stoll(out.substr(head.size()));
    const std::size_t len = (f.bytes.size() + 7) / 8, blocks = (f.bytes.size() + 8174) / 8175;
    EXPECT_EQ(out, head + strf("%lld, stripe_len %zu, bch %zu bytes, sha256 ", f.stripe_off, len, blocks * 16) +
                       sha256sum_of(path(f.name)) + "\n");
  }

  // list's output for files_, in the order of their spans.
  std::string listing() const {
    std::vector<stored> order = files_;
    std::sort(order.begin(), order.end(), [](const stored& a, const stored& b) { return a.stripe_off < b.stripe_off; });
    std::string s = strf("index from parity stripe 0 (p0): %zu file(s)\n", order.size());
    std::size_t total = 0;
    for (const stored& f : order) {
      s += strf("  %-24s %10zu bytes  poly 0x002c t=8   stripe_off %lld  stripe_len %zu\n", f.name.c_str(),
                f.bytes.size(), f.stripe_off, (f.bytes.size() + 7) / 8);
      total += f.bytes.size();
    }
    return s + strf("%zu file(s), %zu bytes total\n", order.size(), total);
  }

  // One run started by a script: "<tag>.out", "<tag>.err", "<tag>.status".
  run_result collected(const std::string& tag) {
    run_result r;
    r.out = read_file(path(tag + ".out"));
    r.err = read_file(path(tag + ".err"));
    const std::string st = read_file(path(tag + ".status"));
    r.status = st.empty() ? -1 : std::stoi(st);
    return r;
  }

  std::vector<stored> files_;
};

// Pairs of runs started together, round after round: two writes, a write
// and a -rebuild, a write and a read of a file stored before. Every run
// succeeds, waiting at most for the other, and the volume ends up holding
// every file, intact.
TEST_F(ConcurrencyTest, RunsStartedTogetherTakeTurns) {
  constexpr int kRounds = PLANESTORE_SANITIZED ? 8 : 20;
  int waits = 0, runs = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    const std::string ins[4] = {strf("r%d.a", round), strf("r%d.b", round), strf("r%d.c", round),
                                strf("r%d.d", round)};
    for (int i = 0; i < 4; ++i) {
      const std::uint32_t seed = static_cast<std::uint32_t>(100 + 4 * round + i);
      write_file(path(ins[i]), random_bytes(20000 + 977 * static_cast<std::size_t>(seed % 37), seed));
    }
    const run_result sh = run_sh(dir_, strf(
        "run() { tag=$1; shift; timeout 60 \"$PS\" -c vol.cfg \"$@\" >$tag.out 2>$tag.err; echo $? >$tag.status; }\n"
        "run w1 write %s & run w2 write %s & wait\n"
        "run w3 write %s & run rb -rebuild & wait\n"
        "run w4 write %s & run rd read base out & wait\n",
        ins[0].c_str(), ins[1].c_str(), ins[2].c_str(), ins[3].c_str()));
    ASSERT_EQ(sh.status, 0) << sh.err;
    const auto expect_ran = [&](const run_result& r) {
      ++runs;
      waits += r.err == kWaiting;
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(r.err.empty() || r.err == kWaiting) << r.err;
    };
    for (int i = 0; i < 4; ++i) {
      const run_result r = collected(strf("w%d", i + 1));
      expect_ran(r);
      files_.push_back({ins[i], read_file(path(ins[i]))});
      expect_wrote(files_.back(), r.out);
    }
    const run_result rb = collected("rb");
    expect_ran(rb);
    EXPECT_EQ(rb.out, "rebuild: nothing to rebuild (all stripes intact)\n");
    const run_result rd = collected("rd");
    expect_ran(rd);
    EXPECT_EQ(rd.out, "read 'base': 30000 bytes -> out\n");
    EXPECT_EQ(read_file(path("out")), files_[0].bytes);
    if (HasFailure()) return;
  }
  for (const stored& f : files_) {
    const run_result r = run_command(dir_, cmd_read, {f.name, "back"});
    EXPECT_EQ(r.status, 0) << f.name << ": " << r.err;
    EXPECT_EQ(read_file(path("back")), f.bytes) << f.name;
  }
  const run_result list = ps({"list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.err, "");
  EXPECT_EQ(list.out, listing());
  const run_result rebuild = ps({"-rebuild"});
  EXPECT_EQ(rebuild.status, 0);
  EXPECT_EQ(rebuild.err, "");
  EXPECT_EQ(rebuild.out, "rebuild: nothing to rebuild (all stripes intact)\n");
  RecordProperty("runs_that_waited", waits);
  std::printf("%d of %d runs started beside another waited for it\n", waits, runs);
}

struct holder_case {
  const char* name;
  const char* holder;   // flock's option: -x exclusive, -s shared
  const char* command;  // "list" or "write"
  bool waits;
};
void PrintTo(const holder_case& c, std::ostream* os) { *os << "flock " << c.holder << ", " << c.command; }

class LockHolderTest : public ConcurrencyTest, public testing::WithParamInterface<holder_case> {};

// Another process holds the lock on the configuration. A run it keeps out
// says so once, is still waiting when the holder lets go, and then does its
// work; a run it does not keep out finishes while it holds on.
TEST_P(LockHolderTest, WaitsOnlyForAConflictingHolder) {
  const holder_case& c = GetParam();
  write_file(path("f"), "a file stored while the lock was held\n");
  const std::string run = std::string("timeout 60 \"$PS\" -c vol.cfg ") + c.command +
                          (std::string(c.command) == "write" ? " f" : "") + " >run.out 2>run.err";
  // The holder lets go when the script ends, whichever way it ends.
  const std::string script =
      std::string(kAwait) + "trap 'touch release' EXIT\n" + "flock " + c.holder +
      " vol.cfg -c 'touch held; until [ -e release ]; do sleep 0.01; done' &\n" +
      "await '[ -e held ]' || exit 10\n" +
      (c.waits ? run + " & pid=$!\n"
                 "await '[ -s run.err ]' || exit 11\n"
                 "kill -0 $pid && cp run.out run.out-while-held && echo held >run.status-while-held\n"
                 "touch release\n"
                 "wait $pid; echo $? >run.status\n"
               : run + "; echo $? >run.status\n"
                 "touch release\n") +
      "wait\n";
  const run_result sh = run_sh(dir_, script);
  ASSERT_EQ(sh.status, 0) << sh.err;
  const run_result r = collected("run");
  EXPECT_EQ(r.status, 0) << r.err;
  if (c.waits) {
    EXPECT_EQ(r.err, kWaiting);
    EXPECT_EQ(read_file(path("run.status-while-held")), "held\n");  // it had not finished
    EXPECT_EQ(read_file(path("run.out-while-held")), "");
  } else {
    EXPECT_EQ(r.err, "");
  }
  if (std::string(c.command) == "write") {
    files_.push_back({"f", read_file(path("f"))});
    expect_wrote(files_.back(), r.out);
    EXPECT_EQ(ps({"list"}).out, listing());
  } else {
    EXPECT_EQ(r.out, listing());
  }
}

const holder_case kHolders[] = {
    {"ExclusiveHolderKeepsListOut", "-x", "list", true},
    {"SharedHolderLetsListIn", "-s", "list", false},
    {"SharedHolderKeepsWriteOut", "-s", "write", true},
};
INSTANTIATE_TEST_SUITE_P(Holders, LockHolderTest, testing::ValuesIn(kHolders),
                         [](const testing::TestParamInfo<holder_case>& info) { return std::string(info.param.name); });

}  // namespace
