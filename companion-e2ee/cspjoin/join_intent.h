#ifndef COMPANION_E2EE_CSPJOIN_JOIN_INTENT_H_
#define COMPANION_E2EE_CSPJOIN_JOIN_INTENT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace cspjoin {

inline constexpr std::string_view kJoinIntentLabel = "TW link_join_v1 join_intent";

inline const base::Error& ErrInvalidIntentBody = base::Sentinel("invalid link_join_v1 intent body");
inline const base::Error& ErrAgentFingerprintMismatch =
    base::Sentinel("agent fingerprint mismatch");
inline const base::Error& ErrIntentEncoding = base::Sentinel("join intent body encoding rejected");
inline const base::Error& ErrIntentEnvelope = base::Sentinel("join intent envelope rejected");
inline const base::Error& ErrIntentSignatureOrBody =
    base::Sentinel("join intent signature or body rejected");

// What the agent (role "controller") sends first: who it is, which Companion it wants to join,
// the grant it asks for and the mode of the join. Signed by the agent's own identity key, which
// the body carries.
struct JoinIntentBody {
  uint64_t Version = 0;
  std::string Profile;
  std::string Suite;
  std::string Realm;
  cspwire::ByteString IntentID;
  uint64_t IssuedAtMS = 0;
  uint64_t ExpiresAtMS = 0;
  std::string CompanionPublicID;
  std::string AgentPublicID;
  std::string AgentDisplayName;
  std::string Role;
  cspwire::ByteString AgentPublicKey;
  cspwire::ByteString AgentFingerprint;
  cspwire::ByteString AgentNonce;
  cspwire::ByteString RequestedGrantDigest;
  uint64_t AgentGeneration = 0;
  uint64_t AgentRegisteredAtMS = 0;
  std::string Mode;
  cspwire::ByteString AgentProductRelease;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Version", &JoinIntentBody::Version),
      cspwire::Field(2, "Profile", &JoinIntentBody::Profile),
      cspwire::Field(3, "Suite", &JoinIntentBody::Suite),
      cspwire::Field(4, "Realm", &JoinIntentBody::Realm),
      cspwire::Field(5, "IntentID", &JoinIntentBody::IntentID),
      cspwire::Field(6, "IssuedAtMS", &JoinIntentBody::IssuedAtMS),
      cspwire::Field(7, "ExpiresAtMS", &JoinIntentBody::ExpiresAtMS),
      cspwire::Field(8, "CompanionPublicID", &JoinIntentBody::CompanionPublicID),
      cspwire::Field(9, "AgentPublicID", &JoinIntentBody::AgentPublicID),
      cspwire::Field(10, "AgentDisplayName", &JoinIntentBody::AgentDisplayName),
      cspwire::Field(11, "Role", &JoinIntentBody::Role),
      cspwire::Field(12, "AgentPublicKey", &JoinIntentBody::AgentPublicKey),
      cspwire::Field(13, "AgentFingerprint", &JoinIntentBody::AgentFingerprint),
      cspwire::Field(14, "AgentNonce", &JoinIntentBody::AgentNonce),
      cspwire::Field(15, "RequestedGrantDigest", &JoinIntentBody::RequestedGrantDigest),
      cspwire::Field(16, "AgentGeneration", &JoinIntentBody::AgentGeneration),
      cspwire::Field(17, "AgentRegisteredAtMS", &JoinIntentBody::AgentRegisteredAtMS),
      cspwire::Field(18, "Mode", &JoinIntentBody::Mode),
      cspwire::Field(19, "AgentProductRelease", &JoinIntentBody::AgentProductRelease,
                     cspwire::kOmitEmpty),
  };

  // The form rules, then the fingerprint of the agent's key.
  base::Status Validate() const;
};

// A received intent, with the body bytes and signature exactly as they stood in its envelope:
// the offer hashes those bytes and T0 carries them.
struct DecodedJoinIntent {
  JoinIntentBody Body;
  base::Bytes BodyBytes;
  base::Bytes Signature;
};

// Validates, encodes and signs the intent with the agent's 64-byte Ed25519 private key; returns
// the exact encoding of the envelope, the payload of a frame of kind 0x01.
base::Result<base::Bytes> EncodeJoinIntent(base::ByteSpan agent_private_key,
                                           const JoinIntentBody& body);

// Accepts an intent envelope only when its body is valid and signed by the key it carries.
base::Result<DecodedJoinIntent> DecodeJoinIntent(base::ByteSpan envelope);

}  // namespace cspjoin

#endif  // COMPANION_E2EE_CSPJOIN_JOIN_INTENT_H_
