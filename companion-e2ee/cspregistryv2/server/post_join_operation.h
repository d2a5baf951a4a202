#ifndef COMPANION_E2EE_CSPREGISTRYV2_SERVER_POST_JOIN_OPERATION_H_
#define COMPANION_E2EE_CSPREGISTRYV2_SERVER_POST_JOIN_OPERATION_H_

// The state side of a post-Join ticket issue: the capability record a verified capability makes,
// the attempt that may receive the next ticket, and the step that turns that attempt "issued" once
// the signed response exists, in the same state write as the response's idempotency record.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/csppostjoin/context_records.h"
#include "companion-e2ee/csppostjoin/registry_capability.h"
#include "companion-e2ee/cspregistrytrust/registry_signing_authority.h"
#include "companion-e2ee/cspregistryv2/post_join_ticket.h"
#include "companion-e2ee/cspregistryv2/server/post_join_state.h"
#include "companion-e2ee/cspregistryv2/server/state.h"
#include "companion-e2ee/cspregistryv2/service_request.h"

namespace cspregistryv2 {

inline const base::Error& ErrPostJoinIssueContext =
    base::Sentinel("post-Join issue context rejected");
inline const base::Error& ErrPostJoinCapabilityChanged =
    base::Sentinel("post-Join capability changed");
inline const base::Error& ErrPostJoinAttemptChanged = base::Sentinel("post-Join attempt changed");
inline const base::Error& ErrPostJoinAttemptUnavailable =
    base::Sentinel("post-Join attempt unavailable");
inline const base::Error& ErrPostJoinResponse = base::Sentinel("post-Join response rejected");
inline const base::Error& ErrPostJoinIssuedState = base::Sentinel("post-Join issued state rejected");
inline const base::Error& ErrPostJoinProofIdentity =
    base::Sentinel("post-Join proof identity rejected");
inline const base::Error& ErrPostJoinEndpointIdentities =
    base::Sentinel("post-Join endpoint identities rejected");
inline const base::Error& ErrPostJoinControllerIdentities =
    base::Sentinel("post-Join controller identities rejected");
inline const base::Error& ErrPostJoinProofAction =
    base::Sentinel("post-Join proof action rejected");
inline const base::Error& ErrPostJoinCurrentIdentities =
    base::Sentinel("post-Join current identities rejected");
inline const base::Error& ErrPostJoinProofSignature =
    base::Sentinel("post-Join proof signature rejected");
inline const base::Error& ErrPostJoinCapabilityBindings =
    base::Sentinel("post-Join capability bindings rejected");
inline const base::Error& ErrPostJoinTicketSigning =
    base::Sentinel("post-Join ticket signing rejected");
inline const base::Error& ErrPostJoinSignedTicketBody =
    base::Sentinel("post-Join ticket body rejected");
inline const base::Error& ErrPostJoinSignedTicket = base::Sentinel("post-Join ticket rejected");

// What a verified post-Join proof yields.
struct PostJoinProofVerification {
  csppostjoin::RegistryVerifiedCapability capability;
  cspidentity::Binding requester;
  // The binding that signed the capability: the requester for an endpoint, the target for a
  // controller.
  cspidentity::Binding companion;
  // All zero unless a controller presented a retry release.
  std::array<uint8_t, 32> retryReleaseSHA256{};
};

// Handed from the handler to the engine for the one execution that issued a ticket.
struct postJoinIssueContext {
  // The record as the handler prepared it, including an attempt it appended.
  PostJoinCapabilityRecord record;
  std::string requesterRole;
  uint64_t generation = 0;
  std::array<uint8_t, 32> ticketSHA256{};
  uint64_t ticketExpiry = 0;
};

// The binding's exact encoding; empty when it has none.
base::Bytes mustEncodeBinding(const cspidentity::Binding& binding);

// The encoded signed ticket: the body is checked, then signed through the Registry's authority.
base::Result<base::Bytes> signPostJoinTicketWithAuthority(
    const cspregistrytrust::RegistrySigningAuthority* authority,
    const PostJoinRelayTicketBody& body);

// The record a verified capability starts with: one "available" attempt per requester role.
base::Result<PostJoinCapabilityRecord> newPostJoinCapabilityRecord(
    const csppostjoin::RegistryCapabilityProjection& capability);

// The attempt of `requester_role` that receives the next ticket at `now_ms`: the open one, or a
// new one after an expired ticket while the capability lasts and fewer than four were issued.
// Returns the record with that attempt in place and its generation.
struct PostJoinAttemptChoice {
  PostJoinCapabilityRecord record;
  uint64_t generation = 0;
};
base::Result<PostJoinAttemptChoice> selectPostJoinAttempt(const PostJoinCapabilityRecord& record,
                                                          std::string_view requester_role,
                                                          uint64_t now_ms);

// The authority names exactly the trust of `state`: its Relay trust, one of its Registry
// endpoints and a trusted Relay endpoint.
bool artifactAuthorityMatchesCurrentTrust(const csppostjoin::ArtifactServiceAuthority& authority,
                                          const State& state);

// Makes the context's attempt "issued" with `signed_response` and stores the records and their
// derived data back into `state`; leaves `state` unchanged on failure.
base::Status finalizePostJoinIssue(State* state, base::ByteSpan signed_response,
                                   const postJoinIssueContext* context,
                                   const ServiceRequest& request);

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_SERVER_POST_JOIN_OPERATION_H_
