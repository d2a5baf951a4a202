#ifndef STREAMING_WORKER_CONTINUOUS_OWNED_TIME_H_
#define STREAMING_WORKER_CONTINUOUS_OWNED_TIME_H_

#include <cstdint>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/result.h"
#include "streaming-worker/continuous/clock.h"
#include "streaming-worker/continuous/errors.h"
#include "streaming-worker/continuous/owned_time_anchor.h"

namespace continuous {

class OwnedTime;

// Builds an owned time from an anchor and reads it once. Needs a context that can end and has not
// ended, a clock and a valid anchor; every failure is ErrOwnedMediaTimeUnavailable.
base::Result<std::shared_ptr<OwnedTime>> NewOwnedTime(const base::Context& ctx,
                                                      std::shared_ptr<Clock> clock,
                                                      const OwnedTimeAnchor& anchor);

// A wall clock that is not the device's: the anchor's trusted time advanced by the continuous
// clock. It answers only within the anchor's span, while its context lives and while the clock
// behaves; the first failure of any kind ends it for good. Shared by reference; Now may be called
// from any thread.
class OwnedTime {
 public:
  OwnedTime(const OwnedTime&) = delete;
  OwnedTime& operator=(const OwnedTime&) = delete;

  // The trusted current time in UTC, or ErrOwnedMediaTimeUnavailable.
  base::Result<WallTime> Now();

 private:
  friend base::Result<std::shared_ptr<OwnedTime>> NewOwnedTime(const base::Context&,
                                                               std::shared_ptr<Clock>,
                                                               const OwnedTimeAnchor&);
  OwnedTime(base::Context ctx, std::shared_ptr<Clock> clock, const OwnedTimeAnchor& anchor);

  std::mutex mu_;
  const base::Context ctx_;
  const std::shared_ptr<Clock> clock_;
  const OwnedTimeAnchor anchor_;
  // The greatest reading accepted so far; held under mu_ across each reading so it only grows.
  int64_t last_;
  bool ended_ = false;
};

}  // namespace continuous

#endif  // STREAMING_WORKER_CONTINUOUS_OWNED_TIME_H_
