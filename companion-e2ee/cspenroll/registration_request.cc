/*
 * Checks a registration request for form, agreement with the consent and, last, a hash that
 * matches its OPAQUE bytes.
 */
#include "companion-e2ee/cspenroll/registration_request.h"

#include "base/primitives/hash.h"
#include "companion-e2ee/cspenroll/enrollment_profile.h"

namespace cspenroll {

base::Status RegistrationRequest::Validate(const EnrollmentConsent& consent) const {
  if (!internal::HasHeader(*this, kRequestKind) || OfferID.size() != 32 ||
      EnrollmentID.size() != 32 || CredentialIdentifier.size() != 32 || CredentialGeneration == 0 ||
      !matchesConsent(TranscriptHash, OfferID, EnrollmentID, CredentialGeneration,
                      CredentialIdentifier, consent) ||
      OpaqueRequest.size() != 32) {
    return base::Fail(ErrRequest);
  }
  // Recomputed here because the response and the upload refer to this request by RequestHash
  // alone.
  if (!internal::Equal(RequestHash, primitives::Sha512(OpaqueRequest))) {
    return base::Fail(ErrRequestHash);
  }
  return base::Ok();
}

}  // namespace cspenroll
