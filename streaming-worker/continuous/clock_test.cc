/*
 * Tests the system clock on the real machine and the timespec conversion on fixed values. The
 * clock tests can assert only bounds and order, as real readings differ on each run, while the
 * conversion takes its input as an argument and so can be checked at the exact ends of its range.
 */
#include "streaming-worker/continuous/clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>
#include <limits>

#include "streaming-worker/continuous/platform_clock.h"

namespace continuous {
namespace {

TEST(SystemClockTest, ReadingsAreNonNegativeAndNeverDecrease) {
  auto clock = NewSystemClock();
  ASSERT_TRUE(clock.has_value()) << clock.error().Message();
  auto first = (*clock)->Now();
  auto second = (*clock)->Now();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_GE(*first, 0);
  // Equal readings are allowed, as two calls may fall within one step of the clock.
  EXPECT_GE(*second, *first);
}

TEST(SystemClockTest, CountsAtLeastAsMuchAsTheClockThatStopsDuringSuspend) {
  // Boot time is monotonic time plus time spent suspended, so it can never be behind it.
  auto clock = NewSystemClock();
  ASSERT_TRUE(clock.has_value());
  timespec mono{};
  // Read first on purpose: in the other order, the time between the two calls could put the
  // monotonic value ahead and fail the test.
  ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &mono), 0);
  auto reading = (*clock)->Now();
  ASSERT_TRUE(reading.has_value());
  EXPECT_GE(*reading, int64_t{mono.tv_sec} * 1'000'000'000 + mono.tv_nsec);
}

TEST(PlatformClockTest, ConvertsTimespecWithinSixtyThreeBits) {
  // This is 9'223'372'036 s and 854'775'807 ns, so 854'775'808 ns with the same seconds is the
  // first value that no longer fits.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    timespec ts;
    base::Result<int64_t> want;
  };
  const Case cases[] = {
      {"zero", {0, 0}, 0},
      {"seconds and nanoseconds", {3, 5}, 3'000'000'005},
      {"largest value", {kMax / 1'000'000'000, kMax % 1'000'000'000}, kMax},
      {"one past the largest value",
       {kMax / 1'000'000'000, kMax % 1'000'000'000 + 1},
       base::Fail("clock_gettime overflow")},
      {"seconds overflow", {kMax / 1'000'000'000 + 1, 0}, base::Fail("clock_gettime overflow")},
      {"nanoseconds out of range", {1, 1'000'000'000}, base::Fail("clock_gettime unavailable")},
      {"negative nanoseconds", {1, -1}, base::Fail("clock_gettime unavailable")},
      // Left negative here: the system clock refuses negative readings itself.
      {"negative seconds", {-2, 0}, -2'000'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = nanosFromTimespec(c.ts);
    // An assertion, because going on after a mismatch would read a value or an error that one of
    // the two does not hold.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().Message(), c.want.error().Message());
    }
  }
}

}  // namespace
}  // namespace continuous
