#ifndef COMPANION_E2EE_CSPENROLL_ENROLLMENT_CONSENT_H_
#define COMPANION_E2EE_CSPENROLL_ENROLLMENT_CONSENT_H_

#include <cstdint>
#include <string>

#include "base/result.h"
#include "companion-e2ee/cspopaque/binding.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace cspenroll {

inline const base::Error& ErrConsent = base::Sentinel("enrollment consent rejected");
inline const base::Error& ErrConsentRouteSet =
    base::Sentinel("enrollment consent route set rejected");
inline const base::Error& ErrConsentRouteSetProfile =
    base::Sentinel("enrollment consent route-set profile rejected");

// The Companion's first enrolment message: what the person consented to, the OPAQUE identities
// and context of the credential to be registered, its login handle and server setup, and under
// the post-Join profile the route set.
struct EnrollmentConsent {
  uint64_t Version = 0;
  std::string Profile;
  std::string Suite;
  std::string Kind;
  cspwire::ByteString TranscriptHash;
  cspwire::ByteString OfferID;
  cspwire::ByteString EnrollmentID;
  uint64_t CredentialGeneration = 0;
  cspwire::ByteString CredentialIdentifier;
  cspwire::ByteString ConsentRecordHash;
  cspwire::ByteString EffectiveGrantDigest;
  cspwire::ByteString BootGeneration;
  cspwire::ByteString ClientIdentity;
  cspwire::ByteString ServerIdentity;
  cspwire::ByteString Context;
  cspwire::ByteString LoginHandle;
  uint64_t ServerSetupGeneration = 0;
  cspwire::ByteString ServerSetupID;
  cspwire::ByteString RouteSet;
  cspwire::ByteString RouteSetSHA256;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Version", &EnrollmentConsent::Version),
      cspwire::Field(2, "Profile", &EnrollmentConsent::Profile),
      cspwire::Field(3, "Suite", &EnrollmentConsent::Suite),
      cspwire::Field(4, "Kind", &EnrollmentConsent::Kind),
      cspwire::Field(5, "TranscriptHash", &EnrollmentConsent::TranscriptHash),
      cspwire::Field(6, "OfferID", &EnrollmentConsent::OfferID),
      cspwire::Field(7, "EnrollmentID", &EnrollmentConsent::EnrollmentID),
      cspwire::Field(8, "CredentialGeneration", &EnrollmentConsent::CredentialGeneration),
      cspwire::Field(9, "CredentialIdentifier", &EnrollmentConsent::CredentialIdentifier),
      cspwire::Field(10, "ConsentRecordHash", &EnrollmentConsent::ConsentRecordHash),
      cspwire::Field(11, "EffectiveGrantDigest", &EnrollmentConsent::EffectiveGrantDigest),
      cspwire::Field(12, "BootGeneration", &EnrollmentConsent::BootGeneration),
      cspwire::Field(13, "ClientIdentity", &EnrollmentConsent::ClientIdentity),
      cspwire::Field(14, "ServerIdentity", &EnrollmentConsent::ServerIdentity),
      cspwire::Field(15, "Context", &EnrollmentConsent::Context),
      cspwire::Field(16, "LoginHandle", &EnrollmentConsent::LoginHandle),
      cspwire::Field(17, "ServerSetupGeneration", &EnrollmentConsent::ServerSetupGeneration),
      cspwire::Field(18, "ServerSetupID", &EnrollmentConsent::ServerSetupID),
      cspwire::Field(19, "RouteSet", &EnrollmentConsent::RouteSet, cspwire::kOmitEmpty),
      cspwire::Field(20, "RouteSetSHA256", &EnrollmentConsent::RouteSetSHA256, cspwire::kOmitEmpty),
  };

  // Against the OPAQUE binding the agent formed for this enrolment; one text for every failure.
  base::Status Validate(const cspopaque::Binding& binding) const;
  // Under post-Join the route set must be there; otherwise it must not.
  base::Status ValidateRouteSetProfile(bool post_join) const;
};

}  // namespace cspenroll

#endif  // COMPANION_E2EE_CSPENROLL_ENROLLMENT_CONSENT_H_
