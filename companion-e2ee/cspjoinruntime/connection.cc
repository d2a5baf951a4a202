/*
 * Limits a run's time on a connection by turning a relative time-out into one wall-clock deadline,
 * which the scope's destructor removes again.
 */
#include "companion-e2ee/cspjoinruntime/connection.h"

#include "streaming-worker/continuous/wall_clock.h"

namespace cspjoinruntime {

std::chrono::nanoseconds RuntimeTimeout(std::chrono::nanoseconds timeout) {
  constexpr std::chrono::nanoseconds kDefault = std::chrono::seconds(300);
  // Zero and negative values become 300 s, and so does 301 s; a caller can shorten the limit but
  // not lift it.
  if (timeout < std::chrono::nanoseconds(1) || timeout > kDefault) return kDefault;
  return timeout;
}

DeadlineScope::~DeadlineScope() {
  // Clearing is best effort: the run's own outcome is what the caller learns.
  if (connection_ != nullptr) (void)connection_->SetDeadline(continuous::WallTime());
}

base::Status DeadlineScope::Set(Connection& connection, std::chrono::nanoseconds timeout) {
  const continuous::WallTime deadline =
      continuous::SystemWallClock().Now() + RuntimeTimeout(timeout);
  TW_RETURN_IF_ERROR(connection.SetDeadline(deadline));
  connection_ = &connection;
  return base::Ok();
}

}  // namespace cspjoinruntime
