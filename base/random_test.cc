#include "base/random.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

namespace base {
namespace {

Bytes Draw(size_t size) {
  Bytes out(size);
  EXPECT_TRUE(SystemRandom().Fill(out));
  return out;
}

// Sizes below, at and above what the source reads ahead, and enough draws to cross several
// refills: every draw is filled and none repeats another.
TEST(SystemRandomTest, DrawsOfEverySizeAreFilledAndDistinct) {
  std::set<Bytes> seen;
  for (size_t size : {size_t{16}, size_t{32}, size_t{1000}, size_t{1024}, size_t{1025},
                      size_t{4088}, size_t{70000}}) {
    for (int i = 0; i < 20; ++i) {
      Bytes out = Draw(size);
      EXPECT_NE(out, Bytes(size, 0)) << size;
      EXPECT_TRUE(seen.insert(std::move(out)).second) << size;
    }
  }
  EXPECT_TRUE(SystemRandom().Fill(MutableByteSpan{}));
}

// A forked child must not hand out the bytes its parent hands out next.
TEST(SystemRandomTest, AForkedChildDrawsOtherBytesThanItsParent) {
  Draw(32);  // the parent has bytes read ahead
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Bytes out(32);
    const bool filled = bool(SystemRandom().Fill(out));
    const bool written = filled && write(pipe_fds[1], out.data(), out.size()) == 32;
    _exit(written ? 0 : 1);
  }
  close(pipe_fds[1]);
  Bytes from_child(32);
  EXPECT_EQ(read(pipe_fds[0], from_child.data(), from_child.size()), 32);
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  EXPECT_NE(Draw(32), from_child);
}

}  // namespace
}  // namespace base
