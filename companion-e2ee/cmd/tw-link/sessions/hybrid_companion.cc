/*
 * Serves Mobile and Companion operations through one service. Companion calls take one of two
 * ways: relayed by the phone and bound to one target, or over a product session of its own that is
 * attached on first use. The choice is held under the mutex and shared by concurrent calls, and
 * calls, listeners and closers run outside that mutex. Once the session is handed over, the
 * Companion answers directly and Mobile operations are refused.
 */
#include "companion-e2ee/cmd/tw-link/sessions/hybrid_companion.h"

#include "base/encoding.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/agentapi/registry.h"
#include "companion-e2ee/cmd/tw-link/sessions/companion_route_records.h"
#include "companion-e2ee/csplinkruntime/product_connect.h"
#include "companion-e2ee/cspwire/frame.h"

namespace twlink {

using std::chrono::nanoseconds;

namespace {

constexpr std::string_view kUnavailable = "COMPANION_ROUTE_UNAVAILABLE";

// For refusals decided before the call itself is forwarded, which is why the effect is "not
// executed" and a retry is allowed.
linkapi::Result routeFailed(const linkapi::Call& call, std::string_view message) {
  return linkapi::Failed(call.request_id, kUnavailable, message, true, linkapi::kEffectNotExecuted);
}

bool startsWith(std::string_view text, std::string_view prefix, size_t at_least) {
  return text.size() >= at_least && text.starts_with(prefix);
}

struct artifactArguments {
  std::string artifact_ref;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("artifact_ref", &artifactArguments::artifact_ref)};
};

agentapi::ProjectionRequest hybridProjection() {
  return agentapi::ProjectionRequest::Fixed("hybrid", std::nullopt);
}

}  // namespace

// The operation name decides first; the three artifact operations are shared by both endpoints and
// go by their reference. So "artifact_read" with "companion:a1" is a Companion call, and with
// "mobile:a1" it stays with the base service.
bool companionCanonicalCall(const linkapi::Call& call) {
  if (startsWith(call.operation, "companion_", 10)) return true;
  if (call.operation != "artifact_stat" && call.operation != "artifact_read" &&
      call.operation != "artifact_release") {
    return false;
  }
  artifactArguments arguments;
  // Unreadable arguments do not make a Companion call; the base service gets them and judges them.
  if (!jsonrecord::ReadLenient(call.arguments.text, arguments)) return false;
  return startsWith(arguments.artifact_ref, "companion:", 10);
}

// Gives the text shown to the user: empty without an error, a fixed explanation for the known
// causes, otherwise the error's own message behind a general sentence.
std::string companionRouteFailure(const std::optional<base::Error>& err) {
  if (!err) return {};
  if (base::Is(*err, csplinkruntime::ErrPreparedReconciliationCompleted)) {
    return "Die unterbrochene Companion-Anmeldung wurde sicher bereinigt. Bitte erneut verbinden "
           "beziehungsweise die Übergabe erneut starten. Die Smartphone-Verbindung bleibt "
           "bestehen.";
  }
  if (base::Is(*err, cspwire::ErrFrameHeaderUnavailable) ||
      base::Is(*err, cspwire::ErrFrameHeaderTruncated)) {
    return "Die Companion-Verbindung endete vor der Anmeldung. Bitte die Freigabe am Ziel prüfen "
           "und erneut versuchen; auch ein Transportabbruch ist möglich. Die "
           "Smartphone-Verbindung bleibt bestehen.";
  }
  // These cases are recognised by their wording, so a changed message falls through to the general
  // sentence.
  const std::string& text = err->Message();
  if (text.find("portable package root") != std::string::npos ||
      text.find("portable package private directory") != std::string::npos) {
    return "Lokales TW-Link-Paket nicht nutzbar: Programm- oder Datenverzeichnis prüfen.";
  }
  return "Companion-Verbindung über das Smartphone fehlgeschlagen: " + text;
}

// Runs one attach under a context of its own and returns the service with a close that ends this
// context. On failure nothing stays open.
base::Result<attachedCompanion> connectOwnedCompanionProduct(
    const base::Context& ctx,
    const std::function<base::Result<attachedCompanion>(const base::Context&)>& attempt) {
  if (!attempt || ctx.Done()) return base::Fail(ErrConnectionContext);
  // The product session outlives the call that attached it, so the attempt's context does not
  // derive from the caller's; of the caller's values it carries the one the product connect
  // reads, the handover attempt token, and the caller's end reaches it only while it runs.
  auto [own, cancel_own] = base::Context::WithCancel(base::Context::Background());
  // Derived from `own`, so cancel_own also ends the context that carries the token.
  base::Context running = own;
  if (auto token = ctx.Value(handoverAttemptContextKey)) {
    running = base::Context::WithValue(own, handoverAttemptContextKey, token);
  }
  base::Subscription coupled = ctx.OnDone(cancel_own);
  base::Result<attachedCompanion> attached = attempt(running);
  // Uncoupled before the caller's state is checked: an end before the check is caught there, and a
  // later one no longer reaches the attached session.
  coupled.Stop();
  // The attempt may succeed just as the caller ends. Nobody would own that session, so it is
  // closed here and the caller's own error is returned.
  if (!attached || ctx.Done()) {
    cancel_own();
    if (attached && attached->close) (void)attached->close();
    if (ctx.Done()) return base::Fail(*ctx.Err());
    return base::Fail(attached.error());
  }
  // The context ends first, then the session's close runs if it has one.
  return attachedCompanion{.service = attached->service,
                           .close = [cancel_own, close = attached->close]() -> base::Status {
                             cancel_own();
                             return close ? close() : base::Ok();
                           }};
}

// Without a random source in the setup the system's own is used.
hybridCompanionService::hybridCompanionService(Setup setup)
    : base_(std::move(setup.base)),
      clock_(std::move(setup.clock)),
      random_(setup.random != nullptr ? setup.random : &base::SystemRandom()),
      connect_(std::move(setup.connect)),
      mobile_(std::move(setup.mobile)),
      passphrase_(std::move(setup.passphrase)) {}

hybridCompanionService::~hybridCompanionService() { base::Wipe(passphrase_); }

linkapi::Result hybridCompanionService::Call(const base::Context& ctx, const linkapi::Call& call) {
  return route(ctx, call, nanoseconds::zero());
}

// boundedCall puts the budget into the context, so the calls made inside route() share it even
// though they are handed the full timeout again.
linkapi::Result hybridCompanionService::CallWithTimeout(const base::Context& ctx,
                                                        const linkapi::Call& call,
                                                        nanoseconds timeout) {
  return boundedCall(clock_, ctx, call, timeout,
                     [&](const base::Context& bounded) { return route(bounded, call, timeout); });
}

// Picks the way for one call. A zero timeout stands for the unbounded entry.
linkapi::Result hybridCompanionService::route(const base::Context& ctx, const linkapi::Call& call,
                                              nanoseconds timeout) {
  std::shared_ptr<canonicalService> companion;
  bool handed_over = false;
  {
    // Both values are read under one lock, so a handover seen here always comes with the companion
    // of the same moment.
    std::lock_guard lock(mu_);
    companion = companion_;
    handed_over = handed_over_;
  }
  if (handed_over) {
    if (call.operation.starts_with("mobile_")) {
      return linkapi::Failed(call.request_id, "MOBILE_ROUTE_RETIRED",
                             "Diese TW-Link-Sitzung nutzt jetzt Companion direkt", false,
                             linkapi::kEffectNotExecuted);
    }
    return callCanonicalWithTimeout(ctx, companion.get(), timeout, call);
  }
  if (!companionCanonicalCall(call))
    return callCanonicalWithTimeout(ctx, base_.get(), timeout, call);
  bool counted = false;
  {
    // With the product way already chosen, the phone need not be asked. Counting under the same
    // lock keeps the choice in place until callProduct() runs, because finishProductCall() clears
    // it only at a count of zero.
    std::lock_guard lock(mu_);
    if (route_choice_ == "product") {
      ++product_calls_;
      counted = true;
    }
  }
  if (!counted) {
    bool product = false;
    linkapi::Result answered = askMobileRoute(ctx, call, timeout, product);
    if (!product) return answered;
  }
  return callProduct(ctx, call, timeout, counted);
}

// Asks the phone which way leads to its Companion. Either answers the call itself, by relay or
// refusal, or sets `product` and leaves the call to callProduct().
linkapi::Result hybridCompanionService::askMobileRoute(const base::Context& ctx,
                                                       const linkapi::Call& call,
                                                       nanoseconds timeout, bool& product) {
  // The status query needs an ID other than the call's own. The hash gives a fixed length of 70
  // characters, "route-" and 64 hex digits, and the same ID for the same call.
  linkapi::Call status_call{
      .request_id = "route-" + base::HexEncode(primitives::Sha256(base::AsBytes(call.request_id))),
      .operation = "mobile_companion_status"};
  status_call.arguments.text = "{}";
  linkapi::Result status = base_->Call(ctx, status_call);
  std::optional<mobileRouteStatus> decoded;
  if (status.state == linkapi::kStateCompleted) decoded = decodeRouteStatus(status.result.text);
  if (!decoded) {
    return routeFailed(call, "Der Mobile-Companion-Status ist nicht verlässlich abrufbar.");
  }
  if (decoded->connection_mode == "mobile_product") {
    if (!decoded->connected) return routeFailed(call, "Mobile hat noch keinen bereiten Companion.");
    // Nothing is claimed yet; callProduct() checks the choice again under the lock, since another
    // call may have chosen the direct way meanwhile.
    product = true;
    return {};
  }
  if (decoded->connection_mode != "direct_id") {
    return routeFailed(call, "Der Mobile-Companion-Weg ist nicht eindeutig.");
  }
  if (!decoded->connected) {
    return routeFailed(call, "Die direkte Mobile-Companion-Verbindung ist noch nicht bereit.");
  }
  if (!validTargetBinding(decoded->target_binding)) {
    return routeFailed(call, "Die Companion-Zielbindung fehlt.");
  }
  bool chose = false;
  std::string choice, binding;
  {
    // The first direct call fixes the way and the target for those after it. Choice and binding
    // are copied out so that the checks below work on one consistent state.
    std::lock_guard lock(mu_);
    if (route_choice_.empty()) {
      route_choice_ = route_state_ = "mobile_direct";
      route_binding_ = decoded->target_binding;
      route_error_.clear();
      chose = true;
    }
    choice = route_choice_;
    binding = route_binding_;
  }
  if (chose) notifyRouteChange();
  if (choice == "product") {
    return routeFailed(
        call, "Für diese TW-Link-Sitzung wurde bereits ein anderer Companion-Weg gewählt.");
  }
  // Example: the first call fixed target A and the phone now reports B. The call is refused, so
  // work meant for one Companion never lands on another.
  if (binding != decoded->target_binding) {
    return linkapi::Failed(call.request_id, "COMPANION_TARGET_CHANGED",
                           "Mobile ist jetzt mit einem anderen Companion verbunden.", false,
                           linkapi::kEffectNotExecuted);
  }
  return callBound(ctx, call, timeout, binding);
}

// Sends a copy of the call that names the expected target, then unpacks the Companion's result
// from the phone's.
linkapi::Result hybridCompanionService::callBound(const base::Context& ctx,
                                                  const linkapi::Call& call, nanoseconds timeout,
                                                  const std::string& binding) {
  linkapi::Call bound = call;
  bound.expected_mobile_companion_binding = binding;
  linkapi::Result relayed = callCanonicalWithTimeout(ctx, base_.get(), timeout, bound);
  // A failure of the relay itself has no inner result and is returned as it stands.
  if (relayed.state != linkapi::kStateCompleted) return relayed;
  std::optional<linkapi::Result> inner = decodeRelayedResult(relayed.result.text);
  // The call has already been forwarded and may have run, so here the effect is unknown rather
  // than "not executed".
  if (!inner) {
    return linkapi::Failed(call.request_id, "COMPANION_RESULT_INVALID",
                           "Die Mobile-Companion-Antwort ist ungültig.", false,
                           linkapi::kEffectUnknown);
  }
  // The caller has to find its own ID, whichever one the relayed result carries.
  inner->request_id = call.request_id;
  return *inner;
}

// `counted` tells whether route() has already counted this call; it must be counted exactly once,
// because finishProductCall() subtracts one.
linkapi::Result hybridCompanionService::callProduct(const base::Context& ctx,
                                                    const linkapi::Call& call, nanoseconds timeout,
                                                    bool counted) {
  {
    std::lock_guard lock(mu_);
    // Not reached by a counted call, since its count holds the "product" choice; this early return
    // therefore owes no decrement.
    if (route_choice_ == "mobile_direct") {
      return routeFailed(call, "Die gebundene Mobile-Companion-Verbindung ist nicht erreichbar.");
    }
    if (route_choice_.empty()) route_choice_ = "product";
    if (!counted) ++product_calls_;
  }
  // The destructor lowers the count on every return below, also when the attach fails.
  struct finish {
    hybridCompanionService* service;
    ~finish() { service->finishProductCall(); }
  } on_return{this};
  base::Result<std::shared_ptr<canonicalService>> companion = companionService(ctx);
  if (!companion) return routeFailed(call, companionRouteFailure(companion.error()));
  return callCanonicalWithTimeout(ctx, companion->get(), timeout, call);
}

// The last call to end gives the choice back if no companion came of it. After a failed attach the
// next call thus asks the phone again, while an attached companion keeps the way fixed.
void hybridCompanionService::finishProductCall() {
  std::lock_guard lock(mu_);
  --product_calls_;
  if (product_calls_ == 0 && !companion_ && !connecting_ && !closed_) route_choice_.clear();
}

std::shared_ptr<canonicalService> hybridCompanionService::productRouteCompanion() const {
  std::lock_guard lock(mu_);
  if (closed_ || route_choice_ != "product") return nullptr;
  return companion_;
}

namespace {

// The returned pointer shares ownership with the service, so the product session lives as long as
// it is held. A service of another kind gives null.
std::shared_ptr<csplinkruntime::ProductSession> productOf(std::shared_ptr<canonicalService> s) {
  auto* product = dynamic_cast<productCanonicalService*>(s.get());
  if (product == nullptr) return nullptr;
  return std::shared_ptr<csplinkruntime::ProductSession>(std::move(s), &product->product());
}

}  // namespace

// Looks through a hybrid service to the companion of its product way. The result is null if that
// way is not chosen, nothing is attached or routing is closed.
std::shared_ptr<csplinkruntime::ProductSession> selectedProductCompanion(
    const linkApplicationSession& session) {
  std::shared_ptr<canonicalService> current = session.currentService();
  if (auto* hybrid = dynamic_cast<hybridCompanionService*>(current.get())) {
    return productOf(hybrid->productRouteCompanion());
  }
  return productOf(std::move(current));
}

int64_t hybridCompanionService::productCalls() const {
  std::lock_guard lock(mu_);
  return product_calls_;
}

// Returns the attached companion or sees to its attach. One caller attaches while the others wait;
// after a failure a woken waiter finds no companion and may start the next attempt itself.
base::Result<std::shared_ptr<canonicalService>> hybridCompanionService::companionService(
    const base::Context& ctx) {
  base::Bytes passphrase;
  std::shared_ptr<mobileLink> mobile;
  base::CancelFunc attach_ended;
  while (true) {
    std::unique_lock lock(mu_);
    if (closed_) return base::Fail(ErrRoutingClosed);
    if (companion_) return companion_;
    if (!connecting_) {
      // This call runs the attach; the others wait for its end.
      connecting_ = base::Context::WithCancel(base::Context::Background());
      attach_ended = connecting_->second;
      route_state_ = "connecting";
      route_error_.clear();
      // A copy, because Close() may wipe the member while the attach is running.
      passphrase = passphrase_;
      mobile = mobile_;
      break;
    }
    base::Context running = connecting_->first;
    // The lock must be free during the wait, or the attaching call could not store its outcome.
    lock.unlock();
    auto [either, stop] = base::Context::WithCancel(running);
    base::Subscription caller_end = ctx.OnDone(stop);
    either.Wait();
    stop();
    // The wait ends with the attach or with this caller. If the attach is still running, it was
    // the caller, and the others keep waiting.
    if (!running.Done()) return base::Fail(*ctx.Err());
  }
  notifyRouteChange();
  base::Result<attachedCompanion> attached = attach(ctx, mobile, passphrase);
  base::Wipe(passphrase);
  // Comes after attach() has stored the outcome and reset `connecting_`; woken earlier, a waiter
  // would find the old attempt still in place.
  attach_ended();
  notifyRouteChange();
  if (!attached) return base::Fail(attached.error());
  return attached->service;
}

base::Result<attachedCompanion> hybridCompanionService::attach(
    const base::Context& ctx, const std::shared_ptr<mobileLink>& mobile,
    base::ByteSpan passphrase) {
  base::Result<attachedCompanion> attached =
      connect_ ? connect_(ctx, mobile, passphrase) : base::Fail(ErrNoProductSession);
  if (attached && !attached->service) attached = base::Fail(ErrNoProductSession);
  bool closed = false;
  {
    // Outcome, route state and the end of the attempt change under one lock, so no other call sees
    // them apart.
    std::lock_guard lock(mu_);
    closed = closed_;
    if (!attached) {
      route_state_ = "failed";
      route_error_ = companionRouteFailure(attached.error());
    } else if (!closed) {
      companion_ = attached->service;
      close_ = attached->close;
      route_state_ = "connected";
      route_error_.clear();
    }
    connecting_.reset();
  }
  // Close() ran during the attach and had no closer to take, so the new session is closed here.
  if (attached && closed) {
    if (attached->close) (void)attached->close();
    return base::Fail(ErrRoutingClosed);
  }
  return attached;
}

// The listener is copied and called without the lock, so it can call routeStatus(), which takes
// the same mutex.
void hybridCompanionService::notifyRouteChange() {
  std::function<void()> listener;
  {
    std::lock_guard lock(mu_);
    listener = on_route_change_;
  }
  if (listener) listener();
}

// Before the handover the phone's own discovery is the base; its catalogs and fast start are
// replaced by the hybrid projection, so one answer covers both endpoints.
base::Result<agentapi::Discovery> hybridCompanionService::Discovery() {
  std::shared_ptr<canonicalService> companion;
  {
    std::lock_guard lock(mu_);
    if (handed_over_) companion = companion_;
  }
  if (companion) return companion->Discovery();
  base::Result<agentapi::Discovery> mobile = base_->Discovery();
  if (!mobile) return base::Fail(mobile.error());
  base::Result<agentapi::Registry> registry = agentapi::Load();
  if (!registry) return base::Fail(registry.error());
  base::Result<agentapi::Discovery> projected =
      registry->DiscoveryProjected(hybridProjection(), "", "", "", 1);
  if (!projected) return base::Fail(projected.error());
  agentapi::Discovery out = std::move(*mobile);
  out.catalogs = std::move(projected->catalogs);
  out.fast_start = std::move(projected->fast_start);
  out.endpoint.type = "hybrid";
  return out;
}

// Companion catalogs come from the local registry and need no attached companion; other IDs go to
// the base service.
base::Result<agentapi::CatalogDocument> hybridCompanionService::Catalog(std::string_view id) {
  std::shared_ptr<canonicalService> companion;
  {
    std::lock_guard lock(mu_);
    if (handed_over_) companion = companion_;
  }
  if (companion) return companion->Catalog(id);
  base::Result<agentapi::Registry> registry = agentapi::Load();
  if (!registry) return base::Fail(registry.error());
  for (const agentapi::Catalog& catalog : registry->catalogs) {
    if (catalog.id == id && catalog.endpoint == "companion") {
      return registry->CatalogDocumentProjected(id, hybridProjection());
    }
  }
  return base_->Catalog(id);
}

// Asks whichever service carries the session now. Zero stands for a service that reports no
// lifetime as well as for one that has run out.
nanoseconds hybridCompanionService::Remaining() {
  std::shared_ptr<canonicalService> service;
  {
    std::lock_guard lock(mu_);
    service = handed_over_ ? companion_ : base_;
  }
  auto* remaining = dynamic_cast<remainingCanonicalService*>(service.get());
  if (remaining == nullptr) return nanoseconds::zero();
  return std::max(remaining->Remaining(), nanoseconds::zero());
}

// The first call takes the closer out under the lock and runs it outside; a repeated call finds
// `closed_` set and returns success without closing twice.
base::Status hybridCompanionService::Close() {
  std::function<base::Status()> close;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
    base::Wipe(passphrase_);
    passphrase_.clear();
    close = std::move(close_);
    close_ = nullptr;
  }
  return close ? close() : base::Ok();
}

// State and error text are read together, so an error always belongs to the state beside it.
std::pair<std::string, std::string> hybridCompanionService::routeStatus() const {
  std::lock_guard lock(mu_);
  return {route_state_.empty() ? "not_checked" : route_state_, route_error_};
}

// A notification already under way may still reach the earlier listener, because it works on its
// own copy.
void hybridCompanionService::setRouteChange(std::function<void()> listener) {
  std::lock_guard lock(mu_);
  on_route_change_ = std::move(listener);
}

void hybridCompanionService::setPreparedRecoveryDecision(
    csplinkruntime::ProductPreparedRecoveryDecision decide) {
  std::lock_guard lock(mu_);
  prepared_recovery_ = std::move(decide);
}

csplinkruntime::ProductPreparedRecoveryDecision hybridCompanionService::preparedRecoveryDecision()
    const {
  std::lock_guard lock(mu_);
  return prepared_recovery_;
}

}  // namespace twlink
