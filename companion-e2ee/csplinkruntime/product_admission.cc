#include "companion-e2ee/csplinkruntime/product_admission.h"

#include <optional>
#include <utility>

#include "companion-e2ee/cspcarrier/dialing.h"
#include "companion-e2ee/cspcarrier/run_blocking.h"
#include "companion-e2ee/csplinkruntime/product_identity.h"
#include "companion-e2ee/csplinkruntime/product_relay_stream.h"
#include "companion-e2ee/cspregistryv2/client/post_join_ticket_client.h"
#include "companion-e2ee/cspregistryv2/identity_challenge.h"
#include "companion-e2ee/internal/csprelayclientv2/post_join.h"
#include "companion-e2ee/internal/csprelayclientv2/product.h"

namespace csplinkruntime {
namespace {

using base::Sentinel;

// The relay client's attempt reads the package's continuous clock, on which the Registry client
// dates its authorizations, and the Registry client's time.
csprelayclientv2::clientConfig relayConfig(LocalPackage& package,
                                           const cspregistryv2::Client& client) {
  csprelayclientv2::clientConfig config;
  config.resolver = &cspcarrier::SystemResolver();
  config.dialer = &cspcarrier::SystemDialer();
  config.continuous = package.continuousClockShared();
  config.wall = std::make_shared<cspregistryv2::ClientWallClock>(client);
  return config;
}

bool openAdmitted(const productAttempt& active, const base::Context& ctx) {
  return active && active->owner != nullptr && active->registry && !ctx.Done() &&
         active->requireCurrentJoinAuthority(ctx);
}

// The package's half of both post-Join channels.
base::Result<productStream> openPackagePostJoin(
    LocalPackage& package, const base::Context& ctx, const cspregistryv2::Client& client,
    const csppostjoin::PreparedRouteSet& routes,
    const csppostjoin::PreparedStatus2Reconciliation* status2, bool retry,
    const cspconnectioninfo::VerifiedTrust& trust,
    const cspregistryv2::PostJoinRelayAuthorization& authorization,
    const cspidentity::Binding& agent, const cspidentity::Binding& companion,
    const cspproductadmission::Admission& admission) {
  const postJoinChannelTexts& texts = retry ? retryChannelTexts() : primaryChannelTexts();
  if (!agent.Validate() || !companion.Validate() || agent.Kind != cspidentity::kKindAgent ||
      companion.Kind != cspidentity::kKindCompanion || agent.Realm != companion.Realm ||
      (retry && status2 == nullptr)) {
    return base::Fail(texts.packageIdentity);
  }
  auto possession = newRelayPossessionCapability(package);
  if (!possession) return base::Fail(texts.packagePossession);
  csprelayclientv2::PossessionCapability& capability = **possession;
  const csprelayclientv2::PostJoinChannel channel{trust, authorization, admission};
  const csprelayclientv2::clientConfig config = relayConfig(package, client);
  return openOnRelayLoop([&] {
    return csprelayclientv2::openPostJoinPrimaryControllerWithProductAdmission(
        ctx, client, routes, retry ? status2 : nullptr, capability, config, channel);
  });
}

// The attempt's half: challenge, ticket twice at most, authorization, admission, then the package.
base::Result<productStream> openAttemptPostJoin(
    const productAttempt& active, const base::Context& ctx,
    const csppostjoin::PreparedRouteSet& routes,
    const csppostjoin::PreparedStatus2Reconciliation* status2, bool retry) {
  const postJoinChannelTexts& texts = retry ? retryChannelTexts() : primaryChannelTexts();
  if (!openAdmitted(active, ctx) || (retry && status2 == nullptr)) {
    return base::Fail(texts.unavailable);
  }
  const cspregistryv2::Client& client = *active->registry;
  // No comparison with the attempt's agent here: the ticket preparation refuses a key that is not
  // the agent binding's.
  auto key = active->owner->agentIdentityMaterial();
  if (!key) return base::Fail(texts.identity);
  std::optional<cspregistryv2::IdentityChallenge> challenge =
      cspcarrier::RunBlocking(executeIdentityChallengeV2(
          ctx, &client, active->agent.Realm, cspregistryv2::kActionPostJoinController,
          active->agent.PublicID, key->privateKey, nullptr, active->agent));
  if (!challenge || !active->requireCurrentJoinAuthority(ctx)) {
    return base::Fail(texts.challenge);
  }
  auto prepared =
      retry ? cspregistryv2::PreparePostJoinRetryControllerTicket(client, routes, key->privateKey,
                                                                  active->agent, active->companion,
                                                                  *challenge, *status2)
            : cspregistryv2::PreparePostJoinPrimaryControllerTicket(
                  client, routes, key->privateKey, active->agent, active->companion, *challenge);
  if (!prepared) return base::Fail(texts.ticket);
  std::optional<cspregistryv2::PostJoinRelayAuthorization> authorization;
  for (int execution = 0; execution < 2 && !authorization && !ctx.Done(); ++execution) {
    auto executed =
        cspcarrier::RunBlocking(cspregistryv2::ExecutePostJoinTicket(client, ctx, *prepared));
    if (executed) authorization = std::move(*executed);
  }
  if (!authorization || !active->requireCurrentJoinAuthority(ctx)) {
    return base::Fail(texts.authorization);
  }
  auto admission = productRelayAdmission(active->productRelease, active->trust);
  if (!admission) return base::Fail(texts.admission);
  return openPackagePostJoin(*active->owner, ctx, client, routes, status2, retry, active->trust,
                             *authorization, active->agent, active->companion, *admission);
}

}  // namespace

const postJoinChannelTexts& primaryChannelTexts() {
  static const postJoinChannelTexts texts{
      Sentinel("portable Link primary Login Relay unavailable"),
      Sentinel("portable Link primary Login identity unavailable"),
      Sentinel("portable Link primary Login challenge unavailable"),
      Sentinel("portable Link primary Login ticket rejected"),
      Sentinel("portable Link primary Login authorization unavailable"),
      Sentinel("portable Link primary Relay product admission unavailable"),
      Sentinel("portable Link post-Join Relay identity rejected"),
      Sentinel("portable Link post-Join Relay possession unavailable"),
  };
  return texts;
}

const postJoinChannelTexts& retryChannelTexts() {
  static const postJoinChannelTexts texts{
      Sentinel("portable Link retry Login Relay unavailable"),
      Sentinel("portable Link retry Login identity unavailable"),
      Sentinel("portable Link retry Login challenge unavailable"),
      Sentinel("portable Link retry Login ticket rejected"),
      Sentinel("portable Link retry Login authorization unavailable"),
      Sentinel("portable Link retry Relay product admission unavailable"),
      Sentinel("portable Link retry Relay identity rejected"),
      Sentinel("portable Link retry Relay possession unavailable"),
  };
  return texts;
}

base::Result<cspproductadmission::Admission> productRelayAdmission(
    const cspproductrelease::Verified& own, const cspconnectioninfo::VerifiedTrust& trust) {
  if (own.Product().empty() || own.Release() == 0) return base::Fail(ErrProductAdmission);
  const cspconnectioninfo::ArtifactRootEntry entry = trust.Root();
  const base::Bytes root(entry.PublicKey.begin(), entry.PublicKey.end());
  if (root.size() != 32) return base::Fail(ErrManufacturerRoot);
  return cspproductadmission::Admission{own, {root}};
}

base::Result<std::unique_ptr<csprelayclientv2::PossessionCapability>> newRelayPossessionCapability(
    LocalPackage& package) {
  // The key wipes itself on every way out.
  auto key = package.agentIdentityMaterial();
  if (!key) return base::Fail(ErrRelayPossession);
  return csprelayclientv2::NewPossessionCapability(key->privateKey, key->binding);
}

base::Result<productStream> openProductRelayChannel(
    LocalPackage& package, const base::Context& ctx, const cspregistryv2::Client& client,
    const cspconnectioninfo::VerifiedTrust& trust,
    const cspregistryv2::RelayAuthorization& authorization,
    const cspproductadmission::Admission& admission) {
  auto possession = newRelayPossessionCapability(package);
  if (!possession) return base::Fail(ErrRelayPossession);
  csprelayclientv2::PossessionCapability& capability = **possession;
  const csprelayclientv2::ProductChannel channel{trust, authorization, admission};
  const csprelayclientv2::clientConfig config = relayConfig(package, client);
  return openOnRelayLoop([&] {
    return csprelayclientv2::openWithProductAdmission(ctx, client, capability, config, channel);
  });
}

base::Result<productStream> openProductPostJoinPrimaryController(
    LocalPackage& package, const base::Context& ctx, const cspregistryv2::Client& client,
    const csppostjoin::PreparedRouteSet& routes, const cspconnectioninfo::VerifiedTrust& trust,
    const cspregistryv2::PostJoinRelayAuthorization& authorization,
    const cspidentity::Binding& agent, const cspidentity::Binding& companion,
    const cspproductadmission::Admission& admission) {
  return openPackagePostJoin(package, ctx, client, routes, nullptr, false, trust, authorization,
                             agent, companion, admission);
}

base::Result<productStream> openProductPostJoinRetryController(
    LocalPackage& package, const base::Context& ctx, const cspregistryv2::Client& client,
    const csppostjoin::PreparedRouteSet& routes,
    const csppostjoin::PreparedStatus2Reconciliation* status2,
    const cspconnectioninfo::VerifiedTrust& trust,
    const cspregistryv2::PostJoinRelayAuthorization& authorization,
    const cspidentity::Binding& agent, const cspidentity::Binding& companion,
    const cspproductadmission::Admission& admission) {
  return openPackagePostJoin(package, ctx, client, routes, status2, true, trust, authorization,
                             agent, companion, admission);
}

base::Result<productStream> openPostJoinPrimaryController(
    const productAttempt& active, const base::Context& ctx,
    const csppostjoin::PreparedRouteSet& routes) {
  return openAttemptPostJoin(active, ctx, routes, nullptr, false);
}

base::Result<productStream> openPostJoinRetryController(
    const productAttempt& active, const base::Context& ctx,
    const csppostjoin::PreparedRouteSet& routes,
    const csppostjoin::PreparedStatus2Reconciliation* status2) {
  return openAttemptPostJoin(active, ctx, routes, status2, true);
}

}  // namespace csplinkruntime
