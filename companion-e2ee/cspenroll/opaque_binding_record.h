/*
 * Lays out the binding record as numbered CBOR fields and declares its two checks. The encoded
 * record travels as a byte string inside RegistrationUpload, which also carries its SHA-256, so
 * changing a field's number, type or omission rule changes that hash as well as the format.
 */
#ifndef COMPANION_E2EE_CSPENROLL_OPAQUE_BINDING_RECORD_H_
#define COMPANION_E2EE_CSPENROLL_OPAQUE_BINDING_RECORD_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "companion-e2ee/cspenroll/enrollment_consent.h"
#include "companion-e2ee/cspidentity/public_id.h"
#include "companion-e2ee/cspidentity/realm.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace cspenroll {

// Validate() requires this exact text in Domain, so changing it makes records encoded with the old
// text fail.
inline constexpr std::string_view kBindingRecordDomain = "TW Link OPAQUE binding v1";
// Limit on the encoded bytes, tested by RegistrationUpload::Validate before it hashes or decodes
// them: 4224 bytes pass, 4225 do not.
inline constexpr size_t kMaxBindingRecordSize = 4224;

// Covers both bad form and disagreement with the consent, so it does not tell a caller which of
// the two occurred.
inline const base::Error& ErrBindingRecord = base::Sentinel("OPAQUE binding record rejected");
// Returned only after form and consent checks have passed, when the rebuilt cspopaque::Binding is
// itself invalid.
inline const base::Error& ErrBindingRecordContext =
    base::Sentinel("OPAQUE binding context rejected");
inline const base::Error& ErrBindingRecordRouteSet =
    base::Sentinel("OPAQUE binding route set rejected");

// What the agent uploads with its registration record: identities, fingerprints, credential,
// consent and registration record tied together in one record that both sides keep.
struct OpaqueBindingRecord {
  std::string Domain;
  std::string Profile;
  std::string Suite;
  cspwire::ByteString EnrollmentID;
  cspwire::ByteString OfferID;
  // The realm and both public IDs are checked by their own Validate() methods; the consent is not
  // consulted for them.
  cspidentity::Realm Realm;
  cspidentity::PublicID AgentPublicID;
  cspidentity::PublicID CompanionPublicID;
  // Each display name must hold 1 to 128 bytes.
  std::string AgentDisplayName;
  std::string CompanionDisplayName;
  cspwire::ByteString AgentFingerprint;
  cspwire::ByteString CompanionFingerprint;
  // Zero is the unset value and is rejected, as it is for ServerSetupGeneration.
  uint64_t CredentialGeneration = 0;
  cspwire::ByteString CredentialIdentifier;
  // Both identities and Context have no length check of their own in the record; they must equal
  // the consent's and then pass the binding's validation.
  cspwire::ByteString ClientIdentity;
  cspwire::ByteString ServerIdentity;
  cspwire::ByteString Context;
  cspwire::ByteString TranscriptHash;
  // 16 bytes, unlike the 32-byte identifiers and digests around it.
  cspwire::ByteString BootGeneration;
  cspwire::ByteString ConsentRecordHash;
  cspwire::ByteString EffectiveGrantDigest;
  // 64 bytes, the SHA-512 of the upload's RegistrationRecord. This ties the binding record to one
  // OPAQUE registration.
  cspwire::ByteString RegistrationRecordHash;
  // Must equal the upload's ClientCommitNonce, so a record cannot be paired with an upload that
  // carries another nonce.
  cspwire::ByteString ClientCommitNonce;
  cspwire::ByteString LoginHandle;
  uint64_t ServerSetupGeneration = 0;
  cspwire::ByteString ServerSetupID;
  // Empty when there is no route set; otherwise 32 bytes. The hash is carried here without the
  // route set itself.
  cspwire::ByteString RouteSetSHA256;

  // Numbers follow declaration order from 1 to 27. RouteSetSHA256 is the one entry marked to be
  // left out when empty.
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &OpaqueBindingRecord::Domain),
      cspwire::Field(2, "Profile", &OpaqueBindingRecord::Profile),
      cspwire::Field(3, "Suite", &OpaqueBindingRecord::Suite),
      cspwire::Field(4, "EnrollmentID", &OpaqueBindingRecord::EnrollmentID),
      cspwire::Field(5, "OfferID", &OpaqueBindingRecord::OfferID),
      cspwire::Field(6, "Realm", &OpaqueBindingRecord::Realm),
      cspwire::Field(7, "AgentPublicID", &OpaqueBindingRecord::AgentPublicID),
      cspwire::Field(8, "CompanionPublicID", &OpaqueBindingRecord::CompanionPublicID),
      cspwire::Field(9, "AgentDisplayName", &OpaqueBindingRecord::AgentDisplayName),
      cspwire::Field(10, "CompanionDisplayName", &OpaqueBindingRecord::CompanionDisplayName),
      cspwire::Field(11, "AgentFingerprint", &OpaqueBindingRecord::AgentFingerprint),
      cspwire::Field(12, "CompanionFingerprint", &OpaqueBindingRecord::CompanionFingerprint),
      cspwire::Field(13, "CredentialGeneration", &OpaqueBindingRecord::CredentialGeneration),
      cspwire::Field(14, "CredentialIdentifier", &OpaqueBindingRecord::CredentialIdentifier),
      cspwire::Field(15, "ClientIdentity", &OpaqueBindingRecord::ClientIdentity),
      cspwire::Field(16, "ServerIdentity", &OpaqueBindingRecord::ServerIdentity),
      cspwire::Field(17, "Context", &OpaqueBindingRecord::Context),
      cspwire::Field(18, "TranscriptHash", &OpaqueBindingRecord::TranscriptHash),
      cspwire::Field(19, "BootGeneration", &OpaqueBindingRecord::BootGeneration),
      cspwire::Field(20, "ConsentRecordHash", &OpaqueBindingRecord::ConsentRecordHash),
      cspwire::Field(21, "EffectiveGrantDigest", &OpaqueBindingRecord::EffectiveGrantDigest),
      cspwire::Field(22, "RegistrationRecordHash", &OpaqueBindingRecord::RegistrationRecordHash),
      cspwire::Field(23, "ClientCommitNonce", &OpaqueBindingRecord::ClientCommitNonce),
      cspwire::Field(24, "LoginHandle", &OpaqueBindingRecord::LoginHandle),
      cspwire::Field(25, "ServerSetupGeneration", &OpaqueBindingRecord::ServerSetupGeneration),
      cspwire::Field(26, "ServerSetupID", &OpaqueBindingRecord::ServerSetupID),
      cspwire::Field(27, "RouteSetSHA256", &OpaqueBindingRecord::RouteSetSHA256,
                     cspwire::kOmitEmpty),
  };

  base::Status Validate(const EnrollmentConsent& consent) const;
  // Also validates the consent's own route set for the same post_join value, so callers need not
  // do that first.
  base::Status ValidateRouteSetProfile(const EnrollmentConsent& consent, bool post_join) const;
};

}  // namespace cspenroll

#endif  // COMPANION_E2EE_CSPENROLL_OPAQUE_BINDING_RECORD_H_
