#ifndef STREAMING_WORKER_CONTINUOUS_CLOCK_H_
#define STREAMING_WORKER_CONTINUOUS_CLOCK_H_

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/result.h"

namespace continuous {

// A wall-clock instant in Unix nanoseconds (UTC). The default-constructed value is the zero
// time, which every check that needs a usable wall time refuses.
using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The continuous clock: a monotonic count of nanoseconds that keeps running while the machine
// sleeps and never follows changes of the wall clock. Every deadline, freshness window and
// lifetime is measured on it, so components take a Clock rather than reading time themselves and
// tests can step a FakeClock instead.
//
// A reading is meaningful only as a difference to another reading of the same clock; a valid
// reading is never negative. Implementations may be read from any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual base::Result<int64_t> Now() = 0;
};

// The system's continuous clock. Fails with "suspend-aware continuous clock unavailable" when a
// probe reading fails; later readings that fail or are negative fail with the same text.
base::Result<std::shared_ptr<Clock>> NewSystemClock();

}  // namespace continuous

#endif  // STREAMING_WORKER_CONTINUOUS_CLOCK_H_
