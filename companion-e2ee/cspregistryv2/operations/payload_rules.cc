/*
 * Checks that a request's payload fits the operation it names. ValidateOperationPayload first
 * validates the request itself, then finds the operation's row in a table and runs that row's
 * check. A failed check is reported with the row's own error, so the caller learns which
 * operation's payload was refused but not why. The checks keep no state and discard what they
 * decode, so a handler has to decode the payload again.
 */
#include "companion-e2ee/cspregistryv2/operations/payload_rules.h"

#include <array>
#include <string_view>

#include "companion-e2ee/cspconnectioninfo/channel.h"
#include "companion-e2ee/cspregistrytrust/join_binding_lookup.h"
#include "companion-e2ee/cspregistryv2/identity_challenge.h"
#include "companion-e2ee/cspregistryv2/identity_claims.h"
#include "companion-e2ee/cspregistryv2/media_transport_request.h"
#include "companion-e2ee/cspregistryv2/operations/relay_recommendation.h"
#include "companion-e2ee/cspregistryv2/operations/target_route.h"
#include "companion-e2ee/cspregistryv2/post_join_requester.h"
#include "companion-e2ee/cspregistryv2/rendezvous_proof.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspregistryv2 {

namespace {

// Fills `record` as a side effect. Callers test the result first and rely on && to keep a failed
// decode from being validated.
template <typename Record>
bool Decodes(const ServiceRequest& r, Record& record) {
  return cspwire::UnmarshalExact(r.Payload, record).has_value();
}

bool ChallengePayload(const ServiceRequest& r) {
  ChallengeRequest payload;
  return Decodes(r, payload) && payload.Validate();
}

// The audience comes from the request around the claim, so a claim is verified against the
// audience the request names.
bool CommitPayload(const ServiceRequest& r) {
  SignedClaim claim;
  return Decodes(r, claim) && VerifyClaim(r.Audience, claim);
}

bool LookupPayload(const ServiceRequest& r) {
  SignedLookup lookup;
  return Decodes(r, lookup) && VerifyLookup(r.Audience, lookup);
}

// The decoder is not given the audience, so it is compared here. A well-formed lookup whose
// RegistryAudience differs from the request's is refused.
bool JoinLookupPayload(const ServiceRequest& r) {
  auto decoded = cspregistrytrust::DecodeJoinBindingLookupRequest(r.Payload);
  return decoded && decoded->Request.RegistryAudience == r.Audience;
}

bool RendezvousPayload(const ServiceRequest& r) {
  return VerifyRendezvousProof(r.Payload, r.Audience).has_value();
}

bool PostJoinPayload(const ServiceRequest& r) {
  return verifyPostJoinRequesterSignature(r.Payload, r.Audience).has_value();
}

bool RelayRecommendationPayload(const ServiceRequest& r) {
  RelayRecommendationRequest payload;
  return Decodes(r, payload) && payload.Validate();
}

bool SecurityNodeTrustPayload(const ServiceRequest& r) {
  SecurityNodeTrustRequest payload;
  return Decodes(r, payload) && payload.Validate();
}

// Hands over the whole request, not just its payload, because the decoder takes it in that form.
bool TargetRouteLookupPayload(const ServiceRequest& r) {
  return decodeTargetRouteLookup(r).has_value();
}

bool TargetRoutePublishPayload(const ServiceRequest& r) {
  return decodeTargetRoutePublication(r.Payload, r.Audience).has_value();
}

// Only the domain is compared; RecommendNode may be true or false.
bool MediaTransportPayload(const ServiceRequest& r) {
  mediaTransportRequest payload;
  return Decodes(r, payload) && payload.Domain == kMediaTransportRequestDomain;
}

// Refuses every payload. It lets time_reference have a row although no request for it passes here.
bool Never(const ServiceRequest&) { return false; }

struct PayloadRule {
  std::string_view operation;
  bool (*accepts)(const ServiceRequest&);
  const base::Error& rejected;
};

// One row per operation, in the order of kOperations.
const std::array<PayloadRule, kOperations.size()>& Rules() {
  // Built once, on the first call. The array takes its size from kOperations, and a missing row
  // does not compile because the `rejected` reference would have nothing to bind to. The order is
  // not checked by the compiler.
  static const std::array<PayloadRule, kOperations.size()> rules{{
      {kOpChallenge, ChallengePayload, ErrChallengePayload},
      {kOpCommit, CommitPayload, ErrCommitPayload},
      {kOpLookup, LookupPayload, ErrLookupPayload},
      {kOpJoinLookup, JoinLookupPayload, ErrJoinLookupPayload},
      {kOpRendezvousTicket, RendezvousPayload, ErrRendezvousPayload},
      {kOpPostJoinRendezvousTicket, PostJoinPayload, ErrPostJoinRendezvousPayload},
      {kOpRelayRecommendation, RelayRecommendationPayload, ErrRelayRecommendationPayload},
      {kOpSecurityNodeTrust, SecurityNodeTrustPayload, ErrSecurityNodeTrustRequest},
      {kOpTargetRouteLookup, TargetRouteLookupPayload, ErrTargetRouteLookupPayload},
      {kOpTargetRoutePublish, TargetRoutePublishPayload, ErrTargetRoutePublicationPayload},
      {kOpMediaTransport, MediaTransportPayload, ErrMediaTransportRequest},
      {kOpTimeReference, Never, ErrOperationRejected},
  }};
  return rules;
}

}  // namespace

base::Status ValidateOperationPayload(const ServiceRequest& request) {
  // Runs before any rule, and its error is returned unchanged instead of the row's.
  TW_RETURN_IF_ERROR(request.Validate());
  for (const PayloadRule& rule : Rules()) {
    // The first row with the same name decides. A commit request with an undecodable claim, for
    // example, skips the challenge row, fails CommitPayload and returns ErrCommitPayload.
    if (rule.operation != request.Operation) continue;
    if (!rule.accepts(request)) return base::Fail(rule.rejected);
    return base::Ok();
  }
  // Reached when no row names the operation; the error is the same one that time_reference gets.
  return base::Fail(ErrOperationRejected);
}

}  // namespace cspregistryv2
