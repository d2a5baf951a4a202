// Feeds the join decoders the bytes a peer could send: the first byte picks the decoder, the
// rest is the message. Whatever a decoder accepts must be exactly what re-encodes, and nothing
// may crash or read out of bounds.

#include <cstdlib>

#include "companion-e2ee/cspjoin/confirmation.h"
#include "companion-e2ee/cspjoin/fuzz_inputs.h"
#include "companion-e2ee/cspjoin/join_intent.h"
#include "companion-e2ee/cspjoin/join_offer.h"
#include "companion-e2ee/cspwire/exact.h"

namespace {

template <typename T>
void MustReencode(const T& record, base::ByteSpan bytes) {
  auto again = cspwire::MarshalExact(record);
  if (!again || !std::equal(again->begin(), again->end(), bytes.begin(), bytes.end())) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const cspjoin::fuzzing::Context& c = cspjoin::fuzzing::FixedContext();
  const base::ByteSpan input(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      if (auto intent = cspjoin::DecodeJoinIntent(input)) {
        MustReencode(intent->Body, intent->BodyBytes);
        if (intent->Signature.size() != 64) std::abort();
      }
      break;
    case 1:
      if (auto offer = cspjoin::DecodeJoinOffer(input, c.intent_body, c.intent)) {
        MustReencode(offer->Body, offer->BodyBytes);
        if (offer->Body.IntentID != c.intent.IntentID) std::abort();
      }
      break;
    case 2:
      (void)cspjoin::DecodeBind(cspjoin::Role::kCompanion, input, c.t, c.companion_public_key);
      (void)cspjoin::DecodeBind(cspjoin::Role::kAgent, input, c.t, c.agent_public_key);
      break;
    case 3:
      (void)cspjoin::VerifyCompanionReady(c.companion_confirmation_key, input, c.t, c.agent_bind,
                                          c.companion_bind, c.agent_finished);
      break;
  }
  return 0;
}
