// I/O deadlines taken on a clock: the steady point of a real-time clock, the alarm of a stepped
// one, and the contexts that end on either.

#include "streaming-worker/continuous/io_deadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "streaming-worker/continuous/fake_clock.h"

namespace continuous {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(IoDeadlineTest, RealTimeClockGivesTheSteadyPoint) {
  const auto before = std::chrono::steady_clock::now();
  IoDeadline deadline = IoDeadline::After(*SystemClock(), seconds(30), [] { FAIL(); });
  const auto after = std::chrono::steady_clock::now();
  ASSERT_TRUE(deadline.SteadyPoint());
  EXPECT_GE(*deadline.SteadyPoint(), before + seconds(30));
  EXPECT_LE(*deadline.SteadyPoint(), after + seconds(30));
  EXPECT_EQ(deadline.SteadyPointBefore(before), before);
  EXPECT_EQ(deadline.SteadyPointBefore(std::nullopt), deadline.SteadyPoint());
  EXPECT_EQ(deadline.SteadyPointBefore(after + seconds(60)), deadline.SteadyPoint());
  EXPECT_LE(SteadyTimeLeft(*deadline.SteadyPoint()), seconds(30));
  EXPECT_GT(SteadyTimeLeft(*deadline.SteadyPoint()), seconds(0));
  EXPECT_LT(SteadyTimeLeft(before), seconds(0));
  EXPECT_FALSE(IoDeadline().SteadyPoint());

  auto [ctx, cancel] = WithTimeout(*SystemClock(), base::Context::Background(), seconds(30));
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_GE(*ctx.Deadline(), before + seconds(30));
  EXPECT_FALSE(ctx.Done());
  cancel();
}

TEST(IoDeadlineTest, SteppedClockExpiresItWhenItGetsThere) {
  struct Case {
    const char* name;
    int fail_readings;
    nanoseconds step;  // after a step of 9 s
    bool expired_before;
    bool expired_after;
  };
  const Case cases[] = {
      {"not before its time", 0, seconds(0), false, false},
      {"at its time", 0, seconds(1), false, true},
      {"past its time", 0, seconds(100), false, true},
      {"a failed reading leaves nothing to wait for", 1, seconds(0), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock(seconds(5).count());
    clock.FailNext(c.fail_readings);
    int expired = 0;
    IoDeadline deadline = IoDeadline::After(clock, seconds(10), [&] { ++expired; });
    EXPECT_FALSE(deadline.SteadyPoint());
    EXPECT_EQ(deadline.SteadyPointBefore(std::chrono::steady_clock::time_point()),
              std::chrono::steady_clock::time_point());
    clock.Advance(seconds(9));
    EXPECT_EQ(expired, c.expired_before ? 1 : 0);
    clock.Advance(c.step);
    EXPECT_EQ(expired, c.expired_after ? 1 : 0);
    // Once, however far the clock goes.
    clock.Advance(seconds(100));
    EXPECT_EQ(expired, 1);
  }
}

TEST(IoDeadlineTest, SteppedClockRunsWhatIsNamedLastAndNothingOnceDropped) {
  FakeClock clock;
  std::string ran;
  IoDeadline deadline = IoDeadline::After(clock, seconds(1), [&] { ran += "first"; });
  deadline.OnExpiry([&] { ran += "second"; });
  IoDeadline dropped = IoDeadline::After(clock, seconds(1), [&] { ran += "dropped"; });
  dropped = IoDeadline();
  EXPECT_TRUE(clock.WaitForPending({seconds(1)}));
  clock.Advance(seconds(1));
  EXPECT_EQ(ran, "second");
  // Named after its time has come, it runs at once.
  deadline.OnExpiry([&] { ran += ", late"; });
  EXPECT_EQ(ran, "second, late");
}

TEST(IoDeadlineTest, DroppingWaitsForARunningExpiry) {
  FakeClock clock;
  // Dropped from within what it runs, it does not wait for itself.
  std::optional<IoDeadline> own;
  own.emplace(IoDeadline::After(clock, seconds(1), [&] { own.reset(); }));
  clock.Advance(seconds(1));
  EXPECT_FALSE(own);

  // Dropped on another thread while it runs, the drop returns only after it.
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> finished{false};
  IoDeadline deadline = IoDeadline::After(clock, seconds(1), [&] {
    entered.set_value();
    release.get_future().wait();
    finished = true;
  });
  std::thread stepper([&] { clock.Advance(seconds(1)); });
  entered.get_future().wait();
  bool finished_when_dropped = false;
  std::thread dropper([&] {
    deadline = IoDeadline();
    finished_when_dropped = finished;
  });
  release.set_value();
  dropper.join();
  stepper.join();
  EXPECT_TRUE(finished_when_dropped);
}

TEST(IoDeadlineTest, ContextOnSteppedClockEndsAtItsTime) {
  FakeClock clock;
  auto [parent, cancel_parent] = base::Context::WithCancel(base::Context::Background());
  auto [ctx, cancel] = WithTimeout(clock, parent, seconds(10));
  EXPECT_FALSE(ctx.Deadline());
  clock.Advance(seconds(9));
  EXPECT_FALSE(ctx.Done());
  clock.Advance(seconds(1));
  ASSERT_TRUE(ctx.Done());
  EXPECT_TRUE(base::Is(*ctx.Err(), base::ErrDeadlineExceeded));
  EXPECT_FALSE(parent.Done());

  // Cancelled or ended with its parent before its time, it ends with their error and leaves no
  // alarm behind once dropped.
  {
    auto [canceled, cancel_it] = WithTimeout(clock, parent, seconds(10));
    cancel_it();
    EXPECT_TRUE(base::Is(*canceled.Err(), base::ErrCanceled));
    auto [orphan, unused] = WithTimeout(clock, parent, seconds(10));
    cancel_parent();
    EXPECT_TRUE(base::Is(*orphan.Err(), base::ErrCanceled));
  }
  EXPECT_TRUE(clock.Pending().empty());
}

TEST(IoDeadlineTest, TimeLeftIsMeasuredOnTheClockThatKeepsTheDeadline) {
  FakeClock clock(100);
  FakeClock other(100);
  auto [stepped, cancel_stepped] = WithTimeout(clock, base::Context::Background(), seconds(10));
  clock.Advance(seconds(4));
  EXPECT_EQ(TimeLeft(clock, stepped), seconds(6));
  // Another clock cannot measure it, and a child is measured by its parent's deadline.
  EXPECT_FALSE(TimeLeft(other, stepped));
  auto [child, cancel_child] = base::Context::WithCancel(stepped);
  EXPECT_EQ(TimeLeft(clock, child), seconds(6));
  // The nearer of a steady deadline and the stepped one.
  auto [near, cancel_near] =
      base::Context::WithDeadline(stepped, std::chrono::steady_clock::now() + seconds(2));
  EXPECT_LE(*TimeLeft(clock, near), seconds(2));
  EXPECT_GT(*TimeLeft(clock, near), seconds(0));
  // A failed reading leaves no time, and a deadline taken on one lies long past.
  clock.FailNext();
  EXPECT_EQ(TimeLeft(clock, stepped), nanoseconds(0));
  clock.FailNext();
  auto [lost, cancel_lost] = WithTimeout(clock, base::Context::Background(), seconds(10));
  EXPECT_LT(*TimeLeft(clock, lost), nanoseconds(0));

  EXPECT_FALSE(TimeLeft(clock, base::Context::Background()));
  auto [steady, cancel_steady] =
      WithTimeout(*SystemClock(), base::Context::Background(), seconds(30));
  EXPECT_LE(*TimeLeft(*SystemClock(), steady), seconds(30));
  EXPECT_GT(*TimeLeft(*SystemClock(), steady), seconds(0));
}

}  // namespace
}  // namespace continuous
