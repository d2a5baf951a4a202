#ifndef COMPANION_E2EE_LINKAPI_CALL_BOUNDS_H_
#define COMPANION_E2EE_LINKAPI_CALL_BOUNDS_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/job_runner.h"
#include "base/result.h"
#include "streaming-worker/continuous/clock.h"

namespace linkapi {

// Ends the contexts of a Service's endpoint calls at their deadlines on the continuous clock. One
// watcher serves every call of the Service, so that a call pays for an entry in a map rather than
// for a thread of its own. Like a continuous limit, the watcher sleeps at most 100 ms at a time, so
// that a suspended computer does not stretch a bound, and a clock that fails ends every bound.
class CallBounds {
 public:
  explicit CallBounds(std::shared_ptr<continuous::Clock> clock);
  CallBounds(const CallBounds&) = delete;
  CallBounds& operator=(const CallBounds&) = delete;

  // A child of `parent` that also ends once `duration` has passed on the clock. The function
  // ends it and withdraws the bound; call it when the work is done, before this object goes.
  base::Result<std::pair<base::Context, base::CancelFunc>> Bound(const base::Context& parent,
                                                                 std::chrono::nanoseconds duration);

 private:
  struct Entry {
    uint64_t id;
    base::CancelFunc cancel;
  };
  void Watch(const base::Context& ctx);

  const std::shared_ptr<continuous::Clock> clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<int64_t, Entry> bounds_;  // by the reading they end at
  uint64_t next_id_ = 0;
  bool started_ = false;
  std::optional<int64_t> sleeping_until_;
  base::CancelFunc wake_;  // ends the watcher's present sleep
  // Last, so that it is destroyed first and joins the watcher before what the watcher uses goes.
  base::JobRunner runner_{base::Context()};
};

}  // namespace linkapi

#endif  // COMPANION_E2EE_LINKAPI_CALL_BOUNDS_H_
