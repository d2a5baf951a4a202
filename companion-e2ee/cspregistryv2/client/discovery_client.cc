/*
 * Builds a Registry client from a trust store and a verified bootstrap, and answers discovery
 * questions through it. The lookups share one path: stop if there is no client, make sure of
 * Registry time, prepare a request, then execute it. A route or recommendation whose relay names a
 * node key is handed back only after the node's statement has been verified and its endpoint
 * compared with that relay. The client and its bootstrap are set together in withClient, and
 * copies of a DiscoveryClient share the one Client.
 */
#include "companion-e2ee/cspregistryv2/client/discovery_client.h"

#include "base/random.h"
#include "companion-e2ee/cspcarrier/dialing.h"
#include "companion-e2ee/cspconnectioninfo/clock_validity_error.h"
#include "companion-e2ee/cspregistryv2/client/bootstrap_client_trust.h"
#include "companion-e2ee/cspregistryv2/client/fixed_endpoint_dialer.h"
#include "companion-e2ee/cspregistryv2/client/relay_operations.h"
#include "companion-e2ee/cspregistryv2/client/store_dial.h"
#include "companion-e2ee/cspregistryv2/client/target_routes.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspregistryv2 {

using cspcarrier::Task;
using cspconnectioninfo::VerifiedSecurityNodeTrust;

base::Result<DiscoveryClient> DiscoveryClient::New(
    const cspregistrytrust::Store* store,
    const cspconnectioninfo::VerifiedRegistryBootstrapTrust& verified) {
  TW_ASSIGN_OR_RETURN(std::shared_ptr<continuous::Clock> continuous, continuous::NewSystemClock());
  return newWithClock(store, verified, std::move(continuous));
}

base::Result<DiscoveryClient> DiscoveryClient::newWithClock(
    const cspregistrytrust::Store* store,
    const cspconnectioninfo::VerifiedRegistryBootstrapTrust& verified,
    std::shared_ptr<continuous::Clock> continuous) {
  // Has to come first, because the next line dereferences the store.
  if (store == nullptr || !verified.sealed()) return base::Fail(ErrDiscoveryUnavailable);
  auto trust = std::make_shared<verifiedBootstrapClientTrust>(*store, verified);
  // Loads the trust once at the store's present time, so a bootstrap that does not load is refused
  // here and not at the first lookup.
  if (!trust->Load(store->TimeNow())) return base::Fail(ErrDiscoveryUnavailable);

  // A copy of its own, so that nothing the bootstrap trust shares is dialled or filtered by.
  const cspconnectioninfo::FixedServiceEndpoint endpoint =
      cspconnectioninfo::FixedServiceEndpoint(verified.RegistryEndpoint());
  // Captures the endpoint by value, since the predicate is handed to the dialer and must not refer
  // to a local of this function.
  FixedRegistryEndpointDialer::Allows allows = [endpoint](const IPAddress& address) {
    return endpoint.allowsResolvedAddress(address);
  };
  TW_ASSIGN_OR_RETURN(
      FixedRegistryEndpointDialer dialer,
      FixedRegistryEndpointDialer::New(std::move(allows), &cspcarrier::SystemResolver(),
                                       &cspcarrier::SystemDialer(), endpoint));

  ClientParts parts;
  parts.trust = trust;
  parts.random = &base::SystemRandom();
  // The same continuous clock goes to the dial and, below, to the client. parts.dial is not
  // assigned directly in this function, and the check below confirms that it is set.
  setStoreClockedDial(parts, *store, dialer, continuous, /*media=*/false);
  ClientClocks clocks;
  clocks.continuous = continuous;
  // Wall time comes from the store, so the client and the trust decisions read the same clock.
  clocks.wall = store->WallClock();
  // Must run before the return, which moves both structs away.
  if (!parts.trust || !parts.dial || !parts.random || !clocks.wall || !clocks.continuous) {
    return base::Fail(ErrClientConfiguration);
  }
  return withClient(Client::newWithClocks(std::move(parts), std::move(clocks)), verified);
}

// Compares the full encodings, so a difference in any encoded field, such as a port one higher, is
// a mismatch. If either side fails to encode the answer is false, so two endpoints that cannot be
// encoded never count as equal.
bool securityNodeMatchesEndpoint(const VerifiedSecurityNodeTrust& node,
                                 const cspconnectioninfo::FixedServiceEndpoint& endpoint) {
  base::Result<base::Bytes> a = cspwire::MarshalExact(node.Endpoint());
  base::Result<base::Bytes> b = cspwire::MarshalExact(endpoint);
  return a && b && *a == *b;
}

base::Result<DiscoveryClient> DiscoveryClient::withClient(
    std::shared_ptr<Client> client, cspconnectioninfo::VerifiedRegistryBootstrapTrust verified) {
  if (!client || !verified.sealed()) return base::Fail(ErrDiscoveryUnavailable);
  DiscoveryClient d;
  d.client_ = std::move(client);
  d.verified_ = std::move(verified);
  return d;
}

Task<base::Result<TargetRoute>> DiscoveryClient::LookupTargetRoute(const base::Context& ctx,
                                                                   uint32_t computer_id) const {
  if (!client_) co_return base::Fail(ErrDiscoveryUnavailable);
  // Time comes before the request is prepared, and a failure here is returned before any route is
  // asked for.
  if (base::Status time = co_await client_->ensureRegistryTime(ctx); !time) {
    co_return base::Fail(time.error());
  }
  base::Result<PreparedTargetRouteLookup> prepared = PrepareTargetRouteLookup(
      *client_, verified_.Realm(), cspidentity::PublicID(computer_id), verified_.Channel());
  if (!prepared) co_return base::Fail(prepared.error());
  base::Result<TargetRoute> route = co_await ExecuteTargetRouteLookup(*client_, ctx, *prepared);
  if (!route) co_return base::Fail(route.error());
  // A relay without a node key has no node to check, and the route is returned as it came.
  if (!route->SecurityRelay.NodeKeySHA256.empty()) {
    // The statement is judged at the time of this answer, not by the device's wall clock. If that
    // time is known only as T0 + 2 s to T0 + 4 s, a statement expiring at T0 + 3 s is refused and
    // one expiring at T0 + 4.001 s is accepted.
    base::Result<VerifiedSecurityNodeTrust> node =
        client_->verifyNodeForResponse(route->SecurityNodeStatement, *prepared->request, verified_);
    // A failed verification and a mismatched endpoint give the same error here, a clock validity
    // error included. RecommendSecurityRelay keeps that one apart.
    if (!node || !securityNodeMatchesEndpoint(*node, route->SecurityRelay)) {
      co_return base::Fail(ErrDiscoveryTargetNode);
    }
  }
  co_return std::move(*route);
}

Task<base::Result<RelayRecommendation>> DiscoveryClient::RecommendSecurityRelay(
    const base::Context& ctx) const {
  if (!client_) co_return base::Fail(ErrDiscoveryUnavailable);
  if (base::Status time = co_await client_->ensureRegistryTime(ctx); !time) {
    co_return base::Fail(time.error());
  }
  base::Result<PreparedRelayRecommendation> prepared =
      PrepareRelayRecommendation(*client_, verified_.Channel());
  if (!prepared) co_return base::Fail(prepared.error());
  base::Result<RelayRecommendation> recommendation =
      co_await ExecuteRelayRecommendation(*client_, ctx, *prepared);
  if (!recommendation) co_return base::Fail(recommendation.error());
  if (!recommendation->SecurityRelay.NodeKeySHA256.empty()) {
    base::Result<VerifiedSecurityNodeTrust> node = client_->verifyNodeForResponse(
        recommendation->SecurityNodeStatement, *prepared->request, verified_);
    if (!node) {
      // A clock that stands outside the node's validity is the caller's to report as such.
      if (base::As<cspconnectioninfo::ClockValidityError>(node.error())) {
        co_return base::Fail(node.error());
      }
      co_return base::Fail(ErrDiscoveryRecommendedNode);
    }
    // A valid statement is not enough: it must be for the very relay recommended, or a genuine
    // statement of another node would pass.
    if (!securityNodeMatchesEndpoint(*node, recommendation->SecurityRelay)) {
      co_return base::Fail(ErrDiscoveryRecommendedNode);
    }
    // Filled in after both checks have passed, so a recommendation without a node key gets neither
    // field from here. The time is taken from the same request the node was verified against.
    recommendation->verifiedNode = std::move(*node);
    recommendation->verifiedTime = prepared->request->authenticatedResponseTime();
  }
  co_return std::move(*recommendation);
}

// The coroutine keeps the span and not the bytes behind it. They must stay valid across the time
// exchange, as they are first read when the request is prepared.
Task<base::Result<VerifiedSecurityNodeTrust>> DiscoveryClient::LookupSecurityNode(
    const base::Context& ctx, base::ByteSpan endpoint_id) const {
  if (!client_) co_return base::Fail(ErrDiscoveryUnavailable);
  if (base::Status time = co_await client_->ensureRegistryTime(ctx); !time) {
    co_return base::Fail(time.error());
  }
  base::Result<PreparedSecurityNodeTrust> prepared =
      PrepareSecurityNodeTrust(*client_, verified_.Channel(), endpoint_id);
  if (!prepared) co_return base::Fail(prepared.error());
  // Takes the bootstrap trust along, so the node comes back already verified and no endpoint
  // comparison follows here.
  co_return co_await ExecuteSecurityNodeTrust(*client_, ctx, *prepared, verified_);
}

Task<base::Result<VerifiedSecurityNodeTrust>> DiscoveryClient::LookupSecurityNodeAddress(
    const base::Context& ctx, std::string_view host_view, uint64_t port) const {
  // Copied before the first co_await, so the caller's text is not needed while the time exchange
  // is suspended.
  const std::string host(host_view);
  if (!client_) co_return base::Fail(ErrDiscoveryUnavailable);
  if (base::Status time = co_await client_->ensureRegistryTime(ctx); !time) {
    co_return base::Fail(time.error());
  }
  base::Result<PreparedSecurityNodeTrust> prepared =
      PrepareSecurityNodeAddressTrust(*client_, verified_.Channel(), host, port);
  if (!prepared) co_return base::Fail(prepared.error());
  co_return co_await ExecuteSecurityNodeTrust(*client_, ctx, *prepared, verified_);
}

base::Result<TimeBounds> DiscoveryClient::RegistryTimeBounds() const {
  if (!client_) return base::Fail(ErrRegistryTimeUnavailable);
  // Reads the reference the client already holds and asks the Registry nothing. Having no client
  // and having no time yet are reported as different errors.
  TimeReference reference = client_->registryTimeReference();
  if (!reference) return base::Fail(ErrTimeReferenceUnavailable);
  return reference->bounds();
}

Task<base::Status> DiscoveryClient::RefreshRegistryTime(const base::Context& ctx) const {
  if (!client_) co_return base::Fail(ErrRegistryTimeUnavailable);
  // Calls synchronizeRegistryTime directly, where the lookups go through ensureRegistryTime.
  co_return co_await client_->synchronizeRegistryTime(ctx);
}

}  // namespace cspregistryv2
