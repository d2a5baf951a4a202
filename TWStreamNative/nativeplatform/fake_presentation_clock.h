#ifndef TWSTREAMNATIVE_NATIVEPLATFORM_FAKE_PRESENTATION_CLOCK_H_
#define TWSTREAMNATIVE_NATIVEPLATFORM_FAKE_PRESENTATION_CLOCK_H_

#include <chrono>
#include <cstdint>

#include "TWStreamNative/nativeplatform/presentation_clock.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "streaming-worker/continuous/fake_wall_clock.h"

namespace nativeplatform {

namespace internal {
// Holds the fakes, so that they exist before the presentation clock that reads them.
struct FakeClocks {
  continuous::FakeClock uptime;
  continuous::FakeWallClock wall;
};
}  // namespace internal

// A presentation clock over fakes that move only when a test moves them. The wall clock moves
// with the uptime from a fixed date, so that dated lines are predictable.
class FakePresentationClock : private internal::FakeClocks, public PresentationClock {
 public:
  explicit FakePresentationClock(uint64_t uptime_ns = 1'000'000'000)
      : internal::FakeClocks{continuous::FakeClock(static_cast<int64_t>(uptime_ns)),
                             continuous::FakeWallClock(kStartDate - std::chrono::seconds(1) +
                                                       std::chrono::nanoseconds(uptime_ns))},
        PresentationClock(uptime, wall) {}

  void AdvanceNanoseconds(uint64_t ns) { Advance(std::chrono::nanoseconds(ns)); }
  void AdvanceMilliseconds(double ms) { AdvanceNanoseconds(static_cast<uint64_t>(ms * 1e6)); }
  void AdvanceSeconds(double s) { AdvanceNanoseconds(static_cast<uint64_t>(s * 1e9)); }

 private:
  // 2024-01-02 03:04:05 UTC at an uptime of one second.
  static constexpr continuous::WallTime kStartDate{std::chrono::seconds(1'704'164'645)};

  void Advance(std::chrono::nanoseconds by) {
    uptime.Advance(by);
    wall.Advance(by);
  }
};

}  // namespace nativeplatform

#endif  // TWSTREAMNATIVE_NATIVEPLATFORM_FAKE_PRESENTATION_CLOCK_H_
