/*
 * Computes when an identity response may leave by first placing it on a grid of `delay` plus whole
 * buckets, then adding a jitter drawn by rejection sampling.
 */
#include "companion-e2ee/internetrelay/identity_timing.h"

#include <cstdint>
#include <limits>

namespace internetrelay {

using std::chrono::nanoseconds;

base::Result<nanoseconds> IdentityResponseTime(nanoseconds elapsed, nanoseconds delay,
                                               nanoseconds bucket, nanoseconds jitter,
                                               base::RandomSource* random) {
  if (elapsed < nanoseconds::zero() || delay <= nanoseconds::zero() ||
      bucket <= nanoseconds::zero() || jitter <= nanoseconds::zero() ||
      bucket > std::chrono::milliseconds(250) || jitter > std::chrono::milliseconds(100) ||
      random == nullptr) {
    return base::Fail(ErrIdentityTimingRejected);
  }
  nanoseconds base = delay;
  if (elapsed > delay) {
    // Rounds up: with a delay of 75 ms and a bucket of 25 ms, 110 ms elapsed is 35 ms over, so 2
    // steps and 125 ms.
    const int64_t steps = ((elapsed - delay).count() + bucket.count() - 1) / bucket.count();
    base = delay + bucket * steps;
  }
  uint64_t m = static_cast<uint64_t>(jitter.count() / 1000);
  if (m < 1) m = 1;
  const uint64_t span = m + 1;
  // The largest multiple of `span` that fits; accepting draws above it would make small remainders
  // more likely.
  const uint64_t limit = std::numeric_limits<uint64_t>::max() / span * span;
  for (int draw = 0; draw < 16; ++draw) {
    uint8_t bytes[8];
    TW_RETURN_IF_ERROR(random->Fill(bytes));
    uint64_t v = 0;
    for (uint8_t b : bytes) v = v << 8 | b;
    if (v < limit) return base + std::chrono::microseconds(static_cast<int64_t>(v % span));
  }
  return base::Fail(ErrIdentityJitterRejected);
}

}  // namespace internetrelay
