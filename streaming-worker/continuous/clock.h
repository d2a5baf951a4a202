#ifndef STREAMING_WORKER_CONTINUOUS_CLOCK_H_
#define STREAMING_WORKER_CONTINUOUS_CLOCK_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/result.h"

namespace continuous {

// A wall-clock instant in Unix nanoseconds (UTC). The default-constructed value is the zero
// time, which every check that needs a usable wall time refuses.
using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// What a waiter holds while a clock that wakes its own waiters is to wake it; dropping it
// withdraws the wait.
class Alarm {
 public:
  virtual ~Alarm() = default;
};

// The continuous clock: a monotonic count of nanoseconds that keeps running while the machine
// sleeps and never follows changes of the wall clock. Every deadline, freshness window, lifetime
// and wait is measured on it, so components take a Clock rather than reading time or sleeping
// themselves, and tests step a FakeClock instead.
//
// A reading is meaningful only as a difference to another reading of the same clock; a valid
// reading is never negative. Implementations may be read and waited on from any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual base::Result<int64_t> Now() = 0;

  // How a wait until `deadline` passes. A clock that keeps real time returns null: the waiter
  // lets the real time until the deadline pass and reads the clock again. A clock that moves
  // only when told (a fake) calls `wake` once, from any thread, with its reading when it has
  // reached `deadline`, for as long as the returned alarm is held; it may call it at once.
  virtual std::unique_ptr<Alarm> Arm(int64_t deadline, std::function<void(int64_t)> wake);

  // The reading `d` from now: the deadline of a wait that is to last `d`.
  base::Result<int64_t> After(std::chrono::nanoseconds d);

  // Blocks until this clock has reached `deadline` and returns the reading that showed it. Ends
  // early with the context's error once `ctx` ends (which wins when both come together), and
  // with the reading's failure when the clock cannot be read. The Asio form is in
  // async_sleep.h.
  base::Result<int64_t> SleepUntil(const base::Context& ctx, int64_t deadline);
  base::Result<int64_t> SleepFor(const base::Context& ctx, std::chrono::nanoseconds d);
};

// The system's continuous clock. Fails with "suspend-aware continuous clock unavailable" when a
// probe reading fails; later readings that fail or are negative fail with the same text.
base::Result<std::shared_ptr<Clock>> NewSystemClock();
// One system clock shared by whoever is not handed a clock, without the probe: a reading that
// fails fails as above, and so does a wait on it.
std::shared_ptr<Clock> SystemClock();

// Ticks every `period` on a clock, the first tick one period after the ticker was made. Ticks
// that come while nobody waits are not queued: a wait whose tick is overdue returns at once, and
// the next tick is then the first of the schedule after the reading that returned it, so a
// large step of the clock (a suspend, a test's Advance) delivers one tick, not a burst. One
// waiter at a time; the clock must outlive the ticker.
class Ticker {
 public:
  Ticker(std::shared_ptr<Clock> clock, std::chrono::nanoseconds period);

  // Blocks until the next tick: true for a tick, false once `ctx` has ended or the clock
  // cannot be read. The Asio form is AsyncTick in async_sleep.h.
  bool Wait(const base::Context& ctx);

  Clock& clock() const { return *clock_; }
  // When the next tick is due, or why no tick can come.
  const base::Result<int64_t>& Due() const { return due_; }
  // Takes the tick that a wait until Due() ended in at `reading`.
  void Took(int64_t reading);
  // The reading the last tick was taken at; 0 before the first.
  int64_t Last() const { return last_; }

 private:
  std::shared_ptr<Clock> clock_;
  int64_t period_;
  base::Result<int64_t> due_;
  int64_t last_ = 0;
};

}  // namespace continuous

#endif  // STREAMING_WORKER_CONTINUOUS_CLOCK_H_
