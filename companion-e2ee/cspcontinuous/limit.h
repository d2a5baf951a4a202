#ifndef COMPANION_E2EE_CSPCONTINUOUS_LIMIT_H_
#define COMPANION_E2EE_CSPCONTINUOUS_LIMIT_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "streaming-worker/continuous/clock.h"

namespace cspcontinuous {

// The clock failed or went backwards while a budget was being measured: the budget's time
// reference is gone, which callers tell apart from the budget running out.
inline const base::Error& ErrContinuousClockUnavailable =
    base::Sentinel("continuous clock unavailable or moved backwards");
// The budget is spent.
inline const base::Error& ErrContinuousLifetimeExpired =
    base::Sentinel("continuous lifetime expired");

class Limit;

// A budget of `duration` on the system's continuous clock, starting now. The clock's error is
// returned unchanged; any other failure is "continuous lifetime unavailable".
base::Result<std::shared_ptr<Limit>> NewLimit(std::chrono::nanoseconds duration);
// The same on a given clock, so that tests and callers with their own clock can step it.
base::Result<std::shared_ptr<Limit>> newLimit(std::shared_ptr<continuous::Clock> clock,
                                              std::chrono::nanoseconds duration);

// A lifetime budget measured on the continuous clock, so that neither wall-clock changes nor a
// suspended machine stretch it. Once the budget is spent or the clock misbehaves the limit is
// invalid for good and repeats its first cause. Shared by reference between its owner, any
// number of readers and the watcher tasks of its contexts.
class Limit : public std::enable_shared_from_this<Limit> {
 public:
  Limit(const Limit&) = delete;
  Limit& operator=(const Limit&) = delete;

  // The time left, or ErrContinuousLifetimeExpired, or ErrContinuousClockUnavailable.
  base::Result<std::chrono::nanoseconds> RemainingChecked();
  // The time left; zero whenever RemainingChecked fails.
  std::chrono::nanoseconds Remaining();

  // A child of `parent` that is cancelled at most about 100 ms after the budget is spent or the
  // clock misbehaves, and at once when the parent ends or the cancel function is called. A
  // watcher thread serves it and ends with it; call the cancel function when done. Fails with
  // "continuous lifetime expired or unavailable" when the parent has ended or no time is left.
  base::Result<std::pair<base::Context, base::CancelFunc>> Context(const base::Context& parent);

 private:
  friend base::Result<std::shared_ptr<Limit>> newLimit(std::shared_ptr<continuous::Clock>,
                                                       std::chrono::nanoseconds);
  Limit(std::shared_ptr<continuous::Clock> clock, int64_t anchor,
        std::chrono::nanoseconds duration);

  std::mutex mu_;
  const std::shared_ptr<continuous::Clock> clock_;
  const int64_t anchor_;
  // The greatest reading accepted so far; held under mu_ across each reading so it only grows.
  int64_t last_;
  const std::chrono::nanoseconds duration_;
  bool invalid_ = false;
  std::optional<base::Error> invalid_cause_;
};

}  // namespace cspcontinuous

#endif  // COMPANION_E2EE_CSPCONTINUOUS_LIMIT_H_
