/*
 * Builds one deterministic join context, each message from those it depends on, and hands out that
 * same instance on every call.
 */
#include "companion-e2ee/cspjoin/fuzz_inputs.h"

#include <cstdlib>

#include "companion-e2ee/cspjoin/confirmation.h"
#include "companion-e2ee/cspjoin/test_fixture.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspjoin::fuzzing {

namespace {

// Aborts on failure, so fuzzing never runs against a half-built context.
template <typename T>
T Must(base::Result<T> result) {
  if (!result) std::abort();
  return std::move(*result);
}

Context Build() {
  Context c;
  const testing::TestKey agent = testing::KeyFromSeed(kAgentSeedByte);
  const testing::TestKey companion = testing::KeyFromSeed(kCompanionSeedByte);
  c.agent_public_key = agent.public_key;
  c.companion_public_key = companion.public_key;
  c.intent = testing::SampleIntent(agent);
  c.intent_body = Must(cspwire::MarshalExact(c.intent));

  c.t = base::Bytes(32, 0x54);
  c.agent_bind = Must(EncodeBind(Role::kAgent, c.t, agent.secret));
  c.companion_bind = Must(EncodeBind(Role::kCompanion, c.t, companion.secret));
  // The agent's confirmation key is not kept; only the companion's is, for verifying ready
  // messages.
  c.agent_finished =
      Must(EncodeAgentFinished(base::Bytes(32, 0xA5), c.t, c.agent_bind, c.companion_bind));
  c.companion_confirmation_key = base::Bytes(32, 0xC5);
  return c;
}

}  // namespace

const Context& FixedContext() {
  // Initialized once, even with concurrent callers, and never freed, so the reference stays valid
  // during exit.
  static const Context* context = new Context(Build());
  return *context;
}

}  // namespace cspjoin::fuzzing
