#ifndef STREAM_TOOLS_CMD_CONTROL_TIMERS_H_
#define STREAM_TOOLS_CMD_CONTROL_TIMERS_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace control {

// A one-shot signal: fired once, waited for by any number of tasks.
class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void Fire();
  bool Fired() const;
  // Blocks until the signal has fired.
  void Wait();

 private:
  friend class SystemTimers;
  friend class FakeTimers;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

// Where the program's waits with a time-out run: the first-frame watchdog, the back-off, the stop
// wait and the lab hub call. The program uses the system's steady time; tests step a fake one.
class Timers {
 public:
  virtual ~Timers() = default;
  // Blocks until `signal` fires or `timeout` has passed; true when the signal fired.
  virtual bool WaitFor(Signal& signal, std::chrono::nanoseconds timeout) = 0;
};

class SystemTimers final : public Timers {
 public:
  bool WaitFor(Signal& signal, std::chrono::nanoseconds timeout) override;
};

// The system's timers, for whoever is not handed timers of its own.
Timers& DefaultTimers();

}  // namespace control

#endif  // STREAM_TOOLS_CMD_CONTROL_TIMERS_H_
