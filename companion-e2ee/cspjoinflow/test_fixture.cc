/*
 * Supplies fixed identities, so that a join test starts from the same agent on each run. Config
 * combines the agent's binding with the matching private key, and CompanionBinding derives its
 * result from the test Companion itself, so the two agree until a test edits one.
 */
#include "companion-e2ee/cspjoinflow/test_fixture.h"

#include <cstdlib>
#include <string>

namespace cspjoinflow::testing {

namespace {

// For fixture values that have to be valid: an error ends the whole test program, not just one
// test.
template <typename T>
T Must(base::Result<T> r) {
  if (!r) std::abort();
  return std::move(*r);
}

std::chrono::system_clock::time_point SystemAtMS(uint64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

}  // namespace

continuous::WallTime AtMS(uint64_t ms) {
  return continuous::WallTime(std::chrono::milliseconds(ms));
}

// Made once from a fixed seed, so the binding's public key and the configuration's private key
// belong together.
const primitives::Ed25519KeyPair& AgentKeys() {
  static const primitives::Ed25519KeyPair keys =
      Must(primitives::Ed25519KeyPairFromSeed(base::Bytes(32, 0xA6)));
  return keys;
}

cspidentity::Binding AgentBinding() {
  return Must(cspidentity::NewBinding(cspidentity::Realm("tarnwick.test"),
                                      cspidentity::kKindAgent, cspidentity::PublicID(271828182),
                                      "Agent-7", AgentKeys().public_key, 3,
                                      SystemAtMS(1690000000000)));
}

cspidentity::Binding CompanionBinding(const companion::TestCompanion& companion) {
  const companion::CompanionIdentity& id = companion.identity();
  return Must(cspidentity::NewBinding(
      cspidentity::Realm(id.Realm), cspidentity::kKindCompanion,
      cspidentity::PublicID(static_cast<uint32_t>(std::stoul(id.PublicID))), id.DisplayName,
      companion.PublicKey(), id.Generation, SystemAtMS(id.RegisteredAtMS)));
}

ClientConfig Config(std::string_view mode, base::RandomSource* random) {
  ClientConfig c;
  c.Agent = AgentBinding();
  c.AgentPrivate.assign(AgentKeys().secret_key.data(), AgentKeys().secret_key.data() + 64);
  // Has to equal the test Companion's public ID, or its offers are refused.
  c.CompanionPublicID = 482913705;
  c.ProductRelease = base::Bytes{0x01, 0x02, 0x03};
  c.Random = random;
  c.Mode = std::string(mode);
  return c;
}

}  // namespace cspjoinflow::testing
