/*
 * Judges a consent in two independent steps: its fixed sizes and its equality with the binding,
 * then whether a route set may be there at all under the profile.
 */
#include "companion-e2ee/cspenroll/enrollment_consent.h"

#include "companion-e2ee/cspenroll/enrollment_profile.h"

namespace cspenroll {

using internal::Equal;

base::Status EnrollmentConsent::Validate(const cspopaque::Binding& binding) const {
  const bool form = internal::HasHeader(*this, kConsentKind) && OfferID.size() == 32 &&
                    EnrollmentID.size() == 32 && CredentialIdentifier.size() == 32 &&
                    ConsentRecordHash.size() == 32 && EffectiveGrantDigest.size() == 32 &&
                    LoginHandle.size() == 32 && ServerSetupID.size() == 32 &&
                    BootGeneration.size() == 16 && CredentialGeneration != 0 &&
                    ServerSetupGeneration != 0;
  // The binding is validated before the comparisons, so a consent that equals a malformed binding
  // is still refused. The specific error of validateOptionalRouteSet is dropped here in favour of
  // ErrConsent.
  if (!form || !binding.Validate() || !validateOptionalRouteSet(RouteSet, RouteSetSHA256) ||
      !Equal(CredentialIdentifier, binding.CredentialIdentifier) ||
      !Equal(ClientIdentity, binding.ClientIdentity) ||
      !Equal(ServerIdentity, binding.ServerIdentity) || !Equal(Context, binding.Context)) {
    return base::Fail(ErrConsent);
  }
  return base::Ok();
}

base::Status EnrollmentConsent::ValidateRouteSetProfile(bool post_join) const {
  if (!validateOptionalRouteSet(RouteSet, RouteSetSHA256)) return base::Fail(ErrConsentRouteSet);
  // A 40-byte route set with its right digest passes the line above and still fails here when
  // post_join is false.
  if (!internal::PresentAsProfileSays(RouteSet, post_join)) {
    return base::Fail(ErrConsentRouteSetProfile);
  }
  return base::Ok();
}

}  // namespace cspenroll
