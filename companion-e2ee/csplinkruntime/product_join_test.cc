// The product Join's own checks around the join and enrolment runtimes: what it refuses before it
// takes the relay stream, the Companion that an offer must stand for, the post-Join commit under
// the attempt's currency, and the stop of the relay opening's callbacks.

#include "companion-e2ee/csplinkruntime/product_join.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "companion-e2ee/csplinkruntime/fake_product_login_continuation.h"
#include "companion-e2ee/csplinkruntime/first_join.h"
#include "companion-e2ee/csplinkruntime/product_reconciliation.h"
#include "companion-e2ee/csplinkruntime/product_relay_fixture.h"

namespace csplinkruntime {
namespace {

using testing::Said;

class ProductJoinTest : public testing::RelayRoadFixture {
 protected:
  productJoinConfig Config() {
    productJoinConfig config;
    config.requestedGrantDigest.fill(0x47);
    config.compare = [](const cspjoinflow::ClientOffer&, const std::string& code) {
      return base::Result<cspjoinruntime::CodeReview>(
          cspjoinruntime::CodeReview{code, "typed_by_person"});
    };
    return config;
  }
  // The offer of a join as the Companion of the deployment made it.
  cspjoinflow::EnrollmentContext JoinOf(const cspidentity::Binding& c) {
    cspjoinflow::EnrollmentContext join;
    join.Offer.CompanionPublicID = c.PublicID;
    join.Offer.CompanionDisplayName = c.DisplayName;
    join.Offer.CompanionPublicKey = base::Bytes(c.IdentityKey.begin(), c.IdentityKey.end());
    std::copy(c.Fingerprint.begin(), c.Fingerprint.end(), join.Offer.CompanionFingerprint.begin());
    join.Offer.CompanionGeneration = c.Generation;
    join.Offer.CompanionRegisteredAtMS = c.RegisteredAtMS;
    return join;
  }
};

TEST_F(ProductJoinTest, AConfigurationIsRefusedBeforeTheStreamIsTaken) {
  ASSERT_NO_FATAL_FAILURE(Create());
  auto relay = Stream();
  ASSERT_NO_FATAL_FAILURE(Publish(relay));
  productJoinConfig zero = Config();
  zero.requestedGrantDigest.fill(0);
  productJoinConfig no_compare = Config();
  no_compare.compare = nullptr;
  for (const productJoinConfig& config : {zero, no_compare}) {
    EXPECT_EQ(Said(runProductJoin(Channel(), config)),
              "portable Link product Join configuration rejected");
    EXPECT_EQ(Said(runProductPreparedReconciliation(Channel(), config)),
              "portable Link prepared reconciliation configuration rejected");
  }
  EXPECT_EQ(Stage(), stageRelayOpened);
  EXPECT_EQ(*relay->closes(), 0);

  // Taken by another: the stage machine's refusal comes back and the attempt stays as it was.
  auto join = Channel().transferToJoin();
  ASSERT_TRUE(join) << Said(join);
  EXPECT_EQ(Said(runProductJoin(Channel(), Config())), "portable Link Relay channel unavailable");
  EXPECT_EQ(Stage(), stageRelayOpened);
  EXPECT_EQ(Said(attempt_->finish()), "ok");
  EXPECT_EQ(*relay->closes(), 1);
}

// The Join completes for the Login under the relay context, which the completion itself cancels.
TEST_F(ProductJoinTest, TheJoinCompletesUnderItsOwnRelayContext) {
  ASSERT_NO_FATAL_FAILURE(Create());
  auto [relay, cancel] = base::Context::WithCancel(attempt_->operationContext);
  auto stream = Stream();
  ASSERT_TRUE(attempt_->reserveRelayOpening(cancel));
  const auto stop = [] { return true; };
  ASSERT_TRUE(attempt_->publishRelayOpening({attempt_, attempt_->terminalState, relay}, stream,
                                            cancel, stop, stop));
  productRelayChannel channel{attempt_, attempt_->terminalState, relay};
  auto join = channel.transferToJoin();
  ASSERT_TRUE(join) << Said(join);
  ASSERT_TRUE(join->connectionForJoin());
  auto pending =
      attempt_->completeJoinForLogin(relay, std::make_shared<FakeProductLoginContinuation>());
  EXPECT_EQ(Said(pending), "ok");
  EXPECT_TRUE(relay.Done()) << "the relay context is cancelled";
  EXPECT_EQ(*stream->closes(), 1) << "the Join stream is given up";
  EXPECT_EQ(Stage(), stageJoinCompleted);
  EXPECT_EQ(Said(attempt_->finish()), "ok");
}

TEST_F(ProductJoinTest, AJoinThatFailsOnTheStreamFinishesTheAttempt) {
  ASSERT_NO_FATAL_FAILURE(Create());
  // The Companion's side ends before its offer.
  auto relay = Stream();
  ASSERT_NO_FATAL_FAILURE(Publish(relay));
  const int64_t before = package_->operationsInFlight();
  EXPECT_FALSE(runProductJoin(Channel(), Config()));
  EXPECT_EQ(Stage(), stageTerminalChosen);
  EXPECT_GE(*relay->closes(), 1);
  EXPECT_FALSE(relay->written().empty()) << "the intent went out";
  EXPECT_EQ(package_->operationsInFlight(), before - 1);
}

TEST_F(ProductJoinTest, TheOffersCompanionMustBeTheExpectedOneInEveryField) {
  const cspidentity::Binding& expected = d_.companion;
  struct Case {
    const char* name;
    std::function<void(cspjoinflow::ClientOffer&)> edit;
  };
  const std::vector<Case> cases = {
      {"the display name", [](auto& o) { o.CompanionDisplayName += "x"; }},
      {"the generation", [](auto& o) { ++o.CompanionGeneration; }},
      {"the registration time", [](auto& o) { ++o.CompanionRegisteredAtMS; }},
      {"the public ID", [](auto& o) { o.CompanionPublicID = cspidentity::PublicID(123456780); }},
      {"the key", [](auto& o) { o.CompanionPublicKey[3] ^= 1; }},
      {"a fingerprint not of the key", [](auto& o) { o.CompanionFingerprint[0] ^= 1; }},
  };
  auto same = productJoinCompanion(stored_, expected, JoinOf(expected));
  ASSERT_TRUE(same) << Said(same);
  EXPECT_TRUE(samePublicBinding(*same, expected));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cspjoinflow::EnrollmentContext join = JoinOf(expected);
    c.edit(join.Offer);
    EXPECT_EQ(Said(productJoinCompanion(stored_, expected, join)),
              "portable Link authenticated Companion unavailable");
    EXPECT_EQ(Said(productReconciliationCompanion(stored_, expected, join)),
              "portable Link authenticated reconciliation Companion unavailable");
  }
}

TEST_F(ProductJoinTest, ThePostJoinCommitRunsAtTheLaterOfItsTimeAndRegistryTime) {
  ASSERT_NO_FATAL_FAILURE(Create());
  productPostJoinCommitAuthority authority(attempt_);
  const continuous::WallTime registry = package_->registryNow();
  struct Case {
    const char* name;
    continuous::WallTime at;
    bool check_fails;
    const char* want;
  };
  const Case cases[] = {
      {"a later time", registry + std::chrono::seconds(2), false, "ok"},
      {"an earlier time", registry - std::chrono::seconds(30), false, "ok"},
      {"a failing check", registry, true, "portable Link post-Join commit authority unavailable"},
      {"the zero time", continuous::WallTime(), false,
       "portable Link post-Join commit authority unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<continuous::WallTime> checked, committed;
    const base::Status done = authority.WithCurrentPostJoinCommit(
        c.at,
        [&](continuous::WallTime t) {
          checked.push_back(t);
          return c.check_fails ? base::Status(base::Fail("stale")) : base::Status(base::Ok());
        },
        [&](continuous::WallTime t) {
          committed.push_back(t);
          return base::Status(base::Ok());
        });
    EXPECT_EQ(Said(done), c.want);
    if (c.at == continuous::WallTime()) {
      EXPECT_TRUE(checked.empty());
    } else {
      ASSERT_EQ(checked.size(), 1u);
      EXPECT_GE(checked[0], std::max(c.at, registry));
      if (c.at > registry) EXPECT_EQ(checked[0], c.at);
    }
    if (c.check_fails || c.at == continuous::WallTime()) {
      EXPECT_TRUE(committed.empty()) << "a failing check never reaches the commit";
    } else {
      EXPECT_EQ(committed, checked);
    }
  }
  // Once the attempt is over nothing is committed.
  EXPECT_EQ(Said(attempt_->finish()), "ok");
  int commits = 0;
  EXPECT_EQ(Said(authority.WithCurrentPostJoinCommit(
                registry, [](continuous::WallTime) { return base::Status(base::Ok()); },
                [&](continuous::WallTime) {
                  ++commits;
                  return base::Status(base::Ok());
                })),
            "portable Link post-Join commit authority unavailable");
  EXPECT_EQ(commits, 0);
}

TEST(ProductJoinCallbacksTest, BothCallbacksMustBeStoppedInTimeAndTheContextAlive) {
  struct Case {
    const char* name;
    bool parent, watcher, ended, want;
    int watcher_asked;
  };
  const Case cases[] = {
      {"both stopped", true, true, false, true, 1},
      {"the parent callback already ran", false, true, false, false, 0},
      {"the watcher already ran", true, false, false, false, 1},
      {"the context ended", true, true, true, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    if (c.ended) cancel();
    int asked = 0;
    EXPECT_EQ(stopProductJoinCallbacks(
                  ctx, [&] { return c.parent; },
                  [&] {
                    ++asked;
                    return c.watcher;
                  }),
              c.want);
    EXPECT_EQ(asked, c.watcher_asked);
  }
  EXPECT_FALSE(stopProductJoinCallbacks(base::Context::Background(), nullptr, [] { return true; }));
}

}  // namespace
}  // namespace csplinkruntime
