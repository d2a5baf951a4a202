/*
 * Checks an upload from the outside in. Validate() tests the outer fields, then the hashes, then
 * decodes the embedded binding record and checks it against both the consent and the upload. It
 * hands back the decoded record, which the caller then passes to ValidateRouteSetProfile().
 */
#include "companion-e2ee/cspenroll/registration_upload.h"

#include "base/primitives/hash.h"
#include "companion-e2ee/cspenroll/enrollment_profile.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspenroll {

using internal::Equal;

base::Result<OpaqueBindingRecord> RegistrationUpload::Validate(
    const EnrollmentConsent& consent, const RegistrationRequest& request,
    const RegistrationResponse& response) const {
  // Lengths come first, so nothing is hashed or decoded until the registration record has its
  // fixed size and the binding record is within its limit.
  if (!internal::HasHeader(*this, kUploadKind) || OfferID.size() != 32 ||
      EnrollmentID.size() != 32 || CredentialIdentifier.size() != 32 || CredentialGeneration == 0 ||
      !matchesConsent(TranscriptHash, OfferID, EnrollmentID, CredentialGeneration,
                      CredentialIdentifier, consent) ||
      !Equal(RequestHash, request.RequestHash) || !Equal(ResponseHash, response.ResponseHash) ||
      RegistrationRecord.size() != 192 || RegistrationRecordHash.size() != 64 ||
      BindingRecord.empty() || BindingRecord.size() > kMaxBindingRecordSize ||
      BindingRecordHash.size() != 32 || ClientCommitNonce.size() != 32 ||
      (!RouteSetSHA256.empty() && RouteSetSHA256.size() != 32)) {
    return base::Fail(ErrUpload);
  }
  OpaqueBindingRecord record;
  // The order matters: || stops at the first failure, so the record is decoded only after its
  // bytes match their hash, and its fields are read only after decoding and validation succeed.
  if (!Equal(RegistrationRecordHash, primitives::Sha512(RegistrationRecord)) ||
      !Equal(BindingRecordHash, primitives::Sha256(BindingRecord)) ||
      !cspwire::UnmarshalExact(BindingRecord, record) || !record.Validate(consent) ||
      !Equal(record.RegistrationRecordHash, RegistrationRecordHash) ||
      !Equal(record.ClientCommitNonce, ClientCommitNonce)) {
    return base::Fail(ErrUploadBinding);
  }
  return record;
}

base::Status RegistrationUpload::ValidateRouteSetProfile(const EnrollmentConsent& consent,
                                                         const OpaqueBindingRecord& binding_record,
                                                         bool post_join) const {
  // The binding record's check comes first and covers the consent as well; the upload's own hash
  // must then match both.
  if (!binding_record.ValidateRouteSetProfile(consent, post_join) ||
      !internal::PresentAsProfileSays(RouteSetSHA256, post_join) ||
      !Equal(RouteSetSHA256, consent.RouteSetSHA256) ||
      !Equal(RouteSetSHA256, binding_record.RouteSetSHA256)) {
    return base::Fail(ErrUploadRouteSet);
  }
  return base::Ok();
}

}  // namespace cspenroll
