/*
 * Checks the timers on two clocks: a FakeClock, where a step makes the calls without running the
 * io_context, and the system clock, where running the io_context makes them. The stepped cases
 * record names in `made`, so one comparison shows both which calls ran and in what order.
 */
#include "tw_file_explorer/ui_timers.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <thread>
#include <vector>

#include "streaming-worker/continuous/clock.h"
#include "streaming-worker/continuous/fake_clock.h"

namespace tw_file_explorer {
namespace {

using namespace std::chrono_literals;

class SteppedTimersTest : public ::testing::Test {
 protected:
  continuous::FakeClock clock;
  boost::asio::io_context io;
  Timers timers{io.get_executor(), clock};
  std::vector<std::string> made;
};

TEST_F(SteppedTimersTest, CallsFallDueInTimeOrderOnTheSteppingThread) {
  const auto stepper = std::this_thread::get_id();
  std::vector<std::shared_ptr<Timer>> held;
  auto record = [&](std::string name) {
    return [&, name] {
      EXPECT_EQ(std::this_thread::get_id(), stepper);
      made.push_back(name);
    };
  };
  held.push_back(timers.start(300ms, record("c")));
  held.push_back(timers.start(100ms, [&] {
    made.push_back("a");
    // Due within the same step: made in it, after what was set for an earlier time.
    held.push_back(timers.start(150ms, record("b, set by a")));
  }));
  held.push_back(timers.start(100ms, record("a2")));
  auto cancelled = timers.start(200ms, record("cancelled"));
  cancelled->cancel();
  // The returned handle is a temporary, so its destructor cancels the call at the end of this
  // statement.
  timers.start(200ms, record("dropped"));
  held.push_back(timers.start(1s, record("later")));
  EXPECT_EQ(clock.Pending(), (std::vector<std::chrono::nanoseconds>{100ms, 100ms, 300ms, 1s}));

  // Steps from 0 to 300ms: a and a2 at 100, b at 100 + 150 = 250, c at 300. The one-second call
  // then has 1000 - 300 = 700ms left.
  clock.Advance(300ms);
  EXPECT_EQ(made, (std::vector<std::string>{"a", "a2", "b, set by a", "c"}));
  EXPECT_EQ(clock.Pending(), std::vector<std::chrono::nanoseconds>{700ms});
  EXPECT_EQ(io.poll(), 0u);
}

TEST_F(SteppedTimersTest, ACallDueAtOnceRunsFromTheExecutorNotFromStart) {
  auto now = timers.start(0ns, [&] { made.push_back("now"); });
  // A negative delay is clamped to zero, so this one is posted as well; the cancel empties its
  // function and the posted handler finds nothing to make.
  auto cancelled = timers.start(-1s, [&] { made.push_back("cancelled"); });
  cancelled->cancel();
  EXPECT_TRUE(made.empty());
  EXPECT_TRUE(clock.Pending().empty());
  io.poll();
  EXPECT_EQ(made, std::vector<std::string>{"now"});
}

TEST_F(SteppedTimersTest, ACallMayDropItsOwnHandle) {
  std::shared_ptr<Timer> self;
  self = timers.start(1s, [&] {
    // Runs cancel() while make() is still executing this function, which works because make()
    // moved it to a local and released the mutex first.
    self.reset();
    made.push_back("made");
  });
  clock.Advance(1s);
  EXPECT_EQ(made, std::vector<std::string>{"made"});
}

TEST(SystemClockTimersTest, CallsRunOnTheExecutorAndACancelEndsTheWait) {
  boost::asio::io_context io;
  Timers timers{io.get_executor(), *continuous::SystemClock()};
  bool made = false, cancelledMade = false;
  auto soon = timers.start(1ns, [&] { made = true; });
  auto cancelled = timers.start(std::chrono::hours(1), [&] { cancelledMade = true; });
  EXPECT_FALSE(made);
  cancelled->cancel();
  // Out of work once the short wait has fired and the cancelled one has ended; an hour's wait
  // that a cancel did not end would hold the loop to the bound.
  io.run_for(30s);
  // Running out of work stops the context; reaching the time bound would leave it unstopped.
  EXPECT_TRUE(io.stopped());
  EXPECT_TRUE(made);
  EXPECT_FALSE(cancelledMade);
}

}  // namespace
}  // namespace tw_file_explorer
