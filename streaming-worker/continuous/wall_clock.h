#ifndef STREAMING_WORKER_CONTINUOUS_WALL_CLOCK_H_
#define STREAMING_WORKER_CONTINUOUS_WALL_CLOCK_H_

#include <functional>
#include <memory>

#include "streaming-worker/continuous/clock.h"

namespace continuous {

// The device's wall clock: the current UTC time as the user or the network last set it. It dates
// what people and records see (log lines, trash entries, creation times, the moment a signed
// time is checked against); durations, deadlines and freshness windows are never measured on it
// but on Clock. Components take a WallClock rather than reading the time themselves, so tests
// can set a FakeWallClock instead. Implementations may be read from any thread.
class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual WallTime Now() = 0;
};

// The system's wall clock.
WallClock& SystemWallClock();
// `clock` for those that keep the clock they are handed, without owning it: for a clock that
// outlives them (the system's, a test's).
std::shared_ptr<WallClock> BorrowedWallClock(WallClock& clock);
// The system's wall clock as BorrowedWallClock gives it.
std::shared_ptr<WallClock> SharedSystemWallClock();
// A wall clock stopped at `t`: for decisions that must all be judged at one instant taken
// before (an anchor, a bound of an authenticated time) rather than at the device's time.
std::shared_ptr<WallClock> WallClockAt(WallTime t);
// A wall clock whose readings are `now`'s: for a time another component keeps (a package's
// Registry time) handed to those that take a WallClock.
std::shared_ptr<WallClock> WallClockReading(std::function<WallTime()> now);

}  // namespace continuous

#endif  // STREAMING_WORKER_CONTINUOUS_WALL_CLOCK_H_
