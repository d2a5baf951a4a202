/*
 * Ties a wall time to a continuous reading by bracketing the wall read between two clock readings,
 * and checks that the result fits the anchor's ranges.
 */
#include "streaming-worker/continuous/owned_time_anchor.h"

#include <limits>

namespace continuous {
namespace {

// The wall time was read somewhere between the two clock readings, so this also bounds how far the
// anchor can be off.
constexpr int64_t kMaxCaptureSpreadNS = 250'000'000;

bool usableContext(const base::Context& ctx) { return ctx.CanEnd() && !ctx.Done(); }

}  // namespace

bool OwnedTimeAnchor::Valid() const {
  // The last test subtracts because the sum itself could overflow.
  return RegistryUnixNS > 0 && ContinuousNS >= 0 && ValidForNS >= kMinValidForNS &&
         ValidForNS <= kMaxValidForNS &&
         RegistryUnixNS <= std::numeric_limits<int64_t>::max() - ValidForNS;
}

base::Result<OwnedTimeAnchor> CaptureOwnedTime(const base::Context& ctx,
                                               const std::shared_ptr<Clock>& clock,
                                               const std::function<WallTime()>& wall_now,
                                               std::chrono::nanoseconds valid_for) {
  const auto fail = [] { return base::Fail(ErrOwnedMediaTimeUnavailable); };
  if (!usableContext(ctx) || !clock || !wall_now ||
      valid_for.count() < OwnedTimeAnchor::kMinValidForNS ||
      valid_for.count() > OwnedTimeAnchor::kMaxValidForNS) {
    return fail();
  }
  auto a = clock->Now();
  if (!a || *a < 0) return fail();
  const WallTime w = wall_now();
  auto b = clock->Now();
  // The wall read can take any time, so the context is checked again; the second reading serves
  // only to measure the spread.
  if (ctx.Done() || !b || *b < *a || *b - *a > kMaxCaptureSpreadNS || w == WallTime{}) {
    return fail();
  }
  // WallTime already holds signed 64-bit Unix nanoseconds, so every value of it is representable
  // and only the range needs checking.
  const int64_t unix_ns = w.time_since_epoch().count();
  // Keeps unix_ns + valid_for within int64_t, as Valid() demands.
  if (unix_ns <= 0 || unix_ns > std::numeric_limits<int64_t>::max() - valid_for.count()) {
    return fail();
  }
  return OwnedTimeAnchor{
      .RegistryUnixNS = unix_ns, .ContinuousNS = *a, .ValidForNS = valid_for.count()};
}

}  // namespace continuous
