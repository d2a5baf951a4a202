#ifndef STREAMING_WORKER_CONTINUOUS_PLATFORM_CLOCK_H_
#define STREAMING_WORKER_CONTINUOUS_PLATFORM_CLOCK_H_

#include <time.h>

#include <cstdint>

#include "base/result.h"

// The platform half of the system clock. Only the system clock and its tests include this.
namespace continuous {

// One raw reading of the platform's suspend-aware clock in nanoseconds. Its errors are the
// platform's own; the system clock replaces them with its single public text.
base::Result<int64_t> platformContinuousNow();

// Turns a clock_gettime result into nanoseconds, refusing values that do not fit in 63 bits.
base::Result<int64_t> nanosFromTimespec(const timespec& ts);

}  // namespace continuous

#endif  // STREAMING_WORKER_CONTINUOUS_PLATFORM_CLOCK_H_
