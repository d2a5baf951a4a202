/*
 * Reads the operating system's monotonic and wall clocks behind the Clock interface, through one
 * shared instance.
 */
#include "TWStreamNative/nativeplatform/clock.h"

#include <time.h>

namespace nativeplatform {
namespace {

class SystemClockImpl : public Clock {
 public:
  uint64_t UptimeNanoseconds() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
  }
  std::chrono::system_clock::time_point WallTime() override {
    return std::chrono::system_clock::now();
  }
};

}  // namespace

Clock& SystemClock() {
  // Never deleted, so threads still running at exit can go on reading it.
  static auto* clock = new SystemClockImpl();
  return *clock;
}

}  // namespace nativeplatform
