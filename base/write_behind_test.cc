/*
 * Drives SyncBehind with real descriptors and judges it by its syncs() count. The fixture's
 * Write() puts bytes in a temporary file and then reports the same number through Wrote(). Syncs
 * may finish later than the call that caused them, so a test polls with AwaitSyncs() before
 * expecting a count, or calls Stop() before checking the final one.
 */
#include "base/write_behind.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"

namespace base {
namespace {

constexpr int64_t kStep = 4096;

// A file in a fresh temporary folder, removed with it.
class SyncBehindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the X's in place, so the pattern must be a writable string and afterwards
    // holds the real path.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tw-sync-behind-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    file_.Reset(::open((folder_ + "/file").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(file_);
  }
  void TearDown() override {
    file_.Reset();
    ::unlink((folder_ + "/file").c_str());
    ::rmdir(folder_.c_str());
  }

  // Writes `bytes` bytes and tells `behind` so.
  void Write(SyncBehind& behind, size_t bytes) {
    const std::vector<uint8_t> data(bytes, 0x5A);
    ASSERT_EQ(::write(file_.get(), data.data(), data.size()), static_cast<ssize_t>(bytes));
    behind.Wrote(file_.get(), static_cast<int64_t>(bytes));
  }

  // Waits, within a generous bound, for `behind` to have finished `n` syncs.
  static bool AwaitSyncs(const SyncBehind& behind, uint64_t n) {
    // 30000 sleeps of at least 1 ms give a sync 30 seconds or more.
    for (int i = 0; i < 30000 && behind.syncs() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return behind.syncs() >= n;
  }

  std::string folder_;
  UniqueFd file_;
};

TEST_F(SyncBehindTest, SyncsOnceAStepIsWrittenAndNotAfterStop) {
  SyncBehind behind(kStep);
  Write(behind, kStep - 1);
  // 4095 + 1 = 4096 bytes: the step is reached by the sum of two writes, neither of which fills it
  // alone.
  Write(behind, 1);
  ASSERT_TRUE(AwaitSyncs(behind, 1));
  // The writer's descriptor may go while the task still holds its own.
  file_.Reset();
  file_.Reset(::open((folder_ + "/file").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(file_);
  Write(behind, kStep);
  ASSERT_TRUE(AwaitSyncs(behind, 2));
  behind.Stop();
  // Four steps' worth after Stop() must leave the count at 2.
  Write(behind, 4 * kStep);
  behind.Stop();
  EXPECT_EQ(behind.syncs(), 2u);
}

TEST_F(SyncBehindTest, LessThanAStepStartsNothing) {
  SyncBehind behind(kStep);
  Write(behind, kStep - 1);
  behind.Stop();
  EXPECT_EQ(behind.syncs(), 0u);
}

TEST(SyncBehindWithoutAFile, ADescriptorThatCannotBeOpenedAgainLeavesTheSyncToTheWriter) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd a(fds[0]), b(fds[1]);
  SyncBehind behind(kStep);
  // Nothing is sent; 8192 bytes are merely reported, so the zero count cannot come from falling
  // short of a step.
  behind.Wrote(a.get(), 2 * kStep);
  behind.Wrote(a.get(), 2 * kStep);
  behind.Stop();
  EXPECT_EQ(behind.syncs(), 0u);
}

}  // namespace
}  // namespace base
