#ifndef COMPANION_E2EE_INTERNETRELAY_IDENTITY_TIMING_H_
#define COMPANION_E2EE_INTERNETRELAY_IDENTITY_TIMING_H_

#include <chrono>

#include "base/random.h"
#include "base/result.h"

namespace internetrelay {

inline const base::Error& ErrIdentityTimingRejected =
    base::Sentinel("identity response timing policy rejected");
inline const base::Error& ErrIdentityJitterRejected =
    base::Sentinel("identity response jitter sampling rejected");

// When an identity response may leave, measured from the start of its service: never before
// `delay`, later answers rounded up to the next `bucket` step, plus a uniform jitter of whole
// microseconds up to `jitter`, so that the answer's timing tells nothing about what was served.
base::Result<std::chrono::nanoseconds> IdentityResponseTime(std::chrono::nanoseconds elapsed,
                                                            std::chrono::nanoseconds delay,
                                                            std::chrono::nanoseconds bucket,
                                                            std::chrono::nanoseconds jitter,
                                                            base::RandomSource* random);

}  // namespace internetrelay

#endif  // COMPANION_E2EE_INTERNETRELAY_IDENTITY_TIMING_H_
