#include "companion-e2ee/internetrelay/deadline_clock.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "streaming-worker/continuous/fake_clock.h"
#include "streaming-worker/continuous/test_support.h"

namespace internetrelay {
namespace {

using std::chrono::seconds;

TEST(DeadlineClockTest, AlarmsOnASteppedClockExpireWhenItGetsThere) {
  boost::asio::io_context io;
  auto fake =
      std::make_shared<continuous::FakeClock>(std::chrono::nanoseconds(seconds(100)).count());
  auto clock = std::make_shared<DeadlineClock>(io.get_executor(), fake);
  std::vector<std::string> expired;
  // The reading `s` after the start.
  auto at = [](seconds s) { return std::chrono::nanoseconds(seconds(100) + s).count(); };
  auto step = [&](seconds by) {
    fake->Advance(by);
    io.restart();
    io.poll();
  };
  Alarm early(clock, [&] { expired.push_back("early"); });
  Alarm late(clock, [&] { expired.push_back("late"); });
  Alarm moved(clock, [&] { expired.push_back("moved"); });
  Alarm disarmed(clock, [&] { expired.push_back("disarmed"); });
  auto dropped = std::make_unique<Alarm>(clock, [&] { expired.push_back("dropped"); });
  early.Arm(at(seconds(10)));
  late.Arm(at(seconds(20)));
  // Moved later, it looks at the clock at its first deadline and waits on for the second.
  moved.Arm(at(seconds(5)));
  moved.Arm(at(seconds(30)));
  disarmed.Arm(at(seconds(1)));
  disarmed.Disarm();
  dropped->Arm(at(seconds(1)));
  dropped.reset();

  step(seconds(9));
  EXPECT_TRUE(expired.empty());
  EXPECT_FALSE(early.Expired());
  step(seconds(1));
  EXPECT_EQ(expired, std::vector<std::string>{"early"});
  EXPECT_TRUE(early.Expired());
  step(seconds(19));
  EXPECT_EQ(expired, (std::vector<std::string>{"early", "late"}));
  step(seconds(1));
  EXPECT_EQ(expired, (std::vector<std::string>{"early", "late", "moved"}));
  step(seconds(100));
  EXPECT_EQ(expired.size(), 3u);
}

// An armed alarm is a wait on the clock with exactly its time to go; it expires at its deadline,
// not a nanosecond before, and a dropped alarm leaves no wait behind.
TEST(DeadlineClockTest, AnAlarmWaitsOnTheClockUntilItsDeadline) {
  using std::chrono::nanoseconds;
  boost::asio::io_context io;
  auto fake = std::make_shared<continuous::FakeClock>(1000);
  auto clock = std::make_shared<DeadlineClock>(io.get_executor(), fake);
  auto run = [&] {
    io.restart();
    io.poll();
  };
  int expired = 0;
  Alarm alarm(clock, [&] { ++expired; });
  alarm.Arm(1000 + nanoseconds(seconds(2)).count());
  run();
  EXPECT_EQ(fake->Pending(), std::vector<nanoseconds>{seconds(2)});
  fake->Advance(seconds(2) - nanoseconds(1));
  run();
  EXPECT_EQ(expired, 0);
  EXPECT_EQ(fake->Pending(), std::vector<nanoseconds>{nanoseconds(1)});
  fake->Advance(nanoseconds(1));
  run();
  EXPECT_EQ(expired, 1);
  EXPECT_TRUE(fake->Pending().empty());

  {
    Alarm dropped(clock, [&] { ++expired; });
    dropped.Arm(*fake->Now() + nanoseconds(seconds(1)).count());
    run();
    EXPECT_TRUE(continuous::testing::PendingWith(seconds(1))(fake->Pending()));
  }
  run();
  EXPECT_TRUE(fake->Pending().empty());
  fake->Advance(seconds(5));
  run();
  EXPECT_EQ(expired, 1);
}

}  // namespace
}  // namespace internetrelay
