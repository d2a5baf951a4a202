/*
 * Defines the registration request, its field numbers and its errors. The consent supplies the
 * values the request must repeat. RequestHash then stands for the request in the response and the
 * upload, which carry that hash and not the OPAQUE bytes.
 */
#ifndef COMPANION_E2EE_CSPENROLL_REGISTRATION_REQUEST_H_
#define COMPANION_E2EE_CSPENROLL_REGISTRATION_REQUEST_H_

#include <cstdint>
#include <string>

#include "base/result.h"
#include "companion-e2ee/cspenroll/enrollment_consent.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace cspenroll {

// Returned for a wrong header, length or generation, or for disagreement with the consent.
inline const base::Error& ErrRequest = base::Sentinel("OPAQUE registration request rejected");
// Returned only when the other checks have passed, so it means that the hash and the OPAQUE bytes
// disagree.
inline const base::Error& ErrRequestHash =
    base::Sentinel("OPAQUE registration request hash rejected");

// The agent's OPAQUE registration request for the consented credential.
struct RegistrationRequest {
  // Checked as a group with Profile, Suite and Kind by HasHeader(), which is given kRequestKind.
  uint64_t Version = 0;
  std::string Profile;
  std::string Suite;
  std::string Kind;
  cspwire::ByteString TranscriptHash;
  cspwire::ByteString OfferID;
  cspwire::ByteString EnrollmentID;
  // Must be nonzero, so a request left at this default is rejected.
  uint64_t CredentialGeneration = 0;
  cspwire::ByteString CredentialIdentifier;
  // Exactly 32 bytes.
  cspwire::ByteString OpaqueRequest;
  // SHA-512 of OpaqueRequest.
  cspwire::ByteString RequestHash;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Version", &RegistrationRequest::Version),
      cspwire::Field(2, "Profile", &RegistrationRequest::Profile),
      cspwire::Field(3, "Suite", &RegistrationRequest::Suite),
      cspwire::Field(4, "Kind", &RegistrationRequest::Kind),
      cspwire::Field(5, "TranscriptHash", &RegistrationRequest::TranscriptHash),
      cspwire::Field(6, "OfferID", &RegistrationRequest::OfferID),
      cspwire::Field(7, "EnrollmentID", &RegistrationRequest::EnrollmentID),
      cspwire::Field(8, "CredentialGeneration", &RegistrationRequest::CredentialGeneration),
      cspwire::Field(9, "CredentialIdentifier", &RegistrationRequest::CredentialIdentifier),
      cspwire::Field(10, "OpaqueRequest", &RegistrationRequest::OpaqueRequest),
      cspwire::Field(11, "RequestHash", &RegistrationRequest::RequestHash),
  };

  base::Status Validate(const EnrollmentConsent& consent) const;
};

}  // namespace cspenroll

#endif  // COMPANION_E2EE_CSPENROLL_REGISTRATION_REQUEST_H_
