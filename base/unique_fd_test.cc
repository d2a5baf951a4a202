/*
 * Checks on real pipes that a descriptor is closed by its last owner, and stays open once
 * released, by asking the kernel rather than the object.
 */
#include "base/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

namespace base {
namespace {

// F_GETFD changes nothing and fails on a number that is not open.
bool Open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesWhatItOwnsExactlyOnce) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    UniqueFd read_end(fds[0]);
    UniqueFd moved(std::move(read_end));
    EXPECT_FALSE(read_end.valid());
    EXPECT_EQ(moved.get(), fds[0]);
    UniqueFd write_end(fds[1]);
    EXPECT_EQ(write_end.Release(), fds[1]);
    EXPECT_FALSE(write_end);
  }
  EXPECT_FALSE(Open(fds[0]));
  // Released, so still open.
  ASSERT_TRUE(Open(fds[1]));

  UniqueFd closing(fds[1]);
  EXPECT_EQ(closing.Close(), 0);
  EXPECT_FALSE(closing.valid());
  EXPECT_FALSE(Open(fds[1]));
  EXPECT_EQ(closing.Close(), 0);  // nothing left to close

  ASSERT_EQ(pipe(fds), 0);
  UniqueFd reset(fds[0]);
  reset.Reset(fds[1]);
  EXPECT_FALSE(Open(fds[0]));
  EXPECT_TRUE(Open(fds[1]));
  // Assigning an empty owner closes the descriptor held until then.
  reset = UniqueFd();
  EXPECT_FALSE(Open(fds[1]));
}

}  // namespace
}  // namespace base
