#ifndef COMPANION_E2EE_CSPJOINFLOW_TEST_FIXTURE_H_
#define COMPANION_E2EE_CSPJOINFLOW_TEST_FIXTURE_H_

// The agent and the Companion of the join tests: the agent's identity and key, the Companion's
// binding as the test Companion presents itself, and a client configuration for either mode.

#include <cstdint>
#include <string_view>

#include "base/primitives/ed25519.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/cspjoinflow/client.h"
#include "streaming-worker/continuous/clock.h"
#include "testing/companion/test_companion.h"

namespace cspjoinflow::testing {

// The tests' wall time.
inline constexpr uint64_t kNowMS = 1700000000000;
continuous::WallTime AtMS(uint64_t ms);

const primitives::Ed25519KeyPair& AgentKeys();
cspidentity::Binding AgentBinding();
// The binding the test Companion's offers stand for.
cspidentity::Binding CompanionBinding(const companion::TestCompanion& companion);

ClientConfig Config(std::string_view mode, base::RandomSource* random);

}  // namespace cspjoinflow::testing

#endif  // COMPANION_E2EE_CSPJOINFLOW_TEST_FIXTURE_H_
