/*
 * Opens a requester's payload layer by layer, from request to proof to proof body, and returns the
 * binding found inside. The signature comes last because its key is taken from that binding, which
 * must decode first.
 */
#include "companion-e2ee/cspregistryv2/post_join_requester.h"

#include "companion-e2ee/cspregistryv2/post_join_ticket.h"
#include "companion-e2ee/cspregistryv2/record_rules.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspregistryv2 {

base::Result<cspidentity::Binding> verifyPostJoinRequesterSignature(base::ByteSpan payload,
                                                                    std::string_view audience) {
  PostJoinRendezvousRequest request;
  PostJoinRendezvousProof proof;
  PostJoinRendezvousProofBody body;
  if (!IsRealm(audience) || !cspwire::UnmarshalExact(payload, request) || !request.Validate() ||
      !cspwire::UnmarshalExact(request.Proof, proof) ||
      !cspwire::UnmarshalExact(proof.Body, body) || body.Audience != audience) {
    return base::Fail(ErrPostJoinRequesterProof);
  }
  auto requester = decodeBindingExact(body.RequesterBinding);
  if (!requester) return base::Fail(ErrPostJoinRequesterBinding);
  // Success shows that the key in the binding signed the body; whether this is the expected party
  // is left to the caller.
  if (!cspwire::VerifyEnvelope(proof, kPostJoinProofDomain, requester->IdentityKey)) {
    return base::Fail(ErrPostJoinRequesterSignature);
  }
  return requester;
}

}  // namespace cspregistryv2
