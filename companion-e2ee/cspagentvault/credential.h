#ifndef COMPANION_E2EE_CSPAGENTVAULT_CREDENTIAL_H_
#define COMPANION_E2EE_CSPAGENTVAULT_CREDENTIAL_H_

// The agent's stored OPAQUE credential for one Companion login handle, as one record of the
// portable vault, and the rule that names every record of the agent credential vault.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace cspagentvault {

using Id = std::array<uint8_t, 32>;
using CredentialState = std::string;

inline constexpr std::string_view kCredentialDomain = "TW Agent credential v1";
inline constexpr std::string_view kStateActive = "ACTIVE";
inline constexpr std::string_view kCredentialPurpose = "opaque_client_credential";
inline constexpr std::string_view kHeadPurpose = "credential_head";
inline constexpr uint64_t kSchemaVersion = 1;
inline constexpr std::string_view kActiveCredentialLabel = "TW Agent active credential id v1";
inline constexpr size_t kMaxRouteSet = 9216;

struct Credential {
  std::string Domain;
  CredentialState State;
  cspwire::ByteString AgentBinding;
  cspwire::ByteString AgentPrivate;
  cspwire::ByteString CompanionBinding;
  cspwire::ByteString OpaqueCredential;
  cspwire::ByteString LoginHandle;
  cspwire::ByteString RequestedGrant;
  cspwire::ByteString OpaqueClientIdentity;
  cspwire::ByteString OpaqueServerIdentity;
  cspwire::ByteString OpaqueContext;
  cspwire::ByteString CredentialIdentifier;
  uint64_t CredentialGeneration = 0;
  cspwire::ByteString BindingRecordHash;
  cspwire::ByteString ConsentRecordHash;
  uint64_t ServerSetupGeneration = 0;
  cspwire::ByteString ServerSetupID;
  cspwire::ByteString RecoveryEnrollmentID;
  cspwire::ByteString RecoveryCommitNonce;
  cspwire::ByteString RecoveryReceiptHash;
  cspwire::ByteString AttachmentID;
  cspwire::ByteString ChannelSlotID;
  uint64_t ChannelGeneration = 0;
  cspwire::ByteString LastTranscriptHash;
  cspwire::ByteString AuthorizedReceipt;
  uint64_t UpdatedAtMS = 0;
  cspwire::ByteString RouteSet;
  cspwire::ByteString RouteSetSHA256;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &Credential::Domain),
      cspwire::Field(2, "State", &Credential::State),
      cspwire::Field(3, "AgentBinding", &Credential::AgentBinding),
      cspwire::Field(4, "AgentPrivate", &Credential::AgentPrivate),
      cspwire::Field(5, "CompanionBinding", &Credential::CompanionBinding),
      cspwire::Field(6, "OpaqueCredential", &Credential::OpaqueCredential),
      cspwire::Field(7, "LoginHandle", &Credential::LoginHandle),
      cspwire::Field(8, "RequestedGrant", &Credential::RequestedGrant),
      cspwire::Field(9, "OpaqueClientIdentity", &Credential::OpaqueClientIdentity),
      cspwire::Field(10, "OpaqueServerIdentity", &Credential::OpaqueServerIdentity),
      cspwire::Field(11, "OpaqueContext", &Credential::OpaqueContext),
      cspwire::Field(12, "CredentialIdentifier", &Credential::CredentialIdentifier),
      cspwire::Field(13, "CredentialGeneration", &Credential::CredentialGeneration),
      cspwire::Field(14, "BindingRecordHash", &Credential::BindingRecordHash),
      cspwire::Field(15, "ConsentRecordHash", &Credential::ConsentRecordHash),
      cspwire::Field(16, "ServerSetupGeneration", &Credential::ServerSetupGeneration),
      cspwire::Field(17, "ServerSetupID", &Credential::ServerSetupID),
      cspwire::Field(18, "RecoveryEnrollmentID", &Credential::RecoveryEnrollmentID),
      cspwire::Field(19, "RecoveryCommitNonce", &Credential::RecoveryCommitNonce),
      cspwire::Field(20, "RecoveryReceiptHash", &Credential::RecoveryReceiptHash),
      cspwire::Field(21, "AttachmentID", &Credential::AttachmentID),
      cspwire::Field(22, "ChannelSlotID", &Credential::ChannelSlotID),
      cspwire::Field(23, "ChannelGeneration", &Credential::ChannelGeneration),
      cspwire::Field(24, "LastTranscriptHash", &Credential::LastTranscriptHash),
      cspwire::Field(25, "AuthorizedReceipt", &Credential::AuthorizedReceipt),
      cspwire::Field(26, "UpdatedAtMS", &Credential::UpdatedAtMS),
      cspwire::Field(27, "RouteSet", &Credential::RouteSet, cspwire::kOmitEmpty),
      cspwire::Field(28, "RouteSetSHA256", &Credential::RouteSetSHA256, cspwire::kOmitEmpty),
  };

  // All three recovery fields are 32 bytes and a receipt is held: activated from prepared
  // records and not yet logged in with.
  bool RecoveryPending() const;
};

// SHA-256 over the label, one zero byte, and each part as its 8-byte big-endian length followed
// by its bytes.
Id recordID(std::string_view label, std::initializer_list<base::ByteSpan> parts);
// Where the credential of a login handle lives.
Id credentialRecordID(base::ByteSpan login_handle);

base::Status validateCredential(const Credential& credential);
// Exact decoding and validation; on failure the destination is cleared.
base::Status decodeCredential(base::ByteSpan bytes, Credential* destination);
// The canonical encoding, in memory that wipes itself.
base::Result<base::SecureBytes> encodeCredential(const Credential& credential);
// Overwrites and empties every byte string; texts and integers stay. Null does nothing.
void clearCredential(Credential* credential);

}  // namespace cspagentvault

#endif  // COMPANION_E2EE_CSPAGENTVAULT_CREDENTIAL_H_
