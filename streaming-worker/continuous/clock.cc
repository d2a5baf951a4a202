#include "streaming-worker/continuous/clock.h"

#include "streaming-worker/continuous/platform_clock.h"

namespace continuous {
namespace {

constexpr const char kSystemClockUnavailable[] = "suspend-aware continuous clock unavailable";

class systemClock final : public Clock {
 public:
  base::Result<int64_t> Now() override {
    auto reading = platformContinuousNow();
    if (!reading || *reading < 0) return base::Fail(kSystemClockUnavailable);
    return *reading;
  }
};

}  // namespace

base::Result<std::shared_ptr<Clock>> NewSystemClock() {
  auto clock = std::make_shared<systemClock>();
  if (!clock->Now()) return base::Fail(kSystemClockUnavailable);
  return clock;
}

}  // namespace continuous
