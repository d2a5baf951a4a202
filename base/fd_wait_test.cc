/*
 * Exercises waits that a context can end: on a pipe, through FdReader, on a child process and on a
 * stop signal. Pipes serve as the controls, since a test decides when data or the end arrives by
 * writing to or closing the write end. Several cases run the wait as a job or on a thread and
 * cancel it from outside, reading the outcome once that job or thread has been stopped or joined.
 */
#include "base/fd_wait.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <thread>

#include "base/io.h"
#include "base/job_runner.h"
#include "base/stop_signals.h"
#include "base/unique_fd.h"

namespace base {
namespace {

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read_end.Reset(fds[0]);
    write_end.Reset(fds[1]);
  }
  UniqueFd read_end, write_end;
};

TEST(FdWaitTest, ReadableOnDataOrTheEndAndFailsOnceTheContextEnds) {
  {
    Pipe p;
    ASSERT_EQ(write(p.write_end.get(), "x", 1), 1);
    EXPECT_TRUE(WaitReadable(Context::Background(), p.read_end.get()));
  }
  {
    Pipe p;
    // With no writer left poll reports a hangup, which counts as readable although no data came.
    p.write_end.Reset();
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    EXPECT_TRUE(WaitReadable(ctx, p.read_end.get()));
    cancel();
  }
  {
    Pipe p;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // Ended before the wait begins, so the first check fails it and poll is not reached.
    cancel();
    Status waited = WaitReadable(ctx, p.read_end.get());
    ASSERT_FALSE(waited);
    EXPECT_TRUE(Is(waited.error(), ErrCanceled));
  }
}

// The shape every owner has: a job blocked on a pipe where nothing comes, and the owner stops.
TEST(FdWaitTest, AStoppedRunnerJoinsAReaderThatNothingReached) {
  Pipe p;
  // Declared before the runner because the job writes to it by reference. It stays empty if the
  // job never ran.
  std::optional<IoResult> got;
  {
    JobRunner runner(Context::Background());
    ASSERT_TRUE(runner.Start([&](const Context& ctx) {
      FdReader reader(p.read_end.get(), ctx);
      std::array<uint8_t, 16> buffer;
      got = reader.Read(buffer);
    }));
    // The stop may come before or after the reader has blocked; both orders must end in the same
    // error.
    ASSERT_TRUE(runner.Stop(JobRunner::kStopBound));
    EXPECT_EQ(runner.Running(), 0u);
  }
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->count, 0);
  ASSERT_TRUE(got->err.has_value());
  EXPECT_TRUE(Is(*got->err, ErrCanceled));
}

TEST(FdWaitTest, AReaderWithAContextReadsWhatArrivesAndTheEnd) {
  Pipe p;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  FdReader reader(p.read_end.get(), ctx);
  ASSERT_EQ(write(p.write_end.get(), "abc", 3), 3);
  // The three bytes stay in the pipe after the close, so the first read returns them without an
  // error and the second reports the end.
  p.write_end.Reset();
  std::array<uint8_t, 16> buffer;
  IoResult first = reader.Read(buffer);
  EXPECT_EQ(first.count, 3);
  EXPECT_FALSE(first.err.has_value());
  IoResult end = reader.Read(buffer);
  EXPECT_EQ(end.count, 0);
  ASSERT_TRUE(end.err.has_value());
  EXPECT_TRUE(Is(*end.err, ErrEOF));
  cancel();
}

// The child waits for its input to end, so the test decides when it exits.
TEST(FdWaitTest, AChildsExitIsAwaitedUnderAContextAndLeftToBeReaped) {
  Pipe p;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // fork copied both descriptors. While the child held its own write end, its read could never
    // see the end of input.
    p.write_end.Reset();
    char c;
    while (read(p.read_end.get(), &c, 1) > 0) {
    }
    // Leaves at once, without running the exit handlers or flushing the buffers copied from the
    // test process.
    _exit(7);
  }
  p.read_end.Reset();
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    JobRunner runner(ctx);
    std::optional<Status> waited;
    ASSERT_TRUE(runner.Start([&](const Context& job) { waited = WaitChildExit(job, pid); }));
    // The child still runs here because the parent holds the write end open, so cancellation is
    // what ends this wait.
    cancel();
    ASSERT_TRUE(runner.Stop(JobRunner::kStopBound));
    ASSERT_TRUE(waited.has_value());
    ASSERT_FALSE(*waited);
    EXPECT_TRUE(Is(waited->error(), ErrCanceled));
  }
  p.write_end.Reset();
  ASSERT_TRUE(WaitChildExit(Context::Background(), pid));
  int status = 0;
  // WNOHANG yields the pid only for a child that has exited and is not yet reaped, so this proves
  // both halves of WaitChildExit's contract.
  ASSERT_EQ(waitpid(pid, &status, WNOHANG), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(FdWaitTest, StopSignalsWaitTakesASignalOrGivesUpWithTheContext) {
  StopSignals stop({SIGTERM});
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    ASSERT_EQ(pthread_kill(pthread_self(), SIGTERM), 0);
    EXPECT_EQ(stop.Wait(ctx), SIGTERM);
    cancel();
  }
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The outer optional tells whether the thread stored a result; the inner one is that result,
  // empty when no signal was taken.
  std::optional<std::optional<int>> taken;
  std::thread waiter([&, ctx = ctx] { taken = stop.Wait(ctx); });
  cancel();
  waiter.join();
  ASSERT_TRUE(taken.has_value());
  EXPECT_FALSE(taken->has_value());
}

}  // namespace
}  // namespace base
