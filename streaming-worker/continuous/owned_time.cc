/*
 * Tells trusted time by adding to the anchor's wall time what the continuous clock has advanced
 * since the anchor's reading. NewOwnedTime vets its inputs and makes a first reading; each Now
 * checks again under the mutex, against the last_ and ended_ left by earlier calls.
 */
#include "streaming-worker/continuous/owned_time.h"

#include <utility>

namespace continuous {

base::Result<std::shared_ptr<OwnedTime>> NewOwnedTime(const base::Context& ctx,
                                                      std::shared_ptr<Clock> clock,
                                                      const OwnedTimeAnchor& anchor) {
  if (!ctx.CanEnd() || ctx.Done() || !clock || !anchor.Valid()) {
    return base::Fail(ErrOwnedMediaTimeUnavailable);
  }
  std::shared_ptr<OwnedTime> owned(new OwnedTime(ctx, std::move(clock), anchor));
  // Refuses an anchor that lies ahead of the clock or whose span has run out.
  TW_RETURN_IF_ERROR(owned->Now());
  return owned;
}

OwnedTime::OwnedTime(base::Context ctx, std::shared_ptr<Clock> clock, const OwnedTimeAnchor& anchor)
    : ctx_(std::move(ctx)), clock_(std::move(clock)), anchor_(anchor), last_(anchor.ContinuousNS) {}

base::Result<WallTime> OwnedTime::Now() {
  std::lock_guard lock(mu_);
  const auto fail = [this] {
    ended_ = true;
    return base::Fail(ErrOwnedMediaTimeUnavailable);
  };
  if (ended_ || ctx_.Done()) return fail();
  auto c = clock_->Now();
  // c >= ContinuousNS >= 0 and c - ContinuousNS < ValidForNS keep both sums below 2^63.
  if (!c || *c < last_ || *c < anchor_.ContinuousNS ||
      *c - anchor_.ContinuousNS >= anchor_.ValidForNS || ctx_.Done()) {
    return fail();
  }
  last_ = *c;
  // With an anchor reading of 1,000 and a clock at 2,234, the answer is RegistryUnixNS + 1,234.
  return WallTime(std::chrono::nanoseconds(anchor_.RegistryUnixNS + (*c - anchor_.ContinuousNS)));
}

}  // namespace continuous
