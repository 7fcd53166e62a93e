#include "cli/config.h"

#include <gtest/gtest.h>

// K, M and G multiply by 1024, 1024^2 and 1024^3, and a B may follow such a letter but not a bare
// number, so 64B fails. A blank or a sign may lead, but nothing may trail. The upper limit is
// exact: 17179869183G is 2^64 - 2^30 and fits, while 17179869184G is 2^64 and is refused instead
// of wrapping to 0. Zero is refused with or without a unit.
TEST(StripeSizeField, Table) {
  const struct {
    const char* field;
    bool ok;
    // Compared for accepted fields only. The 0 in a refused row is filler, so the table does not
    // settle what the output holds after a failure.
    std::uint64_t bytes;
  } cases[] = {
      {"64M", true, 67108864},       {"64m", true, 67108864},
      {"64MB", true, 67108864},      {"64Mb", true, 67108864},
      {"64mb", true, 67108864},      {"1", true, 1},
      {"1K", true, 1024},            {"2kB", true, 2048},
      {"3G", true, 3221225472ull},   {" 7", true, 7},
      {"+5", true, 5},               {"17179869183G", true, 17179869183ull << 30},
      {"18446744073709551615", true, UINT64_MAX},
      {"-1", true, UINT64_MAX},  // the standard conversion negates in unsigned
      {"17179869184G", false, 0},    {"18446744073709551616", false, 0},
      {"64 B", false, 0},            {"64MiB", false, 0},
      {"64KM", false, 0},            {"64B", false, 0},
      {"0", false, 0},               {"0K", false, 0},
      {"", false, 0},                {"1M ", false, 0},
      {"K", false, 0},               {"+", false, 0},
      {"1T", false, 0},              {"1MBB", false, 0},
  };
  for (const auto& c : cases) {
    std::uint64_t bytes = 0;
    EXPECT_EQ(parse_stripe_size(c.field, bytes), c.ok) << "'" << c.field << "'";
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes) << c.field;
    }
  }
}

TEST(PolyIdField, Table) {
  const struct {
    const char* field;
    bool ok;
    std::uint16_t id;
  } cases[] = {
      {"0x2c", true, 0x2c}, {"0X2C", true, 0x2c}, {"2c", true, 0x2c},   {"53", true, 0x53},
      {"0", true, 0},       {"ffff", true, 0xffff}, {"0x0001", true, 1}, {"0x", false, 0},
      {"", false, 0},       {"10000", false, 0},  {"1g", false, 0},     {"0x2c ", false, 0},
      {"-1", false, 0},     {"x2c", false, 0},
  };
  for (const auto& c : cases) {
    std::uint16_t id = 0;
    EXPECT_EQ(parse_poly_id(c.field, id), c.ok) << "'" << c.field << "'";
    if (c.ok) {
      EXPECT_EQ(id, c.id) << c.field;
    }
  }
}

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "ui/report.h"
#include "support/e2e.h"

namespace {

// Eight data stripes, the exact count a volume needs, on lines of 23 bytes each with the newline.
// The tests cut and patch this text by searching for names such as d2: or s6.bin, so renaming an
// entry here changes what those searches find.
const std::string kData =
    "stripe:d0:s0.bin:rw:1M\nstripe:d1:s1.bin:rw:1M\nstripe:d2:s2.bin:rw:1M\n"
    "stripe:d3:s3.bin:rw:1M\nstripe:d4:s4.bin:rw:1M\nstripe:d5:s5.bin:rw:1M\n"
    "stripe:d6:s6.bin:rw:1M\nstripe:d7:s7.bin:rw:1M\n";
// The id and the level have to agree: 0x2c stands for t=8 and goes with level 4, while levels 0
// (t=0) and 3 (t=4) are refused with it.
const std::string kParity = "parity:p0:p0.bin:rw:0x2c:4\n";

// Adds nothing to the fixture. The file paths in the configurations are relative, so each run has
// to start in dir_, where path() puts the files.
class ConfigMessages : public VolumeTest {};

// Each case is a whole configuration and the one message it must give.
TEST_F(ConfigMessages, Table) {
  // Searching from the end finds the start of the d7 line, so this keeps d0 to d6 and their
  // newlines.
  const std::string seven = kData.substr(0, kData.rfind("stripe:"));
  const struct {
    std::string text;
    std::string msg;
  } cases[] = {
      {"", "need exactly 8 data stripes (bit-plane layout), config has 0"},
      {"# only a comment\n\n   \n\t# another\n", "need exactly 8 data stripes (bit-plane layout), config has 0"},
      {seven + kParity, "need exactly 8 data stripes (bit-plane layout), config has 7"},
      {kData, "need at least 1 parity stripe"},
      {kData + "stripe:d8:s8.bin:rw:1M\n" + kParity,
       "line 9: too many data stripes (bit-plane layout fixes the count at 8)"},
      {kData + kParity + "parity:p1:p1.bin:rw:0x2c:4\nparity:p2:p2.bin:rw:0x2c:4\nparity:p3:p3.bin:rw:0x2c:4\n",
       "line 12: too many parity stripes (v1 supports at most 3)"},
      {"\n\nstripe:a:b:c:d:e:f:g:h\n", "line 3: too many fields"},
      {"frob:a:b:c:d:e:f:g:h\n", "line 1: too many fields"},
      {"frob:a\n", "line 1: unknown entry type 'frob' (stripe or parity)"},
      {" Stripe:a\n", "line 1: unknown entry type 'Stripe' (stripe or parity)"},
      {"stripe:d0:C:\\s0.bin:rw:1M\n", "line 1: stripe needs 5 fields (stripe:label:file:rw:size)"},
      {"parity:p0:C:\\p0.bin:rw:0x2c:4\n", "line 1: parity needs 6 fields (parity:label:file:rw:poly:error_level)"},
      {"stripe::s0.bin:rw:1M\n", "line 1: bad stripe label"},
      {"stripe:" + std::string(64, 'l') + ":s0.bin:rw:1M\n", "line 1: bad stripe label"},
      {"stripe:d0::rw:1M\n", "line 1: bad stripe file path"},
      {"stripe:d0:" + std::string(1024, 'f') + ":rw:1M\n", "line 1: bad stripe file path"},
      {"stripe:d0:s0.bin:RW:1M\n", "line 1: rw field must be rw or ro"},
      {"stripe:d0:s0.bin:rw:1M \n", "line 1: bad stripe size '1M '"},
      {"stripe:d0:s0.bin:rw:\n", "line 1: bad stripe size ''"},
      {"parity::p0.bin:rw:0x2c:4\n", "line 1: bad parity label"},
      {"parity:p0::rw:0x2c:4\n", "line 1: bad parity file path"},
      {"parity:p0:p0.bin:r:0x2c:4\n", "line 1: rw field must be rw or ro"},
      {"parity:p0:p0.bin:rw:0x:4\n", "line 1: bad polynomial id '0x'"},
      {"parity:p0:p0.bin:rw:10000:4\n", "line 1: bad polynomial id '10000'"},
      {"parity:p0:p0.bin:rw:1g:4\n", "line 1: bad polynomial id '1g'"},
      {"parity:p0:p0.bin:rw:0:4\n", "line 1: unknown polynomial id 0x0000"},
      {"parity:p0:p0.bin:rw:53:4\n", "line 1: unknown polynomial id 0x0053"},
      {"parity:p0:p0.bin:rw:0x2c:8\n", "line 1: bad error_level '8' (0..7)"},
      {"parity:p0:p0.bin:rw:0x2c:-1\n", "line 1: bad error_level '-1' (0..7)"},
      {"parity:p0:p0.bin:rw:0x2c:4x\n", "line 1: bad error_level '4x' (0..7)"},
      {"parity:p0:p0.bin:rw:0x2c:\n", "line 1: bad error_level '' (0..7)"},
      {"parity:p0:p0.bin:rw:0x2c:0\n", "line 1: error_level 0 (t=0) does not agree with poly 0x002c (t=8)"},
      {"parity:p0:p0.bin:rw:0x2c:3\n", "line 1: error_level 3 (t=4) does not agree with poly 0x002c (t=8)"},
      {kData + "parity:d3:p0.bin:rw:0x2c:4\n", "duplicate label 'd3'"},
      {kData + "stripe:d0:x.bin:rw:1M\n", "line 9: too many data stripes (bit-plane layout fixes the count at 8)"},
      {kData + kParity + "parity:p0:p1.bin:rw:0x2c:4\n", "duplicate label 'p0'"},
      {kData + "parity:p0:p0.bin:rw:0x16:6\nparity:p1:p1.bin:rw:0x16:7\n",
       "parity lines disagree on poly/error_level (p0 has 0x0016:6, p1 has 0x0016:7)"},
      {kData + kParity + "parity:p1:p1.bin:rw:0x2d:5\n",
       "parity lines disagree on poly/error_level (p0 has 0x002c:4, p1 has 0x002d:5)"},
      {kData + kParity + "parity:p1:s3.bin:rw:0x2c:4\n", "duplicate file path 's3.bin'"},
      {kData + "parity:p0:./s5.bin:rw:0x2c:4\n", "duplicate file path './s5.bin'"},
      {kData + "parity:p0:s0.bin.rebuild-tmp:rw:0x2c:4\n", "duplicate file path 's0.bin.rebuild-tmp'"},
  };
  for (const auto& c : cases) {
    write_file(path("c.cfg"), c.text);
    const run_result r = run_in(dir_, {"ps", "-c", "c.cfg", "list"});
    EXPECT_EQ(r.status, 1) << c.text;
    EXPECT_EQ(r.out, "");
    // Equality over the whole stream also shows that one problem gives one message. The leading ps
    // is the name passed as the first argument, which the program repeats in its errors.
    EXPECT_EQ(r.err, "ps: c.cfg: " + c.msg + "\n") << c.text;
  }
}

TEST_F(ConfigMessages, DuplicateLabelsAreCheckedInOrder) {
  // d1 repeats among data stripes and p0 among parity; the data pair is named first.
  std::string text = kData;
  // Replaces two characters of the label only, so the third stripe is named d1 but keeps its own
  // file s2.bin and no path is repeated.
  text.replace(text.find("d2:"), 2, "d1");
  write_file(path("c.cfg"), text + kParity + "parity:p0:p1.bin:rw:0x2c:4\n");
  const run_result r = run_in(dir_, {"ps", "-c", "c.cfg", "-init"});
  EXPECT_EQ(r.err, "ps: c.cfg: duplicate label 'd1'\n");
}

// Neither x exists when the program runs, only the directory and the link to it. The clash is
// therefore found by resolving the directory part of each path; comparing the text, or the
// identity of existing files, would not see it. The message names the later entry as it was
// written.
TEST_F(ConfigMessages, SameFileThroughALinkedDirectory) {
  ASSERT_EQ(::mkdir(path("real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("real", path("alias").c_str()), 0);
  std::string text = kData;
  text.replace(text.find("s6.bin"), 6, "real/x");
  text.replace(text.find("s7.bin"), 6, "alias/x");
  write_file(path("c.cfg"), text + kParity);
  const run_result r = run_in(dir_, {"ps", "-c", "c.cfg", "list"});
  EXPECT_EQ(r.err, "ps: c.cfg: duplicate file path 'alias/x'\n");
}

// A repair builds a stripe's replacement beside the final target of its
// links: that name may not be another entry either.
TEST_F(ConfigMessages, TemporaryFileBesideALinksTarget) {
  ASSERT_EQ(::mkdir(path("disk").c_str(), 0755), 0);
  // The link dangles, since disk/s3.bin is not created, yet its target still decides the temporary
  // name: disk/s3.bin.rebuild-tmp, not s3.bin.rebuild-tmp. The stripe patched below takes exactly
  // that name.
  ASSERT_EQ(::symlink("disk/s3.bin", path("s3.bin").c_str()), 0);
  std::string text = kData;
  text.replace(text.find("s4.bin"), 6, "disk/s3.bin.rebuild-tmp");
  write_file(path("c.cfg"), text + kParity);
  const run_result r = run_in(dir_, {"ps", "-c", "c.cfg", "list"});
  EXPECT_EQ(r.err, "ps: c.cfg: duplicate file path 'disk/s3.bin.rebuild-tmp'\n");
}

// One accepted file combines the tolerated variations: a comment after a tab and a blank, indented
// entries, several carriage returns before a newline, and a parity line between data stripes. The
// ids 2c and 0x2c are compared as values, so the two parity lines agree.
TEST_F(ConfigMessages, CarriageReturnsBlanksAndInterleavingParse) {
  std::string text = "\t # volume\r\n";
  for (int k = 0; k < 8; ++k) {
    text += "  stripe:d" + std::to_string(k) + ":s" + std::to_string(k) + ".bin:rw:1M\r\r\n";
    if (k == 3) text += "parity:p0:p0.bin:rw:2c:4\r\n";
  }
  text += "parity:p1:p1.bin:ro:0x2c:4";  // no final newline
  write_file(path("c.cfg"), text);
  // p1 is declared ro, so its file is put in place before the run. Even empty, it is reported as
  // verified by -init.
  write_file(path("p1.bin"), "");
  const run_result r = run_in(dir_, {"ps", "-c", "c.cfg", "-init"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("parity p1: p1.bin (read-only, verified)\n"), std::string::npos);
}

// Leading blanks that make line exactly n characters long.
std::string padded(const std::string& line, std::size_t n) { return std::string(n - line.size(), ' ') + line; }

// Physical lines, the bytes a file may hold, and field text in messages.
TEST_F(ConfigMessages, LinesBytesAndControlCharacters) {
  using namespace std::string_literals;
  // 22 characters without the newline, so padded(d0, 4095) adds 4073 blanks and lands on the
  // longest accepted entry line.
  const std::string d0 = "stripe:d0:s0.bin:rw:1M";
  // The extra 1 skips the newline after d0, so a test can put its own version of the first line in
  // front of the other seven.
  const std::string rest = kData.substr(d0.size() + 1);  // d1..d7
  const std::string all_read = "need at least 1 parity stripe";  // every stripe line was accepted
  std::string short_lines;
  for (std::size_t i = 0; i < kMaxConfigSize / 2; ++i) short_lines += "#\n";
  const struct {
    std::string text;
    std::string msg;
  } cases[] = {
      // A comment is one line whatever its length: nothing in it is an entry.
      {kData + "#" + std::string(5000, 'x') + "stripe:a\n", all_read},
      {"#" + std::string(5000, 'x') + "\nfrob\n", "line 2: unknown entry type 'frob' (stripe or parity)"},
      {std::string(5000, ' ') + "# indented\nfrob\n", "line 2: unknown entry type 'frob' (stripe or parity)"},
      {std::string(5000, '\t') + "\r\nfrob\n", "line 2: unknown entry type 'frob' (stripe or parity)"},
      // An entry line: 4095 characters, leading blanks counted, line end not.
      {padded(d0, 4095) + "\n" + rest, all_read},
      {padded(d0, 4095) + "\r\r\n" + rest, all_read},
      {"# c\n\n" + padded(d0, 4096) + "\n" + rest, "line 3: line too long"},
      {kData.substr(0, kData.size() - 1) + std::string(4096, ' '), "line 8: line too long"},
      {padded(d0, 4094) + "\r \n", "line 1: line too long"},  // a carriage return inside counts
      {"#\r\n\r\nfrob\r\n", "line 3: unknown entry type 'frob' (stripe or parity)"},
      {"# a\rfrob\n", "need exactly 8 data stripes (bit-plane layout), config has 0"},
      {"frob\r:x\n", "line 1: unknown entry type 'frob\\x0d' (stripe or parity)"},
      // No NUL byte anywhere.
      {"#ok\n# a\0b\n"s, "line 2: line contains a NUL byte"},
      {"#" + std::string(5000, 'x') + "\0"s, "line 1: line contains a NUL byte"},
      {"stripe:d0\0:s0.bin:rw:1M\n"s, "line 1: line contains a NUL byte"},
      // At most 1 MiB, refused on the line where the byte after it is.
      {kData + "#" + std::string(kMaxConfigSize - kData.size() - 2, 'x') + "\n", all_read},
      {kData + "#" + std::string(kMaxConfigSize - kData.size() - 1, 'x') + "\n",
       "line 9: configuration file too large"},
      {kData + "#" + std::string(kMaxConfigSize, 'x') + "\n", "line 9: configuration file too large"},
      {short_lines + "x", "line 524289: configuration file too large"},
      {"frob\n" + short_lines, "line 1: unknown entry type 'frob' (stripe or parity)"},
      // Labels hold no control byte; other bytes pass, in labels and paths.
      {"stripe:d\x01:s0.bin:rw:1M\n", "line 1: bad stripe label"},
      {"stripe:d\x7f:s0.bin:rw:1M\n", "line 1: bad stripe label"},
      {"parity:p\t0:p0.bin:rw:0x2c:4\n", "line 1: bad parity label"},
      {"stripe:d\xc3\xa9:s\t0.bin:rw:1M\n" + rest, all_read},
      // Field text is shown with its control bytes escaped.
      {"\x1b[2Jstripe:a\n", "line 1: unknown entry type '\\x1b[2Jstripe' (stripe or parity)"},
      {"stripe:d0:s0.bin:rw:1M\r \n", "line 1: bad stripe size '1M\\x0d '"},
      {"parity:p0:p0.bin:rw:2c\x7f:4\n", "line 1: bad polynomial id '2c\\x7f'"},
      {"parity:p0:p0.bin:rw:0x2c:4\x0b\n", "line 1: bad error_level '4\\x0b' (0..7)"},
      {kData.substr(0, kData.find("s7.bin")) + "s\x1b[0m.bin:rw:1M\nparity:p0:s\x1b[0m.bin:rw:0x2c:4\n",
       "duplicate file path 's\\x1b[0m.bin'"},
  };
  for (const auto& c : cases) {
    // Some of these texts are a megabyte long or hold control bytes, so a failure shows only the
    // first 60 bytes, escaped.
    const std::string shown = printable(c.text.substr(0, 60));
    write_file(path("c.cfg"), c.text);
    const run_result r = run_in(dir_, {"ps", "-c", "c.cfg", "list"});
    EXPECT_EQ(r.status, 1) << shown;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ps: c.cfg: " + c.msg + "\n") << shown;
  }
}

// Reading stops at the first problem, so a source that never ends does.
TEST_F(ConfigMessages, EndlessSources) {
  run_result r = run_in(dir_, {"ps", "-c", "/dev/zero", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ps: /dev/zero: line 1: line contains a NUL byte\n");
  r = run_sh(dir_, "yes '# again' | \"$PS\" -c /dev/stdin list");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, PLANESTORE_BIN ": /dev/stdin: line 131073: configuration file too large\n");
}

// The path is escaped both when a line is bad and when the file cannot be opened. A raw newline in
// it would otherwise split the message in two, and an escape byte would reach the terminal.
TEST_F(ConfigMessages, ConfigPathIsShownEscaped) {
  write_file(path("c\x1b[0m.cfg"), "frob\n");
  run_result r = run_in(dir_, {"ps", "-c", "c\x1b[0m.cfg", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ps: c\\x1b[0m.cfg: line 1: unknown entry type 'frob' (stripe or parity)\n");
  r = run_in(dir_, {"ps", "-c", "no\n.cfg", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ps: cannot open config no\\x0a.cfg: No such file or directory\n");
}

// The parser's verdict and what it fills in do not depend on how its bytes
// are cut, and nothing after the first problem is looked at.
TEST(ConfigParser, SameResultWhereverTheBytesAreCut) {
  // Two texts that parse, then one each for an extra stripe after a long comment, a line of 4096
  // characters, a NUL byte and a file one byte over the limit. The NUL text needs its explicit
  // length, as a plain literal would end before that byte.
  const std::string texts[] = {
      kData + kParity,
      "# c\r\n" + kData + "\r\r\nparity:p0:p0.bin:ro:2c:4",
      kData + "#" + std::string(4200, 'x') + "\nstripe:d8:s8.bin:rw:1M\n",
      "\n\n" + std::string(4096, 'x') + "\n",
      std::string("# a\0", 4),
      std::string(kMaxConfigSize + 1, '\n'),
  };
  for (const std::string& text : texts) {
    volume_config whole;
    const config_status expected = parse_config(text, whole);
    // One byte splits every token, and 7 cuts at shifting places: the first text has 211 bytes,
    // giving 30 full pieces and a last one of 1 byte. With 4096, a short text arrives whole and a
    // long one is cut near the line limit.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      volume_config cfg;
      // The parser fills in cfg as it reads, so cfg is declared first and outlives it.
      config_parser parser(cfg);
      for (std::size_t at = 0; at < text.size(); at += piece)
        if (!parser.feed(std::span(text).subspan(at, std::min(piece, text.size() - at)))) break;
      // Called after an early stop as well as after the last byte. It is needed in both cases: it
      // returns the recorded problem, and it completes a last line that has no newline.
      const config_status got = parser.finish();
      EXPECT_EQ(got.line, expected.line) << printable(text.substr(0, 40)) << " in pieces of " << piece;
      EXPECT_EQ(got.message, expected.message) << printable(text.substr(0, 40)) << " in pieces of " << piece;
      // The counts are compared for refused texts too, so the entries accepted before the problem
      // must not depend on the cuts either.
      EXPECT_EQ(cfg.stripe_count, whole.stripe_count);
      EXPECT_EQ(cfg.parity_count, whole.parity_count);
      if (got.ok()) {
        EXPECT_EQ(cfg.stripes[7].path, "s7.bin");
        EXPECT_EQ(cfg.parities[0].label, "p0");
      }
    }
  }
  volume_config cfg;
  config_parser parser(cfg);
  // The bad line ends inside this piece and a comment has begun after it. The NUL fed next would
  // be an error of its own, but feed keeps returning false and the first verdict stands.
  EXPECT_FALSE(parser.feed(std::string("frob\n#")));
  EXPECT_FALSE(parser.feed(std::string("\0", 1)));
  const config_status status = parser.finish();
  EXPECT_EQ(status.line, 1);
  EXPECT_EQ(status.message, "unknown entry type 'frob' (stripe or parity)");
}

}  // namespace
