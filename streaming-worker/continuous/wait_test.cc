// Waits on the continuous clock: the fake's order of wakes, cancellation by context, the ticker,
// and the system clock's real-time path.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "streaming-worker/continuous/async_sleep.h"
#include "streaming-worker/continuous/clock.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "streaming-worker/continuous/fake_wall_clock.h"

namespace continuous {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using Log = std::vector<std::string>;

TEST(FakeClockWaitTest, AdvanceWakesWhatFallsDueInDeadlineOrder) {
  // An alarm is armed at the start, or by the wake of the one named in `within`.
  struct Arming {
    std::string name;
    int64_t at;
    std::string within;
  };
  struct Case {
    const char* name;
    std::vector<Arming> armings;
    std::vector<int64_t> steps;
    std::vector<Log> woken;  // name@reading, after each step
  };
  const Case cases[] = {
      {"deadline order, not the order set",
       {{"c", 30, ""}, {"a", 10, ""}, {"b", 20, ""}},
       {30},
       {{"a@10", "b@20", "c@30"}}},
      {"equal deadlines in the order set",
       {{"x", 10, ""}, {"y", 10, ""}, {"z", 10, ""}},
       {10},
       {{"x@10", "y@10", "z@10"}}},
      {"nothing before its time", {{"a", 10, ""}}, {9, 1, 5}, {{}, {"a@10"}, {}}},
      {"set by a wake, due within the same step",
       {{"a", 10, ""}, {"c", 20, ""}, {"b", 15, "a"}},
       {30},
       {{"a@10", "b@15", "c@20"}}},
      {"set by a wake for the same time, after those set before",
       {{"a", 10, ""}, {"b", 10, ""}, {"c", 10, "a"}},
       {10},
       {{"a@10", "b@10", "c@10"}}},
      {"set by a wake, due after the step",
       {{"a", 10, ""}, {"b", 40, "a"}},
       {30, 9, 1},
       {{"a@10"}, {}, {"b@40"}}},
      {"set by a wake for a time gone, woken at once",
       {{"a", 20, ""}, {"b", 5, "a"}},
       {20},
       {{"a@20", "b@20"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Log log;
    std::vector<std::unique_ptr<Alarm>> held;
    std::function<void(const Arming&)> arm = [&](const Arming& a) {
      held.push_back(clock.Arm(a.at, [&, name = a.name](int64_t reading) {
        EXPECT_EQ(reading, clock.Peek());
        log.push_back(name + "@" + std::to_string(reading));
        for (const Arming& next : c.armings) {
          if (next.within == name) arm(next);
        }
      }));
    };
    for (const Arming& a : c.armings) {
      if (a.within.empty()) arm(a);
    }
    ASSERT_EQ(c.steps.size(), c.woken.size());
    for (size_t i = 0; i < c.steps.size(); ++i) {
      log.clear();
      clock.Advance(nanoseconds(c.steps[i]));
      EXPECT_EQ(log, c.woken[i]) << "after step " << i;
    }
    EXPECT_TRUE(clock.Pending().empty());
  }
}

TEST(FakeClockWaitTest, DroppedAlarmIsNotWokenAndSetBackWakesNothing) {
  FakeClock clock(100);
  int woken = 0;
  auto dropped = clock.Arm(110, [&](int64_t) { ++woken; });
  auto kept = clock.Arm(120, [&](int64_t) { ++woken; });
  EXPECT_EQ(clock.Pending(), (std::vector<nanoseconds>{nanoseconds(10), nanoseconds(20)}));
  dropped.reset();
  clock.StepBack(nanoseconds(50));
  clock.Set(90);
  EXPECT_EQ(woken, 0);
  EXPECT_EQ(clock.Pending(), std::vector<nanoseconds>{nanoseconds(30)});
  clock.Set(125);
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(clock.Peek(), 125);
}

// How a sleep on the fake clock ends, in both forms.
enum class Form { kBlocking, kAsio };

struct SleepCase {
  const char* name;
  bool cancel_before_wait;
  std::optional<int64_t> cancel_at;  // a cancelling alarm armed before the sleep
  std::vector<int64_t> steps;
  std::optional<int64_t> want_reading;  // nothing: ends with ErrCanceled
};

// Runs one case; the sleep is until 10 on a clock at 0.
base::Result<int64_t> Sleep(const SleepCase& c, Form form) {
  FakeClock clock;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  if (c.cancel_before_wait) cancel();
  std::unique_ptr<Alarm> canceller;
  if (c.cancel_at) canceller = clock.Arm(*c.cancel_at, [cancel](int64_t) { cancel(); });
  std::optional<base::Result<int64_t>> result;
  const size_t pending = canceller ? 2 : 1;
  const auto sleeping = [&](const std::vector<nanoseconds>& p) { return p.size() >= pending; };
  if (form == Form::kBlocking) {
    std::thread sleeper([&] { result = clock.SleepUntil(ctx, 10); });
    if (!c.cancel_before_wait) EXPECT_TRUE(clock.WaitForPending(sleeping));
    for (int64_t step : c.steps) clock.Advance(nanoseconds(step));
    if (!c.cancel_at && !c.want_reading) cancel();
    sleeper.join();
  } else {
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          result = co_await AsyncSleepUntil(clock, ctx, 10);
        },
        boost::asio::detached);
    io.poll();
    if (!c.cancel_before_wait) EXPECT_TRUE(sleeping(clock.Pending()));
    for (int64_t step : c.steps) {
      clock.Advance(nanoseconds(step));
      io.poll();
    }
    if (!c.cancel_at && !c.want_reading) cancel();
    io.run();
  }
  EXPECT_TRUE(clock.Pending().size() <= (canceller && c.cancel_at > 10 ? 1u : 0u));
  return result.value_or(base::Fail("sleep did not end"));
}

TEST(FakeClockWaitTest, SleepEndsAtItsTimeOrWhenItsContextEnds) {
  const SleepCase cases[] = {
      {"its time comes", false, std::nullopt, {4, 6}, 10},
      {"a step far past it reads its time", false, std::nullopt, {25}, 10},
      {"context ended before the wait", true, std::nullopt, {}, std::nullopt},
      {"context ended before its time", false, std::nullopt, {5}, std::nullopt},
      {"context ended at its time, by an alarm set first", false, 10, {10}, std::nullopt},
      {"context to end after its time", false, 11, {10}, 10},
  };
  for (Form form : {Form::kBlocking, Form::kAsio}) {
    for (const SleepCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (form == Form::kAsio ? " (asio)" : " (blocking)"));
      auto result = Sleep(c, form);
      if (c.want_reading) {
        EXPECT_EQ(result, *c.want_reading);
      } else {
        ASSERT_FALSE(result);
        EXPECT_TRUE(base::Is(result.error(), base::ErrCanceled)) << result.error().Message();
      }
    }
  }
}

TEST(FakeClockWaitTest, FailedReadingEndsTheSleep) {
  FakeClock clock;
  clock.FailNext();
  auto result = clock.SleepFor(base::Context(), seconds(1));
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), FakeClock::ErrReadingFailed));
}

TEST(TickerTest, LargeStepDeliversOneTickAndKeepsTheSchedule) {
  // Period 10 s from 0: ticks are due at 10, 20, 30... A step of 35 s from 10 to 45 passes the
  // ticks due at 20, 30 and 40 while the waiter waits on the one at 20. It gets two ticks: the
  // one it waited on, read at 20, and when it asks again (the clock now at 45) one more at once
  // for the two that passed while it was busy; the next is then due at 50, the first of the
  // schedule after that reading. Missed ticks are not queued, so a keepalive loop sends no burst
  // after a suspend, and a waiter never learns of a tick later than the next wait.
  auto clock = std::make_shared<FakeClock>();
  Ticker ticker(clock, seconds(10));
  boost::asio::io_context io;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  std::vector<int64_t> ticks;
  boost::asio::co_spawn(
      io,
      [&, ctx = ctx]() -> boost::asio::awaitable<void> {
        while (co_await AsyncTick(ticker, ctx)) ticks.push_back(ticker.Last());
      },
      boost::asio::detached);
  const int64_t s = 1'000'000'000;
  struct Step {
    int64_t by;
    std::vector<int64_t> ticks_so_far;
    int64_t due;
  };
  const Step steps[] = {
      {9 * s, {}, 10 * s},
      {1 * s, {10 * s}, 20 * s},
      {35 * s, {10 * s, 20 * s, 45 * s}, 50 * s},
      {4 * s, {10 * s, 20 * s, 45 * s}, 50 * s},
      {5 * s, {10 * s, 20 * s, 45 * s, 50 * s}, 60 * s},
  };
  io.poll();
  for (const Step& step : steps) {
    clock->Advance(nanoseconds(step.by));
    io.poll();
    EXPECT_EQ(ticks, step.ticks_so_far) << "at " << clock->Peek();
    EXPECT_EQ(ticker.Due(), step.due);
  }
  cancel();
  io.run();
  EXPECT_TRUE(clock->Pending().empty());
}

TEST(TickerTest, BlockingWaitTicksAndEndsWithItsContext) {
  auto clock = std::make_shared<FakeClock>();
  Ticker ticker(clock, seconds(10));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  clock->Advance(seconds(10));  // due before anyone waits: the wait returns at once
  EXPECT_TRUE(ticker.Wait(ctx));
  EXPECT_EQ(ticker.Due(), 20'000'000'000);
  cancel();
  EXPECT_FALSE(ticker.Wait(ctx));
}

TEST(FakeWallClockWaitTest, WallClockSetBackMovesNoWait) {
  // Dates and durations are apart: a user setting the wall clock back an hour neither wakes a
  // wait nor lengthens it.
  FakeClock clock;
  FakeWallClock wall(WallTime(seconds(1'700'000'000)));
  int woken = 0;
  auto alarm = clock.Arm(10'000'000'000, [&](int64_t) { ++woken; });
  wall.Set(WallTime(seconds(1'700'000'000 - 3600)));
  EXPECT_EQ(wall.Now(), WallTime(seconds(1'700'000'000 - 3600)));
  EXPECT_EQ(clock.Pending(), std::vector<nanoseconds>{seconds(10)});
  clock.Advance(seconds(10));
  EXPECT_EQ(woken, 1);
}

TEST(SystemClockWaitTest, SleepsPassRealTime) {
  // The real-time path of both forms, on the shortest wait that still has to pass.
  auto clock = SystemClock();
  auto start = clock->Now();
  ASSERT_TRUE(start);
  auto woke = clock->SleepFor(base::Context(), std::chrono::milliseconds(1));
  ASSERT_TRUE(woke) << woke.error().Message();
  EXPECT_GE(*woke, *start + 1'000'000);

  boost::asio::io_context io;
  std::optional<base::Result<int64_t>> async;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        async = co_await AsyncSleepFor(*clock, base::Context(), std::chrono::milliseconds(1));
      },
      boost::asio::detached);
  io.run();
  ASSERT_TRUE(async && *async);
  EXPECT_GE(**async, *woke + 1'000'000);

  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  cancel();
  auto ended = clock->SleepFor(ctx, seconds(3600));
  ASSERT_FALSE(ended);
  EXPECT_TRUE(base::Is(ended.error(), base::ErrCanceled));
}

}  // namespace
}  // namespace continuous
