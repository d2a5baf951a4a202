#ifndef STREAMING_WORKER_CONTINUOUS_FAKE_CLOCK_H_
#define STREAMING_WORKER_CONTINUOUS_FAKE_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "base/error.h"
#include "streaming-worker/continuous/clock.h"

namespace continuous {

// A continuous clock that only moves when a test moves it: set, advanced, stepped back, or made
// to fail. Safe to step from one thread while others read it, so tests of watcher tasks can move
// time and then wait for the effect.
class FakeClock final : public Clock {
 public:
  // What a reading made to fail returns.
  static inline const base::Error& ErrReadingFailed =
      base::Sentinel("fake continuous clock reading failed");

  explicit FakeClock(int64_t start_ns = 0) : now_(start_ns) {}
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  base::Result<int64_t> Now() override;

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

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable read_cv_;
  int64_t now_;
  size_t failures_pending_ = 0;
  size_t reads_ = 0;
};

}  // namespace continuous

#endif  // STREAMING_WORKER_CONTINUOUS_FAKE_CLOCK_H_
