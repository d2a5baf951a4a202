#include "companion-e2ee/csplinkruntime/product_connect.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "companion-e2ee/agentapi/registry.h"
#include "companion-e2ee/cspcarrier/run_blocking.h"
#include "companion-e2ee/csplinkruntime/product_join.h"
#include "companion-e2ee/csplinkruntime/product_link_runtime.h"
#include "companion-e2ee/csplinkruntime/product_login.h"
#include "companion-e2ee/csplinkruntime/product_preparation.h"
#include "companion-e2ee/csplinkruntime/product_reconciliation.h"
#include "companion-e2ee/csplinkruntime/product_relay_opening.h"

namespace csplinkruntime {
namespace {

constexpr uint32_t kFirstComputerID = 100000000;
constexpr uint32_t kLastComputerID = 999999999;

// The package until a session owns it: closed on every other way out.
class packageHold {
 public:
  explicit packageHold(std::unique_ptr<LocalPackage> package) : package_(std::move(package)) {}
  packageHold(const packageHold&) = delete;
  packageHold& operator=(const packageHold&) = delete;
  ~packageHold() {
    if (package_) (void)package_->Close();
  }
  LocalPackage& operator*() const { return *package_; }
  LocalPackage* get() const { return package_.get(); }
  // Closes the package now; its error, if any.
  base::Status close() {
    if (!package_) return base::Ok();
    base::Status closed = package_->Close();
    package_.reset();
    return closed;
  }
  std::unique_ptr<LocalPackage> release() { return std::move(package_); }

 private:
  std::unique_ptr<LocalPackage> package_;
};

productJoinConfig joinConfigOf(const ProductConnectConfig& config, LocalPackage* package) {
  productJoinConfig join;
  join.requestedGrantDigest = config.RequestedGrantDigest;
  join.compare = [compare = config.Compare](const cspjoinflow::ClientOffer& offer,
                                            const std::string& sas) {
    return compare(ProductComparisonPrompt{.CompanionPublicID = offer.CompanionPublicID,
                                           .CompanionDisplayName = offer.CompanionDisplayName,
                                           .CompanionFingerprint = offer.CompanionFingerprint,
                                           .EffectiveGrantDigest = offer.EffectiveGrantDigest,
                                           .SAS = sas,
                                           .ExpiresAt = offer.ExpiresAt});
  };
  join.lifetime = config.Lifetime;
  join.timeout = config.Timeout;
  join.random = config.Random;
  join.now = [package] { return package->registryNow(); };
  return join;
}

// The reconciliation over its own relay channel; the attempt ends recorded as failed, because
// the connection information it used is spent.
base::Status reconcileAndStop(const productAttempt& attempt, const base::Context& ctx,
                              const productJoinConfig& join) {
  TW_ASSIGN_OR_RETURN(productRelayChannel channel, openAuthenticatedRelayChannel(attempt, ctx));
  TW_RETURN_IF_ERROR(runProductPreparedReconciliation(channel, join));
  base::Status finished = attempt->finish();
  if (!finished)
    return base::Fail(base::Join({ErrPreparedReconciliationCompleted, finished.error()}));
  return base::Fail(ErrPreparedReconciliationCompleted);
}

base::Result<openedProductLink> openRuntime(const ProductConnectConfig& config,
                                            const productLinkSeams& seams) {
  if (config.ProductRelease.Product() == "tw-mobile") {
    return openProductMobile(config.Package, config.MobileControllerProfile, config.ProductRelease);
  }
  return openProductLinkWith(config.Package, config.ProductRelease, seams);
}

}  // namespace

base::Status checkProductConnectConfig(const base::Context& ctx,
                                       const ProductConnectConfig& config) {
  const bool copied = !config.ConnectionInfo.empty();
  const bool by_id = config.IDBootstrap.has_value();
  const bool ok =
      ctx.Err() == std::nullopt && copied != by_id &&
      (!by_id || (config.IDBootstrap->PublicID >= kFirstComputerID &&
                  config.IDBootstrap->PublicID <= kLastComputerID &&
                  config.IDBootstrap->FetchConnectionInfo != nullptr)) &&
      !config.AgentDisplayName.empty() &&
      std::ranges::any_of(config.RequestedGrantDigest, [](uint8_t b) { return b != 0; }) &&
      config.Compare != nullptr;
  return ok ? base::Ok() : base::Status(base::Fail(ErrProductConnectConfiguration));
}

base::Result<std::shared_ptr<ProductSession>> ConnectProduct(const base::Context& ctx,
                                                             ProductConnectConfig config) {
  return connectProductWith(ctx, std::move(config), {});
}

base::Result<std::shared_ptr<ProductSession>> connectProductWith(const base::Context& ctx,
                                                                 ProductConnectConfig config,
                                                                 const productConnectSeams& seams) {
  TW_RETURN_IF_ERROR(checkProductConnectConfig(ctx, config));
  TW_ASSIGN_OR_RETURN(openedProductLink opened, openRuntime(config, seams.link));
  packageHold package(std::move(opened.package));
  const productLinkRuntime& runtime = opened.runtime;

  if (config.ValidateInvitation) {
    TW_RETURN_IF_ERROR(cspcarrier::RunBlocking(runtime.authenticatedDiscovery(ctx)));
    const continuous::WallTime now = (*package).registryNow();
    if (now == continuous::WallTime{}) return base::Fail(ErrInvitationTime);
    TW_RETURN_IF_ERROR(config.ValidateInvitation(now));
  }
  std::string text = config.ConnectionInfo;
  if (config.IDBootstrap) {
    TW_ASSIGN_OR_RETURN(text, cspcarrier::RunBlocking(discoverProductConnectionInfo(
                                  runtime, ctx, config.IDBootstrap->PublicID,
                                  config.IDBootstrap->FetchConnectionInfo)));
  }
  TW_ASSIGN_OR_RETURN(const bool reconcile,
                      (*package).confirmPreparedReconciliation(config.ResolvePreparedRecovery));
  TW_ASSIGN_OR_RETURN(productAttempt attempt,
                      cspcarrier::RunBlocking(prepareCopiedProductConnection(
                          runtime, ctx, text, config.AgentDisplayName)));
  attempt->mobileLogin = config.MobileLoginTransport;
  if (seams.prepared) seams.prepared(attempt);
  const productJoinConfig join = joinConfigOf(config, package.get());
  if (reconcile) return base::Fail(reconcileAndStop(attempt, ctx, join).error());

  TW_ASSIGN_OR_RETURN(productRelayChannel channel, openAuthenticatedRelayChannel(attempt, ctx));
  TW_ASSIGN_OR_RETURN(productPendingLogin pending, runProductJoin(channel, join));
  LocalPackage* owner = package.get();
  const std::function<continuous::WallTime()> registry_now = [owner] {
    return owner->registryNow();
  };
  TW_ASSIGN_OR_RETURN(std::shared_ptr<productConnectedSession> connected,
                      runProductLogin(pending, {.timeout = config.Timeout,
                                                .random = config.Random,
                                                .runDirectory = (*package).RunRoot(),
                                                .now = registry_now}));
  auto registry = agentapi::Load();
  if (!registry) {
    (void)connected->Close();
    return base::Fail(ErrCanonicalAgentRegistry);
  }
  if (connected->sessionID.empty() || connected->endpoint.empty() || connected->expiresAt.empty()) {
    (void)connected->Close();
    return base::Fail(ErrSessionProjection);
  }
  ProductSessionInfo info{
      .SessionID = connected->sessionID,
      .Endpoint = connected->endpoint,
      .ExpiresAt = connected->expiresAt,
      .Transport =
          std::string(config.MobileLoginTransport ? kTransportViaMobile : kTransportFramedRelay)};
  auto session = ProductSession::New({.connected = std::move(connected),
                                      .product = package.release(),
                                      .registry = std::move(*registry),
                                      .info = std::move(info),
                                      .random = config.Random,
                                      .now = registry_now,
                                      .clock = nullptr});
  session->startProductHandoverMonitor();
  return session;
}

}  // namespace csplinkruntime
