/*
 * Defines the registration response, its field numbers and its errors. A response is tied to its
 * request twice, by repeating the identifiers and by carrying RequestHash. Its route set is judged
 * in two steps: Validate() checks the set and its hash as a pair, and ValidateRouteSetProfile()
 * compares both with the consent.
 */
#ifndef COMPANION_E2EE_CSPENROLL_REGISTRATION_RESPONSE_H_
#define COMPANION_E2EE_CSPENROLL_REGISTRATION_RESPONSE_H_

#include <cstdint>
#include <string>

#include "base/result.h"
#include "companion-e2ee/cspenroll/enrollment_consent.h"
#include "companion-e2ee/cspenroll/registration_request.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace cspenroll {

// Returned for a wrong header, length or generation, or when the response does not belong to the
// given request.
inline const base::Error& ErrResponse = base::Sentinel("OPAQUE registration response rejected");
inline const base::Error& ErrResponseHash =
    base::Sentinel("OPAQUE registration response hash rejected");
// The route set and its hash do not pass as a pair; Validate() returns this last, after the
// response hash has matched.
inline const base::Error& ErrResponseRouteSet =
    base::Sentinel("OPAQUE registration response route set rejected");
// The route set does not fit the profile or differs from the consent's. Kept apart from
// ErrResponseRouteSet, which involves no consent.
inline const base::Error& ErrResponseRouteSetProfile =
    base::Sentinel("registration response route set rejected");

// The Companion's OPAQUE registration response to exactly one request, with the route set again.
struct RegistrationResponse {
  uint64_t Version = 0;
  std::string Profile;
  std::string Suite;
  std::string Kind;
  cspwire::ByteString TranscriptHash;
  cspwire::ByteString OfferID;
  cspwire::ByteString EnrollmentID;
  uint64_t CredentialGeneration = 0;
  cspwire::ByteString CredentialIdentifier;
  // Must equal the request's RequestHash, so a response to another OPAQUE request fails even when
  // all identifiers agree.
  cspwire::ByteString RequestHash;
  // Exactly 64 bytes, twice the length of the request's OPAQUE message.
  cspwire::ByteString OpaqueResponse;
  // SHA-512 of OpaqueResponse.
  cspwire::ByteString ResponseHash;
  // The full route set, whereas the binding record and the upload carry only its hash.
  cspwire::ByteString RouteSet;
  cspwire::ByteString RouteSetSHA256;

  // The two route set entries are both omitted when empty, so a response without a route set
  // encodes neither.
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Version", &RegistrationResponse::Version),
      cspwire::Field(2, "Profile", &RegistrationResponse::Profile),
      cspwire::Field(3, "Suite", &RegistrationResponse::Suite),
      cspwire::Field(4, "Kind", &RegistrationResponse::Kind),
      cspwire::Field(5, "TranscriptHash", &RegistrationResponse::TranscriptHash),
      cspwire::Field(6, "OfferID", &RegistrationResponse::OfferID),
      cspwire::Field(7, "EnrollmentID", &RegistrationResponse::EnrollmentID),
      cspwire::Field(8, "CredentialGeneration", &RegistrationResponse::CredentialGeneration),
      cspwire::Field(9, "CredentialIdentifier", &RegistrationResponse::CredentialIdentifier),
      cspwire::Field(10, "RequestHash", &RegistrationResponse::RequestHash),
      cspwire::Field(11, "OpaqueResponse", &RegistrationResponse::OpaqueResponse),
      cspwire::Field(12, "ResponseHash", &RegistrationResponse::ResponseHash),
      cspwire::Field(13, "RouteSet", &RegistrationResponse::RouteSet, cspwire::kOmitEmpty),
      cspwire::Field(14, "RouteSetSHA256", &RegistrationResponse::RouteSetSHA256,
                     cspwire::kOmitEmpty),
  };

  // Pass a request that has itself been validated; its fields are taken here as the expected
  // values.
  base::Status Validate(const RegistrationRequest& request) const;
  // The route set must follow the profile and be the consent's.
  base::Status ValidateRouteSetProfile(const EnrollmentConsent& consent, bool post_join) const;
};

namespace internal {
// The identifiers and generation equal the request's.
bool sameCommonResponse(const RegistrationResponse& response, const RegistrationRequest& request);
}  // namespace internal

}  // namespace cspenroll

#endif  // COMPANION_E2EE_CSPENROLL_REGISTRATION_RESPONSE_H_
