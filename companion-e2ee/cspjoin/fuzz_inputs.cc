#include "companion-e2ee/cspjoin/fuzz_inputs.h"

#include <cstdlib>
#include <string>

#include "base/primitives/ed25519.h"
#include "companion-e2ee/cspjoin/confirmation.h"
#include "companion-e2ee/cspjoin/join_profile.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspjoin::fuzzing {

namespace {

template <typename T>
T Must(base::Result<T> result) {
  if (!result) std::abort();
  return std::move(*result);
}

Context Build() {
  Context c;
  auto agent = Must(primitives::Ed25519KeyPairFromSeed(base::Bytes(32, kAgentSeedByte)));
  auto companion = Must(primitives::Ed25519KeyPairFromSeed(base::Bytes(32, kCompanionSeedByte)));
  c.agent_public_key = base::ToBytes(agent.public_key);
  c.companion_public_key = base::ToBytes(companion.public_key);

  JoinIntentBody& b = c.intent;
  b.Version = 1;
  b.Profile = std::string(kProfile);
  b.Suite = std::string(kSuite);
  b.Realm = "tarnwick.fuzz";
  b.IntentID = base::Bytes(32, 0x01);
  b.IssuedAtMS = 1700000000000;
  b.ExpiresAtMS = 1700000300000;
  b.CompanionPublicID = "482913705";
  b.AgentPublicID = "731004256";
  b.AgentDisplayName = "Fuzz-Agent";
  b.Role = std::string(kRoleController);
  b.AgentPublicKey = c.agent_public_key;
  b.AgentFingerprint = Must(JoinFingerprint(c.agent_public_key));
  b.AgentNonce = base::Bytes(32, 0x02);
  b.RequestedGrantDigest = base::Bytes(32, 0x03);
  b.AgentGeneration = 1;
  b.AgentRegisteredAtMS = 1600000000000;
  b.Mode = std::string(kModeEnroll);
  c.intent_body = Must(cspwire::MarshalExact(b));

  c.t = base::Bytes(32, 0x54);
  c.agent_bind = Must(EncodeBind(Role::kAgent, c.t, agent.secret_key));
  c.companion_bind = Must(EncodeBind(Role::kCompanion, c.t, companion.secret_key));
  c.agent_finished =
      Must(EncodeAgentFinished(base::Bytes(32, 0xA5), c.t, c.agent_bind, c.companion_bind));
  c.companion_confirmation_key = base::Bytes(32, 0xC5);
  return c;
}

}  // namespace

const Context& FixedContext() {
  static const Context* context = new Context(Build());
  return *context;
}

}  // namespace cspjoin::fuzzing
