/*
 * Carries application calls to whichever canonical service the session currently holds, while a
 * handover can swap that service underneath. A bounded call passes its argument checks, starts or
 * joins a time budget, enters the gate that counts it, and reaches the service with the time that
 * is left; an unbounded call starts at the gate. A handover reserves the gate, may activate a
 * direct identity, and then finishes by committing a new service or keeping the old one. Activity
 * changes are announced after the session's lock is released.
 */
#include "companion-e2ee/cmd/tw-link/sessions/application_session.h"

#include "base/jsonrecord/record.h"

namespace twlink {

using std::chrono::nanoseconds;

base::Result<std::pair<base::Context, base::CancelFunc>> localCallBudget(
    const std::shared_ptr<continuous::Clock>& clock, const base::Context& ctx,
    nanoseconds timeout) {
  if (ctx.Done()) return base::Fail(ErrLocalCallCancelled);
  if (ctx.Value(localCallBudgetKey)) {
    // The release does nothing here, so a nested call that returns cannot end the budget its outer
    // call is still using.
    return std::pair<base::Context, base::CancelFunc>{ctx, [] {}};
  }
  base::Result<std::shared_ptr<cspcontinuous::Limit>> limit = cspcontinuous::newLimit(clock, timeout);
  if (!limit) return base::Fail(limit.error());
  auto bounded = (*limit)->Context(ctx);
  if (!bounded) return base::Fail(bounded.error());
  // The key is added on top of the bounded context, so nested calls inherit both the time limit
  // and the means to find it.
  base::Context carrying = base::Context::WithValue(
      bounded->first, localCallBudgetKey, std::make_shared<const localBudget>(localBudget{*limit}));
  return std::pair<base::Context, base::CancelFunc>{std::move(carrying), std::move(bounded->second)};
}

linkapi::Result callCanonicalWithTimeout(const base::Context& ctx, canonicalService* service,
                                         nanoseconds timeout, const linkapi::Call& call) {
  if (timeout == nanoseconds::zero()) {
    if (service == nullptr) return linkapi::Failed(call.request_id, kLocalTimeUnavailable);
    return service->Call(ctx, call);
  }
  // Time spent since the budget began counts against this call: with a 30 s timeout and 12 s left,
  // the service gets 12 s. An expired budget is reported as an invalid deadline, even if the
  // context is done as well.
  if (std::shared_ptr<const localBudget> budget = ctx.Value(localCallBudgetKey)) {
    base::Result<nanoseconds> left = budget->limit->RemainingChecked();
    if (!left) {
      const bool expired = base::Is(left.error(), cspcontinuous::ErrContinuousLifetimeExpired);
      return linkapi::Failed(call.request_id,
                             expired ? kLocalDeadlineInvalid : kLocalTimeUnavailable);
    }
    timeout = std::min(timeout, *left);
  }
  if (ctx.Done()) return linkapi::Failed(call.request_id, kLocalCallCancelled);
  // The cast yields null both for a null service and for one without bounded calls, so either ends
  // as time unavailable instead of running without a limit.
  auto* bounded = dynamic_cast<boundedCanonicalService*>(service);
  if (bounded == nullptr) return linkapi::Failed(call.request_id, kLocalTimeUnavailable);
  return bounded->CallWithTimeout(ctx, call, timeout);
}

linkapi::Result boundedCall(const std::shared_ptr<continuous::Clock>& clock,
                            const base::Context& ctx, const linkapi::Call& call,
                            nanoseconds timeout,
                            const std::function<linkapi::Result(const base::Context&)>& run) {
  // Accepts 1 ns up to and including 300 s. Zero must not pass, since further down it means
  // unbounded. A call that already has a deadline or an application binding is refused before a
  // budget is started.
  if (timeout < nanoseconds(1) || timeout > kLocalCallTimeoutMax || !call.deadline.empty() ||
      call.application_binding) {
    return linkapi::Failed(call.request_id, kLocalDeadlineInvalid);
  }
  auto budget = localCallBudget(clock, ctx, timeout);
  if (!budget) {
    return linkapi::Failed(call.request_id, ctx.Done() ? kLocalCallCancelled : kLocalTimeUnavailable);
  }
  linkapi::Result result = run(budget->first);
  budget->second();
  return result;
}

linkApplicationSession::linkApplicationSession(linkIdentity identity,
                                               std::shared_ptr<canonicalService> service,
                                               std::shared_ptr<continuous::Clock> clock)
    : clock_(std::move(clock)), identity_(std::move(identity)), service_(std::move(service)) {
  // Both signals derive from the background context, so they end through their own cancel
  // functions and not with some caller's context.
  std::tie(direct_handover_, close_direct_handover_) =
      base::Context::WithCancel(base::Context::Background());
  std::tie(terminal_, close_terminal_) = base::Context::WithCancel(base::Context::Background());
}

linkIdentity linkApplicationSession::Identity() const {
  std::lock_guard lock(mu_);
  return identity_;
}

void linkApplicationSession::setDiagnostics(std::shared_ptr<linkDiagnostics> diagnostics) {
  std::lock_guard lock(mu_);
  diagnostics_ = std::move(diagnostics);
}

std::shared_ptr<linkDiagnostics> linkApplicationSession::Diagnostics() const {
  std::lock_guard lock(mu_);
  return diagnostics_;
}

// Prefers the service's own measure and otherwise subtracts `now` from the identity's expiry: an
// expiry 90 s ahead gives 90 s. A negative remainder, a past expiry or unreadable text gives zero.
// The service is asked after the lock is released.
nanoseconds linkApplicationSession::remainingAt(continuous::WallTime now) const {
  std::shared_ptr<canonicalService> service;
  std::string expires_at;
  {
    std::lock_guard lock(mu_);
    service = service_;
    expires_at = identity_.ExpiresAt;
  }
  if (auto* remaining = dynamic_cast<remainingCanonicalService*>(service.get())) {
    return std::max(remaining->Remaining(), nanoseconds::zero());
  }
  std::optional<continuous::WallTime> expiry = linkapi::ParseTime(expires_at);
  if (!expiry || *expiry < now) return nanoseconds::zero();
  return *expiry - now;
}

void linkApplicationSession::completeTerminal(std::string_view operation,
                                              const linkapi::Result& result) {
  // A `session_end` that did not complete leaves the session open, and repeated completions signal
  // once.
  if (operation != "session_end" || result.state != linkapi::kStateCompleted) return;
  std::call_once(terminal_once_, [this] { close_terminal_(); });
}

void linkApplicationSession::completeTerminal(std::string_view operation,
                                              const completedResultMembers& result) {
  completeTerminal(operation, linkapi::Result{.state = result.state});
}

// Discovery and catalog reads skip the gate, so they are neither counted nor refused during a
// handover.
base::Result<agentapi::Discovery> linkApplicationSession::Discovery() {
  return currentService()->Discovery();
}

base::Result<agentapi::CatalogDocument> linkApplicationSession::Catalog(std::string_view id) {
  return currentService()->Catalog(id);
}

linkapi::Result linkApplicationSession::Call(const base::Context& ctx, const linkapi::Call& c) {
  return call(ctx, c, nanoseconds::zero());
}

linkapi::Result linkApplicationSession::CallWithTimeout(const base::Context& ctx,
                                                        const linkapi::Call& c,
                                                        nanoseconds timeout) {
  // `call` receives the full timeout; the shortening happens later, from the budget in `bounded`.
  return boundedCall(clock_, ctx, c, timeout,
                     [&](const base::Context& bounded) { return call(bounded, c, timeout); });
}

linkapi::Result linkApplicationSession::call(const base::Context& ctx, const linkapi::Call& c,
                                             nanoseconds timeout) {
  std::shared_ptr<canonicalService> service;
  linkapi::LiveHandoverFunction live_handover;
  {
    std::lock_guard lock(mu_);
    // The gate check, the choice of service and the count share one lock hold. Otherwise a
    // handover could reserve between the check and the increment and miss this call.
    if (handover_) return linkapi::Failed(c.request_id, kHandoverInProgress);
    service = service_;
    live_handover = live_handover_;
    ++in_flight_;
  }
  notifyActivity();
  // Takes the call out of the count on every return path. The inner scope releases `mu_` before
  // `notifyActivity`, which locks it again and would deadlock.
  struct leave {
    linkApplicationSession* session;
    ~leave() {
      {
        std::lock_guard lock(session->mu_);
        --session->in_flight_;
      }
      session->notifyActivity();
    }
  } on_return{this};
  base::Context routed = ctx;
  if (c.operation == "mobile_companion_handover" && live_handover) {
    routed = linkapi::WithLiveHandoverExecution(ctx, std::move(live_handover));
  }
  // The local shared pointer keeps this service alive until the call returns, even if a handover
  // commits another one meanwhile.
  return callCanonicalWithTimeout(routed, service.get(), timeout, c);
}

std::shared_ptr<canonicalService> linkApplicationSession::currentService() const {
  std::lock_guard lock(mu_);
  return service_;
}

bool linkApplicationSession::reserveHandoverWithInFlight(int64_t expected) {
  {
    std::lock_guard lock(mu_);
    // The count must match exactly. With `expected` 1, a handover can begin while one call is
    // running, but a second call in flight makes it fail with nothing changed.
    if (handover_ || in_flight_ != expected) return false;
    handover_ = true;
  }
  notifyActivity();
  return true;
}

bool linkApplicationSession::finishHandover(std::shared_ptr<canonicalService> service, bool commit) {
  {
    std::lock_guard lock(mu_);
    // A commit without a service is refused and leaves the gate closed, so the caller must still
    // finish again, with a service or with `commit` false, before calls are admitted.
    if (!handover_ || (commit && !service)) return false;
    if (commit) service_ = std::move(service);
    handover_ = false;
  }
  notifyActivity();
  return true;
}

// Works only between reserving and finishing a handover, and once per session because
// `direct_done_` is never cleared. On refusal no field changes; an empty expiry is accepted. The
// comparison code stays as it was.
bool linkApplicationSession::activateDirectHandover(std::string session_id, std::string endpoint,
                                                    std::string expires_at, std::string transport,
                                                    std::optional<base::Context> done) {
  std::lock_guard lock(mu_);
  if (!handover_ || direct_done_ || !done || session_id.empty() || endpoint.empty() ||
      transport.empty()) {
    return false;
  }
  identity_.SessionID = std::move(session_id);
  identity_.Endpoint = std::move(endpoint);
  identity_.ExpiresAt = std::move(expires_at);
  identity_.Transport = std::move(transport);
  direct_done_ = std::move(done);
  // Signalled after the fields are set, so a waiter that then asks for the identity gets the new
  // one.
  close_direct_handover_();
  return true;
}

std::pair<bool, std::optional<base::Context>> linkApplicationSession::directHandoverState() const {
  std::lock_guard lock(mu_);
  return {direct_done_.has_value(), direct_done_};
}

// Both values come from one lock hold, so they describe the same moment.
std::pair<int64_t, bool> linkApplicationSession::handoverActivity() const {
  std::lock_guard lock(mu_);
  return {in_flight_, handover_};
}

void linkApplicationSession::setActivityListener(std::function<void()> listener) {
  std::lock_guard lock(mu_);
  on_activity_ = std::move(listener);
}

void linkApplicationSession::setLiveHandover(linkapi::LiveHandoverFunction hook) {
  std::lock_guard lock(mu_);
  live_handover_ = std::move(hook);
}

void linkApplicationSession::notifyActivity() {
  std::function<void()> listener;
  {
    std::lock_guard lock(mu_);
    // Running a copy lets the listener query this session or replace itself without deadlock. A
    // listener that was just replaced may still run once more from a copy taken earlier.
    listener = on_activity_;
  }
  if (listener) listener();
}

base::Result<std::string> linkApplicationSession::DiscoveryJSON() {
  base::Result<agentapi::Discovery> discovery = Discovery();
  if (!discovery) return base::Fail(discovery.error());
  return jsonrecord::WriteConventional(*discovery);
}

base::Result<std::string> linkApplicationSession::CallJSON(const base::Context& ctx,
                                                           std::string_view bytes) {
  base::Result<linkapi::Call> decoded = linkapi::ReadCall(bytes);
  // Undecodable bytes, or a call without a request id or operation, give an error. Later refusals,
  // such as a handover in progress, are written out as ordinary results.
  if (!decoded || decoded->request_id.empty() || decoded->operation.empty()) {
    return base::Fail(ErrCanonicalCallRequired);
  }
  return linkapi::WriteResult(call(ctx, *decoded, nanoseconds::zero()));
}

}  // namespace twlink
