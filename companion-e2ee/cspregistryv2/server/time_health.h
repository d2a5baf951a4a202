#ifndef COMPANION_E2EE_CSPREGISTRYV2_SERVER_TIME_HEALTH_H_
#define COMPANION_E2EE_CSPREGISTRYV2_SERVER_TIME_HEALTH_H_

// Whether the service's wall time can be signed: it cannot for a while after the wall clock
// stepped, since a step means the time was wrong before it or is wrong now. The wall clock is
// compared with the continuous clock, which no one sets; a change of their difference by more
// than a second is a step.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/result.h"
#include "streaming-worker/continuous/clock.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace cspregistryv2 {

inline const base::Error& ErrWallClockStepped =
    base::Sentinel("Registry wall clock stepped recently");
inline const base::Error& ErrContinuousClock =
    base::Sentinel("Registry continuous clock unavailable");

class WallStepHealth {
 public:
  static constexpr std::chrono::nanoseconds kStep = std::chrono::seconds(1);
  static constexpr std::chrono::nanoseconds kQuiet = std::chrono::seconds(30);

  // Both clocks must outlive the check.
  WallStepHealth(continuous::WallClock& wall, continuous::Clock& continuous)
      : wall_(wall), continuous_(continuous) {}

  // Fails from a step until kQuiet has passed on the continuous clock. Each call also takes a
  // new reading, so calling it regularly keeps slow adjustments from adding up to a step.
  base::Status Check();

 private:
  continuous::WallClock& wall_;
  continuous::Clock& continuous_;
  std::mutex mu_;
  std::optional<int64_t> offset_;
  std::optional<int64_t> stepped_at_;
};

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_SERVER_TIME_HEALTH_H_
