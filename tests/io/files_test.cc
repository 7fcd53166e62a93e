/*
 * Checks three helpers: finding the parent of a path, reading a file's size and loading a whole
 * file into a vector. The last two work on fresh mkstemp files under /tmp, which the tests unlink
 * before asking again for the missing-file result. Failure is expected as -1, and a failed read
 * also reports the step reached and errno.
 */
#include "io/file.h"
#include "io/files.h"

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
  // The value needs 33 bits: cut to 32 it would come out as 1073741827.
  const std::int64_t big = (std::int64_t{5} << 30) + 3;  // sparse, over 4 GiB
  ASSERT_EQ(::ftruncate(fd, big), 0);
  ::close(fd);
  EXPECT_EQ(file_size(path), big);
  ::unlink(tpl);
  EXPECT_EQ(file_size(path), -1);
}

TEST(ReadEntireFile, EmptyContentAndFailures) {
  char tpl[] = "/tmp/ps_readXXXXXX";
  const int fd = ::mkstemp(tpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // Starts with three bytes, so the empty file must clear old content.
  std::vector<std::uint8_t> data(3);
  input_step step;
  ASSERT_EQ(read_entire_file(tpl, data, step), 0);
  EXPECT_TRUE(data.empty());
  {
    std::ofstream out(tpl, std::ios::binary);
    // The explicit length keeps the NUL; without it the string would end after "a".
    out << std::string("a\0b\r\n", 5);
  }
  ASSERT_EQ(read_entire_file(tpl, data, step), 0);
  EXPECT_EQ(std::string(data.begin(), data.end()), std::string("a\0b\r\n", 5));
  ::unlink(tpl);

  // Failures are values: the step and the system's error, never an exit.
  EXPECT_EQ(read_entire_file(tpl, data, step), -1);
  EXPECT_EQ(step, input_step::open);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(read_entire_file("/tmp", data, step), -1);
  EXPECT_EQ(step, input_step::read);
  EXPECT_EQ(errno, EISDIR);
}
