/*
 * Registers a Companion's identity binding with the Registry and publishes its target route, as
 * coroutines over a Registry client. Both turn their input into a prepared request and then
 * execute that request through AtMostTwice. Registration does this in two rounds, since the claim
 * in the second is signed over the challenge returned by the first. Publication needs one round,
 * with the route signed before it is prepared. A failed step returns at once, so no later request
 * is sent.
 */
#include "testing/companion/registry/companion_registry.h"

#include "companion-e2ee/cspregistryv2/client/identity_operations.h"
#include "companion-e2ee/cspregistryv2/client/target_routes.h"
#include "companion-e2ee/cspregistryv2/identity_challenge.h"
#include "companion-e2ee/cspregistryv2/identity_claims.h"
#include "companion-e2ee/cspwire/envelope.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace companionregistry {
namespace {

// A prepared request goes at most twice, one execution right after the other, while the context
// lives: an answer the Registry held back past its window is asked for again with the same
// request, which it answers once.
template <typename Execute>
auto AtMostTwice(const base::Context& ctx, Execute execute) -> decltype(execute()) {
  auto result = co_await execute();
  // Any kind of failure is tried again, but not once the context is done; if both attempts fail,
  // the caller sees the second error.
  if (!result && !ctx.Done()) result = co_await execute();
  co_return result;
}

}  // namespace

// The reference and view parameters are not copied into the coroutine, so what they refer to has
// to live until the task finishes.
cspcarrier::Task<base::Result<cspidentity::Binding>> RegisterCompanion(
    const base::Context& ctx, const cspregistryv2::Client& client,
    const cspidentity::Binding& binding, base::ByteSpan private_key) {
  base::Result<cspregistryv2::PreparedChallenge> prepared = cspregistryv2::PrepareChallenge(
      client, binding.Realm, cspregistryv2::kActionRegister, binding.PublicID);
  if (!prepared) co_return base::Fail(prepared.error());
  base::Result<cspregistryv2::IdentityChallenge> challenge = co_await AtMostTwice(
      ctx, [&] { return cspregistryv2::ExecuteChallenge(client, ctx, *prepared); });
  if (!challenge) co_return base::Fail(challenge.error());
  base::Result<cspregistryv2::SignedClaim> claim =
      cspregistryv2::SignClaim(*challenge, binding, private_key);
  if (!claim) co_return base::Fail(claim.error());
  base::Result<cspregistryv2::PreparedCommit> commit = cspregistryv2::PrepareCommit(client, *claim);
  if (!commit) co_return base::Fail(commit.error());
  co_return co_await AtMostTwice(
      ctx, [&] { return cspregistryv2::ExecuteCommit(client, ctx, *commit); });
}

cspcarrier::Task<base::Result<cspregistryv2::TargetRoute>> PublishTargetRoute(
    const base::Context& ctx, const cspregistryv2::Client& client,
    const cspidentity::Binding& binding, base::ByteSpan private_key, std::string_view channel,
    const cspconnectioninfo::FixedServiceEndpoint& security_relay, uint64_t expected_revision) {
  // Prepared no later than the Registry's own clock can stand, or the Registry refuses it.
  base::Result<continuous::WallTime> now = client.requestNow();
  std::optional<uint64_t> now_ms = now ? continuous::UsableUnixMS(*now) : std::nullopt;
  base::Result<cspregistryv2::RegistryTrustBundle> bundle =
      client.loadCurrentBundle(client.wallNow());
  // A clock reading that fails, one that is not usable as Unix milliseconds and a trust bundle
  // that cannot be loaded share this one error; their own causes are dropped.
  if (!now_ms || !bundle) co_return base::Fail("the Companion has no Registry time to publish at");
  cspregistryv2::targetRoutePublicationBody body;
  body.Domain = std::string(cspregistryv2::kTargetRoutePublicationDomain);
  body.Audience = bundle->Audience;
  body.ExpectedRevision = expected_revision;
  // A reference into body, so the lines below fill in the message itself; they have to come before
  // MarshalExact.
  cspregistryv2::TargetRoute& route = body.Route;
  route.Domain = std::string(cspregistryv2::kTargetRouteDomain);
  route.Target = binding;
  route.Channel = std::string(channel);
  route.SecurityRelay = security_relay;
  route.MediaRelay.Status = std::string(cspregistryv2::kMediaRelayUnavailable);
  // With the default expected_revision of 0 the route is published as revision 1.
  route.Revision = expected_revision + 1;
  route.PreparedAtMS = *now_ms;
  base::Result<base::Bytes> encoded = cspwire::MarshalExact(body);
  if (!encoded) co_return base::Fail(encoded.error());
  base::Result<cspwire::Envelope> signed_body =
      cspwire::SignEnvelope(cspregistryv2::kTargetRoutePublicationDomain, *encoded, private_key);
  if (!signed_body) co_return base::Fail(signed_body.error());
  // Takes the Body and Signature from the envelope instead of encoding the message afresh, which
  // keeps the signature with the body it was made for.
  base::Result<cspregistryv2::PreparedTargetRoutePublication> prepared =
      cspregistryv2::PrepareTargetRoutePublication(client, signed_body->Body,
                                                   signed_body->Signature);
  if (!prepared) co_return base::Fail(prepared.error());
  co_return co_await AtMostTwice(
      ctx, [&] { return cspregistryv2::ExecuteTargetRoutePublication(client, ctx, *prepared); });
}

}  // namespace companionregistry
