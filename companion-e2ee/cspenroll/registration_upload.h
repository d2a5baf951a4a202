/*
 * Defines the upload that carries the OPAQUE registration record together with its encoded binding
 * record. Hashes and a nonce link the two: the record hash and the nonce stand in both the upload
 * and the binding record and must be equal. RequestHash and ResponseHash tie the upload to the
 * exchange before it.
 */
#ifndef COMPANION_E2EE_CSPENROLL_REGISTRATION_UPLOAD_H_
#define COMPANION_E2EE_CSPENROLL_REGISTRATION_UPLOAD_H_

#include <cstdint>
#include <string>

#include "base/result.h"
#include "companion-e2ee/cspenroll/enrollment_consent.h"
#include "companion-e2ee/cspenroll/opaque_binding_record.h"
#include "companion-e2ee/cspenroll/registration_request.h"
#include "companion-e2ee/cspenroll/registration_response.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace cspenroll {

// Returned for failures in the outer fields, before any hash is computed or the binding record is
// decoded.
inline const base::Error& ErrUpload = base::Sentinel("OPAQUE registration upload rejected");
// Covers a wrong hash, a binding record that fails to decode or validate, and a record hash or
// nonce that differs between the two.
inline const base::Error& ErrUploadBinding =
    base::Sentinel("OPAQUE registration upload binding rejected");
// Returned when the route set hash is wrong for the profile or differs from the consent's or the
// binding record's.
inline const base::Error& ErrUploadRouteSet =
    base::Sentinel("registration upload route set rejected");

// The agent's OPAQUE registration record and the binding record that ties it to the consent.
struct RegistrationUpload {
  uint64_t Version = 0;
  std::string Profile;
  std::string Suite;
  std::string Kind;
  cspwire::ByteString TranscriptHash;
  cspwire::ByteString OfferID;
  cspwire::ByteString EnrollmentID;
  uint64_t CredentialGeneration = 0;
  cspwire::ByteString CredentialIdentifier;
  // Compared with the RequestHash of the request given to Validate(), as ResponseHash is with the
  // response's; neither is recomputed there.
  cspwire::ByteString RequestHash;
  cspwire::ByteString ResponseHash;
  // Exactly 192 bytes.
  cspwire::ByteString RegistrationRecord;
  // SHA-512 of RegistrationRecord.
  cspwire::ByteString RegistrationRecordHash;
  // The exact CBOR of an OpaqueBindingRecord, and its SHA-256.
  cspwire::ByteString BindingRecord;
  // 32 bytes, computed over BindingRecord as received. Decoding and encoding again is not part of
  // the check.
  cspwire::ByteString BindingRecordHash;
  // 32 bytes, repeated inside the binding record.
  cspwire::ByteString ClientCommitNonce;
  // Validate() accepts an empty or 32-byte value; whether it must be present depends on post_join
  // in ValidateRouteSetProfile().
  cspwire::ByteString RouteSetSHA256;

  // Numbers follow declaration order from 1 to 17. Only the route set hash is left out when empty.
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Version", &RegistrationUpload::Version),
      cspwire::Field(2, "Profile", &RegistrationUpload::Profile),
      cspwire::Field(3, "Suite", &RegistrationUpload::Suite),
      cspwire::Field(4, "Kind", &RegistrationUpload::Kind),
      cspwire::Field(5, "TranscriptHash", &RegistrationUpload::TranscriptHash),
      cspwire::Field(6, "OfferID", &RegistrationUpload::OfferID),
      cspwire::Field(7, "EnrollmentID", &RegistrationUpload::EnrollmentID),
      cspwire::Field(8, "CredentialGeneration", &RegistrationUpload::CredentialGeneration),
      cspwire::Field(9, "CredentialIdentifier", &RegistrationUpload::CredentialIdentifier),
      cspwire::Field(10, "RequestHash", &RegistrationUpload::RequestHash),
      cspwire::Field(11, "ResponseHash", &RegistrationUpload::ResponseHash),
      cspwire::Field(12, "RegistrationRecord", &RegistrationUpload::RegistrationRecord),
      cspwire::Field(13, "RegistrationRecordHash", &RegistrationUpload::RegistrationRecordHash),
      cspwire::Field(14, "BindingRecord", &RegistrationUpload::BindingRecord),
      cspwire::Field(15, "BindingRecordHash", &RegistrationUpload::BindingRecordHash),
      cspwire::Field(16, "ClientCommitNonce", &RegistrationUpload::ClientCommitNonce),
      cspwire::Field(17, "RouteSetSHA256", &RegistrationUpload::RouteSetSHA256,
                     cspwire::kOmitEmpty),
  };

  // Returns the decoded binding record. The request and response are taken as they are; the
  // caller validates them on their own.
  base::Result<OpaqueBindingRecord> Validate(const EnrollmentConsent& consent,
                                             const RegistrationRequest& request,
                                             const RegistrationResponse& response) const;
  // Pass the record that Validate() returned for this same upload, since the two route set hashes
  // are compared with each other.
  base::Status ValidateRouteSetProfile(const EnrollmentConsent& consent,
                                       const OpaqueBindingRecord& binding_record,
                                       bool post_join) const;
};

}  // namespace cspenroll

#endif  // COMPANION_E2EE_CSPENROLL_REGISTRATION_UPLOAD_H_
