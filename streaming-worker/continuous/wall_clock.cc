#include "streaming-worker/continuous/wall_clock.h"

namespace continuous {
namespace {

class systemWallClock final : public WallClock {
 public:
  WallTime Now() override {
    return std::chrono::time_point_cast<WallTime::duration>(std::chrono::system_clock::now());
  }
};

}  // namespace

WallClock& SystemWallClock() {
  static auto* clock = new systemWallClock();
  return *clock;
}

}  // namespace continuous
