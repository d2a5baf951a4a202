// Feeds the login decoders the bytes a Companion could send: the first byte picks the decoder,
// the rest is the message. Whatever a decoder accepts must be exactly what re-encodes, and
// nothing may crash or read out of bounds.

#include <algorithm>
#include <cstdlib>

#include "companion-e2ee/csplogin/bind_message.h"
#include "companion-e2ee/csplogin/confirmation.h"
#include "companion-e2ee/csplogin/fuzz_inputs.h"
#include "companion-e2ee/csplogin/login_intent.h"
#include "companion-e2ee/csplogin/login_offer.h"
#include "companion-e2ee/csplogin/secure_channel.h"
#include "companion-e2ee/csplogin/secure_header.h"
#include "companion-e2ee/cspwire/exact.h"

namespace {

using namespace csplogin;
using namespace csplogin::fuzzing;

// The four-iterator form of std::equal also compares lengths, so a record that re-encodes to a
// mere prefix of the bytes aborts too.
template <typename T>
void MustReencode(const T& record, base::ByteSpan bytes) {
  auto again = cspwire::MarshalExact(record);
  if (!again || !std::equal(again->begin(), again->end(), bytes.begin(), bytes.end())) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // With no selector byte there is nothing to dispatch on, and size - 1 below would wrap around.
  if (size == 0) return 0;
  const Context& c = FixedContext();
  const base::ByteSpan input(data + 1, size - 1);
  const Derived& d = c.derived;
  // The modulo maps every byte to a target: with eight targets, 0x09 gives 1, the offer.
  // Reordering or adding targets changes what existing corpus files select.
  switch (data[0] % kTargetCount) {
    case kIntent:
      // A refusal is a normal outcome. For an accepted intent, the comparison is with the body
      // inside the envelope, not with the whole input.
      if (auto intent = DecodeLoginIntent(input)) MustReencode(intent->Body, intent->BodyBytes);
      break;
    case kOffer:
      if (auto offer = DecodeLoginOffer(input, c.intent_body, c.intent)) {
        MustReencode(offer->Body, offer->BodyBytes);
        // An accepted offer has to answer the intent it was decoded against, so a different id
        // means the decoder missed a mismatch.
        if (offer->Body.LoginIntentID != c.intent.LoginIntentID) std::abort();
      }
      break;
    case kSecurePayload:
      if (auto payload = DecodeLoginSecurePayload(input)) {
        // Header and ciphertext together must account for the whole input, so that trailing bytes
        // cannot be silently dropped.
        if (payload->Ciphertext.size() + kSecureHeaderSize != input.size()) std::abort();
        auto again = EncodeLoginSecurePayload(payload->Ciphertext, payload->Header);
        if (!again || !std::equal(again->begin(), again->end(), input.begin(), input.end())) {
          std::abort();
        }
      }
      break;
    case kChannelOpen: {
      // Open can change the channel's state, so each input gets a new channel; sharing one would
      // make a result depend on the inputs run before it.
      auto channel = NewSecureChannel(Role::kAgent, c.t, d);
      if (!channel) std::abort();
      // The seed opens on a fresh channel, so its refusal after a failed first Open can be put
      // down to that failure.
      auto first = (*channel)->Open(input);
      // A refused message closes the channel for good.
      if (!first && (*channel)->Open(c.seeds[kChannelOpen])) std::abort();
      break;
    }
    // The result is discarded because either verdict is fine; only a crash or a sanitizer report
    // counts here.
    case kCompanionBind:
      (void)VerifyBind(Role::kCompanion, input, c.t, c.companion_public_key);
      break;
    case kReconciliation:
      if (auto body = VerifyReconciliation(d.CompanionConfirmation, input, c.t, c.agent_bind,
                                           c.companion_bind, c.agent_finished)) {
        // Repeats the body check on a result already accepted, so acceptance of a body that fails
        // its own validation is caught.
        if (!body->validate(c.t)) std::abort();
      }
      break;
    case kReady:
      (void)VerifyCompanionReady(
          d.CompanionConfirmation, input, c.t, c.agent_bind, c.companion_bind,
          {c.agent_finished, c.reconciliation, c.consent_record_hash, c.effective_grant_digest});
      break;
    case kCommitted: {
      // The braces fill the members by position, so the order has to follow the declaration of
      // CommittedExpectation.
      const CommittedExpectation expected{
          c.agent_finished,      c.reconciliation,        c.ready,
          c.agent_ack,           c.attachment_id,         c.channel_slot_id,
          c.consent_record_hash, c.effective_grant_digest};
      (void)verifyCompanionCommitted(d.CompanionConfirmation, input, c.t, c.agent_bind,
                                     c.companion_bind, c.channel_generation, expected);
      (void)VerifyCompanionCommittedWithApplication(d.CompanionConfirmation, input, c.t,
                                                    c.agent_bind, c.companion_bind,
                                                    c.channel_generation, expected);
      break;
    }
  }
  // libFuzzer expects 0 for ordinary inputs, refused ones included.
  return 0;
}
