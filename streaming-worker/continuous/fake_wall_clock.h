#ifndef STREAMING_WORKER_CONTINUOUS_FAKE_WALL_CLOCK_H_
#define STREAMING_WORKER_CONTINUOUS_FAKE_WALL_CLOCK_H_

#include <atomic>
#include <chrono>
#include <cstdint>

#include "streaming-worker/continuous/wall_clock.h"

namespace continuous {

// A wall clock that shows what a test set, and moves only when the test moves it, forwards or
// back, as a user setting the clock would. Safe to set from one thread while others read it.
class FakeWallClock final : public WallClock {
 public:
  explicit FakeWallClock(WallTime start = WallTime()) : ns_(start.time_since_epoch().count()) {}
  FakeWallClock(const FakeWallClock&) = delete;
  FakeWallClock& operator=(const FakeWallClock&) = delete;

  WallTime Now() override { return WallTime(std::chrono::nanoseconds(ns_.load())); }
  void Set(WallTime t) { ns_.store(t.time_since_epoch().count()); }
  void Advance(std::chrono::nanoseconds by) { ns_.fetch_add(by.count()); }

 private:
  std::atomic<int64_t> ns_;
};

}  // namespace continuous

#endif  // STREAMING_WORKER_CONTINUOUS_FAKE_WALL_CLOCK_H_
