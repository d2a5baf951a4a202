#ifndef COMPANION_E2EE_CSPLOGIN_LOGIN_INTENT_H_
#define COMPANION_E2EE_CSPLOGIN_LOGIN_INTENT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace csplogin {

inline constexpr std::string_view kLoginIntentLabel = "TW link_login_v1 login intent";

inline const base::Error& ErrInvalidIntentBody =
    base::Sentinel("invalid link_login_v1 intent body");
inline const base::Error& ErrAgentFingerprintMismatch =
    base::Sentinel("login agent fingerprint mismatch");
inline const base::Error& ErrPartialRecovery =
    base::Sentinel("partial login recovery reference rejected");
inline const base::Error& ErrSlotWithoutAttachment =
    base::Sentinel("channel slot without attachment rejected");
inline const base::Error& ErrRecoveryWithHints =
    base::Sentinel("recovery cannot carry attachment or channel-slot hints");
inline const base::Error& ErrIntentEncoding = base::Sentinel("login intent body encoding rejected");
inline const base::Error& ErrIntentEnvelope = base::Sentinel("login intent envelope rejected");
inline const base::Error& ErrIntentSignatureOrBody =
    base::Sentinel("login intent signature or body rejected");

// What the agent sends first on every connection after enrolment: who it is, which Companion and
// credential it wants, and optionally which attachment and channel slot it wants back or which
// interrupted enrolment it wants to recover. Signed by the agent's identity key, which the body
// carries. The five optional fields are empty (written 0x40) when absent; null is accepted too.
struct LoginIntentBody {
  uint64_t Version = 0;
  std::string Profile;
  std::string Suite;
  std::string Realm;
  cspwire::ByteString LoginIntentID;
  uint64_t IssuedAtMS = 0;
  uint64_t ExpiresAtMS = 0;
  std::string CompanionPublicID;
  std::string AgentPublicID;
  std::string AgentDisplayName;
  cspwire::ByteString AgentPublicKey;
  cspwire::ByteString AgentFingerprint;
  cspwire::ByteString AgentNonce;
  cspwire::ByteString LoginHandle;
  cspwire::ByteString RequestedGrantDigest;
  cspwire::ByteString AttachmentHint;
  cspwire::ByteString RecoveryEnrollmentID;
  cspwire::ByteString RecoveryCommitNonce;
  cspwire::ByteString RecoveryReceiptHash;
  cspwire::ByteString ChannelSlotHint;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Version", &LoginIntentBody::Version),
      cspwire::Field(2, "Profile", &LoginIntentBody::Profile),
      cspwire::Field(3, "Suite", &LoginIntentBody::Suite),
      cspwire::Field(4, "Realm", &LoginIntentBody::Realm),
      cspwire::Field(5, "LoginIntentID", &LoginIntentBody::LoginIntentID),
      cspwire::Field(6, "IssuedAtMS", &LoginIntentBody::IssuedAtMS),
      cspwire::Field(7, "ExpiresAtMS", &LoginIntentBody::ExpiresAtMS),
      cspwire::Field(8, "CompanionPublicID", &LoginIntentBody::CompanionPublicID),
      cspwire::Field(9, "AgentPublicID", &LoginIntentBody::AgentPublicID),
      cspwire::Field(10, "AgentDisplayName", &LoginIntentBody::AgentDisplayName),
      cspwire::Field(11, "AgentPublicKey", &LoginIntentBody::AgentPublicKey),
      cspwire::Field(12, "AgentFingerprint", &LoginIntentBody::AgentFingerprint),
      cspwire::Field(13, "AgentNonce", &LoginIntentBody::AgentNonce),
      cspwire::Field(14, "LoginHandle", &LoginIntentBody::LoginHandle),
      cspwire::Field(15, "RequestedGrantDigest", &LoginIntentBody::RequestedGrantDigest),
      cspwire::Field(16, "AttachmentHint", &LoginIntentBody::AttachmentHint),
      cspwire::Field(17, "RecoveryEnrollmentID", &LoginIntentBody::RecoveryEnrollmentID),
      cspwire::Field(18, "RecoveryCommitNonce", &LoginIntentBody::RecoveryCommitNonce),
      cspwire::Field(19, "RecoveryReceiptHash", &LoginIntentBody::RecoveryReceiptHash),
      cspwire::Field(20, "ChannelSlotHint", &LoginIntentBody::ChannelSlotHint),
  };

  base::Status Validate() const;
};

// A decoded intent, with the body bytes and signature exactly as they stood in its envelope:
// the offer hashes those bytes and the login transcript carries them.
struct DecodedLoginIntent {
  LoginIntentBody Body;
  base::Bytes BodyBytes;
  base::Bytes Signature;
};

// Validates, encodes and signs the intent with the agent's 64-byte Ed25519 private key; the
// result is the payload of a frame of kind 0x31.
base::Result<base::Bytes> EncodeLoginIntent(base::ByteSpan agent_private_key,
                                            const LoginIntentBody& body);

// Accepts an intent envelope only when its body is valid and signed by the key it carries.
base::Result<DecodedLoginIntent> DecodeLoginIntent(base::ByteSpan envelope);

}  // namespace csplogin

#endif  // COMPANION_E2EE_CSPLOGIN_LOGIN_INTENT_H_
