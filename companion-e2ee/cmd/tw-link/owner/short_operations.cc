/*
 * Answers the owner's short requests: status, application call, disconnect, handover, activate and
 * capture. Each handler except activate first resolves the request's session id through
 * selectedSession, and each writes its outcome to the caller's writer, so a failure reaches the
 * client as a reply and not as an error. The returned AfterDelivery is empty except after an
 * application request that turned out terminal, where it carries the work that must wait for
 * delivery.
 */
#include <chrono>

#include "base/jsonrecord/record.h"
#include "companion-e2ee/cmd/tw-link/owner/agent_broker.h"
#include "companion-e2ee/cmd/tw-link/owner/agent_ipc_reply.h"
#include "companion-e2ee/cmd/tw-link/owner/terminal_delivery.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace twlink {
namespace {

// The largest agent request a short command may send.
constexpr size_t kMaxRequestPayload = 49152;
// How long the registry may take to hand a session over.
constexpr std::chrono::seconds kHandoverBound{120};

// Turns an error into the reply "unavailable" with the error's message as the reason.
agentIPCReply Unavailable(const base::Error& error) {
  return {.state = "unavailable", .reason = error.Message()};
}

}  // namespace

// Version and source commit go into the reply whatever the session lookup gives, so a client can
// identify the owner even when no session exists.
agentBroker::AfterDelivery agentBroker::handleStatus(const agentIPCRequest& request,
                                                     base::Writer& out) {
  agentIPCReply reply{.version = settings_.identity.Version,
                      .source_commit = settings_.identity.SourceCommit};
  base::Result<std::shared_ptr<OwnerSession>> session = selectedSession(request.session_id);
  if (session) {
    const guiSessionFields& fields = (*session)->Fields();
    reply.state = "connected";
    reply.session_id = fields.SessionID;
    reply.endpoint = fields.Endpoint;
    reply.transport = fields.Transport;
    // Having no session is a normal state and gives "idle" without a reason; another lookup error
    // gives "unavailable" with its message.
    reply.expires_at = fields.ExpiresAt;
  } else if (base::Is(session.error(), ErrNoActiveSession)) {
    reply.state = "idle";
  } else {
    reply.state = "unavailable";
    reply.reason = session.error().Message();
  }
  writeAgentJSON(out, reply);
  return {};
}

// Checks the payload before it looks for a session, so a malformed request is "rejected" even when
// no session is active. A payload of 49152 bytes passes the size test and one of 49153 does not;
// an empty one is refused too.
agentBroker::AfterDelivery agentBroker::handleApplicationRequest(const agentIPCRequest& request,
                                                                 base::Writer& out) {
  const std::string& payload = request.payload.text;
  if (payload.empty() || payload.size() > kMaxRequestPayload ||
      !jsonrecord::ReadRaw(payload, jsonrecord::Policy::kStrict)) {
    writeRejected(out, "rejected", "bounded_json_required");
    return {};
  }
  base::Result<std::shared_ptr<OwnerSession>> session = selectedSession(request.session_id);
  if (!session) {
    writeAgentJSON(out, Unavailable(session.error()));
    return {};
  }
  bool terminal = false;
  base::Result<std::string> result;
  {
    // Requests for one session run one at a time under its execution lock. The scope ends before
    // the reply is written, so the write does not hold up the next request.
    std::lock_guard execution((*session)->agentExecution());
    result = executeAgentRequest(session->get(), payload, terminal);
  }
  if (!result) {
    writeAgentJSON(out, Unavailable(result.error()));
    return {};
  }
  // The line is a copy because the unchanged result may still be moved into the callback below.
  std::string line = *result + "\n";
  (void)out.Write(base::AsBytes(line));
  if (!terminal) return {};
  // The callback owns the session pointer and the reply text, since it runs after this call's
  // locals are gone. Ending the session here instead could cut off the reply that reports it.
  return [kept = *session, reply = std::move(*result)] {
    completeTerminalAfterDelivery(kept->Application(), reply);
  };
}

// The manager is addressed by the fields' ID, while the reply names the session by SessionID; the
// two must not be swapped. A missing manager and a refused disconnect give the same reply.
agentBroker::AfterDelivery agentBroker::handleDisconnect(const agentIPCRequest& request,
                                                         base::Writer& out) {
  base::Result<std::shared_ptr<OwnerSession>> session = selectedSession(request.session_id);
  if (!session) {
    writeAgentJSON(out, Unavailable(session.error()));
  } else if (settings_.manager == nullptr ||
             !settings_.manager->Disconnect((*session)->Fields().ID)) {
    writeRejected(out, "unavailable", "session unavailable");
  } else {
    writeAgentJSON(
        out, agentIPCReply{.state = "disconnecting", .session_id = (*session)->Fields().SessionID});
  }
  return {};
}

// Blocks its thread until the manager's Handover returns, with a context that times out after 120
// seconds on the configured clock, or on the system clock when none is set. A handover that was
// tried and failed is "failed", unlike the "unavailable" of one that could not be started.
agentBroker::AfterDelivery agentBroker::handleHandover(const agentIPCRequest& request,
                                                       base::Writer& out) {
  base::Result<std::shared_ptr<OwnerSession>> session = selectedSession(request.session_id);
  if (!session) {
    writeAgentJSON(out, Unavailable(session.error()));
    return {};
  }
  if (settings_.manager == nullptr) {
    writeRejected(out, "unavailable", "local_gui_unavailable");
    return {};
  }
  const guiSessionFields& fields = (*session)->Fields();
  continuous::Clock& clock = settings_.clock ? *settings_.clock : *continuous::SystemClock();
  auto [ctx, cancel] = continuous::WithTimeout(clock, base::Context::Background(), kHandoverBound);
  base::Status handed = settings_.manager->Handover(ctx, fields.ID);
  // Ends the timeout context as soon as the result is known, so that it does not stay pending for
  // the rest of the bound.
  cancel();
  if (!handed) {
    writeAgentJSON(out, agentIPCReply{.state = "failed",
                                      .reason = handed.error().Message(),
                                      .session_id = fields.SessionID});
  } else {
    writeAgentJSON(out, agentIPCReply{.state = "completed", .session_id = fields.SessionID});
  }
  return {};
}

// Needs no session and ignores the request. The manager is tested before it is used, and native
// activation is called only where it exists.
agentBroker::AfterDelivery agentBroker::handleActivate(const agentIPCRequest&, base::Writer& out) {
  if (settings_.manager == nullptr) {
    writeRejected(out, "unavailable", "local_gui_unavailable");
  } else if (!settings_.manager->HasNativeActivate()) {
    writeRejected(out, "unavailable", "native GUI activation unavailable");
  } else if (base::Status shown = settings_.manager->nativeActivate(); !shown) {
    writeAgentJSON(out, Unavailable(shown.error()));
  } else {
    writeAgentJSON(out, agentIPCReply{.state = "gui_visible"});
  }
  return {};
}

// Each lookup error, and a session without an application, becomes "no_active_session"; the
// underlying message is not passed on. Target, format and output are checked before the capture
// starts.
agentBroker::AfterDelivery agentBroker::handleCapture(const agentIPCRequest& request,
                                                      base::Writer& out) {
  base::Result<std::shared_ptr<OwnerSession>> session = selectedSession(request.session_id);
  OwnerApplicationSession* application = session ? (*session)->Application() : nullptr;
  if (application == nullptr) {
    writeRejected(out, "unavailable", "no_active_session");
    return {};
  }
  if (!validCaptureRequest(request.target, request.format, request.output)) {
    writeRejected(out, "rejected", "invalid_capture_request");
    return {};
  }
  // What the pipeline wrote goes out only when it succeeded, so a failure is one clean line.
  base::StringWriter written;
  base::Status captured =
      capture(application, request.target, request.format, request.output, written);
  if (!captured) {
    writeAgentJSON(out, Unavailable(captured.error()));
  } else {
    (void)out.Write(base::AsBytes(written.Text()));
  }
  return {};
}

}  // namespace twlink
