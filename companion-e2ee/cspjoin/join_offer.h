#ifndef COMPANION_E2EE_CSPJOIN_JOIN_OFFER_H_
#define COMPANION_E2EE_CSPJOIN_JOIN_OFFER_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspjoin/join_intent.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace cspjoin {

inline constexpr std::string_view kJoinOfferLabel = "TW link_join_v1 join_offer";

inline const base::Error& ErrInvalidOfferBody = base::Sentinel("invalid link_join_v1 offer body");
inline const base::Error& ErrOfferDoesNotBindIntent =
    base::Sentinel("join offer does not bind exact intent");
inline const base::Error& ErrCompanionFingerprintMismatch =
    base::Sentinel("companion fingerprint mismatch");
inline const base::Error& ErrIntentBodyHashMismatch =
    base::Sentinel("join intent body hash mismatch");
inline const base::Error& ErrOfferEnvelope = base::Sentinel("join offer envelope rejected");
inline const base::Error& ErrOfferSignatureOrBody =
    base::Sentinel("join offer signature or body rejected");

// The Companion's answer (role "target"): it repeats and binds the intent exactly and adds its own
// identity, its boot generation and the grant it is willing to give. Signed by the Companion's
// identity key, which the body carries.
struct JoinOfferBody {
  uint64_t Version = 0;
  std::string Profile;
  std::string Suite;
  std::string Realm;
  cspwire::ByteString IntentID;
  cspwire::ByteString OfferID;
  uint64_t AcceptedAtMS = 0;
  uint64_t ExpiresAtMS = 0;
  std::string CompanionPublicID;
  std::string AgentPublicID;
  std::string CompanionDisplayName;
  std::string Role;
  cspwire::ByteString CompanionPublicKey;
  cspwire::ByteString CompanionFingerprint;
  cspwire::ByteString CompanionNonce;
  cspwire::ByteString BootGeneration;
  cspwire::ByteString RequestedGrantDigest;
  cspwire::ByteString EffectiveGrantDigest;
  cspwire::ByteString JoinIntentBodySHA256;
  uint64_t CompanionGeneration = 0;
  uint64_t CompanionRegisteredAtMS = 0;
  std::string Mode;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Version", &JoinOfferBody::Version),
      cspwire::Field(2, "Profile", &JoinOfferBody::Profile),
      cspwire::Field(3, "Suite", &JoinOfferBody::Suite),
      cspwire::Field(4, "Realm", &JoinOfferBody::Realm),
      cspwire::Field(5, "IntentID", &JoinOfferBody::IntentID),
      cspwire::Field(6, "OfferID", &JoinOfferBody::OfferID),
      cspwire::Field(7, "AcceptedAtMS", &JoinOfferBody::AcceptedAtMS),
      cspwire::Field(8, "ExpiresAtMS", &JoinOfferBody::ExpiresAtMS),
      cspwire::Field(9, "CompanionPublicID", &JoinOfferBody::CompanionPublicID),
      cspwire::Field(10, "AgentPublicID", &JoinOfferBody::AgentPublicID),
      cspwire::Field(11, "CompanionDisplayName", &JoinOfferBody::CompanionDisplayName),
      cspwire::Field(12, "Role", &JoinOfferBody::Role),
      cspwire::Field(13, "CompanionPublicKey", &JoinOfferBody::CompanionPublicKey),
      cspwire::Field(14, "CompanionFingerprint", &JoinOfferBody::CompanionFingerprint),
      cspwire::Field(15, "CompanionNonce", &JoinOfferBody::CompanionNonce),
      cspwire::Field(16, "BootGeneration", &JoinOfferBody::BootGeneration),
      cspwire::Field(17, "RequestedGrantDigest", &JoinOfferBody::RequestedGrantDigest),
      cspwire::Field(18, "EffectiveGrantDigest", &JoinOfferBody::EffectiveGrantDigest),
      cspwire::Field(19, "JoinIntentBodySHA256", &JoinOfferBody::JoinIntentBodySHA256),
      cspwire::Field(20, "CompanionGeneration", &JoinOfferBody::CompanionGeneration),
      cspwire::Field(21, "CompanionRegisteredAtMS", &JoinOfferBody::CompanionRegisteredAtMS),
      cspwire::Field(22, "Mode", &JoinOfferBody::Mode),
  };

  // The offer's own form, then its binding to `intent`, the Companion's fingerprint, and the hash
  // of `intent_body_bytes` (the intent's body exactly as it stood in its envelope).
  base::Status Validate(const JoinIntentBody& intent, base::ByteSpan intent_body_bytes) const;
};

struct DecodedJoinOffer {
  JoinOfferBody Body;
  base::Bytes BodyBytes;
  base::Bytes Signature;
};

// Accepts an offer envelope only when its body is valid, binds the given intent and is signed by
// the key it carries. Whether that key is the Companion the agent meant is the caller's question.
base::Result<DecodedJoinOffer> DecodeJoinOffer(base::ByteSpan envelope,
                                               base::ByteSpan intent_body_bytes,
                                               const JoinIntentBody& intent);

}  // namespace cspjoin

#endif  // COMPANION_E2EE_CSPJOIN_JOIN_OFFER_H_
