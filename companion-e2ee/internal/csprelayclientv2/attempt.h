#ifndef COMPANION_E2EE_INTERNAL_CSPRELAYCLIENTV2_ATTEMPT_H_
#define COMPANION_E2EE_INTERNAL_CSPRELAYCLIENTV2_ATTEMPT_H_

// The bounds of one relay v2 registration attempt: it is aborted (its cancellation ended and its
// socket closed) when the caller's cancellation ends, and when more than 10 s have passed on the
// suspend-aware continuous clock since it began, whatever the wall clock says.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cspcarrier/connection.h"
#include "streaming-worker/continuous/clock.h"

namespace csprelayclientv2 {

inline constexpr std::chrono::nanoseconds kAttemptLimit = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds kWatchPeriod{10};

// The one text every failure of a relay v2 attempt reaches its caller as.
inline const base::Error& ErrChannelUnavailable =
    base::Sentinel("authenticated Relay v2 channel unavailable");
inline const base::Error& ErrContinuousDeadlineUnavailable =
    base::Sentinel("Relay continuous deadline unavailable");

// Holds the attempt's cancel function and the one socket that an abort must close. `bind`,
// `abort` and `detach` may race from any threads; the lock is never held while the cancel
// function runs or the socket is closed. Open, bound, detached (open again) or aborted (final).
class attemptAborter {
 public:
  explicit attemptAborter(base::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  attemptAborter(const attemptAborter&) = delete;
  attemptAborter& operator=(const attemptAborter&) = delete;

  // Refuses (closing `socket`) after an abort or while another socket is bound.
  base::Status bind(std::shared_ptr<cspcarrier::Connection> socket);
  // Once: ends the cancellation and closes the bound socket.
  void abort();
  // Releases `socket` to its new owner when it is the bound one and no abort came first.
  bool detach(const cspcarrier::Connection* socket);
  bool aborted() const;

 private:
  mutable std::mutex mu_;
  base::CancelFunc cancel_;
  std::shared_ptr<cspcarrier::Connection> connection_;
  bool aborted_ = false;
};

// A running continuous-deadline watch. `Stop` ends it without an abort and returns once it can no
// longer abort; it runs on the watch's executor.
class ContinuousWatch {
 public:
  ContinuousWatch() = default;
  cspcarrier::Task<void> Stop();

  struct State;

 private:
  friend base::Result<ContinuousWatch> watchContinuousDeadline(const cspcarrier::Executor&,
                                                               const base::Context&,
                                                               std::shared_ptr<continuous::Clock>,
                                                               int64_t, std::function<void()>,
                                                               std::shared_ptr<continuous::Ticker>);
  explicit ContinuousWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Starts the watch task on `executor`: every tick of `ticker` (every 10 ms on `clock` from `start`
// unless one is given) it reads `clock` and calls `abort` unless the reading succeeds and lies
// between `start` and `start` + 10 s; it also calls `abort` when `attempt` ends, and when the
// ticker's clock cannot be read. Fails with "Relay continuous deadline unavailable" without a
// clock or abort, with a negative start, or when `attempt` has already ended.
base::Result<ContinuousWatch> watchContinuousDeadline(
    const cspcarrier::Executor& executor, const base::Context& attempt,
    std::shared_ptr<continuous::Clock> clock, int64_t start, std::function<void()> abort,
    std::shared_ptr<continuous::Ticker> ticker = nullptr);

// Whether a continuous reading still lies inside the attempt that began at `start`.
bool withinAttempt(const base::Result<int64_t>& reading, int64_t start);

}  // namespace csprelayclientv2

#endif  // COMPANION_E2EE_INTERNAL_CSPRELAYCLIENTV2_ATTEMPT_H_
