/*
 * Turns a route capability into a signed proof, sends it to the Registry and binds the ticket that
 * comes back to that proof. The four public preparations pick a role and share one path, which
 * checks the identities, borrows the capability from the route set and signs within that loan.
 * Execution must follow with the same client; it sends the prepared request, verifies the answer
 * and gathers proof, ticket and request marks into an authorization. The prepared ticket and each
 * authorization made from it share one use mark, so they count as a single permission.
 */
#include "companion-e2ee/cspregistryv2/client/post_join_ticket_client.h"

#include <limits>

#include "base/primitives/ed25519.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cspregistryv2/client/registry_time.h"
#include "companion-e2ee/cspregistryv2/operations/post_join_ticket_body.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspregistryv2 {

using continuous::WallTime;
using cspcarrier::Task;
using PreparedPtr = std::shared_ptr<PreparedPostJoinTicket>;

namespace {

// An upper limit: an earlier end of the challenge or the capability shortens the proof's life.
constexpr uint64_t kProofLifeMS = 30000;

// One of the four pairs of requester and route.
struct Role {
  // The two kinds are checked against the bindings and the action against the challenge, while the
  // two roles are written into the signed proof.
  std::string_view requester_kind;
  std::string_view target_kind;
  std::string_view action;
  std::string_view requester_role;
  std::string_view route_role;
  // What the caller gets for rejected input and for nearly every later failure; `challenge` is
  // kept for a clock reading that rules the challenge out.
  const base::Error& preparation;
  const base::Error& challenge;
};

const Role kEndpoint{cspidentity::kKindCompanion, cspidentity::kKindAgent,
                     kActionPostJoinEndpoint,     kRoleEndpoint,
                     kRoutePrimaryLogin,          ErrPostJoinEndpointPreparation,
                     ErrPostJoinEndpointChallenge};
const Role kRetryEndpoint{cspidentity::kKindCompanion,
                          cspidentity::kKindAgent,
                          kActionPostJoinEndpoint,
                          kRoleEndpoint,
                          kRouteStatus2Retry,
                          ErrPostJoinRetryEndpointPreparation,
                          ErrPostJoinRetryEndpointChallenge};
const Role kPrimaryController{cspidentity::kKindAgent,
                              cspidentity::kKindCompanion,
                              kActionPostJoinController,
                              kRoleController,
                              kRoutePrimaryLogin,
                              ErrPostJoinPrimaryControllerPreparation,
                              ErrPostJoinPrimaryControllerChallenge};
// Recognised by its address in PreparePublic, so it has to be passed by reference: a copy would be
// treated as a role without a retry release.
const Role kRetryController{cspidentity::kKindAgent,
                            cspidentity::kKindCompanion,
                            kActionPostJoinController,
                            kRoleController,
                            kRouteStatus2Retry,
                            ErrPostJoinRetryControllerPreparation,
                            ErrPostJoinRetryControllerChallenge};

// What the public preparation hands the shared one.
struct PreparationContext {
  // The references are good only during the call that lends the capability. `wall` is one sample,
  // so the capability and the proof are judged at the same moment as the challenge.
  const csppostjoin::RegistryCapabilityProjection& projection;
  const cspidentity::Binding& requester;
  const cspidentity::Binding& target;
  const IdentityChallenge& challenge;
  WallTime wall;
};

// Wipes the encodings it holds on every way out.
struct Wiped {
  // Pointers, so what gets wiped is whatever each buffer holds at the end, even if it was filled
  // later. The buffers must be declared before this object, since locals are destroyed in reverse
  // order.
  std::vector<base::Bytes*> buffers;
  ~Wiped() {
    for (base::Bytes* b : buffers) base::Wipe(*b);
  }
};

// Builds, signs and wraps the proof while the capability is on loan. What outlasts the loan is
// placed in the returned ticket.
base::Result<PreparedPtr> preparePostJoinTicket(const Client& client, base::ByteSpan capability,
                                                base::ByteSpan private_key,
                                                std::string_view requester_role,
                                                std::string_view route_role, base::ByteSpan release,
                                                const PreparationContext& p) {
  const csppostjoin::RouteCapabilityBody& cap = p.projection.Body;
  const bool known_route = route_role == kRoutePrimaryLogin || route_role == kRouteStatus2Retry;
  const bool wants_release = CarriesRetryRelease(requester_role, route_role);
  std::optional<uint64_t> wall_ms = continuous::UsableUnixMS(p.wall);
  // The release must be there exactly when the role calls for it. Wanted but empty makes both
  // sides true, unwanted but supplied makes both false, and either way the equality rejects it. A
  // capability that ends at this very millisecond counts as expired.
  if ((requester_role != kRoleEndpoint && requester_role != kRoleController) ||
      cap.Audience.text() != p.challenge.Audience || route_role != cap.Role || !wall_ms ||
      !known_route || wants_release == release.empty() || cap.ExpiresAtMS <= *wall_ms) {
    return base::Fail(ErrPostJoinCapabilityRejected);
  }

  base::Bytes requester, target, challenge;
  Wiped wiped{{&requester, &target, &challenge}};
  base::Result<base::Bytes> encoded = cspwire::MarshalExact(p.requester);
  if (!encoded) return base::Fail(ErrPostJoinPrimaryRequester);
  requester = std::move(*encoded);
  encoded = cspwire::MarshalExact(p.target);
  if (!encoded) return base::Fail(ErrPostJoinPrimaryTarget);
  target = std::move(*encoded);
  encoded = cspwire::MarshalExact(p.challenge);
  if (!encoded) return base::Fail(ErrPostJoinPrimaryChallenge);
  challenge = std::move(*encoded);

  // A second clock reading, which stamps the proof. Its error is returned unchanged so that a time
  // reference error can still be recognised when PreparePublic redacts it.
  base::Result<WallTime> request_time = client.requestNow();
  if (!request_time) return base::Fail(request_time.error());
  // An unusable time becomes 0, which caps the expiry at 30000; with `wall_ms` at or above that,
  // the expiry check below refuses the proof.
  const uint64_t issued = continuous::UsableUnixMS(*request_time).value_or(0);
  // Without this check the sum below could wrap round to a small number, which the minimum would
  // then choose.
  if (issued > std::numeric_limits<uint64_t>::max() - kProofLifeMS) {
    return base::Fail(ErrPostJoinProofClock);
  }
  // The earliest limit wins. Issued at 1000000 with a challenge ending at 1020000 and a capability
  // ending at 1050000, the limits are 1030000, 1020000 and 1050000, so the proof ends at 1020000.
  const uint64_t expires =
      std::min({issued + kProofLifeMS, p.challenge.ExpiresAtMS, cap.ExpiresAtMS});
  if (expires <= *wall_ms) return base::Fail(ErrPostJoinProofExpired);

  PostJoinRendezvousProofBody body;
  body.Domain = std::string(kPostJoinProofDomain);
  body.Version = kPostJoinVersion;
  body.Audience = p.challenge.Audience;
  body.RequesterRole = std::string(requester_role);
  body.RouteRole = std::string(route_role);
  body.Capability = cspwire::ByteString(capability);
  body.CapabilitySHA256 = cspwire::ByteString(p.projection.Digest);
  body.RequesterBinding = cspwire::ByteString(requester);
  body.TargetBinding = cspwire::ByteString(target);
  body.Challenge = cspwire::ByteString(challenge);
  body.RetryRelease = cspwire::ByteString(release);
  body.IssuedAtMS = issued;
  body.ExpiresAtMS = expires;
  base::Bytes body_bytes, proof_bytes, outer_bytes;
  // The body encoding alone is wiped automatically. The other two buffers leave in the ticket, so
  // the failure paths that already hold them wipe them by hand.
  Wiped wiped_records{{&body_bytes}};
  encoded = cspwire::MarshalExact(body);
  if (!encoded) return base::Fail(ErrPostJoinPrimaryProof);
  body_bytes = std::move(*encoded);
  // Comes before signing, so the private key is not used on a body that breaks its own rules.
  if (!body.Validate()) return base::Fail(ErrPostJoinPrimaryProof);

  // The signed message is the domain, one zero byte and the encoded body. The domain keeps the
  // signature from serving another purpose, and the zero marks where it ends. The body bytes must
  // be the very ones placed in the proof, or the signature would not verify.
  base::SecureBytes message(kPostJoinProofDomain.begin(), kPostJoinProofDomain.end());
  message.push_back(0);
  message.insert(message.end(), body_bytes.begin(), body_bytes.end());
  base::Result<primitives::Ed25519Signature> signature =
      primitives::Ed25519Sign(private_key, message);
  // Wiped before the result is looked at, so that success and failure both pass through it.
  base::Wipe(message);
  if (!signature) return base::Fail(ErrPostJoinPrimaryProof);
  PostJoinRendezvousProof proof;
  proof.Body = cspwire::ByteString(body_bytes);
  proof.Signature = cspwire::ByteString(*signature);
  base::Wipe(*signature);
  encoded = cspwire::MarshalExact(proof);
  if (!encoded) return base::Fail(ErrPostJoinPrimaryProof);
  proof_bytes = std::move(*encoded);

  PostJoinRendezvousRequest request;
  request.Domain = std::string(kPostJoinRequestDomain);
  request.Version = kPostJoinVersion;
  request.Proof = cspwire::ByteString(proof_bytes);
  // Hashes the exact proof encoding. The ticket has to name this same hash before
  // postJoinTicketMatchesPrepared accepts it.
  request.ProofSHA256 = cspwire::ByteString(primitives::Sha256(proof_bytes));
  encoded = cspwire::MarshalExact(request);
  if (!encoded) {
    base::Wipe(proof_bytes);
    return base::Fail(ErrPostJoinPrimaryRequest);
  }
  outer_bytes = std::move(*encoded);

  base::Result<PreparedRequestPtr> prepared =
      client.prepare(kOpPostJoinRendezvousTicket, outer_bytes);
  if (!prepared) {
    base::Wipe(proof_bytes);
    base::Wipe(outer_bytes);
    return base::Fail(
        redactedPostJoinPreparationError(prepared.error(), ErrPostJoinPrimaryRequest));
  }
  // Keeps the outer bytes beside the request because execution compares the two again before
  // sending. The projection is stored for the later match against the ticket and for the route's
  // expiry.
  auto ticket = std::make_shared<PreparedPostJoinTicket>();
  ticket->request = std::move(*prepared);
  ticket->outer = std::move(outer_bytes);
  ticket->proof = std::move(proof_bytes);
  ticket->projection = p.projection;
  // One mark per prepared ticket, made here and not at execution, so executing the same ticket
  // again cannot produce a second, unspent mark.
  ticket->use = std::make_shared<relayAuthorizationUse>();
  return ticket;
}

// The shared path of the public preparations: it checks all that can be checked without the
// capability, then has the route set or the reconciliation lend it.
base::Result<PreparedPtr> PreparePublic(const Role& role, const Client& client,
                                        const csppostjoin::PreparedRouteSet& route_set,
                                        const csppostjoin::PreparedStatus2Reconciliation* status2,
                                        base::ByteSpan private_key,
                                        const cspidentity::Binding& requester,
                                        const cspidentity::Binding& target,
                                        const IdentityChallenge& challenge) {
  const auto rejected = [&] { return base::Fail(role.preparation); };
  const bool retry_controller = &role == &kRetryController;
  // The order matters: the key's size is checked before `subspan` cuts it. An Ed25519 secret key
  // is the seed followed by the public key, so comparing its second half with the requester's
  // identity key catches a key that belongs to another identity. The challenge must also name the
  // same realm, public ID and action.
  if (!route_set.present() || (retry_controller && status2 == nullptr) || !requester.Validate() ||
      !target.Validate() || requester.Kind != role.requester_kind ||
      target.Kind != role.target_kind || !(requester.Realm == target.Realm) ||
      private_key.size() != primitives::kEd25519SecretKeySize ||
      requester.IdentityKey.size() != primitives::kEd25519PublicKeySize ||
      !base::ConstantTimeEqual(private_key.subspan(primitives::kEd25519SeedSize),
                               requester.IdentityKey) ||
      !challenge.validateShape() || challenge.Audience.empty() ||
      !(challenge.Realm == requester.Realm) || challenge.Action != role.action ||
      !(challenge.PublicID == requester.PublicID)) {
    return rejected();
  }
  const WallTime wall = client.wallNow();
  std::optional<uint64_t> wall_ms = continuous::UsableUnixMS(wall);
  // A reading equal to the challenge's end passes here but is refused later, because the proof's
  // expiry can then be no later than that reading.
  if (!wall_ms || *wall_ms > challenge.ExpiresAtMS ||
      *wall_ms > std::numeric_limits<uint64_t>::max() - kProofLifeMS) {
    return base::Fail(role.challenge);
  }

  // Carries the ticket out of the callback, which can return only a status. It stays empty if the
  // callback was not run.
  std::optional<base::Result<PreparedPtr>> made;
  const auto prepare = [&](const csppostjoin::LentBytes& capability,
                           const csppostjoin::RegistryCapabilityProjection& projection,
                           base::ByteSpan release) -> base::Status {
    const PreparationContext context{projection, requester, target, challenge, wall};
    made = preparePostJoinTicket(client, capability, private_key, role.requester_role,
                                 role.route_role, release, context);
    if (!*made) return base::Fail(made->error());
    return base::Ok();
  };
  base::Status source;
  // The retry controller alone gets a release, lent together with its capability. The other roles
  // pass an empty one, which the shared preparation expects of them.
  if (retry_controller) {
    source = status2->WithRetryControllerMaterial(
        route_set, [&](const csppostjoin::LentBytes& capability,
                       const csppostjoin::RegistryCapabilityProjection& projection,
                       const csppostjoin::LentBytes& release) {
          return prepare(capability, projection, release);
        });
  } else {
    const csppostjoin::RegistryCapabilityCallback callback =
        [&](const csppostjoin::LentBytes& capability,
            const csppostjoin::RegistryCapabilityProjection& projection) {
          return prepare(capability, projection, {});
        };
    source = role.route_role == kRoutePrimaryLogin
                 ? route_set.WithPrimaryRegistryCapability(callback)
                 : route_set.WithRetryRegistryCapability(callback);
  }
  // All three must hold: the lender succeeded, the callback ran and a ticket was made. A lender
  // that reports failure after the callback therefore discards the ticket.
  if (source && made && *made) return std::move(**made);
  // Stays empty when the lender succeeded but no ticket was made; the role's own sentence is then
  // returned.
  std::optional<base::Error> cause;
  if (!source) cause = source.error();
  return base::Fail(redactedPostJoinPreparationError(cause, role.preparation));
}

}  // namespace

// Replaces an error by the given sentence so that inner details don't reach the caller. A time
// reference error is the exception, and even that is rebuilt from its kind alone, leaving any
// other content behind.
base::Error redactedPostJoinPreparationError(const std::optional<base::Error>& error,
                                             const base::Error& sentence) {
  if (error) {
    if (const TimeReferenceError* time = base::As<TimeReferenceError>(*error)) {
      return NewTimeReferenceError(time->Kind());
    }
  }
  return sentence;
}

base::Result<PreparedPtr> PreparePostJoinEndpointTicket(
    const Client& client, const csppostjoin::PreparedRouteSet& route_set,
    base::ByteSpan private_key, const cspidentity::Binding& requester,
    const cspidentity::Binding& target, const IdentityChallenge& challenge) {
  return PreparePublic(kEndpoint, client, route_set, nullptr, private_key, requester, target,
                       challenge);
}

base::Result<PreparedPtr> PreparePostJoinRetryEndpointTicket(
    const Client& client, const csppostjoin::PreparedRouteSet& route_set,
    base::ByteSpan private_key, const cspidentity::Binding& requester,
    const cspidentity::Binding& target, const IdentityChallenge& challenge) {
  return PreparePublic(kRetryEndpoint, client, route_set, nullptr, private_key, requester, target,
                       challenge);
}

base::Result<PreparedPtr> PreparePostJoinPrimaryControllerTicket(
    const Client& client, const csppostjoin::PreparedRouteSet& route_set,
    base::ByteSpan private_key, const cspidentity::Binding& requester,
    const cspidentity::Binding& target, const IdentityChallenge& challenge) {
  return PreparePublic(kPrimaryController, client, route_set, nullptr, private_key, requester,
                       target, challenge);
}

// Takes the reconciliation as well because it is the source of the retry release that this role
// has to put in its proof.
base::Result<PreparedPtr> PreparePostJoinRetryControllerTicket(
    const Client& client, const csppostjoin::PreparedRouteSet& route_set,
    base::ByteSpan private_key, const cspidentity::Binding& requester,
    const cspidentity::Binding& target, const IdentityChallenge& challenge,
    const csppostjoin::PreparedStatus2Reconciliation& status2) {
  return PreparePublic(kRetryController, client, route_set, &status2, private_key, requester,
                       target, challenge);
}

// Tells whether a ticket answers this very proof. The signature on the ticket is checked
// separately by ExecutePostJoinTicket.
bool postJoinTicketMatchesPrepared(const PreparedPostJoinTicket* prepared,
                                   const PostJoinRelayTicketBody& t) {
  if (prepared == nullptr || base::AllZero(prepared->projection.Digest)) return false;
  const csppostjoin::RouteCapabilityBody& cap = prepared->projection.Body;
  if (cap.Role != kRoutePrimaryLogin && cap.Role != kRouteStatus2Retry) return false;
  // Decoded again from the stored proof, so the ticket is compared with what was signed and not
  // with a separate record of it.
  PostJoinRendezvousProof proof;
  PostJoinRendezvousProofBody body;
  if (!cspwire::UnmarshalExact(prepared->proof, proof) ||
      !cspwire::UnmarshalExact(proof.Body, body)) {
    return false;
  }
  const auto equal32 = [](const cspwire::ByteString& got, base::ByteSpan want) {
    return got.size() == 32 && want.size() == 32 && base::ConstantTimeEqual(got, want);
  };
  // `&=` evaluates its right side even after a mismatch, so the later fields are still compared.
  bool same = t.RequesterRole == body.RequesterRole;
  same &= t.RouteRole == body.RouteRole;
  same &= equal32(t.ProofSHA256, primitives::Sha256(prepared->proof));
  same &= equal32(t.CapabilitySHA256, prepared->projection.Digest);
  same &= t.RouteAuthorityID.size() == cap.RouteAuthorityID.size() &&
          base::ConstantTimeEqual(t.RouteAuthorityID, cap.RouteAuthorityID);
  same &= t.RouteHandle.size() == cap.RouteHandle.size() &&
          base::ConstantTimeEqual(t.RouteHandle, cap.RouteHandle);
  // The ticket's life must lie within the proof's. For a proof from 1000000 to 1030000, a ticket
  // from 1000500 to 1030000 passes, while one ending at 1030001 or issued at 999999 does not.
  return same && t.IssuedAtMS >= body.IssuedAtMS && t.ExpiresAtMS <= body.ExpiresAtMS;
}

// Each failure gives the same error, so a caller can't tell a refusal from a bad answer. The
// client and context are taken by reference and must outlive the task, and the client's address
// goes on into the authorization.
Task<base::Result<PostJoinRelayAuthorization>> ExecutePostJoinTicket(const Client& client,
                                                                     const base::Context& ctx,
                                                                     PreparedPtr prepared) {
  const auto unavailable = [] { return base::Fail(ErrPostJoinRelayAuthorizationUnavailable); };
  // Makes sure the stored bytes and the request still belong together before anything is sent,
  // since the ticket's fields can be reached from outside.
  if (!prepared || !prepared->request || prepared->outer.empty() || prepared->proof.empty() ||
      !preparedRequestMatches(prepared->request.get(), kOpPostJoinRendezvousTicket,
                              prepared->outer)) {
    co_return unavailable();
  }
  base::Result<ServiceResponseBody> response = co_await client.execute(ctx, prepared->request);
  if (!response || response->Status != kStatusOK ||
      response->Operation != kOpPostJoinRendezvousTicket ||
      !validateWithRequest(*response, prepared->request->request(), EncodeRequest)) {
    co_return unavailable();
  }
  base::Result<DecodedPostJoinSuccess> decoded = decodePostJoinSuccess(response->Result);
  if (!decoded) co_return unavailable();
  // Loaded after the answer arrives, at the wall time of that moment, so the signature is judged
  // by the trust in force at receipt and not when the request was sent.
  base::Result<RegistryTrustBundle> bundle = client.loadCurrentBundle(client.wallNow());
  if (!bundle) co_return unavailable();
  std::optional<RegistryTrustKey> key = preferredTrustKey(*bundle);
  // A missing key has to be ruled out first because the signature check dereferences it. Both the
  // signature and the match are needed: a genuine ticket issued for another proof fails the
  // second.
  if (!key ||
      !verifyPostJoinTicketSignature(decoded->Success.SignedTicket, key->KeyID, key->PublicKey) ||
      !postJoinTicketMatchesPrepared(prepared.get(), decoded->TicketBody)) {
    co_return unavailable();
  }

  postJoinAuthorizationMaterial m;
  bool ok = false;
  // Reads the request's encoding, deadline and clock marks in one callback. `ok` turns true only
  // after the checks pass and the fields are filled, so an early return ends in failure.
  prepared->request->readState([&](const ServiceRequest& request, base::ByteSpan encoded,
                                   int64_t deadline, int64_t continuous_high_water,
                                   WallTime wall_high_water) {
    // A request prepared by another client is refused here. Negative continuous times and a wall
    // mark still at its default are refused too, since the later freshness checks would have
    // nothing real to measure against.
    if (!prepared->use || prepared->request->owner() != &client || request.RequestID.size() != 32 ||
        deadline < 0 || continuous_high_water < 0 || wall_high_water == WallTime()) {
      return;
    }
    m.requestSHA256 = primitives::Sha256(encoded);
    std::copy(request.RequestID.begin(), request.RequestID.end(), m.requestID.begin());
    m.requestExpiresAtMS = request.ExpiresAtMS;
    m.continuousDeadline = deadline;
    m.receiptWallHighWater = WallTime(
        std::chrono::duration_cast<std::chrono::nanoseconds>(wall_high_water.time_since_epoch()));
    m.receiptContinuousHighWater = continuous_high_water;
    ok = true;
  });
  if (!ok) co_return unavailable();
  m.proof.assign(prepared->proof.begin(), prepared->proof.end());
  m.ticket.assign(decoded->Success.SignedTicket.begin(), decoded->Success.SignedTicket.end());
  m.body = clonePostJoinRelayTicketBody(decoded->TicketBody);
  m.client = &client;
  // Shared, not renewed: authorizations made by executing one prepared ticket twice carry the same
  // mark, so a claim on either shows on both.
  m.use = prepared->use;
  m.prepared = prepared->request;
  m.proofSHA256 = primitives::Sha256(prepared->proof);
  // Taken from the capability and not from the ticket. The ticket ends with the proof, within 30
  // seconds of its issue, while the route that an endpoint waits on may last longer.
  m.routeExpiresAtMS = prepared->projection.Body.ExpiresAtMS;
  co_return PostJoinRelayAuthorization(std::move(m));
}

}  // namespace cspregistryv2
