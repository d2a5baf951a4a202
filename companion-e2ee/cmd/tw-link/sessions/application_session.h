#ifndef COMPANION_E2EE_CMD_TW_LINK_SESSIONS_APPLICATION_SESSION_H_
#define COMPANION_E2EE_CMD_TW_LINK_SESSIONS_APPLICATION_SESSION_H_

// The application side of one authenticated link: its identity, its current canonical service,
// and the three rules in front of every canonical call (a local budget on the continuous clock, a
// count of calls in flight, and the handover gate). Lock order inside the owner: a session's
// execution lock, the registry lock, this session's `mu_`, a Mobile-mediated service's lock.
// `mu_` is held only to read or write fields; no service and no listener is called under it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/agentapi/documents.h"
#include "companion-e2ee/cmd/tw-link/owner/owner_session.h"
#include "companion-e2ee/cspcontinuous/limit.h"
#include "companion-e2ee/csplinkruntime/product_session.h"
#include "companion-e2ee/linkapi/records.h"
#include "companion-e2ee/linkapi/service.h"
#include "streaming-worker/continuous/clock.h"

namespace twlink {

class linkDiagnostics;

// The shared face of every session's service: the Link API service of a Mobile or descriptor
// link, a Companion product session, or the Mobile-mediated Companion service.
class canonicalService {
 public:
  virtual ~canonicalService() = default;
  virtual linkapi::Result Call(const base::Context& ctx, const linkapi::Call& call) = 0;
  virtual base::Result<agentapi::CatalogDocument> Catalog(std::string_view catalog_id) = 0;
  virtual base::Result<agentapi::Discovery> Discovery() = 0;
};

// Abilities a service may offer besides; callers ask for them with dynamic_cast.
class boundedCanonicalService {
 public:
  virtual ~boundedCanonicalService() = default;
  virtual linkapi::Result CallWithTimeout(const base::Context& ctx, const linkapi::Call& call,
                                          std::chrono::nanoseconds timeout) = 0;
};
class remainingCanonicalService {
 public:
  virtual ~remainingCanonicalService() = default;
  virtual std::chrono::nanoseconds Remaining() = 0;
};

// A Companion product session as a session's service.
class productCanonicalService final : public canonicalService,
                                      public boundedCanonicalService,
                                      public remainingCanonicalService {
 public:
  explicit productCanonicalService(std::shared_ptr<csplinkruntime::ProductSession> product)
      : product_(std::move(product)) {}
  linkapi::Result Call(const base::Context& ctx, const linkapi::Call& call) override {
    return product_->Call(ctx, call);
  }
  linkapi::Result CallWithTimeout(const base::Context& ctx, const linkapi::Call& call,
                                  std::chrono::nanoseconds timeout) override {
    return product_->CallWithTimeout(ctx, call, timeout);
  }
  base::Result<agentapi::CatalogDocument> Catalog(std::string_view id) override {
    return product_->Catalog(id);
  }
  base::Result<agentapi::Discovery> Discovery() override { return product_->Discovery(); }
  std::chrono::nanoseconds Remaining() override { return product_->Remaining(); }
  csplinkruntime::ProductSession& product() { return *product_; }

 private:
  const std::shared_ptr<csplinkruntime::ProductSession> product_;
};

// The Link API service of a Mobile or descriptor link as a session's service.
class linkCanonicalService final : public canonicalService,
                                   public boundedCanonicalService,
                                   public remainingCanonicalService {
 public:
  explicit linkCanonicalService(std::shared_ptr<linkapi::Service> service)
      : service_(std::move(service)) {}
  linkapi::Result Call(const base::Context& ctx, const linkapi::Call& call) override {
    return service_->Call(ctx, call);
  }
  linkapi::Result CallWithTimeout(const base::Context& ctx, const linkapi::Call& call,
                                  std::chrono::nanoseconds timeout) override {
    return service_->CallWithTimeout(ctx, call, timeout);
  }
  base::Result<agentapi::CatalogDocument> Catalog(std::string_view id) override {
    return service_->Catalog(id);
  }
  base::Result<agentapi::Discovery> Discovery() override { return service_->Discovery(); }
  std::chrono::nanoseconds Remaining() override { return service_->Remaining(); }

 private:
  const std::shared_ptr<linkapi::Service> service_;
};

inline constexpr std::chrono::nanoseconds kLocalCallTimeoutMax = std::chrono::seconds(300);

inline constexpr linkapi::ErrorRow kLocalDeadlineInvalid{"DEADLINE_INVALID",
                                                         "local call deadline invalid or elapsed",
                                                         false, linkapi::kEffectNotExecuted};
inline constexpr linkapi::ErrorRow kLocalCallCancelled{
    "CALL_CANCELLED", "local call cancelled before dispatch", false, linkapi::kEffectNotExecuted};
inline constexpr linkapi::ErrorRow kLocalTimeUnavailable{
    "TIME_REFERENCE_UNAVAILABLE", "selected session cannot prepare an authenticated call deadline",
    false, linkapi::kEffectNotExecuted};
inline constexpr linkapi::ErrorRow kHandoverInProgress{"HANDOVER_IN_PROGRESS",
                                                       "Übergabe läuft; später erneut versuchen",
                                                       true, linkapi::kEffectNotExecuted};

// How a link whose transport ended before the owner ended it fails: "authenticated transport
// ended: " and the cause, this one when the transport gave none.
inline const base::Error& ErrTransportClosed = base::Sentinel("authenticated transport closed");
inline constexpr std::string_view kTransportEnded = "authenticated transport ended";

inline const base::Error& ErrLocalCallCancelled = base::Sentinel("local call cancelled");
inline const base::Error& ErrCanonicalCallRequired = base::Sentinel("canonical call required");

// The budget of the outermost bounded call, carried in its context.
struct localBudget {
  std::shared_ptr<cspcontinuous::Limit> limit;
};
inline const base::ContextKey<localBudget> localCallBudgetKey{"twlink.local_call_budget"};
// The token of a live handover attempt, which the lazy attach hands to the product connect.
inline const base::ContextKey<std::string> handoverAttemptContextKey{"twlink.handover_attempt"};

// A context bounded by `timeout` on `clock`, or the one budget the context already carries
// (nested bounded calls share the outermost budget); with the release to run when done.
base::Result<std::pair<base::Context, base::CancelFunc>> localCallBudget(
    const std::shared_ptr<continuous::Clock>& clock, const base::Context& ctx,
    std::chrono::nanoseconds timeout);

// Hands `call` to `service`: unbounded for a zero timeout, otherwise with the timeout shortened
// to what is left of the context's budget.
linkapi::Result callCanonicalWithTimeout(const base::Context& ctx, canonicalService* service,
                                         std::chrono::nanoseconds timeout,
                                         const linkapi::Call& call);

// The front of every bounded call: checks the timeout and the call, starts or reuses the budget
// and runs `run` with the budget's context.
linkapi::Result boundedCall(const std::shared_ptr<continuous::Clock>& clock,
                            const base::Context& ctx, const linkapi::Call& call,
                            std::chrono::nanoseconds timeout,
                            const std::function<linkapi::Result(const base::Context&)>& run);

// What names a link; changed only by a committed direct handover.
struct linkIdentity {
  std::string SessionID;
  std::string Endpoint;
  std::string Transport;
  std::string ExpiresAt;  // RFC 3339
  std::string ComparisonCode;
};

class linkApplicationSession final : public OwnerApplicationSession {
 public:
  // The creator fills the identity and the service; the clock measures budgets.
  linkApplicationSession(linkIdentity identity, std::shared_ptr<canonicalService> service,
                         std::shared_ptr<continuous::Clock> clock);

  linkIdentity Identity() const;
  // The link's diagnostics writer, which the creator sets before the session is shared; may be
  // absent.
  void setDiagnostics(std::shared_ptr<linkDiagnostics> diagnostics);
  std::shared_ptr<linkDiagnostics> Diagnostics() const;
  // Ends once, when a "session_end" call completed.
  base::Context Done() const { return terminal_; }
  std::chrono::nanoseconds remainingAt(continuous::WallTime now) const;
  void completeTerminal(std::string_view operation, const linkapi::Result& result);
  void completeTerminal(std::string_view operation, const completedResultMembers& result) override;

  base::Result<agentapi::Discovery> Discovery();
  base::Result<agentapi::CatalogDocument> Catalog(std::string_view catalog_id);
  linkapi::Result Call(const base::Context& ctx, const linkapi::Call& call);
  linkapi::Result CallWithTimeout(const base::Context& ctx, const linkapi::Call& call,
                                  std::chrono::nanoseconds timeout);
  // The gated path of both entries.
  linkapi::Result call(const base::Context& ctx, const linkapi::Call& call,
                       std::chrono::nanoseconds timeout);
  std::shared_ptr<canonicalService> currentService() const;

  // The handover gate.
  bool reserveHandoverWithInFlight(int64_t expected);
  bool finishHandover(std::shared_ptr<canonicalService> service, bool commit);
  bool activateDirectHandover(std::string session_id, std::string endpoint, std::string expires_at,
                              std::string transport, std::optional<base::Context> done);
  // Whether a direct handover is active, and the direct session's end signal.
  std::pair<bool, std::optional<base::Context>> directHandoverState() const;
  // Ends once, when a direct handover is activated.
  base::Context DirectHandover() const { return direct_handover_; }
  std::pair<int64_t, bool> handoverActivity() const;
  void setActivityListener(std::function<void()> listener);
  void setLiveHandover(linkapi::LiveHandoverFunction hook);

  base::Result<std::string> DiscoveryJSON() override;
  base::Result<std::string> CallJSON(const base::Context& ctx, std::string_view call) override;

 private:
  // Calls the listener read under the lock, with no lock held.
  void notifyActivity();

  const std::shared_ptr<continuous::Clock> clock_;
  mutable std::mutex mu_;
  linkIdentity identity_;
  std::shared_ptr<canonicalService> service_;
  std::shared_ptr<linkDiagnostics> diagnostics_;
  int64_t in_flight_ = 0;
  bool handover_ = false;
  std::function<void()> on_activity_;
  std::optional<base::Context> direct_done_;
  linkapi::LiveHandoverFunction live_handover_;

  base::Context direct_handover_;
  base::CancelFunc close_direct_handover_;
  base::Context terminal_;
  base::CancelFunc close_terminal_;
  std::once_flag terminal_once_;
};

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_SESSIONS_APPLICATION_SESSION_H_
