/*
 * Holds the rules for the records of the ticket exchange and the functions that open them. Each
 * Validate checks its own fields and digest, then the records nested inside it, so a request is
 * judged down to its proof body and a success down to its ticket body. Signatures are left out of
 * Validate: the ticket's is checked by verifyPostJoinTicketSignature, under a key the caller
 * supplies.
 */
#include "companion-e2ee/cspregistryv2/post_join_ticket.h"

#include "base/primitives/ed25519.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cspregistryv2/record_rules.h"
#include "companion-e2ee/cspregistryv2/relay_ticket.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspregistryv2 {

namespace {

bool IsRequesterRole(std::string_view role) {
  return role == kRoleEndpoint || role == kRoleController;
}
bool IsRouteRole(std::string_view role) {
  return role == kRoutePrimaryLogin || role == kRouteStatus2Retry;
}
// Zero, the default of these fields, is refused, so a revision or epoch that was never set cannot
// pass. The upper end is inclusive.
bool IsRevision(uint64_t value) { return value != 0 && value <= continuous::kMaxUnixMS; }

// A signed envelope within its bounds, its body then decoded exactly into `body`.
template <typename Body>
bool OpenSigned(base::ByteSpan bytes, size_t max_body, cspwire::Envelope& envelope, Body& body) {
  // The sizes are settled before the body is decoded. On false, `envelope` may already be filled,
  // so the caller must use neither output.
  return cspwire::UnmarshalExact(bytes, envelope) && SizedBytes(envelope.Body, 1, max_body) &&
         envelope.Signature.size() == kSignatureSize &&
         cspwire::UnmarshalExact(envelope.Body, body);
}

}  // namespace

bool CarriesRetryRelease(std::string_view requester_role, std::string_view route_role) {
  return requester_role == kRoleController && route_role == kRouteStatus2Retry;
}

base::Status PostJoinRendezvousProofBody::Validate() const {
  // RetryRelease has a lower bound of 0 because most pairs carry an empty one; CBOR null is still
  // refused here. The roles must be known before the pair rule below, since CarriesRetryRelease
  // answers false for an unknown role too.
  bool fields = Domain == kPostJoinProofDomain && Version == kPostJoinVersion &&
                IsRealm(Audience) && IsRequesterRole(RequesterRole) && IsRouteRole(RouteRole) &&
                SizedBytes(Capability, 1, kMaxCapabilitySize) && IsNonZero32(CapabilitySHA256) &&
                SizedBytes(RequesterBinding, 1, kMaxBindingSize) &&
                SizedBytes(TargetBinding, 1, kMaxBindingSize) &&
                SizedBytes(Challenge, 1, kMaxChallengeSize) &&
                SizedBytes(RetryRelease, 0, kMaxRetryReleaseSize) && IssuedAtMS != 0 &&
                BoundedWindow(IssuedAtMS, ExpiresAtMS);
  if (!fields) return base::Fail(ErrPostJoinProofBody);
  // The release must be present exactly when the pair carries one, so the two sides must differ.
  // An empty release gives true; for (controller, primary_login) the right side is false and the
  // body passes, for (controller, status2_normal_retry) it is true and the body is refused.
  if (!DigestMatches(Capability, CapabilitySHA256) ||
      RetryRelease.empty() == CarriesRetryRelease(RequesterRole, RouteRole)) {
    return base::Fail(ErrPostJoinProofBindings);
  }
  return base::Ok();
}

base::Status PostJoinRendezvousRequest::Validate() const {
  if (Domain != kPostJoinRequestDomain || Version != kPostJoinVersion ||
      !SizedBytes(Proof, 1, kMaxPostJoinProofSize) || !IsNonZero32(ProofSHA256)) {
    return base::Fail(ErrPostJoinRequest);
  }
  // Compared before the proof is decoded, so a wrong digest is reported as such even when the
  // proof is malformed too.
  if (!DigestMatches(Proof, ProofSHA256)) return base::Fail(ErrPostJoinRequestDigest);
  PostJoinRendezvousProof proof;
  // A proof may take 11456 bytes but its body only 11264, which leaves 192 for the signature and
  // the envelope's encoding.
  if (!cspwire::UnmarshalExact(Proof, proof) ||
      !SizedBytes(proof.Body, 1, kMaxPostJoinProofBodySize) ||
      proof.Signature.size() != kSignatureSize) {
    return base::Fail(ErrPostJoinProof);
  }
  PostJoinRendezvousProofBody body;
  // The body's own error is dropped: ErrPostJoinProofBindings also comes out as
  // ErrPostJoinProofBody.
  if (!cspwire::UnmarshalExact(proof.Body, body) || !body.Validate()) {
    return base::Fail(ErrPostJoinProofBody);
  }
  return base::Ok();
}

base::Status PostJoinRelayTicketBody::ValidateFields() const {
  // Digests and identifiers must be set and not all zero, and the integers must differ from their
  // default 0, so a forgotten field is refused. Generation runs from 1 to 4.
  bool ok = Domain == kPostJoinTicketDomain && Version == kPostJoinVersion && IsRealm(Audience) &&
            IsNonZero32(RegistryKeyID) && IsNonZero32(ProofSHA256) &&
            IsNonZero32(CapabilitySHA256) && IsRequesterRole(RequesterRole) &&
            IsRouteRole(RouteRole) && IsNonZero32(RouteAuthorityID) && IsNonZero32(RouteHandle) &&
            IsNonZero32(AgentBindingSHA256) && IsNonZero32(CompanionBindingSHA256) &&
            IsRevision(ArtifactRootEpoch) && IsNonZero32(ArtifactRootKeyID) &&
            IsNonZero32(ArtifactUpdateSHA256) && IsNonZero32(ArtifactBuildID) &&
            (ArtifactChannel == kChannelProduction || ArtifactChannel == kChannelTest) &&
            IsRevision(ServiceManifestRevision) && IsNonZero32(ServiceManifestSHA256) &&
            IsRevision(RegistryBundleRevision) && IsNonZero32(RegistryBundleSHA256) &&
            IsNonZero32(RelayEndpointID) && IsNonZero32(RegistryEndpointID) &&
            IsNonZero32(PreparedBindingContextSHA256) && IsNonZero32(TicketID) && Generation >= 1 &&
            Generation <= kMaxTicketGeneration && IssuedAtMS != 0 &&
            BoundedWindow(IssuedAtMS, ExpiresAtMS);
  if (!ok) return base::Fail(ErrPostJoinTicketBody);
  return base::Ok();
}

base::Status PostJoinRelayTicketBody::Validate() const {
  // Runs first so that the release rule sees known roles, and so that a field error wins over a
  // release error.
  TW_RETURN_IF_ERROR(ValidateFields());
  // For pairs without a release only null will do; an empty string or 32 zero bytes are refused.
  bool release_ok = CarriesRetryRelease(RequesterRole, RouteRole) ? IsNonZero32(RetryReleaseSHA256)
                                                                  : RetryReleaseSHA256.IsNull();
  if (!release_ok) return base::Fail(ErrPostJoinTicketRelease);
  return base::Ok();
}

base::Status PostJoinRendezvousSuccess::Validate() const {
  if (Domain != kPostJoinSuccessDomain || Version != kPostJoinVersion ||
      !SizedBytes(SignedTicket, 1, kMaxPostJoinTicketSize) || !IsNonZero32(TicketSHA256)) {
    return base::Fail(ErrPostJoinSuccess);
  }
  if (!DigestMatches(SignedTicket, TicketSHA256)) return base::Fail(ErrPostJoinSuccessDigest);
  PostJoinRelayTicket ticket;
  if (!cspwire::UnmarshalExact(SignedTicket, ticket) ||
      !SizedBytes(ticket.Body, 1, kMaxPostJoinTicketBodySize) ||
      ticket.Signature.size() != kSignatureSize) {
    return base::Fail(ErrPostJoinRelayTicket);
  }
  PostJoinRelayTicketBody body;
  // A release error inside the body is reported as ErrPostJoinTicketBody here.
  if (!cspwire::UnmarshalExact(ticket.Body, body) || !body.Validate()) {
    return base::Fail(ErrPostJoinTicketBody);
  }
  return base::Ok();
}

base::Result<DecodedPostJoinSuccess> decodePostJoinSuccess(base::ByteSpan result) {
  DecodedPostJoinSuccess out;
  // Validate opens the nested ticket into locals of its own, so it is decoded again below to hand
  // the body to the caller. A fault found by Validate, however deep, therefore surfaces as
  // ErrPostJoinResponsePayload. No signature is checked on this path.
  if (!DecodeBounded(result, 1, kMaxPostJoinResultSize, out.Success) || !out.Success.Validate()) {
    return base::Fail(ErrPostJoinResponsePayload);
  }
  PostJoinRelayTicket ticket;
  if (!cspwire::UnmarshalExact(out.Success.SignedTicket, ticket)) {
    return base::Fail(ErrPostJoinTicketDecode);
  }
  if (!cspwire::UnmarshalExact(ticket.Body, out.TicketBody) || !out.TicketBody.Validate()) {
    return base::Fail(ErrPostJoinTicketBodyDecode);
  }
  return out;
}

base::Status verifyPostJoinTicketSignature(base::ByteSpan ticket_bytes, base::ByteSpan key_id,
                                           base::ByteSpan public_key) {
  PostJoinRelayTicket ticket;
  PostJoinRelayTicketBody body;
  // The ticket names its signing key, and that name must equal `key_id`: a good signature under
  // `public_key` is not enough when the body names another key. Every failure gives the same
  // error. The audience is checked for form only, not against an expected one.
  if (ticket_bytes.empty() || ticket_bytes.size() > kMaxPostJoinTicketSize ||
      key_id.size() != kDigestSize || public_key.size() != primitives::kEd25519PublicKeySize ||
      !OpenSigned(ticket_bytes, kMaxPostJoinTicketBodySize, ticket, body) || !body.Validate() ||
      !base::ConstantTimeEqual(body.RegistryKeyID, key_id) ||
      !cspwire::VerifyEnvelope(ticket, kPostJoinTicketDomain, public_key)) {
    return base::Fail(ErrPostJoinTicketSignature);
  }
  return base::Ok();
}

base::Result<cspidentity::Binding> decodeBindingExact(base::ByteSpan bytes) {
  cspidentity::Binding binding;
  // Empty input and input over 1024 bytes are refused, as is a binding that decodes but breaks its
  // own rules.
  if (!DecodeBounded(bytes, 1, kMaxBindingSize, binding) || !binding.Validate()) {
    return base::Fail(ErrPostJoinBinding);
  }
  return binding;
}

}  // namespace cspregistryv2
