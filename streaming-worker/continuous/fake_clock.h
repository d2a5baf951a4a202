#ifndef STREAMING_WORKER_CONTINUOUS_FAKE_CLOCK_H_
#define STREAMING_WORKER_CONTINUOUS_FAKE_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/error.h"
#include "streaming-worker/continuous/clock.h"

namespace continuous {

// A continuous clock that only moves when a test moves it: set, advanced, stepped back, or made
// to fail. Safe to step from one thread while others read it, so tests of watcher tasks can move
// time and then wait for the effect.
//
// Waits on it (Clock::SleepUntil, AsyncSleepUntil, a Ticker) end only when the test moves it
// forwards past their deadlines: Advance, or Set to a later value, wakes them one at a time in
// the order of their deadlines, equal deadlines in the order they were set, with the clock
// reading each deadline while its waiter is woken (the reading the wait returns), so a wait set
// by a waiter woken on the way is woken in the same step when its deadline is within it.
// Blocking waiters go on on their own threads and Asio waiters on their executors; a test that
// steps a waiter on another thread first waits until it sleeps (WaitForPending). No test sleeps.
class FakeClock final : public Clock {
 public:
  // What a reading made to fail returns.
  static inline const base::Error& ErrReadingFailed =
      base::Sentinel("fake continuous clock reading failed");

  explicit FakeClock(int64_t start_ns = 0) : now_(start_ns) {}
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  base::Result<int64_t> Now() override;
  std::unique_ptr<Alarm> Arm(int64_t deadline, std::function<void(int64_t)> wake) override;

  // Any value, negative ones included, so that callers' checks of bad readings can be reached.
  void Set(int64_t ns);
  void Advance(std::chrono::nanoseconds by);
  void StepBack(std::chrono::nanoseconds by);
  // The next `count` readings fail with ErrReadingFailed; 0 clears a pending failure.
  void FailNext(size_t count = 1);

  // The value the next successful reading returns; not counted as a reading.
  int64_t Peek() const;
  // How many times Now has been called, failed readings included.
  size_t Reads() const;
  // Blocks until Now has been called at least `count` times in all, or `timeout` passes; returns
  // whether the count was reached.
  bool WaitForReads(size_t count, std::chrono::nanoseconds timeout) const;

  // How long each wait now pending has still to go, soonest first.
  std::vector<std::chrono::nanoseconds> Pending() const;
  // Blocks until `done` holds for Pending(), or `bound` of real time passes (a test that fails);
  // returns whether it held.
  bool WaitForPending(const std::function<bool(const std::vector<std::chrono::nanoseconds>&)>& done,
                      std::chrono::nanoseconds bound = std::chrono::seconds(60)) const;
  // Blocks until exactly these waits are pending, in any order, or `bound` passes.
  bool WaitForPending(std::vector<std::chrono::nanoseconds> pending,
                      std::chrono::nanoseconds bound = std::chrono::seconds(60)) const;

 private:
  class alarm;
  using alarmKey = std::pair<int64_t, uint64_t>;  // deadline, then the order they were set in
  // Moves the clock forwards to `target`, waking what falls due on the way.
  void moveTo(int64_t target);
  void disarm(alarmKey key);
  std::vector<std::chrono::nanoseconds> pendingLocked() const;

  // Held for a whole step, so two steps from two threads do not interleave their wakes.
  std::mutex step_mu_;
  mutable std::mutex mu_;
  mutable std::condition_variable read_cv_;
  mutable std::condition_variable pending_cv_;
  std::map<alarmKey, std::function<void(int64_t)>> alarms_;
  uint64_t armed_ = 0;
  bool stepping_ = false;
  int64_t now_;
  size_t failures_pending_ = 0;
  size_t reads_ = 0;
};

}  // namespace continuous

#endif  // STREAMING_WORKER_CONTINUOUS_FAKE_CLOCK_H_
