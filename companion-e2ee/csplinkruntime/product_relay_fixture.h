#ifndef COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_RELAY_FIXTURE_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_RELAY_FIXTURE_H_

// A promoted attempt on the package of the promotion fixture, whose agent is the package's own
// stored identity (or another binding a test names), and the Registry's challenge answered by the
// test Registry: what the relay road's steps need before their first network step of their own.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "companion-e2ee/cspcarrier/fake_connection.h"
#include "companion-e2ee/csplinkruntime/identity_fixture.h"
#include "companion-e2ee/csplinkruntime/product_connection_attempt.h"
#include "companion-e2ee/csplinkruntime/product_relay_opening.h"
#include "companion-e2ee/csplinkruntime/product_relay_stream.h"
#include "companion-e2ee/csplinkruntime/promotion_fixture.h"
#include "companion-e2ee/cspregistryv2/identity_challenge.h"

namespace csplinkruntime::testing {

class RelayRoadFixture : public PackagePromotion {
 public:
  void SetUp() override {
    PackagePromotion::SetUp();
    if (HasFatalFailure()) return;
    std::tie(caller_, cancel_caller_) = base::Context::WithCancel(base::Context::Background());
    LocalIdentityConfig identity;
    identity.Realm = d_.companion.Realm;
    identity.DisplayName = "relay agent";
    auto stored = package_->EnsureAgentIdentity(identity);
    ASSERT_TRUE(stored) << Said(stored);
    stored_ = *stored;
    // Answered for the package's agent, by action; `dropChallenges` answers go unanswered.
    responder_->Handle(cspregistryv2::kOpChallenge, [this](const cspregistryv2::ServiceRequest& r) {
      cspregistryv2::ChallengeRequest asked;
      EXPECT_TRUE(cspwire::UnmarshalExact(r.Payload, asked));
      challenges_.fetch_add(1);
      cspregistryv2::IdentityChallenge answer;
      answer.Domain = std::string(cspregistryv2::kIdentityChallengeDomain);
      answer.Audience = r.Audience;
      answer.Realm = asked.Realm;
      answer.Action = asked.Action;
      answer.PublicID = asked.PublicID;
      answer.Nonce = base::Bytes(32, 0x5A);
      answer.ExpiresAtMS = d_.now_ms + 60000;
      return registry::Reply{.result = *cspwire::MarshalExact(answer),
                             .drop = dropChallenges_ > 0 && dropChallenges_-- > 0};
    });
  }
  void TearDown() override {
    attempt_.reset();
    PackagePromotion::TearDown();
  }

  // A promoted attempt for `agent` (the stored identity when unset) under a package operation of
  // the caller's context.
  void Create(std::optional<cspidentity::Binding> agent = {}) {
    auto h = Begin();
    ASSERT_TRUE(h) << Said(h);
    ASSERT_EQ(Said(Promote(*h, d_.companion)), "ok");
    auto op = package_->beginOperation(caller_);
    ASSERT_TRUE(op) << Said(op);
    auto made = activeProductConnection::Create({.owner = package_.get(),
                                                 .handle = *h,
                                                 .connection = v_.connection,
                                                 .trust = v_.trust,
                                                 .registry = client_,
                                                 .agent = agent.value_or(stored_),
                                                 .companion = d_.companion,
                                                 .companionReceipt = receipt_,
                                                 .operationContext = op->context,
                                                 .release = op->release});
    ASSERT_TRUE(made) << Said(made);
    attempt_ = *made;
  }

  productConnectionStage Stage() const { return productStageForTesting(*attempt_); }

  // A relay stream on a running loop of its own, as the relay opening publishes one.
  std::shared_ptr<cspcarrier::FakeConnection> Stream() {
    return std::make_shared<cspcarrier::FakeConnection>(loop_.executor(), std::nullopt);
  }
  // The attempt at stage 3 with `relay` published, as a successful opening leaves it.
  void Publish(const productStream& relay) {
    ASSERT_TRUE(attempt_->reserveRelayOpening([] {}));
    const auto stop = [] { return true; };
    ASSERT_TRUE(attempt_->publishRelayOpening(
        Channel(), relay, [] {}, stop, stop));
  }
  productRelayChannel Channel() { return {attempt_, attempt_->terminalState, caller_}; }

  base::Context caller_;
  base::CancelFunc cancel_caller_;
  cspidentity::Binding stored_;
  productAttempt attempt_;
  std::atomic<int> challenges_{0};
  std::atomic<int> dropChallenges_{0};
  productRelayLoop loop_;
};

}  // namespace csplinkruntime::testing

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_RELAY_FIXTURE_H_
