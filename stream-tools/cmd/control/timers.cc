#include "stream-tools/cmd/control/timers.h"

namespace control {

void Signal::Fire() {
  {
    std::lock_guard lock(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool Signal::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

void Signal::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return fired_; });
}

bool SystemTimers::WaitFor(Signal& signal, std::chrono::nanoseconds timeout) {
  std::unique_lock lock(signal.mu_);
  return signal.cv_.wait_for(lock, timeout, [&] { return signal.fired_; });
}

Timers& DefaultTimers() {
  static SystemTimers timers;
  return timers;
}

}  // namespace control
