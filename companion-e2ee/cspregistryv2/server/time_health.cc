/*
 * Compares each wall-minus-continuous difference with the previous call's, under one mutex, and
 * remembers when it last jumped.
 */
#include "companion-e2ee/cspregistryv2/server/time_health.h"

namespace cspregistryv2 {

base::Status WallStepHealth::Check() {
  std::lock_guard lock(mu_);
  auto now = continuous_.Now();
  if (!now) return base::Fail(ErrContinuousClock);
  const int64_t offset = wall_.Now().time_since_epoch().count() - *now;
  if (offset_) {
    const int64_t moved = offset - *offset_;
    // A move of exactly one second, either way, is no step.
    if (moved > kStep.count() || -moved > kStep.count()) stepped_at_ = *now;
  }
  offset_ = offset;
  if (stepped_at_ && *now - *stepped_at_ < kQuiet.count()) return base::Fail(ErrWallClockStepped);
  return base::Ok();
}

}  // namespace cspregistryv2
