/*
 * Checks the shared fixture by passing each seed to the decoder or verifier of its target, with
 * the context values that the fuzzer also passes. A change to a message format, label or MAC input
 * that is made on one side only shows up here as a refused seed.
 */
#include "companion-e2ee/csplogin/fuzz_inputs.h"

#include <gtest/gtest.h>

#include "companion-e2ee/csplogin/bind_message.h"
#include "companion-e2ee/csplogin/confirmation.h"
#include "companion-e2ee/csplogin/login_offer.h"
#include "companion-e2ee/csplogin/secure_channel.h"
#include "companion-e2ee/csplogin/secure_header.h"

namespace csplogin::fuzzing {
namespace {

// The fuzzer starts from these; each must be accepted, so that mutations explore the paths
// behind the checks.
TEST(FuzzSeedsTest, EverySeedIsAccepted) {
  const Context& c = FixedContext();
  const Derived& d = c.derived;
  EXPECT_TRUE(DecodeLoginIntent(c.seeds[kIntent]));
  auto offer = DecodeLoginOffer(c.seeds[kOffer], c.intent_body, c.intent);
  EXPECT_TRUE(offer.has_value()) << offer.error().Message();
  EXPECT_TRUE(DecodeLoginSecurePayload(c.seeds[kSecurePayload]));
  // The agent role is the receiving end of the Companion's sealed record. The channel is new, so
  // the record is the first one it sees.
  auto channel = NewSecureChannel(Role::kAgent, c.t, d);
  EXPECT_TRUE((*channel)->Open(c.seeds[kChannelOpen]));
  EXPECT_TRUE(VerifyBind(Role::kCompanion, c.seeds[kCompanionBind], c.t, c.companion_public_key));
  EXPECT_TRUE(VerifyReconciliation(d.CompanionConfirmation, c.seeds[kReconciliation], c.t,
                                   c.agent_bind, c.companion_bind, c.agent_finished));
  EXPECT_TRUE(VerifyCompanionReady(
      d.CompanionConfirmation, c.seeds[kReady], c.t, c.agent_bind, c.companion_bind,
      {c.agent_finished, c.reconciliation, c.consent_record_hash, c.effective_grant_digest}));
  // Needs the longest chain of earlier messages, up to the agent's ack. An error printed here can
  // therefore stem from any of them, not just from the committed message.
  auto adoption = VerifyCompanionCommittedWithApplication(
      d.CompanionConfirmation, c.seeds[kCommitted], c.t, c.agent_bind, c.companion_bind,
      c.channel_generation,
      {c.agent_finished, c.reconciliation, c.ready, c.agent_ack, c.attachment_id, c.channel_slot_id,
       c.consent_record_hash, c.effective_grant_digest});
  EXPECT_TRUE(adoption.has_value()) << adoption.error().Message();
}

}  // namespace
}  // namespace csplogin::fuzzing
