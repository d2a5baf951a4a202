// The handover monitor and the promotion of a direct Companion route, with a primary route and a
// direct route to the test Companion, the monitor's ticker and bounds stepped on the package's
// fake clock.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "companion-e2ee/csplinkruntime/product_session.h"
#include "companion-e2ee/csplinkruntime/product_session_fixture.h"

namespace csplinkruntime {
namespace {

using namespace std::chrono_literals;
using testing::Text;

const ProductSessionInfo kDirectInfo{"direct-session", "companion:companion-direct",
                                     "2026-12-16T22:00:00Z", "opaque_framed_relay_v2"};

struct Endpoint {
  std::string endpoint, state, reason;
};

class ProductHandoverMonitorTest : public testing::ProductSessionFixture {
 protected:
  void OpenWithDirect(companionapp::ApplicationOptions direct = {}) {
    companionapp::ApplicationOptions primary;
    primary.discovery.session_id = "mobile-carried-session";
    direct.discovery = {.endpoint_id = "companion-direct",
                        .session_id = "direct-session",
                        .expires_at = "2026-12-16T22:00:00Z"};
    ASSERT_NO_FATAL_FAILURE(OpenSession(primary, direct));
  }
  void Publish(const std::vector<Endpoint>& endpoints) {
    for (const auto& e : endpoints)
      direct_->companion->PublishEndpoint(e.endpoint, e.state, e.reason);
  }
  // One tick of the monitor: waits until it sleeps towards the tick, then steps the clock there.
  void Tick() {
    ASSERT_TRUE(clock_->WaitForPending({kHandoverTick}));
    clock_->Advance(kHandoverTick);
  }
  // Whether the primary client was replaced: promotion closes it.
  bool Promoted() { return primary_->adopted->client->Done().Done(); }
  bool WaitPromoted() { return primary_->adopted->client->Done().WaitFor(60s); }
  std::string Shown() {
    auto info = session_->Info();
    return info ? info->SessionID : info.error().Message();
  }
};

TEST_F(ProductHandoverMonitorTest, PromotesOnlyWhenTheMobileWasPutAwayBesideALiveCompanion) {
  const struct {
    const char* name;
    std::vector<Endpoint> catalog;
    bool promoted;
    size_t page = 0;
  } rows[] = {
      {"put away, Companion available",
       {{"mobile", "available", "transport_restored"}, {"mobile", "detached", "user_put_away"}},
       true},
      // The catalog client confirms only an available Companion: a degraded one is promoted in a
      // tick that has no confirmation due, here one whose page leaves more to come.
      {"put away, Companion degraded",
       {{"mobile", "detached", "user_put_away"},
        {"companion", "degraded", "transport_lost"},
        {"mobile", "detached", "user_put_away"}},
       true,
       2},
      {"detached for another reason", {{"mobile", "detached", "background_restricted"}}, false},
      {"put away, then back",
       {{"mobile", "detached", "user_put_away"}, {"mobile", "available", "transport_restored"}},
       false},
      {"put away, Companion detached",
       {{"mobile", "detached", "user_put_away"}, {"companion", "detached", "user_put_away"}},
       false},
      {"no Mobile entry", {{"companion", "degraded", "transport_lost"}}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A package of its own for each: the cursor keeps what it followed.
    TearDown();
    ASSERT_NO_FATAL_FAILURE(FreshRoot());
    ASSERT_NO_FATAL_FAILURE(OpenWithDirect({.catalog_page_events = row.page}));
    Publish(row.catalog);
    session_->startProductHandoverMonitor();
    ASSERT_NO_FATAL_FAILURE(Tick());
    if (row.promoted) {
      ASSERT_TRUE(WaitPromoted());
      EXPECT_EQ(*session_->Info(), kDirectInfo);
      EXPECT_EQ(Text(session_->PromoteDirectCompanion()), "direct Companion candidate unavailable");
      EXPECT_EQ(Text(session_->DirectCompanionCandidate()),
                "direct Companion candidate unavailable");
      // Every call now goes to the former direct route.
      const size_t direct = CallPayloads(*direct_).size();
      EXPECT_EQ(session_->Call(base::Context::Background(), CallOf("mobile_status_get")).state,
                "completed");
      EXPECT_EQ(CallPayloads(*direct_).size(), direct + 1);
    } else {
      // The next tick is awaited: this one decided nothing.
      ASSERT_TRUE(clock_->WaitForPending({kHandoverTick}));
      EXPECT_FALSE(Promoted());
      EXPECT_EQ(Shown(), "mobile-carried-session");
      EXPECT_EQ(*session_->DirectCompanionCandidate(), kDirectInfo);
    }
  }
}

TEST_F(ProductHandoverMonitorTest, ASnapshotConfirmedWithoutDetachReadinessPromotesNothing) {
  ASSERT_NO_FATAL_FAILURE(OpenWithDirect({.catalog_snapshot_required = true}));
  Publish({{"mobile", "detached", "user_put_away"}});
  direct_->companion->SetMobileDetachReady(false);
  session_->startProductHandoverMonitor();
  ASSERT_NO_FATAL_FAILURE(Tick());
  ASSERT_TRUE(clock_->WaitForPending({kHandoverTick}));
  EXPECT_FALSE(Promoted());
  // The same catalog, confirmed ready in the next tick, promotes.
  direct_->companion->SetMobileDetachReady(true);
  clock_->Advance(kHandoverTick);
  ASSERT_TRUE(WaitPromoted());
  EXPECT_EQ(Shown(), "direct-session");
}

TEST_F(ProductHandoverMonitorTest, AnUnansweredPollIsBoundedAndTheMonitorKeepsTicking) {
  ASSERT_NO_FATAL_FAILURE(OpenWithDirect({.catalog_polls_unanswered = true}));
  Publish({{"mobile", "detached", "user_put_away"}});
  const size_t asked = direct_->companion->requests().size();
  session_->startProductHandoverMonitor();
  ASSERT_NO_FATAL_FAILURE(Tick());
  direct_->companion->WaitForRequests(asked + 1);
  // The poll waits for its 30 s bound, and only for that.
  ASSERT_TRUE(clock_->WaitForPending({kProductExchangeBound}));
  clock_->Advance(kProductExchangeBound);
  // A poll whose caller gave up ends the direct client, so later polls fail at once; the
  // monitor still asks on every tick until the session closes.
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(Tick());
  ASSERT_TRUE(clock_->WaitForPending({kHandoverTick}));
  EXPECT_FALSE(Promoted());
  EXPECT_EQ(Text(session_->Close()), "ok");
  EXPECT_TRUE(clock_->Pending().empty());
}

TEST_F(ProductHandoverMonitorTest, CloseEndsAPollInFlightWithoutWaitingForItsBound) {
  ASSERT_NO_FATAL_FAILURE(OpenWithDirect({.catalog_polls_unanswered = true}));
  const size_t asked = direct_->companion->requests().size();
  session_->startProductHandoverMonitor();
  ASSERT_NO_FATAL_FAILURE(Tick());
  direct_->companion->WaitForRequests(asked + 1);
  ASSERT_TRUE(clock_->WaitForPending({kProductExchangeBound}));
  EXPECT_EQ(Text(session_->Close()), "ok");
  EXPECT_EQ(Shown(), "portable Link product session unavailable");
}

TEST_F(ProductHandoverMonitorTest, CallsPendingOnTheFormerRouteEndWithAnUnknownEffect) {
  ASSERT_NO_FATAL_FAILURE(OpenWithDirect());
  primary_->companion->HoldFromNow();
  linkapi::Result pending;
  std::thread caller(
      [&] { pending = session_->Call(base::Context::Background(), CallOf("mobile_status_get")); });
  primary_->companion->WaitForHeld(1);
  Publish({{"mobile", "detached", "user_put_away"}});
  session_->startProductHandoverMonitor();
  ASSERT_NO_FATAL_FAILURE(Tick());
  caller.join();
  ASSERT_TRUE(pending.error);
  EXPECT_EQ(pending.error->code, "APPLICATION_TRANSPORT_FAILED");
  EXPECT_EQ(pending.error->effect, "unknown");
  EXPECT_EQ(*session_->Info(), kDirectInfo);
}

TEST_F(ProductHandoverMonitorTest, TheLiveHandoverPromotesOnRequestOnce) {
  ASSERT_NO_FATAL_FAILURE(OpenWithDirect());
  auto done = session_->DirectCompanionDone();
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->Done());
  auto promoted = session_->PromoteDirectCompanion();
  ASSERT_TRUE(promoted) << promoted.error().Message();
  EXPECT_EQ(*promoted, kDirectInfo);
  EXPECT_TRUE(Promoted());
  EXPECT_EQ(Text(session_->PromoteDirectCompanion()), "direct Companion candidate unavailable");
  EXPECT_EQ(Text(session_->DirectCompanionDone()), "direct Companion candidate unavailable");
  // The monitor of a promoted session has nothing to follow and starts nothing.
  session_->startProductHandoverMonitor();
  EXPECT_TRUE(clock_->Pending().empty());
  EXPECT_EQ(Text(session_->Close()), "ok");
  EXPECT_TRUE(done->Done());
}

TEST_F(ProductHandoverMonitorTest, ASessionWithoutADirectRouteHasNoCandidate) {
  ASSERT_NO_FATAL_FAILURE(OpenSession());
  session_->startProductHandoverMonitor();
  EXPECT_TRUE(clock_->Pending().empty());
  EXPECT_EQ(Text(session_->DirectCompanionCandidate()), "direct Companion candidate unavailable");
  EXPECT_EQ(Text(session_->PromoteDirectCompanion()), "direct Companion candidate unavailable");
}

TEST_F(ProductHandoverMonitorTest, ADirectRouteToAnotherKindOfEndpointIsNoCandidate) {
  companionapp::ApplicationOptions direct;
  direct.discovery.endpoint_type = "mobile";
  ASSERT_NO_FATAL_FAILURE(OpenSession({}, direct));
  EXPECT_EQ(Text(session_->DirectCompanionCandidate()), "direct Companion candidate unavailable");
}

}  // namespace
}  // namespace csplinkruntime
