/*
 * Runs the agent's side of an enrollment over a connection as three strict exchanges: consent,
 * registration response and authorized receipt. Each reads one frame, lets the agent turn it into
 * an answer and writes that back. One deadline covers them all. Afterwards the agent is closed
 * whatever the outcome, and the login continuation is either handed to the caller or closed here.
 */
#include "companion-e2ee/cspjoinruntime/enrollment_runtime.h"

#include "companion-e2ee/cspwire/frame.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace cspjoinruntime {
namespace {

continuous::WallTime WallNow() { return continuous::SystemWallClock().Now(); }

// One exchange: the Companion's message in, the agent's sealed answer out. Reading errors pass
// unchanged; every other failure is the step's text.
template <typename Step>
base::Status Exchange(Connection* connection, const char* text, Step step) {
  TW_ASSIGN_OR_RETURN(cspwire::Frame frame, cspwire::ReadExpectedFrame(connection, 0x20));
  // The clock is read after the blocking read, so the step judges the message by its arrival and
  // not by when the wait began.
  auto answer = step(frame.Payload, WallNow());
  // If the step fails, nothing is written to the Companion.
  if (!answer || !cspwire::WriteFrame(connection, 0x20, *answer)) return base::Fail(text);
  return base::Ok();
}

base::Result<cspagentvault::LoginContinuation> Steps(Connection* connection,
                                                     cspenrollflow::Agent& agent,
                                                     std::chrono::nanoseconds timeout) {
  DeadlineScope deadline;
  TW_RETURN_IF_ERROR(deadline.Set(*connection, timeout));
  TW_RETURN_IF_ERROR(Exchange(connection, "Agent enrollment request transport failed",
                              [&](base::ByteSpan m, continuous::WallTime now) {
                                return agent.ReceiveConsent(m, now);
                              }));
  TW_RETURN_IF_ERROR(Exchange(connection, "Agent enrollment upload transport failed",
                              [&](base::ByteSpan m, continuous::WallTime now) {
                                return agent.ReceiveRegistrationResponse(m, now);
                              }));
  TW_RETURN_IF_ERROR(Exchange(connection, "Agent enrollment receipt transport failed",
                              [&](base::ByteSpan m, continuous::WallTime now) {
                                return agent.ReceiveAuthorizedReceipt(m, now);
                              }));
  // Runs only once the answer to the receipt has been written, since it records that the
  // acknowledgement was sent. The continuation is taken after that.
  if (!agent.ConfirmAuthorizedAckSent(WallNow())) {
    return base::Fail("Agent enrollment ack persistence failed");
  }
  auto continuation = agent.TakeLoginContinuation();
  if (!continuation) return base::Fail("Agent enrollment login continuation unavailable");
  return continuation;
}

base::Result<cspagentvault::LoginContinuation> runAgentEnrollment(
    Connection* connection, cspenrollflow::Agent* agent, std::chrono::nanoseconds timeout,
    bool keep) {
  if (connection == nullptr || agent == nullptr) {
    return base::Fail("Agent enrollment runtime configuration rejected");
  }
  // The deadline is cleared when Steps returns, before the agent is aborted and closed.
  auto result = Steps(connection, *agent, timeout);
  // Abort is for failed runs only and has to come before Close. Its own error is dropped, so the
  // caller sees the one that ended the run.
  if (!result) (void)agent->Abort(WallNow());
  agent->Close();
  // A caller that does not go on to log in gets an empty continuation as its sign of success.
  if (result && !keep) {
    result->Close();
    return cspagentvault::LoginContinuation();
  }
  return result;
}

}  // namespace

base::Status RunAgentEnrollment(Connection* connection, cspenrollflow::Agent* agent,
                                std::chrono::nanoseconds timeout) {
  auto result = runAgentEnrollment(connection, agent, timeout, false);
  if (!result) return base::Fail(result.error());
  return base::Ok();
}

base::Result<cspagentvault::LoginContinuation> RunAgentEnrollmentForLogin(
    Connection* connection, cspenrollflow::Agent* agent, std::chrono::nanoseconds timeout) {
  return runAgentEnrollment(connection, agent, timeout, true);
}

}  // namespace cspjoinruntime
