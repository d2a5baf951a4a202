#include <time.h>

#include "streaming-worker/continuous/platform_clock.h"

namespace continuous {

base::Result<int64_t> nanosFromTimespec(const timespec& ts) {
  if (ts.tv_nsec < 0 || ts.tv_nsec >= 1'000'000'000) {
    return base::Fail("clock_gettime unavailable");
  }
  int64_t ns;
  if (__builtin_mul_overflow(static_cast<int64_t>(ts.tv_sec), int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, static_cast<int64_t>(ts.tv_nsec), &ns)) {
    return base::Fail("clock_gettime overflow");
  }
  return ns;
}

base::Result<int64_t> platformContinuousNow() {
  // CLOCK_MONOTONIC stops while the machine is suspended; CLOCK_BOOTTIME includes that time, so
  // a lifetime that spans a suspend is not silently stretched.
  timespec ts{};
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return base::Fail("clock_gettime unavailable");
  return nanosFromTimespec(ts);
}

}  // namespace continuous
