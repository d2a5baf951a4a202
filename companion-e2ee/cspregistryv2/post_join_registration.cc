/*
 * Encodes and decodes post-join relay registrations within a size bound, applying the same field
 * check in both directions. Proof and Ticket are opaque bytes here: their sizes are checked, but
 * they are neither parsed nor compared with the digests.
 */
#include "companion-e2ee/cspregistryv2/post_join_registration.h"

#include "companion-e2ee/cspregistryv2/post_join_ticket.h"
#include "companion-e2ee/cspregistryv2/record_rules.h"
#include "companion-e2ee/cspregistryv2/relay_ticket.h"

namespace cspregistryv2 {

base::Status validatePostJoinRelayRegistration(const PostJoinRelayRegistration& r) {
  bool roles = (r.RequesterRole == kRoleEndpoint || r.RequesterRole == kRoleController) &&
               (r.RouteRole == kRoutePrimaryLogin || r.RouteRole == kRouteStatus2Retry);
  // The digest must be nonzero exactly when the role pair carries a retry release. Its length is
  // tested separately because IsNonZero32 is also false for a short value, which would otherwise
  // pass for a pair without a release.
  bool release =
      r.RetryReleaseSHA256.size() == kDigestSize &&
      IsNonZero32(r.RetryReleaseSHA256) == CarriesRetryRelease(r.RequesterRole, r.RouteRole);
  if (r.Domain != kPostJoinRegistrationDomain || r.Version != kPostJoinVersion || !roles ||
      !SizedBytes(r.Proof, 1, kMaxPostJoinProofSize) ||
      !SizedBytes(r.Ticket, 1, kMaxPostJoinTicketSize) || !IsNonZero32(r.CapabilitySHA256) ||
      !release) {
    return base::Fail(ErrPostJoinRegistration);
  }
  return base::Ok();
}

base::Result<base::Bytes> EncodePostJoinRelayRegistration(const PostJoinRelayRegistration& r) {
  TW_RETURN_IF_ERROR(validatePostJoinRelayRegistration(r));
  return EncodeBounded(r, 1, kMaxPostJoinRegistrationSize, ErrPostJoinRegistration);
}

base::Result<PostJoinRelayRegistration> DecodePostJoinRelayRegistration(base::ByteSpan bytes) {
  PostJoinRelayRegistration r;
  if (!DecodeBounded(bytes, 1, kMaxPostJoinRegistrationSize, r) ||
      !validatePostJoinRelayRegistration(r)) {
    return base::Fail(ErrPostJoinRegistration);
  }
  return r;
}

}  // namespace cspregistryv2
