#ifndef STREAMING_WORKER_CONTINUOUS_TEST_SUPPORT_H_
#define STREAMING_WORKER_CONTINUOUS_TEST_SUPPORT_H_

// What the clock tests share.

#include <chrono>
#include <cstdint>
#include <limits>

#include "streaming-worker/continuous/clock.h"

namespace continuous::testing {

inline constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The wall time `ns` nanoseconds after the Unix epoch.
inline WallTime UnixNS(int64_t ns) { return WallTime{std::chrono::nanoseconds(ns)}; }

}  // namespace continuous::testing

#endif  // STREAMING_WORKER_CONTINUOUS_TEST_SUPPORT_H_
