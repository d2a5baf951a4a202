#ifndef COMPANION_E2EE_CSPREGISTRYV2_CLIENT_WATCHDOG_H_
#define COMPANION_E2EE_CSPREGISTRYV2_CLIENT_WATCHDOG_H_

#include <chrono>
#include <functional>
#include <memory>

#include "base/context.h"
#include "companion-e2ee/cspcarrier/connection.h"

namespace cspregistryv2 {

// The clock watch of one Registry attempt: a timer task on the caller's executor that runs
// `check` every period while the attempt runs, so a clock step or a lapsed trust bundle cuts a
// blocked exchange off. On the first failed check it calls `on_failure` (which cancels the
// attempt's context) and ends; it also ends when `ctx` ends. The attempt awaits Stop before it
// returns, so no watch outlives its call.
class Watchdog {
 public:
  static constexpr std::chrono::milliseconds kPeriod{10};

  // Starts the task on the calling coroutine's executor.
  static cspcarrier::Task<Watchdog> Start(const base::Context& ctx,
                                          const std::function<bool()>& check,
                                          const std::function<void()>& on_failure);

  // Ends the task and waits until it has ended; later calls return at once.
  cspcarrier::Task<void> Stop();

  struct State;

 private:
  explicit Watchdog(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_CLIENT_WATCHDOG_H_
