/*
 * Checks parent_dir against a table of paths, covering bare names, the root, trailing and doubled
 * slashes, and backslashes.
 */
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
