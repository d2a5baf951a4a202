/*
 * Checks a binding record against the consent it claims to follow. Validate() looks at form, then
 * at equality with the consent, then at whether the identities, context and credential identifier
 * make a valid OPAQUE binding. It accepts a route set hash of the right length without comparing
 * it; that comparison belongs to ValidateRouteSetProfile(), so a full check needs both calls.
 */
#include "companion-e2ee/cspenroll/opaque_binding_record.h"

#include "companion-e2ee/cspenroll/enrollment_profile.h"
#include "companion-e2ee/cspopaque/binding.h"

namespace cspenroll {

using internal::Equal;

namespace {

// Counts bytes, not characters: 43 three-byte UTF-8 characters take 129 bytes and are refused.
bool DisplayNameLength(const std::string& name) { return !name.empty() && name.size() <= 128; }

// Realm, public IDs, names, fingerprints, registration record hash and nonce are checked for shape
// alone. RegistrationUpload::Validate later compares the last two with the upload.
bool FormIsValid(const OpaqueBindingRecord& r, const EnrollmentConsent& consent) {
  return r.Domain == kBindingRecordDomain && r.Profile == kProfile && r.Suite == kSuite &&
         r.EnrollmentID.size() == 32 && r.OfferID.size() == 32 && r.Realm.Validate() &&
         r.AgentPublicID.Validate() && r.CompanionPublicID.Validate() &&
         DisplayNameLength(r.AgentDisplayName) && DisplayNameLength(r.CompanionDisplayName) &&
         r.AgentFingerprint.size() == 32 && r.CompanionFingerprint.size() == 32 &&
         r.CredentialGeneration != 0 && r.CredentialIdentifier.size() == 32 &&
         r.TranscriptHash.size() == 32 && r.BootGeneration.size() == 16 &&
         r.ConsentRecordHash.size() == 32 && r.EffectiveGrantDigest.size() == 32 &&
         r.RegistrationRecordHash.size() == 64 && r.ClientCommitNonce.size() == 32 &&
         r.LoginHandle.size() == 32 && r.ServerSetupGeneration != 0 &&
         r.ServerSetupID.size() == 32 &&
         matchesConsent(r.TranscriptHash, r.OfferID, r.EnrollmentID, r.CredentialGeneration,
                        r.CredentialIdentifier, consent);
}

// With &= each byte-string comparison runs even after a mismatch, where && would stop at the
// first.
bool EqualsConsent(const OpaqueBindingRecord& r, const EnrollmentConsent& c) {
  bool same = Equal(r.ClientIdentity, c.ClientIdentity);
  same &= Equal(r.ServerIdentity, c.ServerIdentity);
  same &= Equal(r.Context, c.Context);
  same &= Equal(r.BootGeneration, c.BootGeneration);
  same &= Equal(r.ConsentRecordHash, c.ConsentRecordHash);
  same &= Equal(r.EffectiveGrantDigest, c.EffectiveGrantDigest);
  same &= Equal(r.LoginHandle, c.LoginHandle);
  same &= Equal(r.ServerSetupID, c.ServerSetupID);
  return same && r.ServerSetupGeneration == c.ServerSetupGeneration &&
         (r.RouteSetSHA256.empty() || r.RouteSetSHA256.size() == 32);
}

}  // namespace

base::Status OpaqueBindingRecord::Validate(const EnrollmentConsent& consent) const {
  if (!FormIsValid(*this, consent) || !EqualsConsent(*this, consent)) {
    return base::Fail(ErrBindingRecord);
  }
  // Initialised by position: client, server, context, credential identifier. Swapping the two
  // identities would still compile.
  const cspopaque::Binding binding{base::ToBytes(ClientIdentity), base::ToBytes(ServerIdentity),
                                   base::ToBytes(Context), base::ToBytes(CredentialIdentifier)};
  if (!binding.Validate()) return base::Fail(ErrBindingRecordContext);
  return base::Ok();
}

base::Status OpaqueBindingRecord::ValidateRouteSetProfile(const EnrollmentConsent& consent,
                                                          bool post_join) const {
  if (!consent.ValidateRouteSetProfile(post_join) ||
      !internal::PresentAsProfileSays(RouteSetSHA256, post_join) ||
      !Equal(RouteSetSHA256, consent.RouteSetSHA256)) {
    return base::Fail(ErrBindingRecordRouteSet);
  }
  return base::Ok();
}

}  // namespace cspenroll
