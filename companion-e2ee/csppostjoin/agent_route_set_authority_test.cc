/*
 * Drives the agent's RouteSet judge through its creation and its three entry points, with a
 * scenario's signed consent and two clocks set by hand. Start builds the scenario, installs its
 * trust in the store and only then creates the authority; tests that expect an acceptance first
 * place both clocks with At. Verdicts are mostly compared as error text, where an empty string
 * means success. The authority remembers deadlines from one call to the next, so the order of
 * calls inside a test is part of what it checks.
 */
#include "companion-e2ee/csppostjoin/agent_route_set_authority.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "base/primitives/hash.h"
#include "companion-e2ee/csppostjoin/test_fixture.h"
#include "companion-e2ee/cspregistrytrust/authority/test_support.h"

namespace csppostjoin {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Scenario;
using testing::Text;
using trust::WallMS;

// The continuous reading, in nanoseconds, at which the scenario's connection information counts as
// received. At adds to it, so At(1000) sets the continuous clock to 1 + 1,000,000,000.
constexpr int64_t kReceivedAt = 1;
// Known to this test alone, so finding it in a result shows that the callback's own status came
// through.
const base::Error& kCommitStopped = base::Sentinel("commit stopped");

// On a real vault and trust store, with the store's wall clock and the continuous clock in the
// test's hands.
class AgentRouteSetAuthorityTest : public cspregistrytrust::AuthorityStoreTest {
 protected:
  void SetUp() override {
    cspregistrytrust::AuthorityStoreTest::SetUp();
    Start({});
  }

  // Overwrites the caller's continuous_reading, so that the receipt matches the zero point of At.
  // A second call, after the one in SetUp, replaces scenario and authority, and the deadlines
  // remembered by the earlier authority go with it.
  void Start(const testing::ScenarioOptions& options) {
    testing::ScenarioOptions o = options;
    o.continuous_reading = kReceivedAt;
    s_ = testing::MakeScenario(o);
    ASSERT_TRUE(store_.InstallVerified(s_.v.trust));
    authority_ = New(&store_);
    ASSERT_NE(authority_, nullptr);
  }
  // Takes the store as a parameter so that a test can put its own time source under the authority.
  // A refusal is recorded as a test failure with its text and gives nullptr, which callers must
  // check before use.
  std::unique_ptr<AgentRouteSetAuthority> New(const cspregistrytrust::Store* store) {
    auto authority =
        NewAgentRouteSetAuthority(s_.v.connection, continuous_, store, s_.d.Now(), s_.v.trust);
    EXPECT_TRUE(authority) << Text(authority);
    return authority ? std::move(*authority) : nullptr;
  }
  // Fixed for the scenario: moving the clocks does not change it, so At(1000) followed by At(2000)
  // leaves them 2 s past it, not 3 s.
  uint64_t Now() const { return s_.d.now_ms; }
  // Both clocks at `ms` after the deployment's time, the continuous one counted from receipt.
  void At(int64_t ms) {
    wall_.SetMS(Now() + ms);
    continuous_->Set(kReceivedAt + ms * 1000000);
  }
  // `caller_ms` is the absolute time that the caller claims. It is independent of the store's wall
  // clock, so a test can make the two disagree.
  std::string Require(uint64_t caller_ms) {
    return Text(authority_->RequireCurrent(s_.consent, s_.agent, s_.companion, WallMS(caller_ms)));
  }
  std::string Prepare(uint64_t caller_ms) {
    return Text(authority_->PrepareCurrent(s_.consent, s_.agent, s_.companion, WallMS(caller_ms)));
  }

  Scenario s_;
  // Points to the store of the base fixture, which is destroyed after this member, as the
  // authority requires.
  std::unique_ptr<AgentRouteSetAuthority> authority_;
};

TEST_F(AgentRouteSetAuthorityTest, FirstAcceptanceFixesTheContinuousDeadline) {
  // 90 s of the primary's 120 s are left at the first acceptance.
  At(30000);
  auto prepared =
      authority_->PrepareCurrent(s_.consent, s_.agent, s_.companion, WallMS(Now() + 30000));
  ASSERT_TRUE(prepared) << Text(prepared);
  EXPECT_EQ(prepared->Bytes(), s_.route_set);
  const int64_t c = continuous_->Peek();

  // The caller's and the store's clocks set back: by wall time the capability has 119 s left, but
  // the deadline fixed at c + 90 s holds.
  wall_.SetMS(Now() + 1000);
  // Dividing by one nanosecond turns 90 s into the plain count 90,000,000,000. A reading equal to
  // the deadline is still accepted; one nanosecond more is not.
  continuous_->Set(c + seconds(90) / std::chrono::nanoseconds(1));
  EXPECT_EQ(Require(Now() + 1000), "");
  continuous_->Set(c + seconds(90) / std::chrono::nanoseconds(1) + 1);
  EXPECT_EQ(Require(Now() + 1000), "post-Join Agent RouteSet rejected");
  // Preparing the same RouteSet again must not earn it a fresh deadline from the set-back wall
  // clock.
  EXPECT_EQ(Prepare(Now() + 1000), "post-Join Agent RouteSet rejected");
}

TEST_F(AgentRouteSetAuthorityTest, APrimaryIsCurrentFromItsIssueUntilBeforeItsExpiry) {
  // With an issue at the deployment's time, the first case would need At(-1) and so a continuous
  // reading of 1 - 1,000,000, below zero.
  Start({.issued_offset_ms = 10000});
  const uint64_t issued = s_.caps.primary.IssuedAtMS;
  const uint64_t expires = s_.caps.primary.ExpiresAtMS;
  struct Case {
    const char* name;
    uint64_t at;
    const char* want;
  };
  // The last case isolates the wall-time limit. Acceptance 1 ms before the expiry fixes a
  // continuous deadline 1,000,000 ns later, which is exactly the reading at the expiry and still
  // within that deadline, so the refusal comes from the capability's lifetime.
  const Case cases[] = {
      {"1 ms before its issue", issued - 1, "post-Join Agent RouteSet rejected"},
      {"1 ms before its expiry", expires - 1, ""},
      {"at its expiry", expires, "post-Join Agent RouteSet rejected"},
  };
  // In this order, since neither clock may go back.
  for (const Case& c : cases) {
    At(static_cast<int64_t>(c.at - Now()));
    EXPECT_EQ(Require(c.at), c.want) << c.name;
  }
}

TEST_F(AgentRouteSetAuthorityTest, RemembersAtMost64RouteSets) {
  At(1000);
  std::vector<cspenroll::EnrollmentConsent> accepted;
  for (int i = 0; i < 65; ++i) {
    // Another first byte, from 0x80 up to 0xC0, gives each round a newly signed RouteSet with
    // different bytes, which needs a remembered deadline of its own.
    s_.issue.primary_handle[0] = static_cast<uint8_t>(0x80 + i);
    s_.Resign();
    const std::string result = Require(Now() + 1000);
    if (i < 64) {
      EXPECT_EQ(result, "") << i;
      accepted.push_back(s_.consent);
    } else {
      // The 65th, at i = 64, is as current as the others but finds kMaxRememberedRouteSets
      // deadlines already held.
      EXPECT_EQ(result, "post-Join Agent RouteSet rejected");
    }
  }
  // One second later the 64 accepted consents still pass, so none was dropped to make room for the
  // 65th.
  At(2000);
  for (const auto& consent : accepted) {
    EXPECT_TRUE(authority_->RequireCurrent(consent, s_.agent, s_.companion, WallMS(Now() + 2000)));
  }
}

TEST_F(AgentRouteSetAuthorityTest, JudgesAtTheLaterOfTheCallersAndTheStoresTime) {
  At(2000);
  struct Case {
    const char* name;
    uint64_t caller;
    uint64_t want;
  };
  // The store stands at 2 s in both cases: a caller at 1 s is lifted to 2 s, and one at 3 s keeps
  // its 3 s.
  const Case cases[] = {
      {"caller earlier than the store", Now() + 1000, Now() + 2000},
      {"caller later than the store", Now() + 3000, Now() + 3000},
  };
  for (const Case& c : cases) {
    // Starts as the zero time, which neither case expects, so a callback that did not run fails
    // the comparison too.
    continuous::WallTime seen;
    EXPECT_TRUE(
        authority_->WithCurrentAgentRouteSet(s_.consent, s_.agent, s_.companion, WallMS(c.caller),
                                             [&](continuous::WallTime t, const RouteSetRecheck&) {
                                               seen = t;
                                               return base::Ok();
                                             }))
        << c.name;
    EXPECT_EQ(seen, WallMS(c.want)) << c.name;
  }
}

TEST_F(AgentRouteSetAuthorityTest, CommitCallbackRunsOnlyUnderACurrentRouteSet) {
  At(1000);
  bool called = false;
  cspenroll::EnrollmentConsent unbound = s_.consent;
  // The RouteSet stays as signed; only the digest that the consent states for it no longer fits.
  unbound.RouteSetSHA256 = base::Bytes(32, 0x44);
  EXPECT_EQ(Text(authority_->WithCurrentAgentRouteSet(
                unbound, s_.agent, s_.companion, WallMS(Now() + 1000),
                [&](continuous::WallTime, const RouteSetRecheck&) {
                  called = true;
                  return base::Ok();
                })),
            "post-Join Agent commit authority rejected");
  EXPECT_FALSE(called);

  // The re-check at commit time fails once the continuous deadline has passed; what the callback
  // makes of that is the result.
  std::string recheck_result;
  auto st = authority_->WithCurrentAgentRouteSet(
      s_.consent, s_.agent, s_.companion, WallMS(Now() + 1000),
      [&](continuous::WallTime t, const RouteSetRecheck& recheck) {
        EXPECT_TRUE(recheck(t));
        // The first acceptance, at 1 s, left 119 s of the primary's 120 s, so another 120 s passes
        // the deadline by 1 s. Neither `t` nor the store's clock moves, so wall time cannot be
        // what fails the second re-check.
        continuous_->Advance(seconds(120));
        recheck_result = Text(recheck(t));
        return base::Status(base::Fail(kCommitStopped));
      });
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kCommitStopped));
  EXPECT_EQ(recheck_result, "post-Join Agent commit authority rejected");
  EXPECT_EQ(Text(authority_->WithCurrentAgentRouteSet(s_.consent, s_.agent, s_.companion,
                                                      WallMS(Now() + 1000), nullptr)),
            "post-Join Agent commit authority rejected");
}

TEST_F(AgentRouteSetAuthorityTest, RefusesWhatIsNotThisJoinsRouteSet) {
  At(1000);
  struct Case {
    const char* name;
    std::function<void(Scenario&)> edit;
  };
  const Case cases[] = {
      {"a consent without a RouteSet",
       [](Scenario& s) {
         s.consent.RouteSet = {};
         s.consent.RouteSetSHA256 = {};
       }},
      {"a RouteSet digest of other bytes",
       [](Scenario& s) { s.consent.RouteSetSHA256 = base::Bytes(32, 0x44); }},
      {"a Companion binding of another key",
       [](Scenario& s) { s.companion.IdentityKey = s.agent.IdentityKey; }},
      {"capabilities naming another connection information",
       [](Scenario& s) {
         s.issue.enrollment.ParentConnectionInfoID.Mutable()[0] ^= 1;
         // Signing again after the change leaves the mismatch with the authority's connection
         // information as the reason to refuse, not a broken signature.
         s.Resign();
       }},
  };
  for (const Case& c : cases) {
    // Each case edits a copy, so the edits do not add up, while the shared authority still rests
    // on the unedited scenario.
    Scenario s = s_;
    c.edit(s);
    EXPECT_EQ(
        Text(authority_->PrepareCurrent(s.consent, s.agent, s.companion, WallMS(Now() + 1000))),
        "post-Join Agent RouteSet rejected")
        << c.name;
  }
}

TEST_F(AgentRouteSetAuthorityTest, AZeroTimeNeverReachesTheStore) {
  std::atomic<int> readings{0};
  auto counting = store_.WithTimeSource(cspregistrytrust::Scripted([&, source = wall_.Source()] {
    ++readings;
    return source->Now();
  }));
  ASSERT_TRUE(counting);
  // `counting` is declared before the authority that points to it and therefore outlives it.
  auto authority = New(&*counting);
  ASSERT_NE(authority, nullptr);
  // Creation consults the store's clock as well, so its readings are cleared before the refusals
  // are counted.
  readings = 0;
  EXPECT_EQ(
      Text(authority->PrepareCurrent(s_.consent, s_.agent, s_.companion, continuous::WallTime())),
      "post-Join Agent authority unavailable");
  EXPECT_EQ(
      Text(authority->RequireCurrent(s_.consent, s_.agent, s_.companion, continuous::WallTime())),
      "post-Join Agent authority unavailable");
  EXPECT_EQ(readings, 0);
  // A store whose clock gives the zero time refuses through the authority's time rule.
  auto zero = store_.WithTimeSource(std::make_shared<continuous::FakeWallClock>());
  ASSERT_TRUE(zero);
  EXPECT_FALSE(
      NewAgentRouteSetAuthority(s_.v.connection, continuous_, &*zero, s_.d.Now(), s_.v.trust));
}

TEST_F(AgentRouteSetAuthorityTest, CreationNeedsClockStoreTimeAndCurrentTrust) {
  EXPECT_EQ(
      Text(NewAgentRouteSetAuthority(s_.v.connection, nullptr, &store_, s_.d.Now(), s_.v.trust)),
      "post-Join Agent authority rejected");
  EXPECT_EQ(Text(NewAgentRouteSetAuthority(s_.v.connection, continuous_, nullptr, s_.d.Now(),
                                           s_.v.trust)),
            "post-Join Agent authority rejected");
  EXPECT_EQ(Text(NewAgentRouteSetAuthority(s_.v.connection, continuous_, &store_,
                                           continuous::WallTime(), s_.v.trust)),
            "post-Join Agent authority rejected");
  auto failing = std::make_shared<continuous::FakeClock>(kReceivedAt);
  // A clock that is present but cannot be read gets an error of its own, distinct from that of a
  // missing clock.
  failing->FailNext();
  EXPECT_EQ(
      Text(NewAgentRouteSetAuthority(s_.v.connection, failing, &store_, s_.d.Now(), s_.v.trust)),
      "post-Join Agent authority clock rejected");
  EXPECT_EQ(Text(currentAuthorityTime(continuous::WallTime(), s_.d.Now())),
            "post-Join authority time rejected");
  EXPECT_EQ(Text(routeContinuousDeadline(s_.route_set, s_.companion.IdentityKey, s_.d.Now(), -1)),
            "post-Join route deadline rejected");
  auto deadline =
      routeContinuousDeadline(s_.route_set, s_.companion.IdentityKey, WallMS(Now() + 30000), 5);
  ASSERT_TRUE(deadline) << Text(deadline);
  // 30 s into the primary's 120 s leave 90,000 ms, so the reading 5 gives 5 + 90,000,000,000 =
  // 90,000,000,005 ns.
  EXPECT_EQ(deadline->deadline, 5 + 90000LL * 1000000);
  EXPECT_EQ(deadline->digest, primitives::Sha256(s_.route_set));
}

}  // namespace
}  // namespace csppostjoin
