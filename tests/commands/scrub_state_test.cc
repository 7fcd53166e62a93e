// The scrub state's text: what is written reads back the same, anything
// else is refused (never trusted in part, never a crash), and the slice
// takes the files never scrubbed first, then the longest ago.
#include "commands/scrub_state.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace scrubbing;

scrub_state sample() {
  scrub_state s;
  const stripe_ids ids(9, file_id{64768, 1234});
  stripe_ids other = ids;
  other[3] = {64768, 99, 1798761600123456789};  // with a birth time
  s.files[0] = {1000, {}, "a", 5, scrub_verdict::clean, ids};
  s.files[2] = {0, {}, std::string("b\nc", 3), 7, scrub_verdict::damaged, other};
  s.files[3] = {0, {}, "d", 6, scrub_verdict::unrecoverable, ids};
  s.files[0].sha256[0] = 0xab;
  s.runs.push_back({11, 3, 1000, 4, std::vector<std::pair<std::uint64_t, std::uint64_t>>(9, {0, 0})});
  s.runs[0].stripes[2] = {100, 40};
  return s;
}

bool same(const scrub_state& a, const scrub_state& b) { return format_state(a) == format_state(b); }

TEST(ScrubState, WhatIsWrittenReadsBack) {
  const scrub_state s = sample();
  const std::string text = format_state(s);
  scrub_state back;
  ASSERT_TRUE(parse_state(text, false, back)) << text;
  EXPECT_TRUE(same(s, back));
  EXPECT_EQ(back.files.at(2).name, std::string("b\nc", 3));
  EXPECT_EQ(back.files.at(2).ids[3], (file_id{64768, 99, 1798761600123456789}));
  EXPECT_EQ(back.files.at(0).ids[3], (file_id{64768, 1234, 0}));
}

// One change to a good text at a time; each leaves no whole state.
TEST(ScrubState, AnythingElseIsRefused) {
  const std::string good = format_state(sample());
  const auto with = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    const std::size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"no end line", good.substr(0, good.find("end "))},
      {"the end line's counts wrong", with("end 3 1", "end 2 1")},
      {"another version", with("planestore-scrub-state 1", "planestore-scrub-state 2")},
      {"a position twice", with("file 2 ", "file 0 ")},
      {"a number past 64 bits", with(" 1000 ", " 18446744073709551616 ")},
      {"a sign", with(" 1000 ", " -1000 ")},
      {"an odd hex name", with(" 61 \n", " 611 \n")},
      {"an empty name", with(" 61 \n", "  \n")},
      {"a verdict unknown", with(" clean ", " fine ")},
      {"stripes never listed", with(" clean 0 ", " clean 7 ")},
      {"too few stripes", with("stripes 0 9", "stripes 0 8")},
      {"a birth time empty", with(":99:1798761600123456789", ":99:")},
      {"a birth time of 0", with(":99:1798761600123456789", ":99:0")},
      {"a field past the birth time", with(":99:1798761600123456789", ":99:1:2")},
      {"a field more", with("run 11", "run 11 12")},
      {"a line too long", with("run ", std::string(2000, '1').insert(0, "run "))},
      {"a carriage return", with("\nrun", "\r\nrun")},
      {"no line end", good.substr(0, good.size() - 1)},
      {"a line after the end", good + "end 3 1\n"},
  };
  for (const auto& [what, text] : cases) {
    scrub_state s;
    EXPECT_FALSE(parse_state(text, false, s)) << what;
  }
}

// Random damage to a good text never crashes and is refused or read as a
// whole state (a digit changed into another reads as a state; it is the
// check against the index that finds it stale).
TEST(ScrubState, RandomDamageIsHarmless) {
  const std::string good = format_state(sample());
  const unsigned seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  for (int i = 0; i < 2000; ++i) {
    std::string t = good;
    for (int n = 1 + static_cast<int>(rng() % 4); n > 0; --n) {
      const std::size_t at = rng() % t.size();
      switch (rng() % 3) {
        case 0: t[at] = static_cast<char>(rng()); break;
        case 1: t.erase(at, 1 + rng() % 40); break;
        default: t.insert(at, std::string(1 + rng() % 3, static_cast<char>(rng()))); break;
      }
      if (t.empty()) t.push_back('x');
    }
    scrub_state s;
    if (parse_state(t, false, s)) {
      EXPECT_GT(format_state(s).size(), 0u);
    }
  }
}

// A journal's last line cut short by a crash is dropped by its reader
// (fold_journal); what stands before it reads, entries newer winning.
TEST(ScrubState, AJournalReadsAsItsLines) {
  const scrub_state s = sample();
  std::string journal(kStateHeader);
  journal += format_journal_entry(2, s.files.at(2));
  file_entry newer = s.files.at(2);
  newer.time = 9;
  newer.last = scrub_verdict::repaired;
  journal += std::string(kStateHeader) + format_journal_entry(2, newer);
  scrub_state read;
  ASSERT_TRUE(parse_state(journal, true, read)) << journal;
  EXPECT_EQ(read.files.at(2).last, scrub_verdict::repaired);
  EXPECT_FALSE(parse_state(journal.substr(0, journal.size() - 3), true, read));
}

TEST(ScrubState, TheSliceTakesTheOldestFirst) {
  volume_index index;
  for (const std::uint64_t size : {100, 300, 0, 200, 400}) {
    file_record r;
    r.size = size;
    index.records.push_back(r);
  }
  std::vector<const file_record*> every;
  for (const file_record& r : index.records) every.push_back(&r);
  scrub_state s;
  s.files[0].time = 50;  // scrubbed last
  s.files[1].time = 10;
  s.files[3].time = 20;
  // Never scrubbed: 2 and 4; then 1, 3, 0.
  const auto slice = [&](double percent) {
    std::vector<std::size_t> got;
    for (const file_record* r : oldest_slice(every, index, s, percent)) got.push_back(r - index.records.data());
    return got;
  };
  EXPECT_EQ(slice(1), (std::vector<std::size_t>{2, 4}));  // an empty file covers nothing
  EXPECT_EQ(slice(40), (std::vector<std::size_t>{2, 4}));
  EXPECT_EQ(slice(41), (std::vector<std::size_t>{1, 2, 4}));
  EXPECT_EQ(slice(80), (std::vector<std::size_t>{1, 2, 3, 4}));
  EXPECT_EQ(slice(100), (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  index.records.assign(1, file_record{});
  every = {&index.records[0]};
  EXPECT_EQ(slice(5), (std::vector<std::size_t>{0}));  // at least one file, of no bytes
}

}  // namespace
