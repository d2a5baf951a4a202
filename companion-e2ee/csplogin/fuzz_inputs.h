#ifndef COMPANION_E2EE_CSPLOGIN_FUZZ_INPUTS_H_
#define COMPANION_E2EE_CSPLOGIN_FUZZ_INPUTS_H_

// The fixed login against which the fuzzer decodes what a Companion could send, shared with the
// program that wrote the seed corpus so that the seeds are valid in that context.

#include <memory>

#include "base/bytes.h"
#include "companion-e2ee/csplogin/key_schedule.h"
#include "companion-e2ee/csplogin/login_intent.h"

namespace csplogin::fuzzing {

// The first byte of a fuzz input picks the decoder; the rest is the message.
enum Target : uint8_t {
  kIntent = 0,
  kOffer,
  kSecurePayload,
  kChannelOpen,
  kCompanionBind,
  kReconciliation,
  kReady,
  kCommitted,
  kTargetCount,
};

struct Context {
  LoginIntentBody intent;
  base::Bytes intent_body;
  base::Bytes companion_public_key;
  base::Bytes t;
  Derived derived;
  // The earlier messages, as they crossed the channel, that the later ones' MACs cover.
  base::Bytes agent_bind, companion_bind, agent_finished, reconciliation, ready, agent_ack;
  base::Bytes consent_record_hash, effective_grant_digest, attachment_id, channel_slot_id;
  uint64_t channel_generation = 3;

  // One valid message for each target, in the order of Target.
  base::Bytes seeds[kTargetCount];
};

// Built once from fixed keys and values.
const Context& FixedContext();

}  // namespace csplogin::fuzzing

#endif  // COMPANION_E2EE_CSPLOGIN_FUZZ_INPUTS_H_
