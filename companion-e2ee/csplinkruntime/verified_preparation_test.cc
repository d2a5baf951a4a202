// Verified preparation of a copied connection information against tw-registry-service: the lab
// deployment's copy text on the service of the same deployment.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "companion-e2ee/cspconnectioninfo/clock_validity_error.h"
#include "companion-e2ee/cspconnectioninfo/connection_info.h"
#include "companion-e2ee/csplinkruntime/connection_attempt_store.h"
#include "companion-e2ee/csplinkruntime/embedded_material.h"
#include "companion-e2ee/csplinkruntime/lab_registry_fixture.h"
#include "companion-e2ee/csplinkruntime/product_preparation.h"
#include "companion-e2ee/cspproductrelease/test_claims.h"
#include "companion-e2ee/cspproductrelease/verify.h"
#include "testing/trust/deployment.h"
#include "testing/trust/lab_deployment.h"

namespace csplinkruntime {
namespace {

using testing::Said;

cspproductrelease::Verified LinkRelease(uint64_t number) {
  namespace claims = cspproductrelease::testing;
  const auto key = claims::ReleaseKey::FromByte(0x42);
  auto verified = cspproductrelease::Verify(
      claims::SignBody(claims::NewBody("tw-link", number, base::Bytes(32, 0x11), key,
                                       {{.Product = "tw-companion", .MinimumRelease = 1}}),
                       key),
      key.public_key);
  EXPECT_TRUE(verified) << Said(verified);
  return verified.value_or(cspproductrelease::Verified());
}

class VerifiedPreparationTest : public testing::LinkRegistryTime {
 protected:
  productLinkRuntime Runtime() {
    auto profile = loadEmbeddedLinkProfileFrom(lab_->view);
    EXPECT_TRUE(profile) << Said(profile);
    return {.package = package_.get(),
            .profile = profile.value_or(base::Bytes{}),
            .release = LinkRelease(1000),
            .role = std::string(kLinkRole),
            .texts = &lab_->view};
  }
  // The lab deployment's copy text issued `age` ago (an invitation is fresh for a short
  // while), carrying a Companion release signed under the artifact root.
  std::string CopyText(std::chrono::milliseconds age = {},
                       std::vector<cspproductrelease::Requirement> minimums = {
                           {.Product = "tw-link", .MinimumRelease = 1}}) {
    namespace claims = cspproductrelease::testing;
    // As the lab service's deployment, made a minute before the program started: the copy text is
    // fresh for the first few minutes of the program.
    const uint64_t now_ms = lab_->lab.deployment.now_ms;
    const uint64_t issued_ms = now_ms - static_cast<uint64_t>(age.count());
    const trust::TestKey root = trust::KeyFor(trust::kLabSeed, trust::kRootKey);
    const auto key = claims::ReleaseKey::FromSeed(base::ByteSpan(root.secret.data(), 32));
    const base::Bytes release = claims::SignBody(
        claims::NewBody("tw-companion", 500, base::Bytes(32, 0x22), key, std::move(minimums)), key);
    auto from_now = [now_ms](auto& signed_update) {
      signed_update.IssuedAtMS = now_ms;
      signed_update.NotBeforeMS = now_ms;
      signed_update.ExpiresAtMS = now_ms + cspconnectioninfo::kMaxSignedUpdateLifetimeMS;
    };
    const trust::Deployment d =
        trust::MakeDeployment({.seed = trust::kLabSeed,
                               .channel = "test",
                               .role = "tw-link",
                               .now_ms = now_ms,
                               .registry_port = lab_->port,
                               .edit_manifest = from_now,
                               .edit_update = from_now,
                               .edit_connection = [&](cspconnectioninfo::Body& body) {
                                 body.ProducerProductRelease = cspwire::ByteString(release);
                                 body.IssuedAtMS = issued_ms;
                                 body.ExpiresAtMS =
                                     issued_ms + cspconnectioninfo::kMaxConnectionLifetimeMS;
                               }});
    companion_ = d.connection.Companion;
    return d.copy_text;
  }
  void RegisterCompanion() {
    auto discovered = Discover();
    ASSERT_TRUE(discovered) << Said(discovered);
    ASSERT_EQ(Said(RegisterLabCompanion(*discovered->discovery->client().client())), "ok");
  }
  cspidentity::Binding companion_;
  base::Result<productAttempt> Prepare(std::string_view text, std::string_view name) {
    return testing::Run(
        prepareCopiedProductConnection(Runtime(), base::Context::Background(), text, name));
  }
  size_t Intakes() {
    std::lock_guard lock(package_->connectionStore()->mu);
    auto s = package_->connectionStore()->load();
    EXPECT_TRUE(s);
    return s ? s->intakes.Records.size() : 0;
  }
  size_t Attempts() {
    std::lock_guard lock(package_->connectionStore()->mu);
    auto s = package_->connectionStore()->load();
    EXPECT_TRUE(s);
    return s ? s->attempts.size() : 0;
  }
};

TEST_F(VerifiedPreparationTest, RefusesEmptyInputBeforeAnyExchange) {
  EXPECT_EQ(Said(Prepare("", "Lab agent")), "portable Link copied connection rejected");
  EXPECT_EQ(Said(Prepare(CopyText(), "")), "portable Link copied connection rejected");
  // Nothing was begun that stays: no exchange, no operation left.
  EXPECT_EQ(package_->operationsInFlight(), 0);
  EXPECT_EQ(package_->registryRequestNow(), continuous::WallTime());
  productLinkRuntime none;
  EXPECT_EQ(Said(testing::Run(
                prepareCopiedProductConnection(none, base::Context::Background(), "x", "y"))),
            "portable Link product runtime unavailable");
}

TEST_F(VerifiedPreparationTest, AnotherDisplayNameRecordsTheIntakeFailed) {
  LocalIdentityConfig config;
  config.Realm = cspidentity::Realm(lab_->realm);
  config.DisplayName = "Lab agent";
  ASSERT_TRUE(package_->EnsureAgentIdentity(config));
  EXPECT_EQ(Said(Prepare(CopyText(), "Another agent")), "portable Link Agent identity unavailable");
  EXPECT_EQ(Intakes(), 0u);
  EXPECT_EQ(Attempts(), 0u);
}

// When even the failed intake cannot be recorded, the package's state is in doubt: it refuses
// every later operation, and the error names the cause and the failed record in that order.
TEST_F(VerifiedPreparationTest, AnUnrecordableFailurePoisonsThePackage) {
  LocalIdentityConfig config;
  config.Realm = cspidentity::Realm(lab_->realm);
  config.DisplayName = "Lab agent";
  ASSERT_TRUE(package_->EnsureAgentIdentity(config));
  const base::Error fault("test vault commit refused");
  package_->connectionStore()->failNextIntakeFailForTesting(fault);
  auto prepared = Prepare(CopyText(), "Another agent");
  ASSERT_FALSE(prepared);
  const std::vector<base::Error>& causes = prepared.error().Causes();
  ASSERT_EQ(causes.size(), 3u) << Said(prepared);
  EXPECT_TRUE(base::Is(causes[0], ErrAgentIdentity));
  EXPECT_TRUE(causes[1].SameAs(ErrIntakeCleanup));
  EXPECT_TRUE(causes[2].SameAs(fault));
  EXPECT_EQ(Said(prepared),
            "portable Link Agent identity unavailable\nportable Link intake cleanup failed\n"
            "test vault commit refused");
  EXPECT_EQ(Intakes(), 1u) << "the intake stays as it was begun";
  EXPECT_EQ(Said(package_->beginOperation(base::Context::Background())),
            "portable Link operation unavailable");
  // The package reports the poison when it closes.
  const base::Status closed = package_->Close();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(base::Is(closed.error(), fault)) << Said(closed);
  package_.reset();
}

// The program's tests share one service, which keeps the lab Companion once it is registered:
// this file's tests run first, and the first half runs while the service does not know it yet.
TEST_F(VerifiedPreparationTest, ACopyTextBecomesAPromotedAttemptOnceTheCompanionIsKnown) {
  if (!companion_registered_) {
    // Unknown to the service: the Agent is registered, the lookup finds nothing, and the intake
    // is recorded as failed.
    EXPECT_EQ(Said(Prepare(CopyText(std::chrono::seconds(1)), "Lab agent")),
              "portable Link Companion identity unavailable");
    EXPECT_EQ(Intakes(), 0u);
    EXPECT_EQ(Attempts(), 0u);
    EXPECT_TRUE(package_->AgentIdentity());
    EXPECT_EQ(package_->operationsInFlight(), 1) << "only the Registry time renewal";
  }

  const std::string text = CopyText();
  ASSERT_NO_FATAL_FAILURE(RegisterCompanion());
  auto prepared = Prepare(text, "Lab agent");
  ASSERT_TRUE(prepared) << Said(prepared);
  productAttempt attempt = *prepared;
  EXPECT_EQ(Intakes(), 0u);
  EXPECT_EQ(Attempts(), 1u);
  {
    std::lock_guard lock(attempt->terminalState->mu);
    EXPECT_EQ(attempt->terminalState->stage, stagePrepared);
  }
  EXPECT_TRUE(attempt->agentReceipt.Matches(attempt->agent));
  EXPECT_TRUE(attempt->companionReceipt.Matches(companion_));
  EXPECT_EQ(Said(attempt->requireCurrentRelayAuthority(attempt->operationContext)), "ok");
  // The preparation's operation and the Registry time renewal.
  EXPECT_EQ(package_->operationsInFlight(), 2);
  EXPECT_EQ(Said(attempt->finish()), "ok");
  EXPECT_EQ(package_->operationsInFlight(), 1);
}

TEST_F(VerifiedPreparationTest, PartnerMinimumsHoldBothWays) {
  // The Companion needs a newer link program than release 1000.
  EXPECT_EQ(
      Said(Prepare(CopyText({}, {{.Product = "tw-link", .MinimumRelease = 1001}}), "Lab agent")),
      "portable Link product partner release rejected");
  // This program needs a newer Companion than release 500.
  namespace claims = cspproductrelease::testing;
  const auto key = claims::ReleaseKey::FromByte(0x42);
  productLinkRuntime runtime = Runtime();
  runtime.release = *cspproductrelease::Verify(
      claims::SignBody(claims::NewBody("tw-link", 1000, base::Bytes(32, 0x11), key,
                                       {{.Product = "tw-companion", .MinimumRelease = 501}}),
                       key),
      key.public_key);
  EXPECT_EQ(Said(testing::Run(prepareCopiedProductConnection(runtime, base::Context::Background(),
                                                             CopyText(), "Lab agent"))),
            "portable Link product partner release rejected");
  EXPECT_EQ(Intakes(), 0u);
  EXPECT_EQ(Attempts(), 0u);
}

TEST_F(VerifiedPreparationTest, AnExpiredCopyTextKeepsItsClockCause) {
  // The same deployment's copy text of 40 days ago: its connection information has expired.
  auto prepared = Prepare(CopyText(std::chrono::days(40)), "Lab agent");
  ASSERT_FALSE(prepared);
  EXPECT_TRUE(prepared.error().Message().starts_with("portable Link copied connection rejected: "))
      << prepared.error().Message();
  EXPECT_NE(base::As<cspconnectioninfo::ClockValidityError>(prepared.error()), nullptr);
  EXPECT_EQ(Intakes(), 0u);
}

}  // namespace
}  // namespace csplinkruntime
