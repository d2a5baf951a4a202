#include "TWStreamNative/nativeplatform/presentation_clock.h"

#include <memory>

namespace nativeplatform {
namespace {

// Stands in when the system has no continuous clock, so the viewer still runs (its statistics
// windows then never close).
class unavailableClock final : public continuous::Clock {
 public:
  base::Result<int64_t> Now() override { return base::Fail("continuous clock unavailable"); }
};

}  // namespace

uint64_t PresentationClock::UptimeNanoseconds() {
  base::Result<int64_t> reading = uptime_.Now();
  if (!reading || *reading < 0) return last_uptime_ns_.load();
  const auto ns = static_cast<uint64_t>(*reading);
  last_uptime_ns_.store(ns);
  return ns;
}

std::chrono::system_clock::time_point PresentationClock::WallTime() {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(wall_.Now());
}

PresentationClock& SystemPresentationClock() {
  // Never destroyed, so that threads still reading at exit find their clock.
  static auto* uptime = new std::shared_ptr<continuous::Clock>([] {
    auto system = continuous::NewSystemClock();
    return system ? *system : std::make_shared<unavailableClock>();
  }());
  static auto* clock = new PresentationClock(**uptime, continuous::SystemWallClock());
  return *clock;
}

}  // namespace nativeplatform
