#ifndef COMPANION_E2EE_CSPCARRIER_CLOCK_DEADLINE_H_
#define COMPANION_E2EE_CSPCARRIER_CLOCK_DEADLINE_H_

#include <chrono>
#include <optional>

#include "base/result.h"
#include "companion-e2ee/cspcarrier/connection.h"
#include "streaming-worker/continuous/clock.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace cspcarrier {

// Which of a connection's deadlines a call sets.
enum class Deadlines { kRead, kWrite, kBoth };

// Sets `which` deadlines of `connection` `d` from now on `clock`, or at `sooner` when that comes
// first, and returns the deadline taken (continuous::IoDeadline), which the caller holds while the
// bound work runs. On a real-time clock the connection keeps the steady point and fails the work
// with ErrTimeout there; on a stepped clock it keeps only `sooner`, and the returned deadline
// closes the connection once the clock reaches its time. The connection must outlive it. Fails as
// the connection's own setter does.
base::Result<continuous::IoDeadline> SetDeadlineAfter(Connection& connection, Deadlines which,
                                                      continuous::Clock& clock,
                                                      std::chrono::nanoseconds d,
                                                      std::optional<TimePoint> sooner = {});

}  // namespace cspcarrier

#endif  // COMPANION_E2EE_CSPCARRIER_CLOCK_DEADLINE_H_
