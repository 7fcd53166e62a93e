#include "cli/files.h"

#include <gtest/gtest.h>

TEST(ParentDir, Table) {
  const struct {
    const char* path;
    const char* parent;
  } cases[] = {
      {"s0.bin", "."},      {"/s0.bin", "/"}, {"data/s0.bin", "data"},
      {"a/b/", "a/b"},      {"dir//f", "dir/"}, {"a\\b", "."},
      {"/x/y/z.bin", "/x/y"},
  };
  for (const auto& c : cases) EXPECT_EQ(parent_dir(c.path), c.parent) << c.path;
}

#include <unistd.h>

#include <cstdlib>
#include <fstream>

TEST(FileSize, MissingEmptyAndOver4GiB) {
  char tpl[] = "/tmp/ps_sizeXXXXXX";
  const int fd = ::mkstemp(tpl);
  ASSERT_GE(fd, 0);
  const std::string path = tpl;
  EXPECT_EQ(file_size(path), 0);
  const std::int64_t big = (std::int64_t{5} << 30) + 3;  // sparse, over 4 GiB
  ASSERT_EQ(::ftruncate(fd, big), 0);
  ::close(fd);
  EXPECT_EQ(file_size(path), big);
  ::unlink(tpl);
  EXPECT_EQ(file_size(path), -1);
}

TEST(ReadEntireFile, EmptyAndContent) {
  char tpl[] = "/tmp/ps_readXXXXXX";
  const int fd = ::mkstemp(tpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(read_entire_file(tpl).empty());
  {
    std::ofstream out(tpl, std::ios::binary);
    out << std::string("a\0b\r\n", 5);
  }
  const std::vector<std::uint8_t> data = read_entire_file(tpl);
  EXPECT_EQ(std::string(data.begin(), data.end()), std::string("a\0b\r\n", 5));
  ::unlink(tpl);
}
