#include "companion-e2ee/cspbootstrap/direct_time_reference.h"

namespace cspbootstrap {

base::Result<std::shared_ptr<DirectTimeReference>> newDirectTimeReference(
    std::shared_ptr<continuous::Clock> clock, int64_t request, int64_t reply, int64_t utc_unix_ms,
    int64_t expires_unix_ms) {
  if (!clock || request < 0 || reply < request ||
      reply - request > std::chrono::nanoseconds(kMaxRoundTrip).count() || utc_unix_ms <= 0 ||
      expires_unix_ms <= utc_unix_ms || expires_unix_ms - utc_unix_ms > kMaxReferenceValidityMS) {
    return base::Fail(ErrLanTime);
  }
  const continuous::WallTime epoch = continuous::WallTime(std::chrono::milliseconds(utc_unix_ms)) +
                                     std::chrono::nanoseconds(reply - request);
  return std::shared_ptr<DirectTimeReference>(
      new DirectTimeReference(std::move(clock), reply, epoch));
}

continuous::WallTime DirectTimeReference::Now() {
  std::lock_guard lock(mu_);
  if (invalid_) return {};
  auto reading = clock_->Now();
  if (!reading || *reading < last_ ||
      *reading - anchor_ >= std::chrono::nanoseconds(kReferenceLifetime).count()) {
    invalid_ = true;
    return {};
  }
  last_ = *reading;
  return epoch_ + std::chrono::nanoseconds(*reading - anchor_);
}

}  // namespace cspbootstrap
