// The README shows what the program prints: its recovery walkthrough is
// examples/demo.sh's output on the bundled example volume, word for word,
// and every other example in it is taken from that run.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/e2e.h"

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class ReadmeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The README's words are the release build's to check. Under the
    // sanitizers the demo (damage beyond the parity's reach among it)
    // costs minutes, and its paths are the end-to-end tests' anyway.
    if (PLANESTORE_SANITIZED) GTEST_SKIP() << "checked in the release build";
    dir_ = make_test_dir("readme");
    std::filesystem::copy(std::string(PLANESTORE_SOURCE_DIR) + "/examples", dir_ + "/examples",
                          std::filesystem::copy_options::recursive);
    const std::string bin_dir = std::filesystem::path(PLANESTORE_BIN).parent_path().string();
    demo_ = run_sh(dir_, "PLANESTORE_BIN_DIR='" + bin_dir + "' sh examples/demo.sh");
    readme_ = read_file(std::string(PLANESTORE_SOURCE_DIR) + "/README.md");
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string dir_, readme_;
  run_result demo_;
};

TEST_F(ReadmeTest, TheWalkthroughIsTheDemosOutput) {
  ASSERT_EQ(demo_.status, 0) << demo_.err;
  const std::string begin = "<!-- demo output: begin -->\n```\n", end = "```\n<!-- demo output: end -->";
  const std::size_t a = readme_.find(begin), b = readme_.find(end);
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  EXPECT_EQ(readme_.substr(a + begin.size(), b - a - begin.size()), demo_.out);
}

// Every example block that shows a planestore or planestore-scrub command:
// each of its lines (but "...") is a line of the demo's output.
TEST_F(ReadmeTest, EveryExampleOutputIsReal) {
  ASSERT_EQ(demo_.status, 0) << demo_.err;
  const std::vector<std::string> shown = lines_of(demo_.out);
  const auto printed = [&](const std::string& line) {
    for (const std::string& s : shown)
      if (s == line) return true;
    return false;
  };
  bool in_block = false, example = false;
  int checked = 0;
  for (const std::string& line : lines_of(readme_)) {
    if (line.rfind("```", 0) == 0) {
      in_block = !in_block;
      example = false;
      continue;
    }
    if (!in_block) continue;
    if (line.rfind("$ planestore", 0) == 0) example = true;
    if (!example || line == "..." || line.rfind("<!--", 0) == 0) continue;
    EXPECT_TRUE(printed(line)) << "README shows a line the demo does not print:\n" << line;
    ++checked;
  }
  EXPECT_GT(checked, 50);
}

}  // namespace
