#ifndef COMPANION_E2EE_CMD_TW_LINK_SESSIONS_HYBRID_COMPANION_H_
#define COMPANION_E2EE_CMD_TW_LINK_SESSIONS_HYBRID_COMPANION_H_

// The service of a Mobile link that stands in front of a Companion: Mobile operations go to the
// Mobile's API service, Companion operations either through the Mobile bound to the Companion it
// holds ("mobile_direct") or to a Companion product session that this service attaches on first
// use through the Mobile link ("product"). A live handover later moves the session onto that
// product session's direct Companion route (hybrid_live_handover.cc).
//
// `mu_` guards every mutable field and is never held while the Mobile, the Companion, the attach
// function or the route-change listener is called; the one exception is the promotion in
// commitLiveHandover, which is local to the product session and makes concurrent route decisions
// wait until it has finished.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/context.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/cmd/tw-link/sessions/application_session.h"
#include "companion-e2ee/csplinkruntime/local_package.h"
#include "companion-e2ee/csplinkruntime/product_session.h"

namespace twlink {

inline const base::Error& ErrRoutingClosed =
    base::Sentinel("Mobile-owned Companion routing closed");
inline const base::Error& ErrNoProductSession =
    base::Sentinel("Companion product returned no session");
inline const base::Error& ErrConnectionContext =
    base::Sentinel("Companion connection context unavailable");
inline const base::Error& ErrDirectProductUnavailable =
    base::Sentinel("direct Companion product session unavailable");
inline const base::Error& ErrProbeFailed =
    base::Sentinel("direct Companion readiness probe failed");
inline const base::Error& ErrClosedDuringProbe =
    base::Sentinel("direct Companion closed during readiness probe");
inline const base::Error& ErrOwnerDeadline =
    base::Sentinel("Mobile owner call deadline unavailable");
inline const base::Error& ErrNotApproved =
    base::Sentinel("Mobile owner did not approve this direct Companion handover");
inline const base::Error& ErrHandoverUnavailable =
    base::Sentinel("direct Companion handover unavailable");

inline constexpr std::string_view kHandoverNotFinished = "Die Übergabe wurde nicht abgeschlossen.";

// What the service needs of the Mobile link: the link to tunnel the product connection through,
// which the attach function knows how to use, and its end when the Mobile route is retired.
class mobileLink {
 public:
  virtual ~mobileLink() = default;
  virtual void Close() = 0;
};

// An attached Companion and what ends it.
struct attachedCompanion {
  std::shared_ptr<canonicalService> service;
  std::function<base::Status()> close;
};
using companionAttach = std::function<base::Result<attachedCompanion>(
    const base::Context& ctx, const std::shared_ptr<mobileLink>& mobile,
    base::ByteSpan passphrase)>;

// The steps the handover sequence takes on a service that can hand its session over live.
class liveHandoverService : public canonicalService {
 public:
  virtual base::Result<csplinkruntime::ProductSessionInfo> commitLiveHandover() = 0;
  // The direct session's info and its end signal.
  virtual base::Result<std::pair<csplinkruntime::ProductSessionInfo, base::Context>>
  prepareLiveHandover(const base::Context& ctx) = 0;
  virtual void retireMobileRoute() = 0;
};

// Whether a call is meant for the Companion.
bool companionCanonicalCall(const linkapi::Call& call);
// The German text the user sees for an attach error; empty for none.
std::string companionRouteFailure(const std::optional<base::Error>& err);
// Runs one attach in a context of its own, so that the product session outlives the call that
// attached it; the close it returns also ends that context.
base::Result<attachedCompanion> connectOwnedCompanionProduct(
    const base::Context& ctx,
    const std::function<base::Result<attachedCompanion>(const base::Context&)>& attempt);

// The Companion product session that a session's Companion calls reach: its current service when
// that is one, or the Companion of a Mobile-mediated service once the product route was chosen.
// Null otherwise; the pointer shares the service's ownership.
std::shared_ptr<csplinkruntime::ProductSession> selectedProductCompanion(
    const linkApplicationSession& session);

class hybridCompanionService final : public liveHandoverService,
                                     public boundedCanonicalService,
                                     public remainingCanonicalService {
 public:
  struct Setup {
    std::shared_ptr<canonicalService> base;  // the Mobile link's API service
    std::shared_ptr<mobileLink> mobile;
    base::Bytes passphrase;  // copied; wiped by Close
    companionAttach connect;
    std::shared_ptr<continuous::Clock> clock;
    base::RandomSource* random = nullptr;  // the system's secure source when null
  };
  explicit hybridCompanionService(Setup setup);
  ~hybridCompanionService() override;

  linkapi::Result Call(const base::Context& ctx, const linkapi::Call& call) override;
  linkapi::Result CallWithTimeout(const base::Context& ctx, const linkapi::Call& call,
                                  std::chrono::nanoseconds timeout) override;
  base::Result<agentapi::Discovery> Discovery() override;
  base::Result<agentapi::CatalogDocument> Catalog(std::string_view catalog_id) override;
  std::chrono::nanoseconds Remaining() override;
  base::Status Close();

  // The route state ("not_checked" before any) and its German failure message.
  std::pair<std::string, std::string> routeStatus() const;
  void setRouteChange(std::function<void()> listener);
  void setPreparedRecoveryDecision(csplinkruntime::ProductPreparedRecoveryDecision decide);
  csplinkruntime::ProductPreparedRecoveryDecision preparedRecoveryDecision() const;
  // The attached Companion, attaching it first when none is (one attach at a time).
  base::Result<std::shared_ptr<canonicalService>> companionService(const base::Context& ctx);
  void finishProductCall();
  // Companion calls now on route "product".
  int64_t productCalls() const;
  // The attached Companion while the service is open and the route "product" was chosen.
  std::shared_ptr<canonicalService> productRouteCompanion() const;

  // The live handover (hybrid_live_handover.cc).
  base::Result<std::pair<csplinkruntime::ProductSessionInfo, base::Context>> prepareLiveHandover(
      const base::Context& ctx) override;
  base::Result<csplinkruntime::ProductSessionInfo> commitLiveHandover() override;
  void retireMobileRoute() override;
  void abortLiveHandover();
  void discardUncommittedCompanion(const std::shared_ptr<canonicalService>& companion);

 private:
  // The route machine of one call.
  linkapi::Result route(const base::Context& ctx, const linkapi::Call& call,
                        std::chrono::nanoseconds timeout);
  // The Mobile's choice for a Companion call when none was made yet.
  linkapi::Result askMobileRoute(const base::Context& ctx, const linkapi::Call& call,
                                 std::chrono::nanoseconds timeout, bool& product);
  linkapi::Result callProduct(const base::Context& ctx, const linkapi::Call& call,
                              std::chrono::nanoseconds timeout, bool counted);
  linkapi::Result callBound(const base::Context& ctx, const linkapi::Call& call,
                            std::chrono::nanoseconds timeout, const std::string& binding);
  // Runs the attach that companionService started and records its outcome.
  base::Result<attachedCompanion> attach(const base::Context& ctx,
                                         const std::shared_ptr<mobileLink>& mobile,
                                         base::ByteSpan passphrase);
  void notifyRouteChange();
  // A readiness probe of the direct route.
  base::Status probe(const base::Context& ctx, csplinkruntime::ProductSession& product,
                     const base::Context& direct_done);

  const std::shared_ptr<canonicalService> base_;
  const std::shared_ptr<continuous::Clock> clock_;
  base::RandomSource* const random_;
  const companionAttach connect_;

  mutable std::mutex mu_;
  std::shared_ptr<mobileLink> mobile_;
  base::Bytes passphrase_;
  std::shared_ptr<canonicalService> companion_;
  std::function<base::Status()> close_;
  std::optional<std::pair<base::Context, base::CancelFunc>> connecting_;
  bool closed_ = false;
  std::string route_state_;
  std::string route_error_;
  std::function<void()> on_route_change_;
  bool handed_over_ = false;
  bool handover_prepared_new_ = false;
  std::string route_choice_;
  std::string route_binding_;
  int64_t product_calls_ = 0;
  csplinkruntime::ProductPreparedRecoveryDecision prepared_recovery_;
};

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_SESSIONS_HYBRID_COMPANION_H_
