/*
 * Issues the post-Join Relay ticket in two stages around the signing of the service response. The
 * first, applyPostJoinRendezvousTicket, consumes the challenge, verifies proof and capability,
 * tries the chosen attempt on a cloned state and signs the ticket; the attempt travels onward in a
 * context, not in the state. The second, finalizePostJoinIssue, takes that context with the signed
 * response and stores the attempt as issued. It puts the context's record over the stored one, so
 * no other issue for the same record may come between the two calls.
 */
#include "companion-e2ee/cspregistryv2/server/post_join_operation.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspregistryv2/internal_bytes.h"
#include "companion-e2ee/cspregistryv2/post_join_ticket.h"
#include "companion-e2ee/cspregistryv2/record_rules.h"
#include "companion-e2ee/cspregistryv2/server/engine.h"
#include "companion-e2ee/cspregistryv2/server/internal_helpers.h"
#include "companion-e2ee/cspregistryv2/server/post_join_trust.h"
#include "companion-e2ee/cspregistryv2/service_response.h"
#include "companion-e2ee/cspwire/envelope.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspregistryv2 {
namespace {

using cspwire::ByteString;
using cspwire::List;
using detail::DecodeExact;
using detail::Equal32;
using detail::SameBytes;
using detail::StoredEqual;

// The lengths are compared first, so values of different length are simply unequal.
bool Same(const ByteString& a, const ByteString& b) {
  return a.size() == b.size() && base::ConstantTimeEqual(a, b);
}

// Returns a pointer into r itself, so changes through it change the record, and it must not
// outlive r. An unknown role gives null, which both callers turn into an error.
List<PostJoinTicketAttempt>* SeriesOf(PostJoinCapabilityRecord& r, std::string_view role) {
  if (role == kRequesterEndpoint) return &r.EndpointAttempts;
  if (role == kRequesterController) return &r.ControllerAttempts;
  return nullptr;
}

constexpr uint64_t kPostJoinTicketLifetimeMS = 30000;

}  // namespace

// Despite the name, a failure is reported by an empty result, which the caller has to check.
base::Bytes mustEncodeBinding(const cspidentity::Binding& binding) {
  auto encoded = cspwire::MarshalExact(binding);
  if (!encoded) return {};
  return std::move(*encoded);
}

// Signs the exact encoding of the body and wraps body and signature into a ticket. The size limit
// is checked before signing, so an oversized body is never signed, and the temporary buffers are
// wiped on the failure paths as well.
base::Result<base::Bytes> signPostJoinTicketWithAuthority(
    const cspregistrytrust::RegistrySigningAuthority* authority,
    const PostJoinRelayTicketBody& body) {
  if (authority == nullptr || !body.Validate()) return base::Fail(ErrPostJoinTicketSigning);
  auto encoded_body = cspwire::MarshalExact(body);
  if (!encoded_body || encoded_body->empty() || encoded_body->size() > kMaxPostJoinTicketBodySize) {
    if (encoded_body) base::Wipe(*encoded_body);
    return base::Fail(ErrPostJoinSignedTicketBody);
  }
  auto signature = authority->SignRegistryPostJoinTicket(*encoded_body);
  if (!signature || signature->size() != 64) {
    if (signature) base::Wipe(*signature);
    base::Wipe(*encoded_body);
    return base::Fail(ErrPostJoinTicketSigning);
  }
  // The ticket carries the very bytes that were signed. Encoding the body a second time here would
  // make the signature depend on both encodings being identical.
  PostJoinRelayTicket ticket{ByteString(*encoded_body), ByteString(*signature)};
  base::Wipe(*encoded_body);
  auto encoded = cspwire::MarshalExact(ticket);
  if (!encoded || encoded->empty() || encoded->size() > kMaxPostJoinTicketSize) {
    if (encoded) base::Wipe(*encoded);
    return base::Fail(ErrPostJoinSignedTicket);
  }
  return encoded;
}

// Checks one proof against the state without changing it. It goes from the identities and times to
// the stored bindings, then the proof's signature, and last the capability; later steps use values
// that earlier ones have established, so the order must be kept.
base::Result<PostJoinProofVerification> Engine::verifyPostJoinProof(
    base::ByteSpan body_bytes, base::ByteSpan signature, const State& state,
    const PostJoinRendezvousProofBody& body, const IdentityChallenge& challenge,
    uint64_t now_ms) const {
  TW_ASSIGN_OR_RETURN(cspidentity::Binding requester, decodeBindingExact(body.RequesterBinding));
  TW_ASSIGN_OR_RETURN(cspidentity::Binding target, decodeBindingExact(body.TargetBinding));
  TW_RETURN_IF_ERROR(challenge.validateShape());

  const std::string& audience = settings_.audience;
  // Requester, target and challenge must share one realm, and the challenge must belong to the
  // requester. The proof's window includes both ends, and it may end together with its challenge
  // but not after it.
  if (requester.Realm.text() != target.Realm.text() || body.Audience != audience ||
      challenge.Audience != audience || challenge.Realm.text() != requester.Realm.text() ||
      challenge.PublicID.value() != requester.PublicID.value() || body.IssuedAtMS > now_ms ||
      now_ms > body.ExpiresAtMS || body.ExpiresAtMS > challenge.ExpiresAtMS) {
    return base::Fail(ErrPostJoinProofIdentity);
  }

  const bool endpoint = body.RequesterRole == kRequesterEndpoint;
  // The role fixes the direction: as endpoint a Companion asks about an agent, as controller an
  // agent asks about a Companion.
  if (endpoint) {
    if (requester.Kind != cspidentity::kKindCompanion || target.Kind != cspidentity::kKindAgent) {
      return base::Fail(ErrPostJoinEndpointIdentities);
    }
  } else if (body.RequesterRole == kRequesterController) {
    if (requester.Kind != cspidentity::kKindAgent || target.Kind != cspidentity::kKindCompanion) {
      return base::Fail(ErrPostJoinControllerIdentities);
    }
  } else {
    return base::Fail(ErrPostJoinProofIdentity);
  }
  // A challenge obtained for one role cannot be used for the other.
  if (challenge.Action != (endpoint ? kActionPostJoinEndpoint : kActionPostJoinController)) {
    return base::Fail(ErrPostJoinProofAction);
  }
  if (!StoredEqual(state, requester) || !StoredEqual(state, target)) {
    return base::Fail(ErrPostJoinCurrentIdentities);
  }
  // The key comes from the binding that the proof itself carries. It counts only because
  // StoredEqual has just matched that binding to the registered one, so this check must not move
  // above it.
  if (!cspwire::VerifyEnvelope(cspwire::Envelope{ByteString(body_bytes), ByteString(signature)},
                               kPostJoinProofDomain, requester.IdentityKey)) {
    return base::Fail(ErrPostJoinProofSignature);
  }

  // From here on the two sides are named by kind instead of by who asks, so the capability checks
  // are the same for both roles.
  const cspidentity::Binding& companion = endpoint ? requester : target;
  const ByteString& companion_bytes = endpoint ? body.RequesterBinding : body.TargetBinding;
  const ByteString& agent_bytes = endpoint ? body.TargetBinding : body.RequesterBinding;
  // The capability is verified under the Companion's key, also when the agent is the requester.
  TW_ASSIGN_OR_RETURN(
      csppostjoin::RegistryVerifiedCapability capability,
      csppostjoin::VerifyRegistryCapability(body.Capability, companion.IdentityKey));

  auto projection = capability.Projection();
  if (!projection) return base::Fail(ErrPostJoinCapabilityBindings);
  const csppostjoin::RouteCapabilityBody& cap = projection->Body;
  // The capability's expiry is exclusive, unlike the proof's: at ExpiresAtMS it is already
  // refused. The binding hashes are taken over the exact bytes in the proof, which ties the
  // capability to these two identities.
  if (cap.Audience.text() != body.Audience || cap.Role != body.RouteRole ||
      cap.IssuedAtMS > now_ms || now_ms >= cap.ExpiresAtMS ||
      !Equal32(projection->Digest, body.CapabilitySHA256) ||
      !Equal32(cap.AgentBindingSHA256, primitives::Sha256(agent_bytes)) ||
      !Equal32(cap.CompanionBindingSHA256, primitives::Sha256(companion_bytes)) ||
      !Equal32(cap.PreferredRegistryKeyID, key_id_) ||
      !artifactAuthorityMatchesCurrentTrust(projection->Authority, state)) {
    return base::Fail(ErrPostJoinCapabilityBindings);
  }

  // The release hash starts as all zeros, and only a controller on the retry route fills it. The
  // caller reads all zeros as "no release". An endpoint on that route passes here without one.
  PostJoinProofVerification out{capability, requester, companion, {}};
  if (!endpoint && body.RouteRole == kRouteStatus2Retry) {
    TW_ASSIGN_OR_RETURN(out.retryReleaseSHA256,
                        csppostjoin::VerifyRegistryRetryRelease(body.RetryRelease, capability,
                                                                companion.IdentityKey, now_ms));
  }
  return out;
}

base::Result<Engine::Answer> Engine::applyPostJoinRendezvousTicket(State& state, uint64_t now,
                                                                   const ServiceRequest& request) {
  const Answer unavailable;
  // The presented challenge is consumed whenever it can be read, before any other check: a
  // refused request must not leave it usable for a second try.
  auto payload = DecodeExact<PostJoinRendezvousRequest>(request.Payload);
  // Up to the nonce check below there is no readable challenge to consume, so these refusals leave
  // the state as it was.
  if (!payload) return unavailable;
  auto proof = DecodeExact<PostJoinRendezvousProof>(payload->Proof);
  if (!proof) return unavailable;
  auto body = DecodeExact<PostJoinRendezvousProofBody>(proof->Body);
  if (!body || body->Challenge.empty() || body->Challenge.size() > kMaxChallengeSize) {
    return unavailable;
  }
  auto challenge = DecodeExact<IdentityChallenge>(body->Challenge);
  if (!challenge || challenge->Nonce.size() != 32) return unavailable;

  const bool challenge_ok = consumePresentedChallenge(state, request.Audience, now, *challenge);
  // Kept behind the consumption on purpose of order: a payload that decodes but breaks its own
  // rules still costs the challenge.
  if (!payload->Validate()) return unavailable;
  auto verified = verifyPostJoinProof(proof->Body, proof->Signature, state, *body, *challenge, now);
  if (!challenge_ok || !verified) return unavailable;

  auto projection = verified->capability.Projection();
  if (!projection) return unavailable;
  const std::array<uint8_t, 32> requester_sha256 = primitives::Sha256(body->RequesterBinding);
  // Encodes the verified binding again instead of reusing bytes from the request; the hash goes to
  // the authorization step below.
  base::Bytes companion_bytes = mustEncodeBinding(verified->companion);
  if (companion_bytes.empty()) return unavailable;
  const std::array<uint8_t, 32> companion_sha256 = primitives::Sha256(companion_bytes);
  base::Wipe(companion_bytes);
  if (base::AllZero(requester_sha256) || base::AllZero(companion_sha256)) return unavailable;

  auto fresh = newPostJoinCapabilityRecord(*projection);
  if (!fresh) return unavailable;
  PostJoinCapabilityRecord record = std::move(*fresh);
  if (auto stored = findPostJoinCapability(state.PostJoinCapabilities, record.Audience,
                                           record.EnrollmentID, record.Role)) {
    // The stored record must agree with the presented capability in its fixed part. The stored one
    // is then used, because it holds the attempts so far; going on with the fresh one would
    // restart the series at generation 1.
    if (!postJoinRecordStaticEqual(stored->record, record)) return unavailable;
    record = std::move(stored->record);
  }

  auto choice = selectPostJoinAttempt(record, body->RequesterRole, now);
  if (!choice || now >= choice->record.CapabilityExpiresAtMS) return unavailable;

  // A failure to draw the ticket ID is "unavailable" here, not an error, so the consumed challenge
  // is still written.
  auto ticket_id = randomNonZero32(ErrTicketEntropy);
  if (!ticket_id) return unavailable;

  // Tries the record on a clone, so that limits and consistency rules are checked before anything
  // is signed. The clone is dropped afterwards; if a later step refuses, the real state has
  // changed only by the consumed challenge.
  State prepared = cloneState(state);
  // Set by hand next to cloneState, here and in finalizePostJoinIssue, so that the clone holds the
  // same node ID as the original.
  prepared.currentSecurityNodeID = state.currentSecurityNodeID;
  if (auto stored = findPostJoinCapability(prepared.PostJoinCapabilities, choice->record.Audience,
                                           choice->record.EnrollmentID, choice->record.Role)) {
    prepared.PostJoinCapabilities.Mutable()[stored->position] = choice->record;
  } else {
    prepared.PostJoinCapabilities =
        insertPostJoinCapability(prepared.PostJoinCapabilities, choice->record);
  }
  // The indexes and quota follow from the record list, so they are rebuilt before the state is
  // validated.
  if (!rebuildPostJoinProjections(&prepared) || !prepared.Validate()) return unavailable;
  auto found = findPostJoinCapability(prepared.PostJoinCapabilities, choice->record.Audience,
                                      choice->record.EnrollmentID, choice->record.Role);
  if (!found) return unavailable;

  auto registry_key_id = authorizePostJoinCapabilityForIssue(found->record, verified->capability,
                                                             prepared, companion_sha256);
  if (!registry_key_id) return unavailable;

  // Checked before the sum below, so the ticket's end can neither wrap nor pass the last permitted
  // millisecond.
  if (now > continuous::kMaxUnixMS - kPostJoinTicketLifetimeMS) return unavailable;
  // The earliest of five bounds. With now 100000, the capability ending at 160000, the proof at
  // 107000, and challenge and request at 130000, the ticket ends at 107000.
  const uint64_t expires =
      std::min({now + kPostJoinTicketLifetimeMS, found->record.CapabilityExpiresAtMS,
                body->ExpiresAtMS, challenge->ExpiresAtMS, request.ExpiresAtMS});
  // The proof's window includes its last millisecond, so a proof ending exactly now gets this far
  // and is refused here.
  if (expires <= now) return unavailable;

  const csppostjoin::RouteCapabilityBody& cap = projection->Body;
  const csppostjoin::ArtifactServiceAuthority& authority = projection->Authority;
  PostJoinRelayTicketBody ticket;
  ticket.Domain = std::string(kPostJoinTicketDomain);
  ticket.Version = kPostJoinVersion;
  ticket.Audience = settings_.audience;
  ticket.RegistryKeyID = ByteString(*registry_key_id);
  // The hashes tie the ticket to this proof and this capability. The fields copied below come from
  // the capability and its artifact authority, which verifyPostJoinProof has already compared with
  // the current state.
  ticket.ProofSHA256 = payload->ProofSHA256;
  ticket.CapabilitySHA256 = ByteString(projection->Digest);
  ticket.RequesterRole = body->RequesterRole;
  ticket.RouteRole = cap.Role;
  ticket.RouteAuthorityID = cap.RouteAuthorityID;
  ticket.RouteHandle = cap.RouteHandle;
  ticket.AgentBindingSHA256 = cap.AgentBindingSHA256;
  ticket.CompanionBindingSHA256 = cap.CompanionBindingSHA256;
  // Left null when no release was needed, so a ticket never carries a hash of zeros.
  if (!base::AllZero(verified->retryReleaseSHA256)) {
    ticket.RetryReleaseSHA256 = ByteString(verified->retryReleaseSHA256);
  }
  ticket.ArtifactRootEpoch = authority.ArtifactRootEpoch;
  ticket.ArtifactRootKeyID = authority.ArtifactRootKeyID;
  ticket.ArtifactUpdateSHA256 = authority.ArtifactUpdateSHA256;
  ticket.ArtifactBuildID = authority.ArtifactBuildID;
  ticket.ArtifactChannel = authority.ArtifactChannel;
  ticket.ServiceManifestRevision = authority.ServiceManifestRevision;
  ticket.ServiceManifestSHA256 = authority.ServiceManifestSHA256;
  ticket.RegistryBundleRevision = authority.RegistryBundleRevision;
  ticket.RegistryBundleSHA256 = authority.RegistryBundleSHA256;
  ticket.RelayEndpointID = authority.RelayEndpointID;
  ticket.RegistryEndpointID = authority.RegistryEndpointID;
  ticket.PreparedBindingContextSHA256 = cap.PreparedBindingContextSHA256;
  ticket.TicketID = ByteString(*ticket_id);
  ticket.Generation = choice->generation;
  ticket.IssuedAtMS = now;
  ticket.ExpiresAtMS = expires;
  auto signed_ticket = signPostJoinTicketWithAuthority(settings_.authority.get(), ticket);
  if (!signed_ticket) return unavailable;

  PostJoinRendezvousSuccess success;
  success.Domain = std::string(kPostJoinSuccessDomain);
  success.Version = kPostJoinVersion;
  success.TicketSHA256 = ByteString(primitives::Sha256(*signed_ticket));
  success.SignedTicket = ByteString(*signed_ticket);
  base::Wipe(*signed_ticket);
  auto encoded = cspwire::MarshalExact(success);
  if (!encoded || encoded->empty() || encoded->size() > kMaxPostJoinResultSize) {
    if (encoded) base::Wipe(*encoded);
    return unavailable;
  }

  postJoinIssueContext context;
  // The attempt in this record is still available. finalizePostJoinIssue completes it once the
  // signed response exists, since the attempt has to contain that response.
  context.record = std::move(choice->record);
  context.requesterRole = body->RequesterRole;
  context.generation = choice->generation;
  std::copy(success.TicketSHA256.begin(), success.TicketSHA256.end(), context.ticketSHA256.begin());
  context.ticketExpiry = expires;
  return Answer{true, std::move(*encoded), std::move(context)};
}

// Builds the record for a capability seen for the first time, with one available attempt of
// generation 1 for each role. The caller also uses it to compare the fixed part with a stored
// record, so it must depend on nothing but the capability.
base::Result<PostJoinCapabilityRecord> newPostJoinCapabilityRecord(
    const csppostjoin::RegistryCapabilityProjection& capability) {
  TW_ASSIGN_OR_RETURN(csppostjoin::Digest authority,
                      csppostjoin::ArtifactServiceAuthorityDigest(capability.Authority));
  const csppostjoin::RouteCapabilityBody& b = capability.Body;
  PostJoinCapabilityRecord r;
  r.Domain = std::string(kPostJoinCapabilityDomain);
  r.Audience = b.Audience.text();
  r.RouteAuthorityID = b.RouteAuthorityID;
  r.CapabilitySHA256 = ByteString(capability.Digest);
  r.Role = b.Role;
  r.EnrollmentID = b.EnrollmentID;
  r.ParentConnectionInfoID = b.ParentConnectionInfoID;
  r.ParentEnvelopeSHA256 = b.ParentEnvelopeSHA256;
  r.AttachmentID = b.AttachmentID;
  r.EnrollmentContextSHA256 = b.EnrollmentContextSHA256;
  r.AgentBindingSHA256 = b.AgentBindingSHA256;
  r.CompanionBindingSHA256 = b.CompanionBindingSHA256;
  r.ArtifactAuthoritySHA256 = ByteString(authority);
  r.EndpointAttempts =
      List<PostJoinTicketAttempt>({newAvailablePostJoinAttempt(kRequesterEndpoint, 1)});
  r.ControllerAttempts =
      List<PostJoinTicketAttempt>({newAvailablePostJoinAttempt(kRequesterController, 1)});
  r.CapabilityExpiresAtMS = b.ExpiresAtMS;
  r.RetainUntilMS = 0;
  if (!r.Validate()) return base::Fail(ErrPostJoinRecord);
  return r;
}

// Works on a copy, so the caller's record keeps its attempts. An available last attempt is reused
// with its generation. Otherwise a new one is added, but only when the last is consumed, its
// ticket has expired and the series has room; an attempt still marked as issued is refused.
base::Result<PostJoinAttemptChoice> selectPostJoinAttempt(const PostJoinCapabilityRecord& record,
                                                          std::string_view requester_role,
                                                          uint64_t now_ms) {
  PostJoinAttemptChoice choice{record, 0};
  List<PostJoinTicketAttempt>* series = SeriesOf(choice.record, requester_role);
  if (series == nullptr || series->empty()) return base::Fail(ErrPostJoinAttemptUnavailable);
  const PostJoinTicketAttempt& last = (*series)[series->size() - 1];
  if (last.State == kAttemptAvailable) {
    // Strictly after the expiry: if the second attempt's ticket ended at 5000, a request at 5000
    // is refused and one at 5001 opens generation 3.
    choice.generation = last.Generation;
  } else if (last.State == kAttemptConsumedIssued && last.TicketExpiresAtMS < now_ms &&
             series->size() < kMaxPostJoinAttempts && now_ms < record.CapabilityExpiresAtMS) {
    choice.generation = series->size() + 1;
    // last refers into this series and may be left dangling by the append, so it must not be read
    // after this point.
    series->Mutable().push_back(newAvailablePostJoinAttempt(requester_role, choice.generation));
  } else {
    return base::Fail(ErrPostJoinAttemptUnavailable);
  }
  // Needed for the reused attempt, whose branch above does not look at the capability's expiry.
  if (now_ms >= record.CapabilityExpiresAtMS) return base::Fail(ErrPostJoinAttemptUnavailable);
  return choice;
}

// Epoch and revisions must be equal, not merely recent enough, so each change of the state's trust
// ends the use of capabilities issued under the previous one.
bool artifactAuthorityMatchesCurrentTrust(const csppostjoin::ArtifactServiceAuthority& a,
                                          const State& state) {
  const RelayTrustState& t = state.RelayTrust;
  if (!t.Configured() || a.Audience.text() != t.Audience ||
      a.ArtifactRootEpoch != t.ArtifactRootEpoch ||
      a.RegistryBundleRevision != t.RegistryBundleRevision ||
      a.ServiceManifestRevision != t.ServiceManifestRevision ||
      !Same(a.ArtifactRootKeyID, t.ArtifactRootKeyID) ||
      !Same(a.ArtifactUpdateSHA256, t.ArtifactUpdateSHA256) ||
      !Same(a.RegistryBundleSHA256, t.RegistryBundleSHA256) ||
      !Same(a.PreferredRegistryKeyID, t.PreferredRegistryKeyID) ||
      !Same(a.ServiceManifestSHA256, t.ServiceManifestSHA256)) {
    return false;
  }
  // Starts as false, so an empty list of Registry endpoints refuses everything. The length test
  // keeps a malformed entry from matching an equally malformed ID.
  bool registry_endpoint = false;
  for (const ByteString& id : state.RegistryEndpointIDs) {
    registry_endpoint = registry_endpoint || (id.size() == 32 && Same(id, a.RegistryEndpointID));
  }
  return registry_endpoint && currentRelayEndpointTrusted(a.RelayEndpointID, state);
}

// Marks the attempt as issued and stores the signed response with it. All work is done on copies
// and *state is assigned only at the end, so after any error it is exactly as the caller passed
// it.
base::Status finalizePostJoinIssue(State* state, base::ByteSpan signed_response,
                                   const postJoinIssueContext* context,
                                   const ServiceRequest& request) {
  if (state == nullptr || context == nullptr) return base::Fail(ErrPostJoinIssueContext);
  PostJoinCapabilityRecord record = context->record;
  auto stored = findPostJoinCapability(state->PostJoinCapabilities, record.Audience,
                                       record.EnrollmentID, record.Role);
  // Having no stored record is normal: on the first issue the earlier stage left it out of the
  // state.
  if (stored && !postJoinRecordStaticEqual(stored->record, record)) {
    return base::Fail(ErrPostJoinCapabilityChanged);
  }
  List<PostJoinTicketAttempt>* series = SeriesOf(record, context->requesterRole);
  // Generations count from 1 without gaps, so the attempt to issue is the last one exactly when
  // the size equals the generation. A generation of 3 needs three entries.
  if (series == nullptr || series->IsNull() || series->size() != context->generation ||
      context->generation == 0) {
    return base::Fail(ErrPostJoinAttemptChanged);
  }
  PostJoinTicketAttempt& attempt = series->Mutable().back();
  if (attempt.State != kAttemptAvailable || attempt.Generation != context->generation) {
    return base::Fail(ErrPostJoinAttemptUnavailable);
  }
  cspwire::Envelope envelope;
  ServiceResponseBody body;
  // Only an "ok" answer to this very operation may complete an attempt; a signed refusal must not
  // be recorded as a ticket.
  if (!cspwire::UnmarshalExact(signed_response, envelope) ||
      !cspwire::UnmarshalExact(envelope.Body, body) || body.Status != kStatusOK ||
      body.Operation != kOpPostJoinRendezvousTicket) {
    return base::Fail(ErrPostJoinResponse);
  }
  attempt.State = std::string(kAttemptIssued);
  attempt.WinnerRequestID = request.RequestID;
  attempt.WinnerRequestSHA256 = body.RequestSHA256;
  attempt.SignedResponseSHA256 = ByteString(primitives::Sha256(signed_response));
  attempt.TicketSHA256 = ByteString(context->ticketSHA256);
  attempt.TicketExpiresAtMS = context->ticketExpiry;
  // The whole response becomes part of the record, which therefore grows after the trial in the
  // first stage. That is why the validation below can still fail on a byte quota that the trial
  // met.
  attempt.SignedResponse = ByteString(signed_response);

  State copy = cloneState(*state);
  copy.currentSecurityNodeID = state->currentSecurityNodeID;
  if (stored) {
    // attempt refers into record, so all its fields must be filled in before the record is moved
    // or inserted.
    copy.PostJoinCapabilities.Mutable()[stored->position] = std::move(record);
  } else {
    copy.PostJoinCapabilities = insertPostJoinCapability(copy.PostJoinCapabilities, record);
  }
  if (!rebuildPostJoinProjections(&copy) || !copy.Validate()) {
    return base::Fail(ErrPostJoinIssuedState);
  }
  // The list, its three indexes and the quota belong together and are replaced as one set; taking
  // over only some of them would leave the state inconsistent.
  state->PostJoinCapabilities = std::move(copy.PostJoinCapabilities);
  state->PostJoinCapabilityIndex = std::move(copy.PostJoinCapabilityIndex);
  state->PostJoinRouteAuthorityIndex = std::move(copy.PostJoinRouteAuthorityIndex);
  state->PostJoinEnrollmentIndex = std::move(copy.PostJoinEnrollmentIndex);
  state->PostJoinQuota = std::move(copy.PostJoinQuota);
  return base::Ok();
}

}  // namespace cspregistryv2
