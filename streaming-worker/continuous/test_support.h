#ifndef STREAMING_WORKER_CONTINUOUS_TEST_SUPPORT_H_
#define STREAMING_WORKER_CONTINUOUS_TEST_SUPPORT_H_

// What the clock tests share.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

#include "streaming-worker/continuous/clock.h"

namespace continuous::testing {

inline constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The wall time `ns` nanoseconds after the Unix epoch.
inline WallTime UnixNS(int64_t ns) { return WallTime{std::chrono::nanoseconds(ns)}; }

// For FakeClock::WaitForPending and Pending(): whether a wait with exactly `left` to go is among
// the pending ones, so that a test steps a bound it knows to 1 ns before and past it.
inline auto PendingWith(std::chrono::nanoseconds left) {
  return [left](const std::vector<std::chrono::nanoseconds>& pending) {
    return std::find(pending.begin(), pending.end(), left) != pending.end();
  };
}

}  // namespace continuous::testing

#endif  // STREAMING_WORKER_CONTINUOUS_TEST_SUPPORT_H_
