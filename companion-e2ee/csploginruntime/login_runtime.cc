/*
 * Drives the agent's half of a login in lock step over one connection. Each payload read goes to
 * the client, and what the client returns is written before the next read, so the order of calls
 * here is the protocol order. A rejected payload and a failed write share one text per step, while
 * most failed reads return the reader's own error.
 */
#include "companion-e2ee/csploginruntime/login_runtime.h"

#include "companion-e2ee/cspwire/frame.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace csploginruntime {

base::Result<std::unique_ptr<csplogin::SecureChannel>> RunAgent(
    Connection* connection, csploginflow::Client* client, std::chrono::nanoseconds timeout,
    const std::function<continuous::WallTime()>& now) {
  if (connection == nullptr || client == nullptr) {
    return base::Fail("Agent login runtime configuration rejected");
  }
  // Lives until the function returns, so the deadline is cleared on failures too.
  cspjoinruntime::DeadlineScope deadline;
  TW_RETURN_IF_ERROR(deadline.Set(*connection, timeout));
  const continuous::WallTime issued = now ? now() : continuous::SystemWallClock().Now();

  auto intent = client->BuildIntent(issued);
  if (!intent || !cspwire::WriteFrame(connection, 0x31, *intent)) {
    return base::Fail("Agent login intent transport failed");
  }
  TW_ASSIGN_OR_RETURN(cspwire::Frame offer, cspwire::ReadExpectedFrame(connection, 0x32));
  auto ke1 = client->AcceptOffer(offer.Payload);
  if (!ke1 || !cspwire::WriteFrame(connection, 0x33, *ke1)) {
    return base::Fail("Agent login KE1 transport failed");
  }
  TW_ASSIGN_OR_RETURN(cspwire::Frame ke2, cspwire::ReadExpectedFrame(connection, 0x34));
  auto opaque = client->ConsumeKE2(ke2.Payload);
  if (!opaque || !cspwire::WriteFrame(connection, 0x35, opaque->KE3) ||
      !cspwire::WriteFrame(connection, 0x36, opaque->AgentBind)) {
    return base::Fail("Agent login OPAQUE transport failed");
  }
  TW_ASSIGN_OR_RETURN(cspwire::Frame companion_bind, cspwire::ReadExpectedFrame(connection, 0x36));
  auto finished = client->ReceiveCompanionBind(companion_bind.Payload);
  if (!finished || !cspwire::WriteFrame(connection, 0x36, *finished)) {
    return base::Fail("Agent login PoP transport failed");
  }
  {
    // Here even a failed read gets the step's text. Only ErrLoginRecoveryUnavailable passes
    // through, because the caller needs it to go on to a normal retry.
    constexpr const char* kReconciliation = "Agent login reconciliation failed";
    auto frame = cspwire::ReadExpectedFrame(connection, 0x36);
    if (!frame) return base::Fail(kReconciliation);
    base::Status reconciled = client->ReceiveReconciliation(frame->Payload);
    if (!reconciled) {
      if (reconciled.error().SameAs(csploginflow::ErrLoginRecoveryUnavailable)) {
        return base::Fail(reconciled.error());
      }
      return base::Fail(kReconciliation);
    }
  }
  TW_ASSIGN_OR_RETURN(cspwire::Frame ready, cspwire::ReadExpectedFrame(connection, 0x36));
  auto ack = client->ReceiveReady(ready.Payload);
  if (!ack || !cspwire::WriteFrame(connection, 0x36, *ack)) {
    return base::Fail("Agent login ack transport failed");
  }
  TW_ASSIGN_OR_RETURN(cspwire::Frame committed, cspwire::ReadExpectedFrame(connection, 0x36));
  // The local commit happens inside this call, and the client's own error reaches the caller
  // unchanged.
  return client->ReceiveCommitted(committed.Payload);
}

}  // namespace csploginruntime
