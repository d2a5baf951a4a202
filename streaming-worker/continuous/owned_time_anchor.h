#ifndef STREAMING_WORKER_CONTINUOUS_OWNED_TIME_ANCHOR_H_
#define STREAMING_WORKER_CONTINUOUS_OWNED_TIME_ANCHOR_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/result.h"
#include "streaming-worker/continuous/clock.h"
#include "streaming-worker/continuous/errors.h"

namespace continuous {

// A trusted wall time (the Registry's authenticated time) tied to one continuous reading, usable
// for a bounded span after it. It is what lets another process, or an OwnedTime here, tell the
// current trusted time from its own continuous clock. The media worker sends it to the stream
// receiver in its JSON form, the object of the three keys below in field order, which the ICE
// hand-off's record declares.
struct OwnedTimeAnchor {
  static constexpr char kRegistryUnixNSKey[] = "registry_unix_ns";
  static constexpr char kContinuousNSKey[] = "continuous_ns";
  static constexpr char kValidForNSKey[] = "valid_for_ns";

  static constexpr int64_t kMinValidForNS = 1'000'000'000;
  static constexpr int64_t kMaxValidForNS = 600'000'000'000;

  int64_t RegistryUnixNS = 0;  // > 0, and RegistryUnixNS + ValidForNS must fit in 63 bits
  int64_t ContinuousNS = 0;    // >= 0
  int64_t ValidForNS = 0;      // kMinValidForNS to kMaxValidForNS

  // Whether every field lies in its range.
  bool Valid() const;

  bool operator==(const OwnedTimeAnchor&) const = default;
};

// Captures an anchor: reads the clock, calls `wall_now`, reads the clock again, and keeps the
// first reading, so that adding elapsed continuous time to the anchor never places the present
// before the truth. Needs a context that can end and has not ended, and `valid_for` from 1 s to
// 600 s. Every failure is ErrOwnedMediaTimeUnavailable.
base::Result<OwnedTimeAnchor> CaptureOwnedTime(const base::Context& ctx,
                                               const std::shared_ptr<Clock>& clock,
                                               const std::function<WallTime()>& wall_now,
                                               std::chrono::nanoseconds valid_for);

}  // namespace continuous

#endif  // STREAMING_WORKER_CONTINUOUS_OWNED_TIME_ANCHOR_H_
