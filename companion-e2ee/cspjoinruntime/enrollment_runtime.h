#ifndef COMPANION_E2EE_CSPJOINRUNTIME_ENROLLMENT_RUNTIME_H_
#define COMPANION_E2EE_CSPJOINRUNTIME_ENROLLMENT_RUNTIME_H_

// The enrolment runs over the connection of a finished join: the six enrolment messages in
// frames of kind 0x20, sealed by the agent's state machine with the join's Noise transport, one
// deadline for the whole run, and the agent aborted on every failure and closed on every exit.

#include <chrono>

#include "base/result.h"
#include "companion-e2ee/cspagentvault/login_continuation.h"
#include "companion-e2ee/cspenrollflow/agent.h"
#include "companion-e2ee/cspjoinruntime/connection.h"

namespace cspjoinruntime {

// The first join of a local link package: the continuation is closed and none comes back.
base::Status RunAgentEnrollment(Connection* connection, cspenrollflow::Agent* agent,
                                std::chrono::nanoseconds timeout);
// A product join or a LAN direct connection: the continuation of the login that follows.
base::Result<cspagentvault::LoginContinuation> RunAgentEnrollmentForLogin(
    Connection* connection, cspenrollflow::Agent* agent, std::chrono::nanoseconds timeout);

}  // namespace cspjoinruntime

#endif  // COMPANION_E2EE_CSPJOINRUNTIME_ENROLLMENT_RUNTIME_H_
