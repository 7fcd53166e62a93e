#include "ui/report.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(AllocOrDie, ZeroBytesIsAUsableBlock) {
  auto block = alloc_or_die(0);
  ASSERT_NE(block, nullptr);
  block[0] = 7;
  auto big = alloc_or_die(1 << 20);
  std::memset(big.get(), 1, 1 << 20);
  EXPECT_EQ(big[(1 << 20) - 1], 1);
}

TEST(FormatText, Printf) {
  EXPECT_EQ(format_text("%s=%04x", "id", 0x2c), "id=002c");
  EXPECT_EQ(format_text("%s", ""), "");
}
