#ifndef TWSTREAMNATIVE_NATIVEPLATFORM_CLOCK_H_
#define TWSTREAMNATIVE_NATIVEPLATFORM_CLOCK_H_

#include <atomic>
#include <chrono>
#include <cstdint>

namespace nativeplatform {

// The viewer's time sources. Statistics windows run on the monotonic uptime; only dated log lines
// and the decode-rate base read the wall clock. Tests step a FakeClock instead of waiting.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint64_t UptimeNanoseconds() = 0;
  virtual std::chrono::system_clock::time_point WallTime() = 0;

  double UptimeSeconds() { return static_cast<double>(UptimeNanoseconds()) / 1e9; }
};

// The process's monotonic and wall clocks.
Clock& SystemClock();

// A clock that moves only when a test moves it; safe to read from any thread.
class FakeClock : public Clock {
 public:
  explicit FakeClock(uint64_t uptime_ns = 1'000'000'000) : uptime_ns_(uptime_ns) {}

  uint64_t UptimeNanoseconds() override { return uptime_ns_.load(); }
  std::chrono::system_clock::time_point WallTime() override {
    return std::chrono::system_clock::time_point(
        std::chrono::nanoseconds(wall_base_ns_ + uptime_ns_.load()));
  }

  void AdvanceNanoseconds(uint64_t ns) { uptime_ns_ += ns; }
  void AdvanceMilliseconds(double ms) { uptime_ns_ += static_cast<uint64_t>(ms * 1e6); }
  void AdvanceSeconds(double s) { uptime_ns_ += static_cast<uint64_t>(s * 1e9); }

 private:
  std::atomic<uint64_t> uptime_ns_;
  // 2024-01-02 03:04:05 UTC minus the starting uptime, so that dated lines are predictable.
  int64_t wall_base_ns_ = 1'704'164'645'000'000'000 - 1'000'000'000;
};

}  // namespace nativeplatform

#endif  // TWSTREAMNATIVE_NATIVEPLATFORM_CLOCK_H_
