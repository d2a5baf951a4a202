/*
 * Checks a response against the request it answers and, in a separate call, its route set against
 * the consent. Validate() never sees the consent, so its result ties the response to the consent
 * only if the request has passed its own Validate().
 */
#include "companion-e2ee/cspenroll/registration_response.h"

#include "base/primitives/hash.h"
#include "companion-e2ee/cspenroll/enrollment_profile.h"

namespace cspenroll {

using internal::Equal;

namespace internal {

// The four byte strings are compared without stopping early; the generation is looked at only if
// they all match. RequestHash is left to the caller.
bool sameCommonResponse(const RegistrationResponse& response, const RegistrationRequest& request) {
  bool same = Equal(response.TranscriptHash, request.TranscriptHash);
  same &= Equal(response.OfferID, request.OfferID);
  same &= Equal(response.EnrollmentID, request.EnrollmentID);
  same &= Equal(response.CredentialIdentifier, request.CredentialIdentifier);
  return same && response.CredentialGeneration == request.CredentialGeneration;
}

}  // namespace internal

base::Status RegistrationResponse::Validate(const RegistrationRequest& request) const {
  // TranscriptHash has no length test here; it is held to the request's value instead.
  if (!internal::HasHeader(*this, kResponseKind) || OfferID.size() != 32 ||
      EnrollmentID.size() != 32 || CredentialIdentifier.size() != 32 || CredentialGeneration == 0 ||
      !internal::sameCommonResponse(*this, request) || !Equal(RequestHash, request.RequestHash) ||
      OpaqueResponse.size() != 64) {
    return base::Fail(ErrResponse);
  }
  if (!Equal(ResponseHash, primitives::Sha512(OpaqueResponse))) {
    return base::Fail(ErrResponseHash);
  }
  if (!validateOptionalRouteSet(RouteSet, RouteSetSHA256)) return base::Fail(ErrResponseRouteSet);
  return base::Ok();
}

base::Status RegistrationResponse::ValidateRouteSetProfile(const EnrollmentConsent& consent,
                                                           bool post_join) const {
  // Repeats the check of the route set against its hash, so this result does not depend on
  // Validate() having run.
  if (!consent.ValidateRouteSetProfile(post_join) ||
      !validateOptionalRouteSet(RouteSet, RouteSetSHA256) ||
      !internal::PresentAsProfileSays(RouteSet, post_join) || !Equal(RouteSet, consent.RouteSet) ||
      !Equal(RouteSetSHA256, consent.RouteSetSHA256)) {
    return base::Fail(ErrResponseRouteSetProfile);
  }
  return base::Ok();
}

}  // namespace cspenroll
