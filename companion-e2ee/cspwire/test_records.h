#ifndef COMPANION_E2EE_CSPWIRE_TEST_RECORDS_H_
#define COMPANION_E2EE_CSPWIRE_TEST_RECORDS_H_

// Records declared the way protocol code declares them, for the codec's own tests, fuzzers and
// benchmarks.

#include <string>

#include "companion-e2ee/cspwire/cbor.h"
#include "companion-e2ee/cspwire/envelope.h"

namespace cspwire::testing {

// The body of a join intent, as the agent sends it.
struct JoinIntentBody {
  uint64_t Version = 0;
  std::string Profile;
  std::string Suite;
  std::string Realm;
  ByteString IntentID;
  uint64_t IssuedAtMS = 0;
  uint64_t ExpiresAtMS = 0;
  std::string CompanionPublicID;
  std::string AgentPublicID;
  std::string AgentDisplayName;
  std::string Role;
  ByteString AgentPublicKey;
  ByteString AgentFingerprint;
  ByteString AgentNonce;
  ByteString RequestedGrantDigest;
  uint64_t AgentGeneration = 0;
  uint64_t AgentRegisteredAtMS = 0;
  std::string Mode;
  ByteString AgentProductRelease;

  static constexpr Fields kFields{
      Field(1, "Version", &JoinIntentBody::Version),
      Field(2, "Profile", &JoinIntentBody::Profile),
      Field(3, "Suite", &JoinIntentBody::Suite),
      Field(4, "Realm", &JoinIntentBody::Realm),
      Field(5, "IntentID", &JoinIntentBody::IntentID),
      Field(6, "IssuedAtMS", &JoinIntentBody::IssuedAtMS),
      Field(7, "ExpiresAtMS", &JoinIntentBody::ExpiresAtMS),
      Field(8, "CompanionPublicID", &JoinIntentBody::CompanionPublicID),
      Field(9, "AgentPublicID", &JoinIntentBody::AgentPublicID),
      Field(10, "AgentDisplayName", &JoinIntentBody::AgentDisplayName),
      Field(11, "Role", &JoinIntentBody::Role),
      Field(12, "AgentPublicKey", &JoinIntentBody::AgentPublicKey),
      Field(13, "AgentFingerprint", &JoinIntentBody::AgentFingerprint),
      Field(14, "AgentNonce", &JoinIntentBody::AgentNonce),
      Field(15, "RequestedGrantDigest", &JoinIntentBody::RequestedGrantDigest),
      Field(16, "AgentGeneration", &JoinIntentBody::AgentGeneration),
      Field(17, "AgentRegisteredAtMS", &JoinIntentBody::AgentRegisteredAtMS),
      Field(18, "Mode", &JoinIntentBody::Mode),
      Field(19, "AgentProductRelease", &JoinIntentBody::AgentProductRelease, kOmitEmpty),
  };
};

// A record with nested records, a list of records, an optional record and signed and floating
// values, to exercise every field kind at once.
struct Endpoint {
  std::string Host;
  uint16_t Port = 0;
  static constexpr Fields kFields{
      Field(1, "Host", &Endpoint::Host),
      Field(2, "Port", &Endpoint::Port),
  };
};

struct Deployment {
  uint32_t Revision = 0;
  std::array<uint8_t, 4> Tag{};
  List<Endpoint> Endpoints;
  std::optional<Endpoint> Fallback;
  int64_t Offset = 0;
  double Weight = 0;
  bool Enabled = false;
  List<std::string> Notes;
  std::string Comment;
  static constexpr Fields kFields{
      Field(1, "Revision", &Deployment::Revision),
      Field(2, "Tag", &Deployment::Tag),
      Field(3, "Endpoints", &Deployment::Endpoints),
      Field(4, "Fallback", &Deployment::Fallback),
      Field(5, "Offset", &Deployment::Offset),
      Field(6, "Weight", &Deployment::Weight),
      Field(7, "Enabled", &Deployment::Enabled),
      Field(8, "Notes", &Deployment::Notes, kOmitEmpty),
      Field(24, "Comment", &Deployment::Comment, kOmitEmpty),
  };
};

// A filled-in join intent body of typical size.
JoinIntentBody SampleJoinIntent();

}  // namespace cspwire::testing

#endif  // COMPANION_E2EE_CSPWIRE_TEST_RECORDS_H_
