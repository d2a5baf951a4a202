#ifndef TWSTREAMNATIVE_NATIVEPLATFORM_PRESENTATION_CLOCK_H_
#define TWSTREAMNATIVE_NATIVEPLATFORM_PRESENTATION_CLOCK_H_

#include <atomic>
#include <chrono>
#include <cstdint>

#include "streaming-worker/continuous/clock.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace nativeplatform {

// The viewer's time in the two forms its objects read: statistics windows run on the uptime of
// the continuous clock; only dated log lines and the decode-rate base read the wall clock. An
// adapter over the two clock interfaces, so that tests step their fakes instead of waiting. Safe
// to read from any thread.
class PresentationClock {
 public:
  PresentationClock(continuous::Clock& uptime, continuous::WallClock& wall)
      : uptime_(uptime), wall_(wall) {}
  PresentationClock(const PresentationClock&) = delete;
  PresentationClock& operator=(const PresentationClock&) = delete;

  // A reading that fails repeats the last good one, so that a window stalls rather than jumps.
  uint64_t UptimeNanoseconds();
  std::chrono::system_clock::time_point WallTime();
  double UptimeSeconds() { return static_cast<double>(UptimeNanoseconds()) / 1e9; }

 private:
  continuous::Clock& uptime_;
  continuous::WallClock& wall_;
  std::atomic<uint64_t> last_uptime_ns_{0};
};

// The system's continuous and wall clocks.
PresentationClock& SystemPresentationClock();

}  // namespace nativeplatform

#endif  // TWSTREAMNATIVE_NATIVEPLATFORM_PRESENTATION_CLOCK_H_
