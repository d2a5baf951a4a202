#include "stream-tools/cmd/control/timers.h"

namespace control {

Signal::Signal() { std::tie(ctx_, fire_) = base::Context::WithCancel(base::Context()); }

void Signal::Fire() { fire_(); }

bool Signal::Fired() const { return ctx_.Done(); }

void Signal::Wait() const { ctx_.Wait(); }

bool WaitFor(continuous::Clock& clock, const Signal& signal, std::chrono::nanoseconds timeout) {
  // A clock that cannot be read ends the wait as a time-out would.
  (void)clock.SleepFor(signal.context(), timeout);
  return signal.Fired();
}

continuous::Clock& DefaultClock() {
  static auto* clock = continuous::SystemClock().get();
  return *clock;
}

}  // namespace control
