/*
 * Tests the fake clocks themselves: time that moves only on request, readings that are counted or
 * made to fail, and a wall clock that goes both ways. The tests look at readings alone and arm no
 * waits.
 */
#include "streaming-worker/continuous/fake_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "streaming-worker/continuous/fake_wall_clock.h"

namespace continuous {
namespace {

using std::chrono_literals::operator""ns;
using std::chrono_literals::operator""s;

TEST(FakeClockTest, MovesOnlyWhenTold) {
  FakeClock clock(100);
  EXPECT_EQ(clock.Now(), 100);
  EXPECT_EQ(clock.Now(), 100);
  clock.Advance(5ns);
  EXPECT_EQ(clock.Now(), 105);
  clock.StepBack(10ns);
  EXPECT_EQ(clock.Now(), 95);
  clock.Set(-1);
  EXPECT_EQ(clock.Now(), -1);
  // Five calls of Now so far; the Peek that follows leaves the count alone.
  EXPECT_EQ(clock.Reads(), 5u);
  EXPECT_EQ(clock.Peek(), -1);
  EXPECT_EQ(clock.Reads(), 5u);
}

TEST(FakeClockTest, FailsExactlyTheRequestedReadings) {
  FakeClock clock(7);
  clock.FailNext(2);
  for (int i = 0; i < 2; ++i) {
    auto reading = clock.Now();
    ASSERT_FALSE(reading.has_value());
    EXPECT_TRUE(base::Is(reading.error(), FakeClock::ErrReadingFailed));
  }
  EXPECT_EQ(clock.Now(), 7);

  clock.FailNext(1);
  // A new count replaces the pending one instead of adding to it, so zero cancels the failure just
  // requested.
  clock.FailNext(0);
  EXPECT_EQ(clock.Now(), 7);
}

TEST(FakeClockTest, WaitForReadsSeesReadingsOfOtherThreads) {
  FakeClock clock;
  std::thread reader([&] {
    for (int i = 0; i < 3; ++i) (void)clock.Now();
  });
  // Holds however the threads interleave, as the count covers readings made before this call too.
  EXPECT_TRUE(clock.WaitForReads(3, 10s));
  reader.join();
  // The reader has finished, so the count stays at 3 and a zero timeout is enough to see that.
  EXPECT_FALSE(clock.WaitForReads(4, 0ns));
}

TEST(FakeWallClockTest, ShowsWhatItWasSetToAndMovesBothWays) {
  using std::chrono::seconds;
  FakeWallClock wall(WallTime(seconds(1'700'000'000)));
  EXPECT_EQ(wall.Now(), WallTime(seconds(1'700'000'000)));
  wall.Advance(seconds(5));
  EXPECT_EQ(wall.Now(), WallTime(seconds(1'700'000'005)));
  // A user setting the clock back is a wall clock's normal life.
  wall.Advance(-seconds(10));
  EXPECT_EQ(wall.Now(), WallTime(seconds(1'699'999'995)));
  wall.Set(WallTime());
  EXPECT_EQ(wall.Now(), WallTime());
}

}  // namespace
}  // namespace continuous
