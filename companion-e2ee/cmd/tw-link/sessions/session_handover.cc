// The handover of a Mobile-mediated session to its direct Companion session: started by the
// window or the broker (Handover) or by an agent's own "mobile_companion_handover" call
// (handoverFromCall); both reserve the application session's gate and run handoverReserved.

#include "companion-e2ee/cmd/tw-link/owner/gui_token.h"
#include "companion-e2ee/cmd/tw-link/sessions/session_registry.h"

namespace twlink {

namespace {

constexpr std::string_view kHandoverCompleted =
    R"({"ok":true,"code":"HANDOVER_COMPLETED","handover_verified":true,"endpoint":"companion","route":"direct"})";

linkapi::Result handoverFailed(std::string_view code, std::string_view message, bool retryable,
                               std::string_view effect) {
  return linkapi::Failed("", code, message, retryable, effect);
}

}  // namespace

base::Status linkRuntime::Handover(const base::Context& ctx, std::string_view id) {
  std::shared_ptr<guiSession> session = Session(id);
  if (!session || !session->application()) {
    return base::Fail("gewählte Sitzung nicht mehr verfügbar");
  }
  std::shared_ptr<liveHandoverService> service;
  {
    std::unique_lock execution(session->agentExecution(), std::try_to_lock);
    if (!execution.owns_lock()) {
      return base::Fail("Agent arbeitet noch; Übergabe später erneut versuchen");
    }
    service = std::dynamic_pointer_cast<liveHandoverService>(session->application()->currentService());
    if (!service || !session->application()->reserveHandoverWithInFlight(0)) {
      return base::Fail("diese Sitzung kann gerade nicht übergeben werden");
    }
  }
  return handoverReserved(ctx, session, service);
}

linkapi::Result linkRuntime::handoverFromCall(const base::Context& ctx,
                                              const std::shared_ptr<guiSession>& session) {
  {
    std::lock_guard lock(mu_);
    if (!registeredLocked(session) || !session->application()) {
      return handoverFailed("SESSION_UNAVAILABLE", "Selected Link session is no longer available",
                            false, linkapi::kEffectNotExecuted);
    }
  }
  auto service =
      std::dynamic_pointer_cast<liveHandoverService>(session->application()->currentService());
  if (!service) {
    return handoverFailed("HANDOVER_UNAVAILABLE",
                          "This session has no Mobile-owned Companion to hand over", false,
                          linkapi::kEffectNotExecuted);
  }
  if (!session->application()->reserveHandoverWithInFlight(1)) {
    return handoverFailed("HANDOVER_BUSY", "Another call or handover is still active", true,
                          linkapi::kEffectNotExecuted);
  }
  if (!handoverReserved(ctx, session, service)) {
    return handoverFailed(
        "HANDOVER_NOT_COMPLETED",
        "Companion takeover was not confirmed; inspect the selected session before retrying",
        false, linkapi::kEffectUnknown);
  }
  linkapi::Result done{.state = std::string(linkapi::kStateCompleted)};
  done.result.text = std::string(kHandoverCompleted);
  done.context = linkapi::ContextDelta{.endpoint = "companion", .route = "direct"};
  return done;
}

base::Status linkRuntime::handoverReserved(const base::Context& ctx,
                                           const std::shared_ptr<guiSession>& session,
                                           const std::shared_ptr<liveHandoverService>& service) {
  const std::shared_ptr<linkApplicationSession>& application = session->application();
  bool committed = false;
  struct abandon {
    const std::shared_ptr<liveHandoverService>& service;
    const std::shared_ptr<linkApplicationSession>& application;
    const bool& committed;
    ~abandon() {
      if (committed) return;
      if (auto hybrid = std::dynamic_pointer_cast<hybridCompanionService>(service)) {
        hybrid->abortLiveHandover();
      }
      application->finishHandover(nullptr, false);
    }
  } on_failure{service, application, committed};

  // The handover context ends with the caller's, on every way out, and when the session's
  // lifetime ends first.
  auto [handover, cancel] = base::Context::WithCancel(ctx);
  struct cancelOnExit {
    base::CancelFunc& cancel;
    ~cancelOnExit() { cancel(); }
  } cancel_on_exit{cancel};
  const base::Context lifetime = session->Lifetime();
  base::Subscription lifetime_watch = lifetime.OnDone(cancel);

  auto prepared = service->prepareLiveHandover(handover);
  if (!prepared) return base::Fail(prepared.error());
  const auto& [info, direct_done] = *prepared;
  if (lifetime.Done()) return base::Fail("Sitzung während der Übergabe beendet");
  if (direct_done.Done()) return base::Fail("direkter Companion-Kanal vor der Übergabe beendet");
  {
    std::lock_guard lock(mu_);
    if (!registeredLocked(session) || handover.Done()) {
      return base::Fail("Sitzung während der Übergabe beendet");
    }
  }
  base::Result<csplinkruntime::ProductSessionInfo> commit = service->commitLiveHandover();
  if (!commit || commit->SessionID != info.SessionID || commit->Endpoint != info.Endpoint) {
    return base::Fail("direkter Companion-Kanal konnte nicht übernommen werden");
  }
  if (!application->activateDirectHandover(commit->SessionID, commit->Endpoint, commit->ExpiresAt,
                                           commit->Transport, direct_done)) {
    return base::Fail("direkte Sitzungsüberwachung konnte nicht aktiviert werden");
  }
  {
    std::lock_guard lock(mu_);
    if (registeredLocked(session)) {
      std::lock_guard identity(session->fields_mu_);
      session->fields_.SessionID = commit->SessionID;
      session->fields_.Endpoint = commit->Endpoint;
      session->fields_.Transport = commit->Transport;
      session->fields_.ExpiresAt = commit->ExpiresAt;
      session->fields_.ComputerID = endpointComputerID(commit->Endpoint);
      notifyLocked();
    }
  }
  if (!application->finishHandover(service, true)) {
    return base::Fail("direkte Übergabe konnte nicht abschließend bestätigt werden");
  }
  committed = true;
  service->retireMobileRoute();
  return base::Ok();
}

}  // namespace twlink
