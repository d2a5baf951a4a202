#include "companion-e2ee/internetrelay/rate_table.h"

#include <gtest/gtest.h>

#include <string>

namespace internetrelay {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kStart = 1000 * kSecond;

TEST(RateTable, WindowPerSource) {
  RateTable rates;
  for (int i = 0; i < 240; ++i) ASSERT_TRUE(rates.Allow("127.0.0.1", kStart + i, 240));
  EXPECT_FALSE(rates.Allow("127.0.0.1", kStart + 240, 240));
  EXPECT_TRUE(rates.Allow("127.0.0.2", kStart + 240, 240));
  // The window ends 60 s after its first connection, not after its last.
  EXPECT_FALSE(rates.Allow("127.0.0.1", kStart + 60 * kSecond - 1, 240));
  EXPECT_TRUE(rates.Allow("127.0.0.1", kStart + 60 * kSecond, 240));
  // A clock that went back before the window's start counts nothing.
  EXPECT_FALSE(rates.Allow("127.0.0.1", kStart, 240));
  EXPECT_FALSE(rates.Allow("", kStart, 240));
  EXPECT_FALSE(rates.Allow("127.0.0.3", 0, 240));
}

TEST(RateTable, FullTableIsPrunedAtMostOncePerSecond) {
  RateTable rates;
  for (size_t i = 0; i < RateTable::kMaxSources; ++i) {
    // Half the sources start their window 30 s later, so they outlive the first half.
    const int64_t at = i % 2 == 0 ? kStart : kStart + 30 * kSecond;
    ASSERT_TRUE(rates.Allow("10.0." + std::to_string(i), at, 240));
  }
  ASSERT_EQ(rates.size(), RateTable::kMaxSources);
  const int64_t now = kStart + 59 * kSecond + kSecond / 2;
  // Nothing has expired yet: pruning finds nothing and the new source is refused.
  EXPECT_FALSE(rates.Allow("new-1", now, 240));
  // Known sources are still counted.
  EXPECT_TRUE(rates.Allow("10.0.1", now, 240));
  // The first half expires, but pruning ran less than a second ago.
  EXPECT_FALSE(rates.Allow("new-1", kStart + 60 * kSecond, 240));
  EXPECT_TRUE(rates.Allow("new-1", now + kSecond, 240));
  EXPECT_EQ(rates.size(), RateTable::kMaxSources / 2 + 1);
}

}  // namespace
}  // namespace internetrelay
