/*
 * Keeps one receipt's freshness state behind a mutex and decides whether a later check still falls
 * inside it. Both public entry points turn away malformed arguments, take the lock and end in
 * requireCurrentLocked, which compares against the stored greatest readings and then advances
 * them. Input that cannot be judged yields ErrFreshnessUnavailable, while usable readings that
 * break a rule yield ErrFreshnessRejected.
 */
#include "companion-e2ee/cspconnectioninfo/fresh_context.h"

#include <algorithm>

#include "companion-e2ee/cspconnectioninfo/artifact_trust_profile.h"
#include "companion-e2ee/cspconnectioninfo/connection_info.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspconnectioninfo {

// The receipt readings also seed the greatest-seen values, so a first check cannot use a
// continuous reading from before receipt. The copy is capped at the 32 bytes of the destination
// array.
FreshContext::FreshContext(base::ByteSpan connection_info_id, uint64_t received_wall_ms,
                           uint64_t expires_at_ms, int64_t received_continuous,
                           int64_t continuous_deadline) {
  std::copy_n(connection_info_id.begin(), std::min<size_t>(connection_info_id.size(), 32),
              state_.connectionInfoID.begin());
  state_.firstReceivedWallMS = received_wall_ms;
  state_.greatestSeenWallMS = received_wall_ms;
  state_.expiresAtMS = expires_at_ms;
  state_.firstReceivedContinuous = received_continuous;
  state_.greatestSeenContinuous = received_continuous;
  state_.effectiveContinuousDeadline = continuous_deadline;
}

base::Status FreshContext::requireCurrent(base::ByteSpan connection_info_id, uint64_t now_ms,
                                          int64_t continuous_reading) {
  if (connection_info_id.size() != 32 || now_ms > continuous::kMaxUnixMS ||
      continuous_reading < 0) {
    return base::Fail(ErrFreshnessUnavailable);
  }
  std::lock_guard lock(mu_);
  return requireCurrentLocked(connection_info_id, now_ms, continuous_reading);
}

base::Status FreshContext::requireCurrentSample(base::ByteSpan connection_info_id,
                                                continuous::WallClock* wall,
                                                continuous::Clock* clock) {
  if (connection_info_id.size() != 32 || wall == nullptr || clock == nullptr) {
    return base::Fail(ErrFreshnessUnavailable);
  }
  std::lock_guard lock(mu_);
  std::optional<uint64_t> now_ms = continuous::UsableUnixMS(wall->Now());
  base::Result<int64_t> reading = clock->Now();
  // Both clocks are judged before any state is touched, so a failed reading leaves the context as
  // it was.
  if (!reading || !now_ms || *reading < 0) return base::Fail(ErrFreshnessUnavailable);
  return requireCurrentLocked(connection_info_id, *now_ms, *reading);
}

base::Status FreshContext::requireCurrentLocked(base::ByteSpan connection_info_id, uint64_t now_ms,
                                                int64_t continuous_reading) {
  if (now_ms > continuous::kMaxUnixMS) return base::Fail(ErrFreshnessUnavailable);
  State& s = state_;
  // The first comparison guards the unsigned subtraction: when now_ms is ahead, greatestSeenWallMS
  // - now_ms would wrap to a huge number and refuse a good reading.
  bool wall_holds =
      now_ms >= s.greatestSeenWallMS || s.greatestSeenWallMS - now_ms <= kConnectionClockSkewMS;
  if (connection_info_id.size() != 32 ||
      !base::ConstantTimeEqual(connection_info_id, s.connectionInfoID) ||
      continuous_reading < s.greatestSeenContinuous ||
      continuous_reading > s.effectiveContinuousDeadline || now_ms > s.expiresAtMS || !wall_holds) {
    return base::Fail(ErrFreshnessRejected);
  }
  // An accepted wall reading may be lower than the greatest one, so max keeps the reference point
  // from sliding back step by step.
  s.greatestSeenWallMS = std::max(s.greatestSeenWallMS, now_ms);
  s.greatestSeenContinuous = continuous_reading;
  return base::Ok();
}

FreshContext::State FreshContext::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

}  // namespace cspconnectioninfo
