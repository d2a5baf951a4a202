/*
 * Prepares and executes signed exchanges with the Registry for publishing a target's route and for
 * looking one up. A prepare function checks its input and builds a request; the matching execute
 * function sends it through `client.execute` and holds the answer against what was asked. The
 * owner's lookup chains two such exchanges: it obtains a challenge, signs a lookup over it and
 * then runs the ordinary lookup with that proof attached. Nothing is kept here between calls, so a
 * prepared value can be executed again and sends the same request.
 */
#include "companion-e2ee/cspregistryv2/client/target_routes.h"

#include <string>

#include "companion-e2ee/cspregistryv2/client/identity_operations.h"
#include "companion-e2ee/cspregistryv2/service_response.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspregistryv2 {

using cspcarrier::Task;
using cspidentity::Binding;

namespace {

// The kinds of identity that LookupOwnedTargetRoute accepts as an owner; it refuses others before
// asking for a challenge.
bool TargetKind(const Binding& b) {
  return b.Kind == cspidentity::kKindCompanion || b.Kind == cspidentity::kKindMobile;
}

}  // namespace

// ---- publication ---------------------------------------------------------------------------

base::Result<PreparedTargetRoutePublication> PrepareTargetRoutePublication(
    const Client& client, base::ByteSpan body, base::ByteSpan signature) {
  // One reading serves both the choice of bundle and the PreparedAtMS check below, so the two
  // decisions cannot fall at different times.
  const continuous::WallTime now = client.wallNow();
  TW_ASSIGN_OR_RETURN(RegistryTrustBundle bundle, client.loadCurrentBundle(now));
  SignedTargetRoutePublication publication;
  publication.Body = cspwire::ByteString(body);
  publication.Signature = cspwire::ByteString(signature);
  // The envelope is encoded and then decoded again with the bundle's audience, so a publication
  // that ExecuteTargetRoutePublication could not decode fails here, before a request exists.
  base::Result<base::Bytes> encoded = cspwire::MarshalExact(publication);
  if (!encoded) return base::Fail(ErrTargetRoutePublicationUnavailable);
  base::Result<targetRoutePublicationBody> checked =
      decodeTargetRoutePublication(*encoded, bundle.Audience);
  // Empty when the wall time has no usable millisecond value, which fails the publication. A route
  // prepared at exactly `now` passes; one prepared 1 ms later does not.
  std::optional<uint64_t> now_ms = continuous::UsableUnixMS(now);
  // A route is never published before the moment it says it was prepared.
  if (!checked || !now_ms || *now_ms < checked->Route.PreparedAtMS) {
    return base::Fail(ErrTargetRoutePublicationUnavailable);
  }
  TW_ASSIGN_OR_RETURN(PreparedRequestPtr request, client.prepare(kOpTargetRoutePublish, *encoded));
  return PreparedTargetRoutePublication{std::move(request)};
}

Task<base::Result<TargetRoute>> ExecuteTargetRoutePublication(
    const Client& client, const base::Context& ctx,
    const PreparedTargetRoutePublication& prepared) {
  // The null check comes first because the operation is read through the pointer. A request
  // prepared for some other operation is refused before anything is sent.
  if (!prepared.request || prepared.request->request().Operation != kOpTargetRoutePublish) {
    co_return base::Fail(ErrTargetRoutePublicationUnavailable);
  }
  const ServiceRequest& request = prepared.request->request();
  // The expected route is taken from the payload about to be sent, not from a separate copy, so
  // the answer is compared with what the Registry really receives.
  base::Result<targetRoutePublicationBody> body =
      decodeTargetRoutePublication(request.Payload, request.Audience);
  if (!body) co_return base::Fail(body.error());
  base::Result<ServiceResponseBody> answer = co_await client.execute(ctx, prepared.request);
  if (!answer) co_return base::Fail(answer.error());
  // Comparing encodings covers every encoded field: an answer whose route differs by 1 ms in
  // PreparedAtMS is refused.
  base::Result<base::Bytes> route = cspwire::MarshalExact(body->Route);
  if (answer->Status != kStatusOK || !route ||
      !base::ConstantTimeEqual(*route, answer->Result.span()) ||
      route->size() != answer->Result.size()) {
    co_return base::Fail(ErrTargetRoutePublication);
  }
  co_return std::move(body->Route);
}

// ---- lookup --------------------------------------------------------------------------------

namespace {

// Shared by the open and the owner's lookup. `invalid` is the caller's own error for a record that
// does not validate or encode, while an error from `client.prepare` passes through unchanged. The
// record is kept beside the request because the execute step checks the answer against it.
base::Result<PreparedTargetRouteLookup> PrepareLookupRecord(const Client& client,
                                                            TargetRouteLookup lookup,
                                                            const base::Error& invalid) {
  if (!lookup.Validate()) return base::Fail(invalid);
  base::Result<base::Bytes> encoded = cspwire::MarshalExact(lookup);
  if (!encoded) return base::Fail(invalid);
  base::Result<PreparedRequestPtr> request = client.prepare(kOpTargetRouteLookup, *encoded);
  // Wiped before the result is examined, so a failed prepare clears the buffer too; in an owner's
  // lookup it holds the signed proof.
  base::Wipe(*encoded);
  if (!request) return base::Fail(request.error());
  return PreparedTargetRouteLookup{std::move(*request), std::move(lookup)};
}

}  // namespace

// Builds a lookup without an owner proof: the last field of the record stays empty.
base::Result<PreparedTargetRouteLookup> PrepareTargetRouteLookup(const Client& client,
                                                                 const cspidentity::Realm& realm,
                                                                 cspidentity::PublicID public_id,
                                                                 std::string_view channel) {
  return PrepareLookupRecord(client,
                             TargetRouteLookup{std::string(kTargetRouteLookupDomain), realm,
                                               public_id, std::string(channel), std::nullopt},
                             ErrTargetRouteLookupUnavailable);
}

Task<base::Result<TargetRoute>> ExecuteTargetRouteLookup(
    const Client& client, const base::Context& ctx, const PreparedTargetRouteLookup& prepared) {
  if (!prepared.request) co_return base::Fail(ErrTargetRouteLookupUnavailable);
  {
    // The answer is judged by `prepared.lookup`, so that record must still encode to the payload
    // of the request. If the two could differ, a route for one target might be accepted as the
    // answer to a question about another. The copy is wiped before the exchange starts.
    base::Result<base::Bytes> encoded = cspwire::MarshalExact(prepared.lookup);
    const bool matches =
        encoded && preparedRequestMatches(prepared.request.get(), kOpTargetRouteLookup, *encoded);
    if (encoded) base::Wipe(*encoded);
    if (!matches) co_return base::Fail(ErrTargetRouteLookupUnavailable);
  }
  base::Result<ServiceResponseBody> answer = co_await client.execute(ctx, prepared.request);
  if (!answer) co_return base::Fail(answer.error());
  // Tested ahead of the general status check, so that this signed answer keeps its own error value
  // instead of becoming ErrTargetRouteRefused.
  if (answer->Status == kStatusUnavailable) co_return base::Fail(ErrTargetRouteUnavailable);
  TargetRoute route;
  const TargetRouteLookup& asked = prepared.lookup;
  // Decoding comes first, as the later conditions read the fields it fills. PreparedAtMS is held
  // against the answer's issue time, not the client's clock; equal times pass.
  if (answer->Status != kStatusOK || !cspwire::UnmarshalExact(answer->Result, route) ||
      !route.Validate() || route.Target.Realm != asked.Realm ||
      route.Target.PublicID != asked.PublicID || route.Channel != asked.Channel ||
      route.PreparedAtMS > answer->IssuedAtMS) {
    co_return base::Fail(ErrTargetRouteRefused);
  }
  co_return route;
}

// The coroutine reads `client`, `ctx`, `owner` and the bytes behind `private_key` after it has
// been suspended, so the caller must keep them alive until the task ends.
Task<base::Result<TargetRoute>> LookupOwnedTargetRoute(const Client& client,
                                                       const base::Context& ctx,
                                                       std::string_view channel_view,
                                                       base::ByteSpan private_key,
                                                       const Binding& owner) {
  // Copied before the first await, because the lookup record is built from it after the challenge
  // exchange.
  const std::string channel(channel_view);
  // The size test must precede `subspan(32)`. The second half of a 64-byte Ed25519 key is its
  // public key, so a key that belongs to a different identity is caught without contacting the
  // Registry.
  if (private_key.size() != 64 || !owner.Validate() || !TargetKind(owner) ||
      owner.IdentityKey.size() != 32 ||
      !base::ConstantTimeEqual(owner.IdentityKey, private_key.subspan(32))) {
    co_return base::Fail(ErrTargetRouteOwnerUnavailable);
  }
  base::Result<PreparedChallenge> prepared_challenge =
      PrepareOwnedChallenge(client, owner.Realm, kActionLookup, owner.PublicID, private_key, owner);
  if (!prepared_challenge) co_return base::Fail(prepared_challenge.error());
  base::Result<IdentityChallenge> challenge =
      co_await ExecuteChallenge(client, ctx, *prepared_challenge);
  // Any error leads to the second attempt, and if that fails too, its error is the one reported.
  if (!challenge) challenge = co_await ExecuteChallenge(client, ctx, *prepared_challenge);
  if (!challenge) co_return base::Fail(challenge.error());

  base::Result<SignedLookup> signed_lookup = SignLookup(*challenge, owner, owner, private_key);
  if (!signed_lookup) co_return base::Fail(signed_lookup.error());
  base::Result<PreparedTargetRouteLookup> prepared =
      PrepareLookupRecord(client,
                          TargetRouteLookup{std::string(kTargetRouteLookupDomain), owner.Realm,
                                            owner.PublicID, channel, std::move(*signed_lookup)},
                          ErrTargetRouteOwnerUnavailable);
  if (!prepared) co_return base::Fail(prepared.error());
  base::Result<TargetRoute> route = co_await ExecuteTargetRouteLookup(client, ctx, *prepared);
  // A refused or "unavailable" answer is retried as well as a lost connection. Reusing `prepared`
  // keeps the request and its owner proof the same in both attempts.
  if (!route) route = co_await ExecuteTargetRouteLookup(client, ctx, *prepared);
  if (!route) co_return base::Fail(route.error());
  // The Registry attaches node statements for others; the owner's own answer carries none.
  if (!route->Target.Equal(owner) || !route->SecurityNodeStatement.empty()) {
    // The lookup has already matched realm, public ID and channel. A route that passes those
    // checks but names a different binding ends here, and is not asked for again.
    co_return base::Fail(ErrTargetRouteOwnerMetadata);
  }
  co_return std::move(*route);
}

}  // namespace cspregistryv2
