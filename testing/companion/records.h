#ifndef TESTING_COMPANION_RECORDS_H_
#define TESTING_COMPANION_RECORDS_H_

// The Companion's own declarations of the join records and labels. They are written out here
// again on purpose, from the protocol's definition rather than from the agent's code, so that a
// test of the agent against this Companion does not compare the agent's code with itself.

#include <cstdint>
#include <string>

#include "companion-e2ee/cspwire/cbor.h"

namespace companion {

inline constexpr char kJoinProfile[] = "link_join_v1";
inline constexpr char kJoinSuite[] =
    "TW-LINK-JOIN-V1/Noise_NN_25519_ChaChaPoly_SHA256/Ed25519/HKDF-SHA256/HMAC-SHA256/"
    "CBOR-RFC8949-DET/SAS40";

// Every label the Companion signs, MACs, hashes or derives under. A test changes one of them to
// show that the agent notices.
struct JoinLabels {
  std::string identity_fingerprint = "TW link_join_v1 Ed25519 identity";
  std::string intent = "TW link_join_v1 join_intent";
  std::string offer = "TW link_join_v1 join_offer";
  std::string prologue = "TW link_join_v1 Noise NN";
  std::string transcript = "TW link_join_v1 composite transcript";
  std::string agent_confirmation = "TW link_join_v1 agent confirmation";
  std::string companion_confirmation = "TW link_join_v1 companion confirmation";
  std::string sas = "TW link_join_v1 SAS40";
  // The proof-of-possession label and role name with which the agent's proof is checked, and
  // those with which the Companion signs its own.
  std::string agent_pop = "TW link_join_v1 PoP";
  std::string agent_pop_role = "controller";
  std::string companion_pop = "TW link_join_v1 PoP";
  std::string companion_pop_role = "target";
  std::string agent_finished = "TW link_join_v1 agent finished";
  std::string companion_ready = "TW link_join_v1 companion ready";
  std::string agent_ready_ack = "TW link_join_v1 agent ready ack";
};

struct IntentBody {
  uint64_t Version = 0;
  std::string Profile, Suite, Realm;
  cspwire::ByteString IntentID;
  uint64_t IssuedAtMS = 0, ExpiresAtMS = 0;
  std::string CompanionPublicID, AgentPublicID, AgentDisplayName, Role;
  cspwire::ByteString AgentPublicKey, AgentFingerprint, AgentNonce, RequestedGrantDigest;
  uint64_t AgentGeneration = 0, AgentRegisteredAtMS = 0;
  std::string Mode;
  cspwire::ByteString AgentProductRelease;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Version", &IntentBody::Version),
      cspwire::Field(2, "Profile", &IntentBody::Profile),
      cspwire::Field(3, "Suite", &IntentBody::Suite),
      cspwire::Field(4, "Realm", &IntentBody::Realm),
      cspwire::Field(5, "IntentID", &IntentBody::IntentID),
      cspwire::Field(6, "IssuedAtMS", &IntentBody::IssuedAtMS),
      cspwire::Field(7, "ExpiresAtMS", &IntentBody::ExpiresAtMS),
      cspwire::Field(8, "CompanionPublicID", &IntentBody::CompanionPublicID),
      cspwire::Field(9, "AgentPublicID", &IntentBody::AgentPublicID),
      cspwire::Field(10, "AgentDisplayName", &IntentBody::AgentDisplayName),
      cspwire::Field(11, "Role", &IntentBody::Role),
      cspwire::Field(12, "AgentPublicKey", &IntentBody::AgentPublicKey),
      cspwire::Field(13, "AgentFingerprint", &IntentBody::AgentFingerprint),
      cspwire::Field(14, "AgentNonce", &IntentBody::AgentNonce),
      cspwire::Field(15, "RequestedGrantDigest", &IntentBody::RequestedGrantDigest),
      cspwire::Field(16, "AgentGeneration", &IntentBody::AgentGeneration),
      cspwire::Field(17, "AgentRegisteredAtMS", &IntentBody::AgentRegisteredAtMS),
      cspwire::Field(18, "Mode", &IntentBody::Mode),
      cspwire::Field(19, "AgentProductRelease", &IntentBody::AgentProductRelease,
                     cspwire::kOmitEmpty),
  };
};

struct OfferBody {
  uint64_t Version = 0;
  std::string Profile, Suite, Realm;
  cspwire::ByteString IntentID, OfferID;
  uint64_t AcceptedAtMS = 0, ExpiresAtMS = 0;
  std::string CompanionPublicID, AgentPublicID, CompanionDisplayName, Role;
  cspwire::ByteString CompanionPublicKey, CompanionFingerprint, CompanionNonce, BootGeneration,
      RequestedGrantDigest, EffectiveGrantDigest, JoinIntentBodySHA256;
  uint64_t CompanionGeneration = 0, CompanionRegisteredAtMS = 0;
  std::string Mode;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Version", &OfferBody::Version),
      cspwire::Field(2, "Profile", &OfferBody::Profile),
      cspwire::Field(3, "Suite", &OfferBody::Suite),
      cspwire::Field(4, "Realm", &OfferBody::Realm),
      cspwire::Field(5, "IntentID", &OfferBody::IntentID),
      cspwire::Field(6, "OfferID", &OfferBody::OfferID),
      cspwire::Field(7, "AcceptedAtMS", &OfferBody::AcceptedAtMS),
      cspwire::Field(8, "ExpiresAtMS", &OfferBody::ExpiresAtMS),
      cspwire::Field(9, "CompanionPublicID", &OfferBody::CompanionPublicID),
      cspwire::Field(10, "AgentPublicID", &OfferBody::AgentPublicID),
      cspwire::Field(11, "CompanionDisplayName", &OfferBody::CompanionDisplayName),
      cspwire::Field(12, "Role", &OfferBody::Role),
      cspwire::Field(13, "CompanionPublicKey", &OfferBody::CompanionPublicKey),
      cspwire::Field(14, "CompanionFingerprint", &OfferBody::CompanionFingerprint),
      cspwire::Field(15, "CompanionNonce", &OfferBody::CompanionNonce),
      cspwire::Field(16, "BootGeneration", &OfferBody::BootGeneration),
      cspwire::Field(17, "RequestedGrantDigest", &OfferBody::RequestedGrantDigest),
      cspwire::Field(18, "EffectiveGrantDigest", &OfferBody::EffectiveGrantDigest),
      cspwire::Field(19, "JoinIntentBodySHA256", &OfferBody::JoinIntentBodySHA256),
      cspwire::Field(20, "CompanionGeneration", &OfferBody::CompanionGeneration),
      cspwire::Field(21, "CompanionRegisteredAtMS", &OfferBody::CompanionRegisteredAtMS),
      cspwire::Field(22, "Mode", &OfferBody::Mode),
  };
};

// Both the proof-of-possession bind and the key confirmation have this shape; the last field is
// a 64-byte signature in the one and a 32-byte MAC in the other.
struct ProofMessage {
  uint64_t Version = 0;
  std::string Profile, Suite, Kind;
  cspwire::ByteString TranscriptHash;
  cspwire::ByteString Proof;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Version", &ProofMessage::Version),
      cspwire::Field(2, "Profile", &ProofMessage::Profile),
      cspwire::Field(3, "Suite", &ProofMessage::Suite),
      cspwire::Field(4, "Kind", &ProofMessage::Kind),
      cspwire::Field(5, "TranscriptHash", &ProofMessage::TranscriptHash),
      cspwire::Field(6, "Proof", &ProofMessage::Proof),
  };
};

}  // namespace companion

#endif  // TESTING_COMPANION_RECORDS_H_
