#ifndef STREAM_TOOLS_CMD_CONTROL_FAKE_TIMERS_H_
#define STREAM_TOOLS_CMD_CONTROL_FAKE_TIMERS_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <vector>

#include "stream-tools/cmd/control/timers.h"

namespace control {

// Timers whose time moves only when a test advances it. A test waits until the program's tasks
// sleep on the waits it expects, then steps the time past them.
class FakeTimers final : public Timers {
 public:
  bool WaitFor(Signal& signal, std::chrono::nanoseconds timeout) override;

  // Moves the time on and wakes every wait whose time-out has passed.
  void Advance(std::chrono::nanoseconds by);
  // The time-outs still ahead of the waits now running, soonest first.
  std::vector<std::chrono::nanoseconds> Remaining() const;
  // Blocks until `done` holds for Remaining(), or `bound` of real time passes (a test that
  // fails); true when it held.
  bool WaitUntil(const std::function<bool(const std::vector<std::chrono::nanoseconds>&)>& done,
                 std::chrono::nanoseconds bound = std::chrono::seconds(60)) const;
  // Blocks until exactly these time-outs are ahead, in any order.
  bool WaitForSleeping(std::vector<std::chrono::nanoseconds> remaining,
                       std::chrono::nanoseconds bound = std::chrono::seconds(60)) const;

 private:
  struct Sleeper {
    Signal* signal;
    int64_t deadline;
  };
  std::vector<std::chrono::nanoseconds> RemainingLocked() const;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  int64_t now_ = 0;
  int waking_ = 0;
  std::list<Sleeper> sleepers_;
};

}  // namespace control

#endif  // STREAM_TOOLS_CMD_CONTROL_FAKE_TIMERS_H_
