#ifndef STREAM_TOOLS_CMD_CONTROL_TIMERS_H_
#define STREAM_TOOLS_CMD_CONTROL_TIMERS_H_

#include <chrono>

#include "base/context.h"
#include "streaming-worker/continuous/clock.h"

namespace control {

// A one-shot signal: fired once, waited for by any number of tasks. It is the context of the
// waits it ends.
class Signal {
 public:
  Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void Fire();
  bool Fired() const;
  // Blocks until the signal has fired.
  void Wait() const;
  const base::Context& context() const { return ctx_; }

 private:
  base::Context ctx_;
  base::CancelFunc fire_;
};

// Where the program's waits with a time-out run: the first-frame watchdog, the back-off, the stop
// wait and the lab hub call. Blocks until `signal` fires or `timeout` has passed on `clock`; true
// when the signal fired. The program waits on the system's continuous clock; tests step a
// FakeClock.
bool WaitFor(continuous::Clock& clock, const Signal& signal, std::chrono::nanoseconds timeout);

// The system's clock, for whoever is not handed a clock of its own.
continuous::Clock& DefaultClock();

}  // namespace control

#endif  // STREAM_TOOLS_CMD_CONTROL_TIMERS_H_
