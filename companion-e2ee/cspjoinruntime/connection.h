#ifndef COMPANION_E2EE_CSPJOINRUNTIME_CONNECTION_H_
#define COMPANION_E2EE_CSPJOINRUNTIME_CONNECTION_H_

// The least that the join and login runs ask of a connection to a Companion: a blocking byte
// stream whose reads and writes fail once a deadline on the wall clock has passed. A TCP socket,
// a relay stream and the carrier connections meet it; the runs read and write frames on it
// directly and leave it open, to the caller, on every exit.

#include <chrono>

#include "base/io.h"
#include "base/result.h"
#include "streaming-worker/continuous/clock.h"

namespace cspjoinruntime {

class Connection : public base::Reader, public base::Writer {
 public:
  // Bounds every later read and write, pending ones included; the zero time removes the bound.
  virtual base::Status SetDeadline(continuous::WallTime deadline) = 0;
};

// A run's whole deadline: a time-out from 1 ns to 300 s is kept, anything else is 300 s.
std::chrono::nanoseconds RuntimeTimeout(std::chrono::nanoseconds timeout);

// Sets the deadline of one run on the connection and clears it again when the run leaves,
// whatever the outcome.
class DeadlineScope {
 public:
  DeadlineScope() = default;
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;
  ~DeadlineScope();

  // The wall clock's present time plus RuntimeTimeout(timeout); the connection's own error when
  // it refuses, and then nothing is cleared later.
  base::Status Set(Connection& connection, std::chrono::nanoseconds timeout);

 private:
  Connection* connection_ = nullptr;
};

}  // namespace cspjoinruntime

#endif  // COMPANION_E2EE_CSPJOINRUNTIME_CONNECTION_H_
