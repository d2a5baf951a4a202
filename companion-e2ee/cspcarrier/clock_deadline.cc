/*
 * Puts one time limit on a connection in two ways: as a point handed to the connection's own
 * setter, and as an expiry callback on the returned deadline that closes it.
 */
#include "companion-e2ee/cspcarrier/clock_deadline.h"

#include <utility>

namespace cspcarrier {

base::Result<continuous::IoDeadline> SetDeadlineAfter(Connection& connection, Deadlines which,
                                                      continuous::Clock& clock,
                                                      std::chrono::nanoseconds d,
                                                      std::optional<TimePoint> sooner) {
  continuous::IoDeadline deadline = continuous::IoDeadline::After(clock, d);
  const std::optional<TimePoint> point = deadline.SteadyPointBefore(sooner);
  base::Status set = which == Deadlines::kRead    ? connection.SetReadDeadline(point)
                     : which == Deadlines::kWrite ? connection.SetWriteDeadline(point)
                                                  : connection.SetDeadline(point);
  // Returning here leaves no callback registered, so a failed setter does not lead to a later
  // close.
  if (!set) return base::Fail(set.error());
  deadline.OnExpiry([&connection] { (void)connection.Close(); });
  return deadline;
}

}  // namespace cspcarrier
