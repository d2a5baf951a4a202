/*
 * Supplies one join intent body with fixed values, so repeated runs encode the same bytes.
 */
#include "companion-e2ee/cspwire/test_records.h"

namespace cspwire::testing {

// The byte strings use a different fill each, which makes swapped fields show up in the encoding.
JoinIntentBody SampleJoinIntent() {
  JoinIntentBody body;
  body.Version = 1;
  body.Profile = "link_join_v1";
  body.Suite =
      "TW-LINK-JOIN-V1/Noise_NN_25519_ChaChaPoly_SHA256/Ed25519/HKDF-SHA256/HMAC-SHA256/"
      "CBOR-RFC8949-DET/SAS40";
  body.Realm = "tarnwick.example";
  body.IntentID = base::Bytes(32, 0x11);
  body.IssuedAtMS = 1765770000000;
  // 300000 ms, or five minutes, after the issue time.
  body.ExpiresAtMS = 1765770300000;
  body.CompanionPublicID = "123456789";
  body.AgentPublicID = "987654321";
  body.AgentDisplayName = "Operator laptop";
  body.Role = "controller";
  body.AgentPublicKey = base::Bytes(32, 0x22);
  body.AgentFingerprint = base::Bytes(32, 0x33);
  body.AgentNonce = base::Bytes(32, 0x44);
  body.RequestedGrantDigest = base::Bytes(32, 0x55);
  body.AgentGeneration = 3;
  body.AgentRegisteredAtMS = 1765000000000;
  body.Mode = "ENROLL";
  // This field is left out when empty, so filling it makes the sample cover all fields.
  body.AgentProductRelease = base::Bytes(600, 0x66);
  return body;
}

}  // namespace cspwire::testing
