#include "base/stop_signals.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <thread>

namespace base {
namespace {

bool Blocked(int sig) {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, sig) == 1;
}

// The signal is raised at this thread while it is blocked, so it waits pending until Wait takes
// it: nothing depends on when it is delivered.
TEST(StopSignalsTest, WaitReturnsTheSignalRaised) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    {
      StopSignals stop({SIGINT, SIGTERM, SIGHUP});
      EXPECT_TRUE(Blocked(sig));
      ASSERT_EQ(pthread_kill(pthread_self(), sig), 0);
      EXPECT_EQ(stop.Wait(), sig);
    }
    EXPECT_FALSE(Blocked(sig));
  }
}

TEST(StopSignalsTest, OnlyTheNamedSignalsAreBlocked) {
  StopSignals stop({SIGTERM});
  EXPECT_TRUE(Blocked(SIGTERM));
  EXPECT_FALSE(Blocked(SIGHUP));
  ASSERT_EQ(pthread_kill(pthread_self(), SIGTERM), 0);
  EXPECT_EQ(stop.Wait(), SIGTERM);
}

// As the programs use it: a thread started after the signals were blocked inherits that and waits.
TEST(StopSignalsTest, AThreadStartedLaterTakesTheSignal) {
  StopSignals stop({SIGINT, SIGTERM});
  std::promise<int> taken;
  std::thread waiter([&] { taken.set_value(stop.Wait()); });
  ASSERT_EQ(pthread_kill(waiter.native_handle(), SIGINT), 0);
  EXPECT_EQ(taken.get_future().get(), SIGINT);
  waiter.join();
}

}  // namespace
}  // namespace base
