#ifndef STREAMING_WORKER_CONTINUOUS_UNIX_MS_H_
#define STREAMING_WORKER_CONTINUOUS_UNIX_MS_H_

// Between the wall times that callers pass in and the Unix milliseconds that signed records carry.

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include "streaming-worker/continuous/clock.h"

namespace continuous {

// The largest Unix milliseconds a record may carry: unsigned on the wire, but they must also fit a
// signed 64-bit number.
inline constexpr uint64_t kMaxUnixMS = std::numeric_limits<int64_t>::max();

// The whole Unix milliseconds of a usable wall time: neither the zero time nor one before 1970.
inline std::optional<uint64_t> UsableUnixMS(WallTime t) {
  int64_t ns = t.time_since_epoch().count();
  if (ns <= 0) return std::nullopt;
  return static_cast<uint64_t>(ns / 1000000);
}

// The whole Unix milliseconds of `t`, rounded down, for times before 1970 too.
inline int64_t UnixMS(WallTime t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The Unix milliseconds a record stores for `t`: those of a usable time, and 0, which stands for
// no time, for the zero time or one before 1970.
inline uint64_t UnixMSOrZero(WallTime t) { return UsableUnixMS(t).value_or(0); }

// The wall time of `ms`, when a wall time can hold it (until the year 2262).
inline std::optional<WallTime> WallTimeOfMS(uint64_t ms) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 1000000;
  if (ms > kMax) return std::nullopt;
  return WallTime(std::chrono::nanoseconds(static_cast<int64_t>(ms) * 1000000));
}

}  // namespace continuous

#endif  // STREAMING_WORKER_CONTINUOUS_UNIX_MS_H_
