#ifndef COMPANION_E2EE_CSPENROLL_AUTHORIZED_RECEIPT_H_
#define COMPANION_E2EE_CSPENROLL_AUTHORIZED_RECEIPT_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspwire/cbor.h"
#include "companion-e2ee/cspwire/envelope.h"

namespace cspenroll {

inline constexpr std::string_view kReceiptLabel = "TW link_join_v1 authorized receipt";
inline constexpr size_t kMaxReceiptBodySize = 4096;

inline const base::Error& ErrReceipt = base::Sentinel("authorized receipt rejected");
inline const base::Error& ErrReceiptBody = base::Sentinel("authorized receipt body rejected");
inline const base::Error& ErrReceiptRouteSet =
    base::Sentinel("authorized receipt route set rejected");

// The receipt is a signed envelope {1: body, 2: Ed25519 signature by the Companion's identity
// key over the receipt label, 0x00 and the body}.
using AuthorizedReceipt = cspwire::Envelope;

// The Companion's confirmation that the credential is registered and the agent attached.
struct AuthorizedReceiptBody {
  uint64_t Version = 0;
  std::string Profile;
  std::string Suite;
  std::string Kind;
  cspwire::ByteString TranscriptHash;
  cspwire::ByteString OfferID;
  cspwire::ByteString EnrollmentID;
  uint64_t CredentialGeneration = 0;
  cspwire::ByteString CredentialIdentifier;
  cspwire::ByteString RegistrationRecordHash;
  cspwire::ByteString BindingRecordHash;
  cspwire::ByteString ConsentRecordHash;
  cspwire::ByteString EffectiveGrantDigest;
  cspwire::ByteString AttachmentID;
  uint64_t AuthorizedAtMS = 0;
  cspwire::ByteString ClientCommitNonce;
  cspwire::ByteString LoginHandle;
  uint64_t ServerSetupGeneration = 0;
  cspwire::ByteString ServerSetupID;
  cspwire::ByteString RouteSetSHA256;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Version", &AuthorizedReceiptBody::Version),
      cspwire::Field(2, "Profile", &AuthorizedReceiptBody::Profile),
      cspwire::Field(3, "Suite", &AuthorizedReceiptBody::Suite),
      cspwire::Field(4, "Kind", &AuthorizedReceiptBody::Kind),
      cspwire::Field(5, "TranscriptHash", &AuthorizedReceiptBody::TranscriptHash),
      cspwire::Field(6, "OfferID", &AuthorizedReceiptBody::OfferID),
      cspwire::Field(7, "EnrollmentID", &AuthorizedReceiptBody::EnrollmentID),
      cspwire::Field(8, "CredentialGeneration", &AuthorizedReceiptBody::CredentialGeneration),
      cspwire::Field(9, "CredentialIdentifier", &AuthorizedReceiptBody::CredentialIdentifier),
      cspwire::Field(10, "RegistrationRecordHash", &AuthorizedReceiptBody::RegistrationRecordHash),
      cspwire::Field(11, "BindingRecordHash", &AuthorizedReceiptBody::BindingRecordHash),
      cspwire::Field(12, "ConsentRecordHash", &AuthorizedReceiptBody::ConsentRecordHash),
      cspwire::Field(13, "EffectiveGrantDigest", &AuthorizedReceiptBody::EffectiveGrantDigest),
      cspwire::Field(14, "AttachmentID", &AuthorizedReceiptBody::AttachmentID),
      cspwire::Field(15, "AuthorizedAtMS", &AuthorizedReceiptBody::AuthorizedAtMS),
      cspwire::Field(16, "ClientCommitNonce", &AuthorizedReceiptBody::ClientCommitNonce),
      cspwire::Field(17, "LoginHandle", &AuthorizedReceiptBody::LoginHandle),
      cspwire::Field(18, "ServerSetupGeneration", &AuthorizedReceiptBody::ServerSetupGeneration),
      cspwire::Field(19, "ServerSetupID", &AuthorizedReceiptBody::ServerSetupID),
      cspwire::Field(20, "RouteSetSHA256", &AuthorizedReceiptBody::RouteSetSHA256,
                     cspwire::kOmitEmpty),
  };

  base::Status Validate() const;
  // `expected_digest` is the route-set digest of the consent: empty unless post-Join.
  base::Status ValidateRouteSetProfile(base::ByteSpan expected_digest, bool post_join) const;
};

using ReceiptHash = std::array<uint8_t, 32>;

struct VerifiedReceipt {
  AuthorizedReceiptBody Body;
  // SHA-256 over the body bytes followed by the signature bytes.
  ReceiptHash Hash{};
};

// Decodes the receipt, checks its body's form and the Companion's signature over the body
// exactly as it stands; one text for every failure.
base::Result<VerifiedReceipt> VerifyAuthorizedReceipt(base::ByteSpan receipt,
                                                      base::ByteSpan companion_identity_key);

namespace internal {
base::Status validateReceiptBody(const AuthorizedReceiptBody& body);
}  // namespace internal

}  // namespace cspenroll

#endif  // COMPANION_E2EE_CSPENROLL_AUTHORIZED_RECEIPT_H_
