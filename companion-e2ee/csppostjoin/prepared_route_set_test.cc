/*
 * Exercises PreparedRouteSet from preparation to its ticket, deadline, observation and lending
 * methods, against values the fixture holds independently of the handle. One scenario is shared by
 * the suite, and a handle is prepared from it before each test at the deployment's time. Most
 * tests are tables in which a row changes one input and names the expected refusal, with an empty
 * string standing for success. The last two tests go back to preparation itself, with altered
 * inputs and with capabilities that were changed and signed again.
 */
#include "companion-e2ee/csppostjoin/prepared_route_set.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "base/primitives/hash.h"
#include "companion-e2ee/csppostjoin/field_walk.h"
#include "companion-e2ee/csppostjoin/test_fixture.h"
#include "companion-e2ee/cspwire/exact.h"

namespace csppostjoin {
namespace {

using testing::Scenario;
using testing::Text;

// A handle is not a wire record: the codec cannot even be asked to write one.
static_assert(!cspwire::Encodable<PreparedRouteSet>);
static_assert(!cspwire::Encodable<RegistryVerifiedCapability>);

// An error of the test's own, distinct from the route set sentinels, so the lending test can tell
// a status passed through from one produced by the method.
const base::Error& kOwnFailure = base::Sentinel("the callback's own failure");

class PreparedRouteSetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { scenario_ = new Scenario(testing::MakeScenario()); }
  static void TearDownTestSuite() { delete scenario_; }
  // Failing here keeps a test from running on an empty handle, where each check would answer
  // "unavailable" and hide the real cause.
  void SetUp() override {
    auto prepared = Prepare(*scenario_, scenario_->d.Now());
    ASSERT_TRUE(prepared) << Text(prepared);
    prepared_ = *prepared;
  }

  // Time is a parameter of its own, so a test can vary the scenario and the clock separately.
  static base::Result<PreparedRouteSet> Prepare(const Scenario& s, continuous::WallTime t) {
    return prepareReceivedRouteSet(s.consent, s.agent, s.companion, s.snapshot, t);
  }
  // The expected values come from the fixture's capability bodies and not from the handle, so a
  // wrong value in the handle cannot confirm itself.
  const companionpostjoin::CapabilityBody& Primary() const { return scenario_->caps.primary; }
  const companionpostjoin::CapabilityBody& Retry() const { return scenario_->caps.retry; }
  // The digest is taken over the whole envelope, since that is what a ticket's capability digest
  // must equal.
  Digest PrimaryDigest() const { return primitives::Sha256(scenario_->primary_envelope); }
  Digest RetryDigest() const { return primitives::Sha256(scenario_->retry_envelope); }

  static Scenario* scenario_;
  PreparedRouteSet prepared_;
};

Scenario* PreparedRouteSetTest::scenario_ = nullptr;

TEST_F(PreparedRouteSetTest, HoldsTheConsentsRouteSetAndTheCompanionsContexts) {
  const Scenario& s = *scenario_;
  base::Bytes bytes = prepared_.Bytes();
  EXPECT_EQ(bytes, base::ToBytes(s.consent.RouteSet));
  EXPECT_EQ(prepared_.Digest(), primitives::Sha256(s.route_set));
  // Changes the first byte of the returned buffer and reads again: the handle must still give the
  // original bytes, which proves that the accessor hands out a copy.
  bytes[0] ^= 1;
  EXPECT_EQ(prepared_.Bytes(), s.route_set);
  // The agent rebuilt the very records the Companion committed to.
  auto enrollment = s.issue.enrollment;
  // The label belongs to the encoded bytes, so the fixture's record is given it before the
  // comparison.
  enrollment.Domain = companionpostjoin::labels::kEnrollmentContext;
  EXPECT_EQ(prepared_.EnrollmentContextBytes(), companionpostjoin::Encode(enrollment));
  EXPECT_EQ(prepared_.PreparedBindingBytes(), companionpostjoin::Encode(s.issue.binding));
  EXPECT_EQ(prepared_.ArtifactAuthorityBytes(), companionpostjoin::Encode(s.issue.authority));
  EXPECT_TRUE(DecodeArtifactServiceAuthority(prepared_.ArtifactAuthorityBytes()));
  // Copies share the one state.
  PreparedRouteSet copy = prepared_;
  EXPECT_EQ(copy.Bytes(), prepared_.Bytes());
}

TEST_F(PreparedRouteSetTest, AnAbsentRouteSetIsUnavailableEverywhere) {
  const PreparedRouteSet absent;
  EXPECT_TRUE(absent.Bytes().empty());
  EXPECT_EQ(absent.Digest(), Digest{});
  EXPECT_TRUE(absent.EnrollmentContextBytes().empty());
  EXPECT_TRUE(absent.PreparedBindingBytes().empty());
  EXPECT_TRUE(absent.ArtifactAuthorityBytes().empty());
  // Reports a failure if it runs at all, because an absent route set has to be refused before the
  // callback is reached.
  auto never = [](const LentBytes&, const RegistryCapabilityProjection&) -> base::Status {
    ADD_FAILURE() << "called";
    return base::Ok();
  };
  const Digest zero{};
  EXPECT_EQ(Text(absent.WithPrimaryRegistryCapability(never)),
            "post-Join primary Registry capability unavailable");
  EXPECT_EQ(Text(absent.WithRetryRegistryCapability(never)),
            "post-Join retry Registry capability unavailable");
  // The handle is present here, so the refusal comes from the empty callback alone.
  EXPECT_EQ(Text(prepared_.WithRetryRegistryCapability(nullptr)),
            "post-Join retry Registry capability unavailable");
  // The arguments are empty and would be refused as a binding as well. The "unavailable" text
  // shows that presence is tested first.
  EXPECT_EQ(Text(absent.ValidatePrimaryRelayTicketBinding({}, {}, {}, {}, {}, 1)),
            "post-Join primary Relay ticket binding unavailable");
  EXPECT_EQ(Text(absent.ValidateRetryRelayTicketBinding({}, {}, {}, {}, {}, {}, 1, zero)),
            "post-Join retry Relay ticket binding unavailable");
  EXPECT_EQ(Text(absent.RegistrationTimeout(scenario_->d.Now())),
            "post-Join registration deadline unavailable");
  // A present handle with the zero time gives the same answer as an absent handle, not "expired".
  EXPECT_EQ(Text(prepared_.RegistrationTimeout(continuous::WallTime())),
            "post-Join registration deadline unavailable");
  EXPECT_EQ(Text(absent.ValidatePrimaryWaitingObservation({})),
            "post-Join primary waiting observation unavailable");
  EXPECT_EQ(Text(absent.ValidateRetryWaitingObservation({})),
            "post-Join retry waiting observation unavailable");
}

TEST_F(PreparedRouteSetTest, PrimaryTicketBinding) {
  const auto& p = Primary();
  const Digest primary = PrimaryDigest();
  // Runs one step past each end of the accepted range: 0 lies below the capability's generation, 1
  // to 4 pass, and 5 is above the maximum.
  for (uint64_t generation = 0; generation <= 5; ++generation) {
    const bool inside = generation >= 1 && generation <= 4;
    EXPECT_EQ(Text(prepared_.ValidatePrimaryRelayTicketBinding(
                  p.RouteAuthorityID, p.RouteHandle, primary, p.AgentBindingSHA256,
                  p.CompanionBindingSHA256, generation)),
              inside ? "" : "post-Join primary Relay ticket binding rejected")
        << generation;
  }
  struct Case {
    const char* name;
    base::ByteSpan authority, handle, digest, agent;
  };
  // Kept in a local because the table stores spans: RetryDigest() returns by value, and a span
  // over the temporary would dangle once the table is built.
  const Digest retry = RetryDigest();
  // Drops the last byte of the correct digest, so the remaining 31 bytes match and the length is
  // what is wrong.
  const base::Bytes short_digest(primary.begin(), primary.end() - 1);
  // Each row replaces one argument with a value of the wrong route, length or party and keeps the
  // rest right, so a check that went missing would show up as an accepted row. The last row puts
  // the Companion's binding digest where the agent's belongs.
  const Case cases[] = {
      {"the retry capability's digest", p.RouteAuthorityID, p.RouteHandle, retry,
       p.AgentBindingSHA256},
      {"the retry route's handle", p.RouteAuthorityID, Retry().RouteHandle, primary,
       p.AgentBindingSHA256},
      {"a 31-byte digest", p.RouteAuthorityID, p.RouteHandle, short_digest, p.AgentBindingSHA256},
      {"another agent", p.RouteAuthorityID, p.RouteHandle, primary, p.CompanionBindingSHA256},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(prepared_.ValidatePrimaryRelayTicketBinding(
                  c.authority, c.handle, c.digest, c.agent, p.CompanionBindingSHA256, 1)),
              "post-Join primary Relay ticket binding rejected")
        << c.name;
  }
}

TEST_F(PreparedRouteSetTest, RetryTicketReleaseRule) {
  const auto& r = Retry();
  const Digest digest = RetryDigest();
  const Digest zero{};
  const Digest release = primitives::Sha256(base::AsBytes("a release"));
  const Digest other = primitives::Sha256(base::AsBytes("another release"));
  // Pairs what the ticket carries with what the caller expects. An empty ticket release passes
  // with the zero digest alone, and a non-zero expectation needs the same 32 bytes in the ticket.
  struct Case {
    const char* name;
    base::ByteSpan ticket_release;
    base::ByteSpan expected;
    bool accepted;
  };
  const Case cases[] = {
      {"endpoint ticket without a release", {}, zero, true},
      {"endpoint ticket with a release", release, zero, false},
      {"controller ticket naming the expected release", release, release, true},
      {"controller ticket naming another release", other, release, false},
      {"controller ticket without the expected release", {}, release, false},
  };
  for (const Case& c : cases) {
    // Generation 2 lies inside the accepted range and the route values are the retry's own, so the
    // release decides the outcome.
    EXPECT_EQ(Text(prepared_.ValidateRetryRelayTicketBinding(
                  r.RouteAuthorityID, r.RouteHandle, digest, r.AgentBindingSHA256,
                  r.CompanionBindingSHA256, c.ticket_release, 2, c.expected)),
              c.accepted ? "" : "post-Join retry Relay ticket binding rejected")
        << c.name;
  }
  // The release fields are acceptable here, which leaves the primary's digest on the retry route
  // as the reason for the refusal.
  EXPECT_EQ(Text(prepared_.ValidateRetryRelayTicketBinding(r.RouteAuthorityID, r.RouteHandle,
                                                           PrimaryDigest(), r.AgentBindingSHA256,
                                                           r.CompanionBindingSHA256, {}, 1, zero)),
            "post-Join retry Relay ticket binding rejected");
}

TEST_F(PreparedRouteSetTest, RegistrationTimeoutIsThePrimarysRemainingLife) {
  const uint64_t expiry = Primary().ExpiresAtMS;
  struct Case {
    uint64_t at;
    std::optional<int64_t> want_ms;
    const char* refusal;
  };
  // The rows sit on both edges. One millisecond before expiry leaves a timeout of 1, and the
  // expiry itself is too late. With 120000 ms left the full time is returned, while 120001 is more
  // than a capability may live and is rejected instead of being cut down.
  const Case cases[] = {
      {expiry - 1, 1, ""},
      {expiry - 120000, 120000, ""},
      {expiry, std::nullopt, "post-Join registration deadline expired"},
      {expiry + 1, std::nullopt, "post-Join registration deadline expired"},
      {expiry - 120001, std::nullopt, "post-Join registration deadline rejected"},
  };
  for (const Case& c : cases) {
    auto timeout = prepared_.RegistrationTimeout(trust::WallMS(c.at));
    EXPECT_EQ(Text(timeout), c.refusal) << c.at;
    // The timeout is read when a value was both expected and returned; an unexpected refusal has
    // already failed on the line above.
    if (c.want_ms && timeout) EXPECT_EQ(timeout->count(), *c.want_ms) << c.at;
  }
}

TEST_F(PreparedRouteSetTest, WaitingObservationsOfEachRoute) {
  const Scenario& s = *scenario_;
  struct Case {
    const char* name;
    bool primary;
    // A null edit leaves the observation as the fixture made it.
    std::function<void(companionpostjoin::WaitingObservation&)> edit;
    bool accepted;
  };
  const Case cases[] = {
      {"primary, waiting from its issue", true, nullptr, true},
      {"retry, waiting from its issue", false, nullptr, true},
      {"primary, waiting before its issue", true, [](auto& o) { o.WaitingAtMS -= 1; }, false},
      {"retry, route expiry 1 ms later", false, [](auto& o) { o.RouteExpiresAtMS += 1; }, false},
      {"primary, route expiry 1 ms earlier", true, [](auto& o) { o.RouteExpiresAtMS -= 1; }, false},
      {"retry observation of the primary route", false, nullptr, false},
      {"primary, effect generation 5", true, [](auto& o) { o.EffectGeneration = 5; }, false},
  };
  for (const Case& c : cases) {
    // This row is recognised by its name, so the words "of the primary" must stay in it, and
    // another row must not use them.
    const bool other_route = std::string(c.name).find("of the primary") != std::string::npos;
    // Picks the route the record is made for. In ordinary rows it equals c.primary; in the crossed
    // row c.primary is false and other_route is true, so a primary record goes to the retry check.
    const bool primary_record = c.primary != other_route;
    // The base observation has generation 1 and waits from the moment of issue, the earliest time
    // accepted. Taking 1 ms off the waiting time is therefore enough to be refused.
    auto observation = companionpostjoin::ObserveWaiting(
        primary_record ? s.caps.primary : s.caps.retry,
        primary_record ? s.primary_envelope : s.retry_envelope, 1,
        (primary_record ? s.caps.primary : s.caps.retry).IssuedAtMS);
    if (c.edit) c.edit(observation);
    const base::Bytes bytes = companionpostjoin::Encode(observation);
    const base::Status st = c.primary ? prepared_.ValidatePrimaryWaitingObservation(bytes)
                                      : prepared_.ValidateRetryWaitingObservation(bytes);
    const char* refusal = c.primary ? "post-Join primary waiting observation rejected"
                                    : "post-Join retry waiting observation rejected";
    EXPECT_EQ(Text(st), c.accepted ? "" : refusal) << c.name;
  }
}

TEST_F(PreparedRouteSetTest, RegistryCapabilityIsLentAndWipedAfterwards) {
  // Outlives the callback on purpose: the copy kept here still refers to the lent storage, which
  // lets the test look at it after the loan has ended.
  std::optional<LentBytes> kept;
  Digest seen{};
  auto st = prepared_.WithPrimaryRegistryCapability(
      [&](const LentBytes& envelope, const RegistryCapabilityProjection& projection) {
        EXPECT_EQ(base::ToBytes(envelope), scenario_->primary_envelope);
        EXPECT_EQ(projection.Body.Role, "primary_login");
        EXPECT_EQ(projection.Authority.Domain, kArtifactServiceAuthorityDomain);
        seen = projection.Digest;
        kept = envelope;
        // Ending with a failure checks two things at once: the error reaches the caller as it is,
        // and the envelope is wiped on this path too.
        return base::Fail(kOwnFailure);
      });
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kOwnFailure));
  EXPECT_EQ(seen, PrimaryDigest());
  ASSERT_TRUE(kept);
  // The length is unchanged and the bytes are zero, so the buffer was overwritten and not merely
  // released or shortened.
  EXPECT_EQ(base::ToBytes(*kept), base::Bytes(scenario_->primary_envelope.size(), 0));
  EXPECT_TRUE(prepared_.WithRetryRegistryCapability(
      [&](const LentBytes& envelope, const RegistryCapabilityProjection& projection) {
        EXPECT_EQ(base::ToBytes(envelope), scenario_->retry_envelope);
        EXPECT_EQ(projection.Body.Role, "status2_normal_retry");
        return base::Ok();
      }));
}

TEST_F(PreparedRouteSetTest, PreparationRefusesWhatIsNotThisEnrolmentsRouteSet) {
  const Scenario& s = *scenario_;
  struct Case {
    const char* name;
    std::function<base::Result<PreparedRouteSet>()> prepare;
    const char* want;
  };
  // The rows follow the order of the checks in prepareReceivedRouteSet. Each alters one input so
  // that the earlier checks still pass, and the text shows which check refused. The lambdas
  // capture the scenario by reference and run in the loop below, while it is alive.
  const Case cases[] = {
      {"a consent without a RouteSet",
       [&] {
         cspenroll::EnrollmentConsent c = s.consent;
         c.RouteSet = {};
         c.RouteSetSHA256 = {};
         return prepareReceivedRouteSet(c, s.agent, s.companion, s.snapshot, s.d.Now());
       },
       "post-Join RouteSet envelope rejected"},
      {"a RouteSet digest of other bytes",
       [&] {
         cspenroll::EnrollmentConsent c = s.consent;
         // The digest has the proper length of 32 bytes but belongs to other content, so the
         // comparison with the computed hash is what fails.
         c.RouteSetSHA256 = base::Bytes(32, 0x44);
         return prepareReceivedRouteSet(c, s.agent, s.companion, s.snapshot, s.d.Now());
       },
       "post-Join RouteSet envelope rejected"},
      {"the zero time",
       [&] {
         return prepareReceivedRouteSet(s.consent, s.agent, s.companion, s.snapshot,
                                        continuous::WallTime());
       },
       "post-Join RouteSet envelope rejected"},
      {"a Companion whose key did not sign it",
       [&] {
         cspidentity::Binding companion = s.companion;
         // The agent's key takes the place of the Companion's, so verification runs with a key
         // that did not sign. The changed binding would differ later as well, but the signature
         // check comes first.
         companion.IdentityKey = s.agent.IdentityKey;
         return prepareReceivedRouteSet(s.consent, s.agent, companion, s.snapshot, s.d.Now());
       },
       "post-Join RouteSet signature rejected"},
      {"at the primary's expiry plus 1 ms",
       [&] {
         return prepareReceivedRouteSet(s.consent, s.agent, s.companion, s.snapshot,
                                        trust::WallMS(s.caps.primary.ExpiresAtMS + 1));
       },
       "post-Join RouteSet expired"},
      {"another connection information",
       [&] {
         cspconnectioninfo::IssuanceSnapshot snapshot = s.snapshot;
         // A single flipped bit in the id is enough. The expected text is the parent validator's
         // own, because preparation passes that error on unchanged.
         snapshot.ConnectionInfoID[0] ^= 1;
         return prepareReceivedRouteSet(s.consent, s.agent, s.companion, snapshot, s.d.Now());
       },
       "post-Join route set parent binding rejected"},
      {"another Registry bundle",
       [&] {
         cspconnectioninfo::IssuanceSnapshot snapshot = s.snapshot;
         // The route set and its signature stay good; what differs is the authority record that
         // the agent builds from the snapshot.
         snapshot.BundleRevision += 1;
         return prepareReceivedRouteSet(s.consent, s.agent, s.companion, snapshot, s.d.Now());
       },
       "post-Join RouteSet authority tuple rejected"},
      {"another agent",
       [&] {
         cspidentity::Binding agent = s.agent;
         // The display name enters the agent's binding digest, so a changed name gives a digest
         // that the capabilities do not carry.
         agent.DisplayName = "Agent Eight";
         return prepareReceivedRouteSet(s.consent, agent, s.companion, s.snapshot, s.d.Now());
       },
       "post-Join RouteSet authority tuple rejected"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(c.prepare()), c.want) << c.name;
}

TEST_F(PreparedRouteSetTest, EveryCapabilityFieldIsBoundToTheEnrolment) {
  // Each field of the primary capability changed alone and signed again: only the route itself
  // is the Companion's free choice; everything else must match the retry capability, the parent
  // connection information or the agent's own records.
  for (std::string_view name : testing::FieldNames<RouteCapabilityBody>()) {
    Scenario s = *scenario_;
    // Signing again after the change keeps the signature and the consent's digest valid, so a
    // refusal has to come from comparing the field. An assertion that fails inside the lambda
    // leaves the lambda and not the test.
    s.Resign([&](companionpostjoin::Capabilities& c) {
      ASSERT_TRUE(testing::ChangeField(c.primary, name)) << name;
    });
    const bool free = name == "RouteAuthorityID" || name == "RouteHandle";
    // Works in both directions: a bound field that is accepted fails the test, and so does a
    // refusal of a changed route authority or handle.
    EXPECT_EQ(Prepare(s, s.d.Now()).has_value(), free) << name;
  }
}

}  // namespace
}  // namespace csppostjoin
