#include "companion-e2ee/csplinkruntime/product_login.h"

#include <optional>
#include <utility>

#include "companion-e2ee/cspcarrier/run_blocking.h"
#include "companion-e2ee/csplinkruntime/first_join.h"
#include "companion-e2ee/csplinkruntime/local_package.h"
#include "companion-e2ee/csplinkruntime/product_admission.h"
#include "companion-e2ee/csplinkruntime/product_handover_monitor.h"
#include "companion-e2ee/csplinkruntime/product_identity.h"
#include "companion-e2ee/csplinkruntime/product_link_errors.h"
#include "companion-e2ee/csplinkruntime/product_relay_stream.h"
#include "companion-e2ee/csploginflow/client.h"
#include "companion-e2ee/csploginruntime/login_runtime.h"

namespace csplinkruntime {
namespace {

using loginClient = std::unique_ptr<csploginflow::Client>;
using secureChannel = std::unique_ptr<csplogin::SecureChannel>;

// Closes a login client, an additional continuation or a bulk controller when the Login returns,
// unless it was handed on.
struct loginScope {
  loginClient client;
  loginClient retry;
  std::optional<cspagentvault::AdditionalChannelContinuation> additional;
  productBulk bulk;
  ~loginScope() {
    if (bulk) (void)bulk->Close();
    if (retry) retry->Close();
    if (client) client->Close();
    if (additional) additional->Close();
  }
};

// One login over `stream` with its own blocking view; the view goes, the stream stays.
base::Result<secureChannel> loginOver(const productStream& stream, csploginflow::Client* client,
                                      const activeProductConnection& active,
                                      std::chrono::nanoseconds timeout) {
  productBlockingStream view(stream, active.owner->continuousClock());
  return csploginruntime::RunAgent(&view, client, timeout);
}

// Steps 2 and 3: the primary channel, opened inside the sealed route set and published.
base::Result<productStream> openPrimary(const productAttempt& active, const base::Context& ctx,
                                        const cspagentvault::LoginContinuation& continuation,
                                        const productContinuation& held,
                                        csppostjoin::PreparedRouteSet& routes) {
  productStream primary;
  bool remembered = false;
  base::Status opened = continuation.WithPostJoinRoutes(
      [&](const csppostjoin::PreparedRouteSet& sealed) -> base::Status {
        routes = sealed;
        remembered = true;
        TW_ASSIGN_OR_RETURN(primary, openPostJoinPrimaryController(active, ctx, sealed));
        return base::Ok();
      });
  if (!opened || !primary || !remembered) {
    if (primary) (void)primary->Close();
    return base::Fail(ErrPrimaryLoginRelay);
  }
  if (base::Status published = active->publishPrimaryLoginConnection(held, primary); !published) {
    (void)primary->Close();
    return base::Fail(published.error());
  }
  return primary;
}

// Steps 4 and 5: the login client, with the step-2 route set bound as its status-2 authority.
base::Status takeClient(const activeProductConnection& active,
                        const cspagentvault::LoginContinuation& continuation,
                        const csppostjoin::PreparedRouteSet& routes, loginScope& owned) {
  csppostjoin::PreparedRouteSet taken;
  if (active.mobileLogin) {
    auto take = continuation.TakePostJoinHandoverClients();
    if (!take || !take->Client) return base::Fail(ErrPrimaryLoginSelector);
    owned.client = std::move(take->Client);
    owned.additional = std::move(take->Additional);
    taken = std::move(take->RouteSet);
  } else {
    auto take = continuation.TakePostJoinClient();
    if (!take || !take->Client) return base::Fail(ErrPrimaryLoginSelector);
    owned.client = std::move(take->Client);
    taken = std::move(take->RouteSet);
  }
  if (taken.Digest() != routes.Digest()) return base::Fail(ErrPrimaryLoginSelector);
  if (owned.client->State() != csploginflow::kPrepared ||
      !owned.client->BindStatus2RouteSet(routes)) {
    return base::Fail(ErrStatus2Authority);
  }
  return base::Ok();
}

// Steps 7 to 13: the primary stream closed, the normal retry taken, its channel opened and the
// retry Login run on it. The retry stream is returned through `login`.
base::Result<secureChannel> retryAfterStatus2(const productAttempt& active,
                                              const base::Context& ctx,
                                              const csppostjoin::PreparedRouteSet& routes,
                                              productStream& login, loginScope& owned,
                                              std::chrono::nanoseconds timeout) {
  if (!active->publishAuthenticatedStatus2(login)) return base::Fail(ErrStatus2Publication);
  if (!closeProductStatus2Primary(login)) return base::Fail(ErrPrimaryLoginCloseFailed);
  if (!active->publishPrimaryStreamClosed(login)) return base::Fail(ErrPrimaryLoginCloseRejected);
  login.reset();
  auto retry = owned.client->TakeNormalRetryWithStatus2();
  if (retry && retry->Client) owned.retry = std::move(retry->Client);
  if (!retry || !owned.retry || !active->publishNormalRetryTaken()) {
    return base::Fail(ErrNormalRetryUnavailable);
  }
  if (!active->beginRetryRelayOpening()) return base::Fail(ErrRetryRelay);
  auto opened = openPostJoinRetryController(active, ctx, routes, &retry->Status2);
  std::optional<base::Error> cause;
  if (!opened) {
    cause = opened.error();
  } else if (!*opened) {
    cause = ErrRetryConnection;
  } else if (base::Status published = active->publishRetryLoginConnection(*opened); !published) {
    cause = published.error();
  }
  if (cause) {
    if (opened && *opened) (void)(*opened)->Close();
    return base::Fail(productE2ELinkError(ErrRetryLoginRelay.Message(), *cause));
  }
  login = *opened;
  return loginOver(login, owned.retry.get(), *active, timeout);
}

// Steps 14 to 18: the adopted application route published as the attempt's connected session.
base::Result<std::shared_ptr<productConnectedSession>> adoptAndPublish(
    const productAttempt& active, const base::Context& ctx, const productContinuation& held,
    const productStream& login, csploginflow::Client* last, secureChannel secure, loginScope& owned,
    const productLoginOptions& options) {
  auto target =
      last->State() == csploginflow::kConnected
          ? last->ApplicationAdoptionTarget()
          : base::Result<csppostjoin::ApplicationAdoptionTarget>(base::Fail(ErrAdoptionTarget));
  if (!target) {
    secure->Close();
    return base::Fail(ErrAdoptionTarget);
  }
  productAdoption adoption{options.random, options.timeout, options.runDirectory,
                           active->owner->continuousClock()};
  TW_ASSIGN_OR_RETURN(
      adoptedApplication adopted,
      adoptProductApplication(
          ctx, std::make_unique<productBlockingStream>(login, active->owner->continuousClock()),
          std::move(secure), "companion", *target, adoption));
  owned.bulk = adopted.bulk;
  auto receipts = refreshConnectedIdentityReceipts(active, ctx);
  if (!receipts) {
    adopted.client->Close();
    return base::Fail(receipts.error());
  }
  if (base::Status provisional = active->publishProvisionalApplication(held, login, adopted.client);
      !provisional) {
    adopted.client->Close();
    return base::Fail(provisional.error());
  }
  TW_ASSIGN_OR_RETURN(std::shared_ptr<productConnectedSession> session,
                      active->publishConnectedApplication(adopted.client, adopted.bulk,
                                                          receipts->agent, receipts->companion));
  owned.bulk = nullptr;
  session->directTarget = *target;
  // On the Mobile road this route becomes the handover candidate, known by its own discovery.
  if (active->mobileLogin) session->directInfo = adopted.projection;
  session->sessionID = adopted.projection.session.id;
  session->endpoint = adopted.projection.endpoint.type + ":" + adopted.projection.endpoint.id;
  session->expiresAt = adopted.projection.session.expires_at;
  return session;
}

// Step 19: the Mobile's route becomes the session's application route; the Companion route stays
// beside it for the handover, with the monitor that the product session starts over it.
base::Status addMobileRoute(const productAttempt& active, const base::Context& ctx,
                            productConnectedSession& session, loginScope& owned,
                            const productLoginOptions& options) {
  cspagentvault::AdditionalChannelContinuation additional = std::move(*owned.additional);
  owned.additional.reset();
  TW_ASSIGN_OR_RETURN(adoptedApplication mobile,
                      runAdditionalMobileProductLogin(ctx, active->mobileLogin.get(), &additional,
                                                      options, active->owner->continuousClock()));
  session.direct = std::move(session.application);
  session.directBulk = std::move(session.applicationBulk);
  session.application = std::move(mobile.client);
  session.applicationBulk = std::move(mobile.bulk);
  session.sessionID = mobile.projection.session.id;
  session.endpoint = mobile.projection.endpoint.type + ":" + mobile.projection.endpoint.id;
  session.expiresAt = mobile.projection.session.expires_at;
  // Without a monitor the session only lacks a handover candidate: no failure of the Login.
  auto monitor = prepareProductHandoverMonitor(ctx, active->owner, session.direct, options.timeout,
                                               options.random, options.now, session.directTarget);
  if (monitor) session.handover = std::move(*monitor);
  return base::Ok();
}

base::Result<std::shared_ptr<productConnectedSession>> loginOnAttempt(
    const productAttempt& active, const base::Context& ctx, const productContinuation& held,
    const productLoginOptions& options) {
  auto vault = std::dynamic_pointer_cast<vaultLoginContinuation>(held);
  if (!vault) return base::Fail(ErrPrimaryLoginRelay);
  const cspagentvault::LoginContinuation& continuation = vault->continuation();
  csppostjoin::PreparedRouteSet routes;
  TW_ASSIGN_OR_RETURN(productStream login, openPrimary(active, ctx, continuation, held, routes));
  loginScope owned;
  TW_RETURN_IF_ERROR(takeClient(*active, continuation, routes, owned));

  csploginflow::Client* last = owned.client.get();
  auto secure = loginOver(login, last, *active, options.timeout);
  if (!secure && !base::Is(secure.error(), csploginflow::ErrLoginRecoveryUnavailable)) {
    return base::Fail(secure.error());
  }
  if (!secure) {
    secure = retryAfterStatus2(active, ctx, routes, login, owned, options.timeout);
    if (!secure) return base::Fail(secure.error());
    last = owned.retry.get();
  }
  TW_ASSIGN_OR_RETURN(
      std::shared_ptr<productConnectedSession> session,
      adoptAndPublish(active, ctx, held, login, last, std::move(*secure), owned, options));
  if (active->mobileLogin) {
    if (base::Status added = addMobileRoute(active, ctx, *session, owned, options); !added) {
      (void)session->Close();
      return base::Fail(added.error());
    }
  }
  return session;
}

}  // namespace

base::Result<std::shared_ptr<productConnectedSession>> runProductLogin(
    const productPendingLogin& pending, const productLoginOptions& options) {
  TW_ASSIGN_OR_RETURN(auto reserved, reserveProductPrimaryLogin(pending));
  const productAttempt& active = reserved.first;
  auto session =
      loginOnAttempt(active, pending.pendingLoginSealedContext, reserved.second, options);
  // Until the connected outcome, a failure ends the attempt, which closes what it still holds.
  if (!session) (void)active->finish();
  return session;
}

base::Status closeProductStatus2Primary(const productStream& primary) {
  if (!primary) return base::Fail(ErrPrimaryLoginUnavailable);
  productBlockingStream view(primary, nullptr);
  if (base::Status half = view.CloseWrite(); !half) {
    (void)primary->Close();
    return half;
  }
  return primary->Close();
}

base::Result<adoptedApplication> runAdditionalMobileProductLogin(
    const base::Context& ctx, ProductLoginTransport* transport,
    const cspagentvault::AdditionalChannelContinuation* continuation,
    const productLoginOptions& options, continuous::Clock* clock) {
  if (ctx.Done() || transport == nullptr || continuation == nullptr) {
    return base::Fail(ErrMobileLogin);
  }
  auto stream = openStreamOnRelayLoop([&] { return transport->Open(ctx); });
  if (!stream || !*stream) {
    if (stream && *stream) (void)(*stream)->Close();
    return base::Fail(ErrMobileTransport);
  }
  auto client = continuation->TakeClient();
  if (!client || !*client) {
    (void)(*stream)->Close();
    return base::Fail(ErrMobileCredential);
  }
  struct closer {
    csploginflow::Client* client;
    ~closer() { client->Close(); }
  } close_client{client->get()};
  base::Result<secureChannel> secure = [&] {
    productBlockingStream view(*stream, clock);
    return csploginruntime::RunAgent(&view, client->get(), options.timeout);
  }();
  if (!secure) {
    (void)(*stream)->Close();
    return base::Fail(secure.error());
  }
  auto target = (*client)->State() == csploginflow::kConnected
                    ? (*client)->ApplicationAdoptionTarget()
                    : base::Result<csppostjoin::ApplicationAdoptionTarget>(
                          base::Fail(ErrMobileAdoptionTarget));
  if (!target) {
    (*secure)->Close();
    (void)(*stream)->Close();
    return base::Fail(ErrMobileAdoptionTarget);
  }
  productAdoption adoption{options.random, options.timeout, options.runDirectory, clock};
  return adoptProductApplication(ctx, std::make_unique<productBlockingStream>(*stream, clock),
                                 std::move(*secure), "hybrid", *target, adoption);
}

base::Result<connectedReceipts> refreshConnectedIdentityReceipts(const productAttempt& active,
                                                                 const base::Context& ctx) {
  if (!active || active->owner == nullptr || !active->registry || ctx.Done() ||
      !active->owner->operationOpen(ctx)) {
    return base::Fail(ErrIdentityRefresh);
  }
  // The key wipes itself on every way out.
  auto key = active->owner->agentIdentityMaterial();
  if (!key || !samePublicBinding(key->binding, active->agent)) {
    return base::Fail(ErrIdentityRefreshAgent);
  }
  const identityLookupObserver ignore = [](std::string_view, const std::optional<base::Error>&) {};
  auto pair = cspcarrier::RunBlocking(lookupIdentityPairV2Observed(
      ctx, active->registry.get(), key->privateKey, &ignore, active->agent, active->companion));
  if (pair && pair->Requester.Matches(active->agent) && pair->Target.Matches(active->companion)) {
    return connectedReceipts{std::move(pair->Requester), std::move(pair->Target)};
  }
  if (!pair && !base::Is(pair.error(), cspregistryv2::ErrPublicIdentityLookupRejected)) {
    return base::Fail(ErrIdentityRefresh);
  }
  return base::Fail(ErrIdentityRefreshRejected);
}

}  // namespace csplinkruntime
