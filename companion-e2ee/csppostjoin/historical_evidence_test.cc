/*
 * Checks that historical route evidence can be built from a consent and two identity bindings, and
 * that the encoded contexts verify against the same route set and identities. The fixture builds
 * one scenario for the suite and fresh evidence before each test. Tests then copy the scenario or
 * the decoded contexts, change one thing, encode or sign again, and compare the refusal text. The
 * evidence carries no notion of current time, which the expired route set test relies on.
 */
#include "companion-e2ee/csppostjoin/historical_evidence.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/primitives/hash.h"
#include "companion-e2ee/csppostjoin/field_walk.h"
#include "companion-e2ee/csppostjoin/test_fixture.h"
#include "companion-e2ee/cspwire/exact.h"

namespace csppostjoin {
namespace {

using testing::Scenario;
using testing::Text;

// Records are compared through their wire form, so the record types need no equality operator. A
// record the codec refuses becomes empty bytes.
base::Bytes Enc(const auto& record) {
  auto encoded = cspwire::MarshalExact(record);
  return encoded ? *encoded : base::Bytes();
}

void ExpectSameEvidence(const HistoricalRouteEvidence& a, const HistoricalRouteEvidence& b) {
  EXPECT_EQ(a.RouteSetSHA256, b.RouteSetSHA256);
  EXPECT_EQ(a.AttachmentID, b.AttachmentID);
  EXPECT_EQ(Enc(a.EnrollmentContext), Enc(b.EnrollmentContext));
  EXPECT_EQ(Enc(a.PreparedBindingContext), Enc(b.PreparedBindingContext));
}

// The ull suffix makes the product 64-bit from its first factor: 30 * 24 * 3600 * 1000 is
// 2,592,000,000, above the 2,147,483,647 that a 32-bit int can hold.
constexpr uint64_t kMonthMS = 30ull * 24 * 3600 * 1000;

class HistoricalRouteEvidenceTest : public ::testing::Test {
 protected:
  // Built once because the tests share it read-only: s() hands out a const reference, so a test
  // that needs a variant has to copy it first.
  static void SetUpTestSuite() { scenario_ = new Scenario(testing::MakeScenario()); }
  static void TearDownTestSuite() { delete scenario_; }
  // Runs before each test, so built_ holds evidence for the unmodified scenario. The failed
  // assertion skips the test body, which would otherwise read empty contexts.
  void SetUp() override {
    auto built = Build(s());
    ASSERT_TRUE(built) << Text(built);
    built_ = *built;
  }

  static const Scenario& s() { return *scenario_; }
  static base::Result<BuiltHistoricalRouteEvidence> Build(const Scenario& s) {
    return BuildHistoricalRouteEvidence(s.consent, s.agent, s.companion);
  }
  // Returns the refusal text, or an empty string on success. The route set is fixed to the
  // scenario's own, so a test with another one must call the verifier directly.
  std::string Verify(base::ByteSpan enrollment, base::ByteSpan binding,
                     const cspidentity::Binding& agent, const cspidentity::Binding& companion) {
    return Text(
        VerifyHistoricalRouteEvidence(enrollment, binding, s().route_set, agent, companion));
  }

  static Scenario* scenario_;
  BuiltHistoricalRouteEvidence built_;
};

Scenario* HistoricalRouteEvidenceTest::scenario_ = nullptr;

TEST_F(HistoricalRouteEvidenceTest, RebuildsTheRecordsTheCompanionCommittedTo) {
  const HistoricalRouteEvidence& e = built_.Evidence;
  auto enrollment = s().issue.enrollment;
  // The expected record gets the enrolment context label before it is encoded, because the label
  // is part of the bytes being compared.
  enrollment.Domain = companionpostjoin::labels::kEnrollmentContext;
  EXPECT_EQ(built_.EnrollmentContext, companionpostjoin::Encode(enrollment));
  EXPECT_EQ(built_.PreparedBindingContext, companionpostjoin::Encode(s().issue.binding));
  EXPECT_EQ(Enc(e.EnrollmentContext), built_.EnrollmentContext);
  EXPECT_EQ(Enc(e.PreparedBindingContext), built_.PreparedBindingContext);
  EXPECT_EQ(base::ToBytes(e.RouteSetSHA256), base::ToBytes(s().consent.RouteSetSHA256));
  EXPECT_EQ(base::ToBytes(e.AttachmentID), base::ToBytes(s().issue.enrollment.AttachmentID));

  auto verified =
      VerifyHistoricalRouteEvidence(built_.EnrollmentContext, built_.PreparedBindingContext,
                                    s().route_set, s().agent, s().companion);
  ASSERT_TRUE(verified) << Text(verified);
  ExpectSameEvidence(*verified, e);
}

TEST_F(HistoricalRouteEvidenceTest, ARouteSetThatExpiredLongAgoIsStillEvidence) {
  // The same routes issued a month earlier: long expired at the deployment's time, yet they
  // describe the same enrolment, and the evidence does not change with the time it is built at.
  Scenario old = s();
  old.Resign([](companionpostjoin::Capabilities& caps) {
    // The loop takes pointers so that the edits land in caps and not in copies. Moving issue and
    // expiry by the same amount keeps each lifetime unchanged, so age is the one thing that
    // differs.
    for (auto* body : {&caps.primary, &caps.retry}) {
      body->IssuedAtMS -= kMonthMS;
      body->ExpiresAtMS -= kMonthMS;
    }
  });
  // Guards the premise of the test: the primary capability must have expired more than 15 days
  // before the deployment's time, or a successful build would prove nothing about old route sets.
  ASSERT_LT(old.caps.primary.ExpiresAtMS + kMonthMS / 2, s().d.now_ms);
  auto built = Build(old);
  ASSERT_TRUE(built) << Text(built);
  EXPECT_EQ(built->EnrollmentContext, built_.EnrollmentContext);
  EXPECT_EQ(built->PreparedBindingContext, built_.PreparedBindingContext);
  EXPECT_EQ(built->Evidence.RouteSetSHA256, primitives::Sha256(old.route_set));
  // Starts from the original evidence and replaces just the route set digest, which must change
  // because the capabilities were signed again. A difference in another compared field would then
  // fail.
  HistoricalRouteEvidence expected = built_.Evidence;
  expected.RouteSetSHA256 = primitives::Sha256(old.route_set);
  ExpectSameEvidence(built->Evidence, expected);
  auto again = Build(old);
  ASSERT_TRUE(again);
  ExpectSameEvidence(again->Evidence, built->Evidence);
}

TEST_F(HistoricalRouteEvidenceTest, BuildingRefusals) {
  Scenario other_key = s();
  companionpostjoin::PostJoinSigner stranger(base::Bytes(32, 0x99));
  other_key.route_set = stranger.RouteSetOf(other_key.caps);
  // The consent is made again around the foreign route set, so its digest matches and the refusal
  // comes from the signing key, as the differing error text in the table shows.
  other_key.consent = other_key.ConsentWith(other_key.route_set);

  cspenroll::EnrollmentConsent no_route_set = s().consent;
  no_route_set.RouteSet = cspwire::ByteString();
  no_route_set.RouteSetSHA256 = cspwire::ByteString();
  cspenroll::EnrollmentConsent wrong_digest = s().consent;
  // The route set bytes stay as they were, so this consent fails on the mismatch between bytes and
  // digest.
  testing::Change(wrong_digest.RouteSetSHA256);
  cspidentity::Binding bad_agent = s().agent;
  bad_agent.Fingerprint = cspwire::ByteString(base::Bytes(31, 1));

  struct Case {
    const char* name;
    cspenroll::EnrollmentConsent consent;
    cspidentity::Binding agent;
    const char* want;
  } cases[] = {
      {"no RouteSet", no_route_set, s().agent, "historical post-Join consent rejected"},
      {"RouteSet digest", wrong_digest, s().agent, "historical post-Join consent rejected"},
      {"invalid binding", s().consent, bad_agent, "historical post-Join consent rejected"},
      {"another key", other_key.consent, s().agent, "historical post-Join RouteSet rejected"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(BuildHistoricalRouteEvidence(c.consent, c.agent, s().companion)), c.want)
        << c.name;
  }
  // A control run: the untouched contexts verify, so the refusal that follows can be put down to
  // the other route set.
  EXPECT_EQ(
      Verify(built_.EnrollmentContext, built_.PreparedBindingContext, s().agent, s().companion),
      "");
  EXPECT_EQ(
      Text(VerifyHistoricalRouteEvidence(built_.EnrollmentContext, built_.PreparedBindingContext,
                                         other_key.route_set, s().agent, s().companion)),
      "historical post-Join evidence rejected");
}

TEST_F(HistoricalRouteEvidenceTest, VerifyingRefusals) {
  cspidentity::Binding mobile = s().agent;
  mobile.Kind = cspidentity::kKindMobile;
  // The altered binding must still be valid in itself. Otherwise the identity refusal could come
  // from a malformed binding instead of the wrong kind; the realm variant below is asserted for
  // the same reason.
  ASSERT_TRUE(mobile.Validate());
  cspidentity::Binding other_realm = s().companion;
  other_realm.Realm = cspidentity::Realm(s().companion.Realm.text() + "x");
  ASSERT_TRUE(other_realm.Validate());

  auto binding = DecodePreparedBindingContext(built_.PreparedBindingContext);
  ASSERT_TRUE(binding);
  PreparedBindingContext renamed = *binding;
  // Flips the lowest bit of the last character, which keeps the name's length and lets the record
  // still encode.
  renamed.CompanionDisplayName.back() ^= 0x01;
  auto renamed_bytes = EncodePreparedBindingContext(renamed);
  ASSERT_TRUE(renamed_bytes);

  auto enrollment = DecodeEnrollmentContext(built_.EnrollmentContext);
  ASSERT_TRUE(enrollment);
  EnrollmentContext regranted = *enrollment;
  testing::Change(regranted.EffectiveGrantSHA256);
  auto regranted_bytes = EncodeEnrollmentContext(regranted);
  ASSERT_TRUE(regranted_bytes);

  base::Bytes truncated = built_.EnrollmentContext;
  truncated.pop_back();

  // The table holds spans, which own nothing, so the built contexts, the truncated copy and both
  // re-encoded records have to stay alive until the loop has finished.
  const base::ByteSpan e = built_.EnrollmentContext, b = built_.PreparedBindingContext;
  struct Case {
    const char* name;
    base::ByteSpan enrollment, binding;
    cspidentity::Binding agent, companion;
    const char* want;
  } cases[] = {
      {"agent of kind mobile", e, b, mobile, s().companion,
       "historical post-Join identity rejected"},
      {"two realms", e, b, s().agent, other_realm, "historical post-Join identity rejected"},
      {"swapped bindings", e, b, s().companion, s().agent,
       "historical post-Join identity rejected"},
      {"truncated context", truncated, b, s().agent, s().companion,
       "historical post-Join evidence rejected"},
      {"contexts swapped", b, e, s().agent, s().companion,
       "historical post-Join evidence rejected"},
      {"display name one character off", e, *renamed_bytes, s().agent, s().companion,
       "historical post-Join identity binding rejected"},
      {"another effective grant", *regranted_bytes, b, s().agent, s().companion,
       "historical post-Join context binding rejected"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Verify(c.enrollment, c.binding, c.agent, c.companion), c.want) << c.name;
  }
}

TEST_F(HistoricalRouteEvidenceTest, EveryContextFieldIsBound) {
  auto enrollment = DecodeEnrollmentContext(built_.EnrollmentContext);
  auto binding = DecodePreparedBindingContext(built_.PreparedBindingContext);
  ASSERT_TRUE(enrollment && binding);
  for (std::string_view name : testing::FieldNames<EnrollmentContext>()) {
    // The domain is a fixed label, not a fact about the enrolment. Skipping it lets the loop
    // insist that each other changed record still encodes and so reaches the verifier.
    if (name == "Domain") continue;
    EnrollmentContext changed = *enrollment;
    ASSERT_TRUE(testing::ChangeField(changed, name));
    auto bytes = EncodeEnrollmentContext(changed);
    ASSERT_TRUE(bytes) << name;
    // Asks for a refusal without naming it, since different fields can be caught by different
    // checks.
    EXPECT_NE(Verify(*bytes, built_.PreparedBindingContext, s().agent, s().companion), "") << name;
  }
  for (std::string_view name : testing::FieldNames<PreparedBindingContext>()) {
    PreparedBindingContext changed = *binding;
    ASSERT_TRUE(testing::ChangeField(changed, name));
    auto bytes = EncodePreparedBindingContext(changed);
    if (!bytes) continue;  // a label or profile text that no longer validates
    EXPECT_NE(Verify(built_.EnrollmentContext, *bytes, s().agent, s().companion), "") << name;
  }
}

}  // namespace
}  // namespace csppostjoin
