#ifndef COMPANION_E2EE_CSPJOIN_FUZZ_INPUTS_H_
#define COMPANION_E2EE_CSPJOIN_FUZZ_INPUTS_H_

// The fixed context against which the fuzzer decodes offers and confirmations, shared with the
// program that wrote its seed corpus so that the seeds are valid in that context.

#include "base/bytes.h"
#include "companion-e2ee/cspjoin/join_intent.h"

namespace cspjoin::fuzzing {

struct Context {
  JoinIntentBody intent;
  base::Bytes intent_body;
  base::Bytes agent_public_key;
  base::Bytes companion_public_key;
  base::Bytes t;
  base::Bytes agent_bind, companion_bind, agent_finished;
  base::Bytes companion_confirmation_key;
};

// Built once; the keys come from fixed seeds.
const Context& FixedContext();

// Seeds of the two identity keys.
inline constexpr uint8_t kAgentSeedByte = 0x0A;
inline constexpr uint8_t kCompanionSeedByte = 0x0C;

}  // namespace cspjoin::fuzzing

#endif  // COMPANION_E2EE_CSPJOIN_FUZZ_INPUTS_H_
