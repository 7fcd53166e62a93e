// The I/O room: positioned transfers, the fault countdown every call obeys,
// and the temporary-file unit.
#include "io/file.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "io/files.h"
#include "io/temp_file.h"
#include "io/workers.h"
#include "support/e2e.h"

namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_test_dir("planestore_io");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    set_fault_countdown(0);
    std::filesystem::remove_all(dir_);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

TEST_F(FileTest, PositionedTransfers) {
  unique_fd f = open_fd(path("f"), O_RDWR | O_CREAT, 0644);
  ASSERT_TRUE(f);
  const std::vector<std::uint8_t> a = {1, 2, 3}, b = {9, 8};
  ASSERT_EQ(write_at(f.get(), 5, a), 0);  // past the end: a hole of zeros before it
  ASSERT_EQ(write_at(f.get(), 0, b), 0);
  EXPECT_EQ(fd_size(f.get()), 8);
  std::vector<std::uint8_t> got(10, 0xEE);
  EXPECT_EQ(read_at(f.get(), 0, got), 8);  // fewer only at the end of the file
  EXPECT_EQ(got, (std::vector<std::uint8_t>{9, 8, 0, 0, 0, 1, 2, 3, 0xEE, 0xEE}));
  EXPECT_EQ(read_exact_at(f.get(), 5, std::span(got.data(), 3)), 0);
  errno = EIO;
  EXPECT_EQ(read_exact_at(f.get(), 6, std::span(got.data(), 3)), -1);
  EXPECT_EQ(errno, 0);  // the end of the file, not an error
  EXPECT_EQ(read_at(f.get(), 100, got), 0);
  EXPECT_EQ(close_fd(f), 0);
  EXPECT_FALSE(open_fd(path("none"), O_RDONLY));
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(FileTest, FaultCountdown) {
  unique_fd f = open_fd(path("f"), O_RDWR | O_CREAT, 0644);
  const std::vector<std::uint8_t> data(10, 7);
  // The third call fails, once.
  set_fault_countdown(3);
  EXPECT_EQ(write_at(f.get(), 0, data), 0);
  EXPECT_EQ(sync_data(f.get()), 0);
  EXPECT_EQ(write_at(f.get(), 0, data), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(write_at(f.get(), 0, data), 0);
  EXPECT_EQ(fault_points_passed(), 4);
  // Sticky: that call and every later one.
  set_fault_countdown(1, true, ENOSPC);
  EXPECT_EQ(truncate_fd(f.get(), 0), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(rename_path(path("f"), path("g")), -1);
  EXPECT_EQ(sync_dir(dir_), -1);
  // A short write stores part of its bytes before it fails, as a full
  // disk does.
  set_fault_countdown(1, false, ENOSPC, fault_kind::short_write);
  ASSERT_EQ(truncate_fd(f.get(), 0), -1);  // truncation is not a write: it just fails
  set_fault_countdown(1, false, ENOSPC, fault_kind::short_write);
  EXPECT_EQ(write_at(f.get(), 0, data), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(fd_size(f.get()), 10);  // the earlier bytes; the short write kept 5 of its own
  set_fault_countdown(0);
  EXPECT_EQ(truncate_fd(f.get(), 0), 0);
  set_fault_countdown(1, false, ENOSPC, fault_kind::short_write);
  EXPECT_EQ(write_at(f.get(), 0, data), -1);
  EXPECT_EQ(fd_size(f.get()), 5);
}

TEST_F(FileTest, TempFileReplacesTheLinksTarget) {
  std::filesystem::create_directory(path("disk"));
  write_file(path("disk/s.bin"), "old");
  ASSERT_EQ(::symlink("disk/s.bin", path("s.bin").c_str()), 0);
  {
    temp_file t;
    ASSERT_EQ(t.create(path("s.bin")), 0);
    EXPECT_EQ(t.tmp_path(), path("disk/s.bin.rebuild-tmp"));
    const std::string text = "new bytes";
    ASSERT_EQ(write_all(t.fd(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())), 0);
    ASSERT_EQ(t.finish(), 0);
    ASSERT_EQ(t.install(), 0);
  }
  EXPECT_EQ(read_file(path("disk/s.bin")), "new bytes");
  EXPECT_TRUE(std::filesystem::is_symlink(path("s.bin")));
  EXPECT_FALSE(file_exists(path("disk/s.bin.rebuild-tmp")));

  // Abandoned, or dropped before it was installed: the target stays and
  // no temporary file is left.
  for (bool explicit_abandon : {true, false}) {
    temp_file t;
    ASSERT_EQ(t.create(path("s.bin")), 0);
    EXPECT_TRUE(file_exists(path("disk/s.bin.rebuild-tmp")));
    if (explicit_abandon) {
      t.abandon();
    } else {
      temp_file moved = std::move(t);  // dropped at the end of this scope
    }
    EXPECT_FALSE(file_exists(path("disk/s.bin.rebuild-tmp")));
    EXPECT_EQ(read_file(path("disk/s.bin")), "new bytes");
  }
  // A failed flush abandons it too.
  temp_file t;
  ASSERT_EQ(t.create(path("s.bin")), 0);
  set_fault_countdown(1);
  EXPECT_EQ(t.finish(), -1);
  set_fault_countdown(0);
  EXPECT_FALSE(file_exists(path("disk/s.bin.rebuild-tmp")));
}

TEST(Workers, SizedFromTheAffinityMaskAndLimited) {
  const unsigned n = worker_count();
  EXPECT_GE(n, 1u);
  EXPECT_LE(n, 16u);
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(n, std::min<unsigned>(static_cast<unsigned>(CPU_COUNT(&set)), 16u));
  set_worker_count(1);
  EXPECT_EQ(worker_count(), 1u);
  set_worker_count(0);
  std::vector<int> hits(1000, 0);
  parallel_for(hits.size(), [&](std::uint64_t i) { ++hits[i]; });
  EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), 1000);
}

}  // namespace
