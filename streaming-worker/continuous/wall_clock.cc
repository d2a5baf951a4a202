/*
 * Supplies the wall clocks behind the factory functions: one reads the system time, one repeats a
 * fixed time, and one asks a callable at each reading. The system clock is a single object lent
 * out by reference or through a non-owning pointer, while the other two belong to the shared
 * pointers returned.
 */
#include "streaming-worker/continuous/wall_clock.h"

namespace continuous {
namespace {

class systemWallClock final : public WallClock {
 public:
  WallTime Now() override {
    return std::chrono::time_point_cast<WallTime::duration>(std::chrono::system_clock::now());
  }
};

class stoppedWallClock final : public WallClock {
 public:
  explicit stoppedWallClock(WallTime at) : at_(at) {}
  WallTime Now() override { return at_; }

 private:
  const WallTime at_;
};

class readingWallClock final : public WallClock {
 public:
  explicit readingWallClock(std::function<WallTime()> now) : now_(std::move(now)) {}
  WallTime Now() override { return now_(); }

 private:
  const std::function<WallTime()> now_;
};

}  // namespace

WallClock& SystemWallClock() {
  // Built on first use and never deleted, so borrowed pointers to it stay valid even during static
  // destruction.
  static auto* clock = new systemWallClock();
  return *clock;
}

std::shared_ptr<WallClock> WallClockAt(WallTime t) { return std::make_shared<stoppedWallClock>(t); }

std::shared_ptr<WallClock> WallClockReading(std::function<WallTime()> now) {
  return std::make_shared<readingWallClock>(std::move(now));
}

std::shared_ptr<WallClock> BorrowedWallClock(WallClock& clock) {
  // Aliasing an empty owner gives a pointer that has no control block: dropping the last copy
  // deletes nothing.
  return std::shared_ptr<WallClock>(std::shared_ptr<void>(), &clock);
}

std::shared_ptr<WallClock> SharedSystemWallClock() { return BorrowedWallClock(SystemWallClock()); }

}  // namespace continuous
