/*
 * Checks how the connection-verified and media views react as time moves. Each test verifies a
 * trust from the signed deployment, installs it, then moves the fake wall or continuous clock and
 * asks the views again. The verified view must fail once freshness lapses, while the media view
 * depends on the stored authority and the manifest's expiry. Installing comes first because
 * neither view passes without a stored record.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "companion-e2ee/cspregistrytrust/authority/store.h"
#include "companion-e2ee/cspregistrytrust/authority/test_support.h"
#include "testing/trust/verified_deployment.h"

namespace cspregistrytrust {
namespace {

using cspconnectioninfo::VerifiedTrust;
using trust::kDefaultNowMS;
using trust::MakeDeployment;
using trust::VerifyDeployment;

// In nanoseconds this is 300,000,000,000. With receipt at reading 1, the last fresh reading is
// 300,000,000,001 and the next one is stale.
constexpr std::chrono::nanoseconds kFreshFor = std::chrono::minutes(5);

class VerifiedViewTest : public AuthorityStoreTest {
 protected:
  VerifiedTrust Fresh(const trust::Deployment& d) { return VerifyDeployment(d, kReceivedAt).trust; }
};

TEST_F(VerifiedViewTest, WorkRunsOnlyWhileTheConnectionInformationIsFresh) {
  VerifiedTrust trust = Fresh(d_);
  ASSERT_TRUE(store_.InstallVerified(trust));
  ASSERT_TRUE(store_.RequireCurrentVerified(trust));

  struct Case {
    const char* name;
    std::function<void()> move;
    bool fresh;
  };
  // The cases come in pairs on either side of a limit: 120,000 ms back passes and 120,001 ms
  // fails, and the deadline itself passes while one nanosecond later fails.
  const std::vector<Case> cases = {
      {"wall clock back 120 s", [&] { wall_.AdvanceMS(-120000); }, true},
      {"continuous time at the deadline",
       [&] { continuous_->Set(kReceivedAt + kFreshFor.count()); }, true},
      {"wall clock back beyond 120 s", [&] { wall_.AdvanceMS(-120001); }, false},
      {"continuous time past the deadline",
       [&] { continuous_->Set(kReceivedAt + kFreshFor.count() + 1); }, false},
  };
  for (const Case& c : cases) {
    // Both clocks go back to their starting points before the trust is made, so one case's move
    // can't leak into the next.
    wall_.SetMS(kDefaultNowMS);
    continuous_->Set(kReceivedAt);
    VerifiedTrust t = Fresh(d_);
    c.move();
    bool ran = false;
    auto st = store_.WithCurrentVerified(t, [&](continuous::WallTime) {
      ran = true;
      return base::Ok();
    });
    EXPECT_EQ(bool(st), c.fresh) << c.name;
    // A stale trust must stop the callback from running at all, not just turn its result into an
    // error.
    EXPECT_EQ(ran, c.fresh) << c.name;
    if (!c.fresh) {
      EXPECT_TRUE(base::Is(st.error(), ErrCurrentAuthorityUnavailable)) << c.name;
      EXPECT_ERROR(store_.InstallVerified(t), ErrVerifiedAuthorityRejected);
      // Running the evaluator directly shows its own error, which the callback path above reports
      // as ErrCurrentAuthorityUnavailable.
      EXPECT_ERROR(store_.currentVerified(t)(), ErrVerifiedAuthorityRejected);
      // The media authority view does not ask about freshness.
      EXPECT_TRUE(store_.RequireCurrentRegistryAuthority(t)) << c.name;
    }
  }
}

TEST_F(VerifiedViewTest, MediaViewStillFollowsTheStoredAuthority) {
  VerifiedTrust trust = Fresh(d_);
  // Nothing is installed yet, so a correctly verified trust is still not enough for the media
  // view.
  EXPECT_ERROR(store_.RequireCurrentRegistryAuthority(trust), ErrCurrentAuthorityUnavailable);
  ASSERT_TRUE(store_.InstallVerified(trust));
  // A time source that knows no time serves no view.
  TestWall unknown(0);
  auto blind = store_.WithTimeSource(unknown.Source());
  ASSERT_TRUE(blind);
  EXPECT_ERROR(blind->RequireCurrentVerified(trust), ErrCurrentAuthorityUnavailable);
  EXPECT_ERROR(blind->InstallVerified(trust), ErrVerifiedAuthorityRejected);
  EXPECT_ERROR(blind->RequireCurrentRegistryAuthority(trust), ErrCurrentAuthorityUnavailable);
  // The original store keeps its own clock, so the blind one has not affected it.
  EXPECT_TRUE(store_.RequireCurrentVerified(trust));

  // One nanosecond past the freshness deadline, where the verified view would refuse.
  continuous_->Set(kReceivedAt + kFreshFor.count() + 1);
  EXPECT_TRUE(store_.RequireCurrentRegistryAuthority(trust));
  // Once the stored manifest has expired, the media view too stops answering.
  wall_.SetMS(d_.manifest.ExpiresAtMS + 1);
  EXPECT_ERROR(store_.RequireCurrentRegistryAuthority(trust), ErrCurrentAuthorityUnavailable);

  // A default-constructed store reaches the null checks, where each evaluator has its own error;
  // the public method reports a common one.
  const Store empty;
  EXPECT_ERROR(empty.currentRegistryAuthority(trust)(), ErrServerAuthorityUnavailable);
  EXPECT_ERROR(empty.currentVerified(trust)(), ErrVerifiedAuthorityRejected);
  EXPECT_ERROR(empty.RequireCurrentRegistryAuthority(trust), ErrCurrentAuthorityUnavailable);
  EXPECT_ERROR(store_.InstallVerified(VerifiedTrust()), ErrVerifiedAuthorityRejected);
}

TEST_F(VerifiedViewTest, BoundedAttemptUnderTheVerifiedView) {
  VerifiedTrust trust = Fresh(d_);
  ASSERT_TRUE(store_.InstallVerified(trust));
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  int runs = 0;
  const AuthorityCallback work = [&](continuous::WallTime t) {
    ++runs;
    EXPECT_EQ(t, trust::WallMS(kDefaultNowMS));
    return base::Ok();
  };
  EXPECT_TRUE(store_.WithCurrentVerifiedBoundedAttempt(ctx, trust, work));
  auto [too_long, cancel_long] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(11));
  EXPECT_ERROR(store_.WithCurrentVerifiedBoundedAttempt(too_long, trust, work),
               ErrBoundedAttemptUnavailable);
  // Still one run: the 11-second context was refused before the work was called.
  EXPECT_EQ(runs, 1);

  // Freshness that lapses during the attempt fails the re-check after it.
  auto st = store_.WithCurrentVerifiedBoundedAttempt(ctx, trust, [&](continuous::WallTime) {
    // The work itself makes the trust stale and then reports success, so the error can only come
    // from the check that follows it.
    continuous_->Set(kReceivedAt + kFreshFor.count() + 1);
    return base::Ok();
  });
  EXPECT_ERROR(st, ErrAuthorityChangedDuringBoundedAttempt);
}

}  // namespace
}  // namespace cspregistrytrust
