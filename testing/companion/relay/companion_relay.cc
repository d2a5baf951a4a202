/*
 * Signs the endpoint's registration under a fresh Registry challenge, exchanges it for a relay
 * ticket and opens the relay connection with that ticket. The steps run in a fixed order because
 * each uses the result of an earlier one: challenge, signed proof, ticket, then the dial with
 * proof of the identity key. A failed Registry step ends the run and its error goes to the caller.
 * A second attempt executes the same prepared request again, so nothing is signed anew for it.
 */
#include "testing/companion/relay/companion_relay.h"

#include <utility>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspcarrier/dialing.h"
#include "companion-e2ee/cspproductadmission/admission.h"
#include "companion-e2ee/cspregistryv2/client/identity_operations.h"
#include "companion-e2ee/cspregistryv2/client/relay_authorization.h"
#include "companion-e2ee/cspregistryv2/identity_challenge.h"
#include "companion-e2ee/cspregistryv2/relay_ticket.h"
#include "companion-e2ee/cspregistryv2/rendezvous_proof.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/internal/csprelayclientv2/possession.h"
#include "companion-e2ee/internal/csprelayclientv2/product.h"
#include "streaming-worker/continuous/clock.h"

namespace companionrelay {

base::Bytes SignEndpointProof(const Endpoint& e,
                              const cspregistryv2::IdentityChallenge& challenge) {
  const cspconnectioninfo::VerifiedTrust& t = e.trust;
  cspregistryv2::RendezvousRegistrationBody b;
  b.Domain = std::string(cspregistryv2::kRendezvousProofDomain);
  b.Version = cspregistryv2::kRendezvousProofVersion;
  b.Role = std::string(cspregistryv2::kRoleEndpoint);
  b.ConnectionInfoID = t.ConnectionInfoID();
  b.RouteHandle = t.RouteHandle();
  b.ServiceManifestSHA256 = primitives::Sha256(*cspwire::MarshalExact(t.Manifest()));
  b.RelayEndpointID = t.RelayEndpoint().EndpointID;
  // The endpoint asks for its own ticket, so the requester and the Companion are the same party
  // and both fields carry the same binding bytes.
  b.RequesterBinding = *cspwire::MarshalExact(e.companion);
  b.CompanionBinding = *cspwire::MarshalExact(e.companion);
  // The hash covers the exact bytes stored in the body, so it has to come after the assignment
  // above.
  b.CompanionBindingSHA256 = primitives::Sha256(b.CompanionBinding);
  b.Challenge = challenge;
  b.IssuedAtMS = e.now_ms;
  // The proof runs until the connection information expires; the end is not counted from now_ms.
  b.ExpiresAtMS = t.ConnectionExpiresAtMS();
  auto proof = cspregistryv2::SignRendezvousProof(e.secret_key, b);
  return proof ? *proof : base::Bytes{};
}

cspcarrier::Task<base::Result<cspregistryv2::IdentityChallenge>> RegistryChallenge(
    const base::Context& ctx, const cspregistryv2::Client& registry, const cspidentity::Binding& who,
    std::string_view action) {
  auto prepared = cspregistryv2::PrepareChallenge(registry, who.Realm, action, who.PublicID);
  if (!prepared) co_return base::Fail(prepared.error());
  auto challenge = co_await cspregistryv2::ExecuteChallenge(registry, ctx, *prepared);
  // A context that has ended skips the second attempt, and the first error is what the caller
  // gets.
  if (!challenge && !ctx.Done()) {
    challenge = co_await cspregistryv2::ExecuteChallenge(registry, ctx, *prepared);
  }
  co_return challenge;
}

cspcarrier::Task<base::Result<cspcarrier::ConnectionPtr>> OpenRendezvousEndpoint(
    base::Context ctx, const cspregistryv2::Client& registry, Endpoint endpoint) {
  auto challenge = co_await RegistryChallenge(ctx, registry, endpoint.companion,
                                              cspregistryv2::kActionRendezvousEndpoint);
  if (!challenge) co_return base::Fail(challenge.error());
  auto prepared =
      cspregistryv2::PrepareRendezvousTicket(registry, SignEndpointProof(endpoint, *challenge));
  if (!prepared) co_return base::Fail(prepared.error());
  auto authorization = co_await cspregistryv2::ExecuteRendezvousTicket(registry, ctx, *prepared);
  if (!authorization && !ctx.Done()) {
    authorization = co_await cspregistryv2::ExecuteRendezvousTicket(registry, ctx, *prepared);
  }
  if (!authorization) co_return base::Fail(authorization.error());
  auto possession =
      csprelayclientv2::NewPossessionCapability(endpoint.secret_key, endpoint.companion);
  if (!possession) co_return base::Fail(possession.error());
  csprelayclientv2::clientConfig config;
  config.resolver = &cspcarrier::SystemResolver();
  config.dialer = &cspcarrier::SystemDialer();
  config.continuous = endpoint.continuous ? endpoint.continuous : continuous::SystemClock();
  // The wall clock comes from the Registry client. The endpoint's now_ms enters the signed proof
  // and nothing else here.
  config.wall = std::make_shared<cspregistryv2::ClientWallClock>(registry);
  const csprelayclientv2::ProductChannel channel{endpoint.trust, *authorization,
                                                 endpoint.admission};
  // Awaited here rather than handed on as a task, because the possession capability, the config
  // and the channel live in this coroutine's frame and must last until the open has finished.
  co_return co_await csprelayclientv2::openWithProductAdmission(ctx, registry, **possession, config,
                                                                channel);
}

}  // namespace companionrelay
