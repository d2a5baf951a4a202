/*
 * Assembles a Registry client bound to one verified trust, together with the trust source that
 * client consults. The connection entry point first proves that the trust's role can take its
 * snapshot of the connection, then passes its continuous clock on to the general builder. The
 * builder checks freshness and the store's hold on the trust before it wires authority, dialer and
 * clocks together. The callbacks and the trust source keep their own store handle and trust and
 * ask again on each call, so a check passed at construction is not relied on later.
 */
#include "companion-e2ee/cspregistryv2/client/authenticated_client.h"

#include "companion-e2ee/cspcarrier/dialing.h"
#include "companion-e2ee/cspregistryv2/client/fixed_endpoint_dialer.h"
#include "companion-e2ee/cspregistryv2/client/store_dial.h"

namespace cspregistryv2 {

using continuous::WallTime;

namespace {

base::Result<std::shared_ptr<continuous::Clock>> ContinuousOf(
    const authenticatedClientOverrides& overrides) {
  if (overrides.continuous) return overrides.continuous;
  return continuous::NewSystemClock();
}

}  // namespace

// Success carries a bundle every time: a trust that is no longer held is reported as an error, not
// as an empty optional.
base::Result<std::optional<RegistryTrustBundle>> verifiedClientTrust::Load(WallTime) {
  if (!store_.RequireCurrentVerified(verified_)) return base::Fail(ErrAuthorityUnavailable);
  return std::optional<RegistryTrustBundle>(verified_.RegistryBundle());
}

base::Status verifiedClientTrust::RequireCurrent(const RegistryTrustBundle& bundle, WallTime) {
  // The bundle is compared first, so the store is asked only about a matching one. Both refusals
  // give the same error, and a caller cannot tell them apart.
  if (!sameRegistryBundle(bundle, verified_.RegistryBundle()) ||
      !store_.RequireCurrentVerified(verified_)) {
    return base::Fail(ErrAuthorityChanged);
  }
  return base::Ok();
}

base::Result<std::shared_ptr<Client>> NewAuthenticatedConnectionClient(
    const cspconnectioninfo::VerifiedConnection& connection, const cspregistrytrust::Store& store,
    const cspconnectioninfo::VerifiedTrust& trust) {
  const auto unavailable = [] { return base::Fail(ErrAuthenticatedConnectionClientUnavailable); };
  base::Result<std::shared_ptr<continuous::Clock>> clock = continuous::NewSystemClock();
  if (!clock) return unavailable();
  const WallTime now = store.TimeNow();
  base::Result<int64_t> reading = (*clock)->Now();
  if (!reading || *reading < 0 || now == WallTime()) return unavailable();
  const std::string role = trust.ProductRole();
  // Starts out failed, so a role that matches neither branch below, such as an empty one, is
  // refused by the check after them.
  base::Result<cspconnectioninfo::IssuanceSnapshot> snapshot =
      base::Fail(ErrAuthenticatedConnectionClientUnavailable);
  if (role == kProductRoleCompanion) {
    snapshot = connection.IssuanceSnapshotAt(trust, now, *reading);
  } else if (role == kProductRoleLink || role == kProductRoleMobile) {
    snapshot = connection.RouteVerificationSnapshotAt(trust, now, *reading);
  }
  // Only the success of the snapshot counts; its contents are dropped.
  if (!snapshot || !store.RequireCurrentVerified(trust)) return unavailable();
  // Handing over the same clock keeps later continuous readings comparable with the one used for
  // the snapshot. Errors from this call pass through unchanged.
  return newAuthenticatedClient(store, connection, trust, {.continuous = *clock});
}

base::Result<std::shared_ptr<Client>> newAuthenticatedClient(
    const cspregistrytrust::Store& store,
    const std::optional<cspconnectioninfo::VerifiedConnection>& connection,
    const cspconnectioninfo::VerifiedTrust& trust, const authenticatedClientOverrides& overrides) {
  const auto unavailable = [] { return base::Fail(ErrAuthenticatedClientUnavailable); };
  const cspconnectioninfo::VerifiedTrust verified = trust;
  base::Result<std::shared_ptr<continuous::Clock>> clock = ContinuousOf(overrides);
  if (!clock || !*clock) return unavailable();
  const std::shared_ptr<continuous::Clock> continuous = *clock;
  const WallTime now = store.TimeNow();
  base::Result<int64_t> reading = continuous->Now();
  if (!reading || *reading < 0) return unavailable();

  const std::shared_ptr<continuous::WallClock> store_wall = store.WallClock();
  // The freshness callback below samples this same pair of clocks; it holds both shared pointers,
  // which keeps the raw pointers passed here valid for later calls.
  if (!verified.RequireFreshContextSample(store_wall.get(), continuous.get())) return unavailable();
  base::Result<std::shared_ptr<authenticatedClientAuthority>> authority =
      newAuthenticatedClientAuthority(now, verified);
  if (!authority || !store.RequireCurrentVerified(verified)) return unavailable();

  (*authority)
      ->setFunctions([store, verified](WallTime) { return store.RequireCurrentVerified(verified); },
                     [store_wall, verified, continuous](WallTime, int64_t) {
                       return verified.RequireFreshContextSample(store_wall.get(),
                                                                 continuous.get());
                     },
                     [store, verified](const base::Context& ctx, const RelayAttemptFunc& attempt) {
                       // `attempt` is captured by reference, so it must outlive every use the
                       // store makes of this lambda.
                       return store.WithCurrentVerifiedBoundedAttempt(
                           ctx, verified, [&attempt](WallTime) { return attempt(); });
                     });
  if (connection) (*authority)->setVerifiedConnection(*connection);

  ClientParts parts;
  parts.trust = std::make_shared<verifiedClientTrust>(store, verified);
  // Only a pointer is passed on, so an overriding source must live as long as the client uses it.
  parts.random = overrides.random ? overrides.random : &base::SystemRandom();
  parts.authority = *authority;
  // An overriding dial replaces the whole endpoint dialer, including the trust's address filter.
  if (overrides.dial) {
    parts.dial = overrides.dial;
  } else {
    base::Result<FixedRegistryEndpointDialer> dialer = FixedRegistryEndpointDialer::New(
        verified.RegistryAddressFilter(), &cspcarrier::SystemResolver(),
        &cspcarrier::SystemDialer(), verified.RegistryEndpoint());
    if (!dialer) return unavailable();
    setStoreClockedDial(parts, store, *dialer, continuous, /*media=*/true);
  }
  ClientClocks clocks;
  clocks.continuous = continuous;
  clocks.wall = store.WallClock();
  clocks.request = store.RequestClock();
  if (!parts.trust || !parts.dial || !parts.random || !clocks.wall || !clocks.continuous) {
    return base::Fail(ErrClientConfiguration);
  }
  return Client::newWithClocks(std::move(parts), std::move(clocks));
}

}  // namespace cspregistryv2
