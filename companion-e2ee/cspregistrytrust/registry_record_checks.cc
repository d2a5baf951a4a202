/*
 * Checks records of the Registry against fixed rules: service responses against their requests,
 * and responses and relay tickets against the audience, validity window and key ID the caller
 * supplies. The checks on responses are split in two: one compares request and body, the other
 * compares the body with the authority. Input given as bytes is decoded afresh in each function,
 * so none relies on another having run. No state is kept, and the first failing stage decides
 * which error the caller sees.
 */
#include "companion-e2ee/cspregistrytrust/registry_record_checks.h"

#include "base/primitives/hash.h"
#include "companion-e2ee/cspregistrytrust/registry_trust_bundle.h"
#include "companion-e2ee/cspregistrytrust/unix_time.h"
#include "companion-e2ee/cspregistryv2/post_join_ticket.h"
#include "companion-e2ee/cspregistryv2/record_rules.h"
#include "companion-e2ee/cspregistryv2/relay_ticket.h"
#include "companion-e2ee/cspregistryv2/time_reference.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspregistrytrust {

namespace v2 = cspregistryv2;

bool isRelayAnchorOperation(std::string_view operation) {
  return operation == kOpRelayAnchorCAS || operation == kOpRelayAnchorRead ||
         operation == kOpRelayAnchorEnroll;
}

// The request is judged first, so a bad request is reported as such even when the response is bad
// too.
base::Status validateRegistryTimeExchange(const v2::ServiceRequest& request,
                                          const v2::ServiceResponseBody& body) {
  if (!v2::validateTimeReferenceRequest(request)) return base::Fail(ErrTimeRequestSigning);
  if (!v2::validateTimeReferenceResponse(request, body)) return base::Fail(ErrTimeResponseSigning);
  return base::Ok();
}

// Works in stages, each with its own error: sizes, decoding, ownership fields, then everything
// else. relay_anchor selects which set of operations is allowed.
base::Status validateRegistryServiceResponse(base::ByteSpan request_bytes,
                                             base::ByteSpan body_bytes, bool relay_anchor) {
  // Sizes are bounded before decoding, so oversized input never reaches the decoder.
  if (request_bytes.empty() || request_bytes.size() > v2::kMaxRequestSize || body_bytes.empty() ||
      body_bytes.size() > v2::kMaxResponseBodySize) {
    return base::Fail(ErrResponseFraming);
  }
  v2::ServiceRequest q;
  v2::ServiceResponseBody b;
  if (!cspwire::UnmarshalExact(request_bytes, q) || !cspwire::UnmarshalExact(body_bytes, b)) {
    return base::Fail(ErrResponseEncoding);
  }
  bool allowed =
      relay_anchor ? isRelayAnchorOperation(q.Operation) : v2::validOperation(q.Operation);
  bool times_contained;
  // A time reference follows its own rules instead of the containment rule below, and is never
  // accepted in relay anchor mode. The specific error from the exchange check is dropped here; a
  // failure surfaces as ErrResponseSemantics.
  if (q.Operation == v2::kOpTimeReference) {
    times_contained = !relay_anchor && validateRegistryTimeExchange(q, b).has_value();
  } else {
    // The response's window must lie within the request's, ends included: for a request from 1000
    // to 5000 ms, 1000 to 5000 passes and 1200 to 5001 fails.
    times_contained = b.IssuedAtMS >= q.IssuedAtMS && b.ExpiresAtMS <= q.ExpiresAtMS;
  }
  // One owner field being present is enough to require both, so a binding without a signature
  // fails, as does the reverse. They are accepted only on a challenge outside relay anchor mode; a
  // request with neither skips this check.
  if ((!q.OwnerBinding.empty() || !q.OwnerSignature.empty()) &&
      (relay_anchor || q.Operation != v2::kOpChallenge ||
       !v2::SizedBytes(q.OwnerBinding, 1, v2::kMaxOwnerBindingSize) ||
       q.OwnerSignature.size() != v2::kSignatureSize)) {
    return base::Fail(v2::ErrChallengeOwnershipShape);
  }
  bool request_ok = q.Domain == v2::kServiceRequestDomain && q.Version == v2::kServiceVersion &&
                    allowed && validAudience(q.Audience) && v2::IsNonZero32(q.RequestID) &&
                    v2::SizedBytes(q.Payload, 1, v2::kMaxPayloadSize) &&
                    v2::BoundedWindow(q.IssuedAtMS, q.ExpiresAtMS);
  // The digest is taken over the raw request bytes, which ties the body to this exact request and
  // not merely to one with equal fields.
  bool body_ok = b.Domain == v2::kServiceResponseDomain && b.Version == v2::kServiceVersion &&
                 b.Operation == q.Operation &&
                 (b.Status == v2::kStatusOK || b.Status == v2::kStatusUnavailable) &&
                 b.Audience == q.Audience && b.RegistryKeyID.size() == v2::kDigestSize &&
                 b.RequestSHA256.size() == v2::kDigestSize &&
                 base::ConstantTimeEqual(b.RequestSHA256, primitives::Sha256(request_bytes)) &&
                 v2::BoundedWindow(b.IssuedAtMS, b.ExpiresAtMS);
  // Status and result must agree: OK needs a non-empty result, unavailable needs an empty one. A
  // null result is refused under either status, so null and empty are not interchangeable here.
  bool result_ok = !b.Result.IsNull() && b.Result.size() <= v2::kMaxResultSize &&
                   (b.Status == v2::kStatusOK) != b.Result.empty();
  if (!request_ok || !body_ok || !times_contained || !result_ok) {
    return base::Fail(ErrResponseSemantics);
  }
  return base::Ok();
}

// A body that can't be decoded is reported as ErrResponseAuthority, the same as a wrong audience
// or key ID.
base::Status validateRegistryServiceAuthority(base::ByteSpan body_bytes, std::string_view audience,
                                              continuous::WallTime not_before,
                                              continuous::WallTime not_after,
                                              base::ByteSpan key_id) {
  v2::ServiceResponseBody b;
  if (!cspwire::UnmarshalExact(body_bytes, b) || b.Audience != audience ||
      key_id.size() != v2::kDigestSize || !base::ConstantTimeEqual(b.RegistryKeyID, key_id)) {
    return base::Fail(ErrResponseAuthority);
  }
  // Only the issue time has to fall in the authority's window; the expiry isn't compared with it.
  if (!InstantWithin(b.IssuedAtMS, not_before, not_after)) {
    return base::Fail(ErrResponseAuthorityInactive);
  }
  return base::Ok();
}

base::Status validateRegistryRelayTicket(base::ByteSpan ticket, std::string_view audience,
                                         continuous::WallTime not_before,
                                         continuous::WallTime not_after, base::ByteSpan key_id) {
  if (ticket.empty() || ticket.size() > v2::kMaxRelayTicketBodySize) {
    return base::Fail(ErrTicketFraming);
  }
  v2::RelayRegistrationTicketBody t;
  // The ticket's own rules and its match with the authority share one error, so a caller can't
  // tell a malformed ticket from one for another audience or key.
  if (!cspwire::UnmarshalExact(ticket, t) || !t.Validate() || t.RegistryAudience != audience ||
      key_id.size() != v2::kDigestSize || !base::ConstantTimeEqual(t.RegistryKeyID, key_id)) {
    return base::Fail(ErrTicketSemantics);
  }
  if (!InstantWithin(t.IssuedAtMS, not_before, not_after)) {
    return base::Fail(ErrTicketAuthorityInactive);
  }
  return base::Ok();
}

// Follows the relay ticket check, with one more stage between the identity match and the window.
base::Status validateRegistryPostJoinTicket(base::ByteSpan ticket, std::string_view audience,
                                            continuous::WallTime not_before,
                                            continuous::WallTime not_after, base::ByteSpan key_id) {
  if (ticket.empty() || ticket.size() > v2::kMaxPostJoinTicketBodySize) {
    return base::Fail(ErrPostJoinTicketFraming);
  }
  v2::PostJoinRelayTicketBody t;
  if (!cspwire::UnmarshalExact(ticket, t) || !t.ValidateFields() || t.Audience != audience ||
      key_id.size() != v2::kDigestSize || !base::ConstantTimeEqual(t.RegistryKeyID, key_id)) {
    return base::Fail(ErrPostJoinTicketSemantics);
  }
  // ValidateFields has already passed, so a failure here comes from what Validate checks beyond
  // it, and that gets its own error. Calling Validate earlier would report such tickets as
  // ErrPostJoinTicketSemantics.
  if (!t.Validate()) return base::Fail(ErrPostJoinReleaseBinding);
  if (!InstantWithin(t.IssuedAtMS, not_before, not_after)) {
    return base::Fail(ErrPostJoinTicketAuthorityInactive);
  }
  return base::Ok();
}

}  // namespace cspregistrytrust
