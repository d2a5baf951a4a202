/*
 * Checks the post-Join rules from the smallest unit upward: single attempts, then a record with
 * its two attempt series, then a whole state with its derived indexes and quotas. The table tests
 * take a valid sample, spoil one thing and name the sentinel error expected, with a null `want`
 * meaning the input must pass. The state tests put records in through `AddPostJoinRecord`, move
 * time with `advancePostJoinTime` or `CollectRetired`, and set `WrittenAtMS` to the same time
 * before validating, since validity depends on it. The last test mixes these operations at random
 * and compares the stored derived data with a fresh projection after each step that leaves
 * records.
 */
#include "companion-e2ee/cspregistryv2/server/post_join_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "companion-e2ee/cspregistryv2/server/post_join_test_records.h"
#include "companion-e2ee/cspregistryv2/server/state.h"
#include "companion-e2ee/cspregistryv2/test_expect.h"
#include "companion-e2ee/cspregistryv2/test_records.h"
#include "companion-e2ee/cspwire/exact.h"
#include "testing/scale/scale.h"

namespace cspregistryv2 {
namespace {

using cspwire::ByteString;
using cspwire::List;
using testing::AddPostJoinRecord;
using testing::ExpectError;
using testing::Filled;
using testing::kNowMS;
using testing::kSampleCapabilityExpiresMS;
using testing::SampleIssuedAttempt;
using testing::SamplePostJoinRecord;
using testing::TrustState;

// The latest terminal time still accepted. Adding the 34128000000 ms of retention to it gives
// exactly `continuous::kMaxUnixMS`, so one millisecond more would push a retention time out of the
// clock's range.
constexpr uint64_t kT = kMaxPostJoinTerminalMS;

// Builds for the endpoint role alone. The times are not checked here, so cases can ask for a
// terminal time that validation must refuse.
PostJoinTicketAttempt ConsumedIssued(const PostJoinCapabilityRecord& r, uint64_t generation,
                                     uint64_t ticket_expires, uint64_t terminal) {
  return testing::SampleConsumedIssuedAttempt(r, "endpoint", generation, ticket_expires, terminal);
}

// Starts from an available attempt and changes just the state and the terminal time, so the
// winner, digest and response fields keep the shape an attempt without a ticket must have.
PostJoinTicketAttempt ConsumedUnused(std::string_view role, uint64_t generation,
                                     uint64_t terminal) {
  PostJoinTicketAttempt a = newAvailablePostJoinAttempt(role, generation);
  a.State = std::string(kAttemptConsumedUnused);
  a.TerminalAtMS = terminal;
  return a;
}

// The rows of the attempt table: which fields each state must and must not carry.
TEST(PostJoinCapabilityStateAttempt, FieldRulesPerState) {
  // In sample records the first number fills the enrollment ID and the second the route authority
  // ID, each repeated over 32 bytes.
  const PostJoinCapabilityRecord r = SamplePostJoinRecord(1, 2);
  const PostJoinTicketAttempt issued = SampleIssuedAttempt(r, "endpoint", 1, kNowMS + 30000);
  struct Case {
    const char* name;
    std::function<PostJoinTicketAttempt()> make;
    const base::Error* want;
  };
  const std::vector<Case> cases = {
      {"available", [] { return newAvailablePostJoinAttempt("endpoint", 1); }, nullptr},
      {"available with an absent response",
       [] {
         auto a = newAvailablePostJoinAttempt("endpoint", 1);
         // An available attempt carries a response that is present but empty, so null is refused
         // although both hold zero bytes.
         a.SignedResponse = ByteString::Null();
         return a;
       },
       &ErrPostJoinAvailableAttempt},
      {"available with an empty winner",
       [] {
         auto a = newAvailablePostJoinAttempt("endpoint", 1);
         // The winner fields follow the opposite rule from the response: before a ticket is issued
         // they must be null, and an empty value is refused.
         a.WinnerRequestID = ByteString::Empty();
         return a;
       },
       &ErrPostJoinAvailableAttempt},
      {"available with a ticket expiry",
       [] {
         auto a = newAvailablePostJoinAttempt("endpoint", 1);
         a.TicketExpiresAtMS = 1;
         return a;
       },
       &ErrPostJoinAvailableAttempt},
      {"issued", [&] { return issued; }, nullptr},
      {"issued with an empty response",
       [&] {
         auto a = issued;
         a.SignedResponse = ByteString::Empty();
         return a;
       },
       &ErrPostJoinIssuedAttempt},
      {"issued with another response digest",
       [&] {
         auto a = issued;
         // Of the right length but not the digest of the stored response, so a mere length check
         // would let this through.
         a.SignedResponseSHA256 = Filled(32, 9);
         return a;
       },
       &ErrPostJoinIssuedAttempt},
      {"issued with an all-zero ticket digest",
       [&] {
         auto a = issued;
         a.TicketSHA256 = Filled(32, 0);
         return a;
       },
       &ErrPostJoinIssuedAttempt},
      {"issued with a terminal time",
       [&] {
         auto a = issued;
         // A terminal time belongs to the two consumed states; an issued attempt is still open and
         // must leave it at zero.
         a.TerminalAtMS = kNowMS;
         return a;
       },
       &ErrPostJoinIssuedAttempt},
      {"consumed issued, response dropped",
       [&] { return ConsumedIssued(r, 1, kNowMS + 30000, kNowMS + 30001); }, nullptr},
      {"consumed issued, response kept",
       [&] {
         // The response may stay after the ticket is consumed. Together with the case before, this
         // shows that a consumed issued attempt is valid with its full response or with an empty
         // one.
         auto a = issued;
         a.State = std::string(kAttemptConsumedIssued);
         a.TerminalAtMS = kNowMS + 30001;
         return a;
       },
       nullptr},
      {"consumed issued with an absent response",
       [&] {
         auto a = ConsumedIssued(r, 1, kNowMS + 30000, kNowMS + 30001);
         // Dropping a response means making it empty. Null stays invalid in this state too.
         a.SignedResponse = ByteString::Null();
         return a;
       },
       &ErrPostJoinConsumedIssuedAttempt},
      {"consumed issued terminal after T",
       [&] { return ConsumedIssued(r, 1, kNowMS + 30000, kT + 1); },
       &ErrPostJoinConsumedIssuedAttempt},
      {"consumed unused at T", [] { return ConsumedUnused("endpoint", 1, kT); }, nullptr},
      {"consumed unused after T", [] { return ConsumedUnused("endpoint", 1, kT + 1); },
       &ErrPostJoinConsumedUnusedAttempt},
      {"consumed unused with a ticket digest",
       [] {
         auto a = ConsumedUnused("endpoint", 1, kNowMS);
         // No ticket was issued for a consumed unused attempt, so even a well-formed ticket digest
         // contradicts its state.
         a.TicketSHA256 = Filled(32, 4);
         return a;
       },
       &ErrPostJoinConsumedUnusedAttempt},
      {"unknown requester role", [] { return newAvailablePostJoinAttempt("relay", 1); },
       &ErrPostJoinTicketAttempt},
      {"generation 5", [] { return newAvailablePostJoinAttempt("endpoint", 5); },
       &ErrPostJoinTicketAttempt},
      {"unknown state",
       [] {
         auto a = newAvailablePostJoinAttempt("endpoint", 1);
         // Expiry is not a state of its own; it shows as one of the two consumed states, depending
         // on whether a ticket had been issued.
         a.State = "expired";
         return a;
       },
       &ErrPostJoinTicketAttempt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Validates the attempt alone, without its record, so series order, ticket lifetime against
    // the capability and the content of the stored response are out of reach here. The next test
    // covers them.
    ExpectError(c.make().Validate(), c.want);
  }
}

// The rules that tie attempts to their record and to each other, and the retention rule.
TEST(PostJoinCapabilityStateRecord, SeriesLifetimeAndRetention) {
  // Expiry bounds differ by one millisecond between neighbouring cases: a ticket may end at `exp`
  // itself, while an unused attempt may become terminal at `exp + 1` at the earliest.
  const uint64_t exp = kSampleCapabilityExpiresMS;
  struct Case {
    const char* name;
    std::function<void(PostJoinCapabilityRecord&)> change;
    const base::Error* want;
  };
  const std::vector<Case> cases = {
      {"fresh", [](auto&) {}, nullptr},
      {"consumed issued terminal at its ticket expiry",
       [](auto& r) {
         // A ticket is still live at its expiry time, so consumption must come strictly later:
         // with expiry `kNowMS + 30000`, a terminal time of `kNowMS + 30000` fails and `kNowMS +
         // 30001` passes.
         r.EndpointAttempts = List<PostJoinTicketAttempt>(
             {ConsumedIssued(r, 1, kNowMS + 30000, kNowMS + 30000),
              newAvailablePostJoinAttempt("endpoint", 2)});
       },
       &ErrPostJoinAttemptLifetime},
      {"consumed issued terminal one ms after its ticket expiry",
       [](auto& r) {
         // Also shows the one valid way to continue a series: a consumed issued attempt followed
         // by an available one with the next generation.
         r.EndpointAttempts = List<PostJoinTicketAttempt>(
             {ConsumedIssued(r, 1, kNowMS + 30000, kNowMS + 30001),
              newAvailablePostJoinAttempt("endpoint", 2)});
       },
       nullptr},
      {"ticket outliving the capability",
       [&](auto& r) {
         // The ticket's lifetime is judged against the record's `CapabilityExpiresAtMS`, which is
         // why this fails in the record and not in the attempt's own validation.
         r.EndpointAttempts = List<PostJoinTicketAttempt>(
             {SampleIssuedAttempt(r, "endpoint", 1, exp + 1)});
       },
       &ErrPostJoinAttemptLifetime},
      {"ticket ending with the capability",
       [&](auto& r) {
         r.EndpointAttempts = List<PostJoinTicketAttempt>(
             {SampleIssuedAttempt(r, "endpoint", 1, exp)});
       },
       nullptr},
      {"unused attempt ended at the capability's expiry",
       [&](auto& r) {
         // The attempt can still be used at the expiry time itself, so it cannot have ended unused
         // at that moment. The endpoint attempt stays open, which keeps the zero retention time
         // correct.
         r.ControllerAttempts = List<PostJoinTicketAttempt>({ConsumedUnused("controller", 1, exp)});
       },
       &ErrPostJoinUnusedTerminal},
      {"five attempts",
       [](auto& r) {
         std::vector<PostJoinTicketAttempt> a;
         for (uint64_t g = 1; g <= 4; ++g) {
           // Generations 1 to 4 are each properly consumed, for example generation 2 expires at
           // `kNowMS + 2` and ends at `kNowMS + 3`. That leaves the fifth entry as the problem,
           // and the count has to be reported before the entry's own generation, which is out of
           // range as well.
           a.push_back(ConsumedIssued(r, g, kNowMS + g, kNowMS + g + 1));
         }
         a.push_back(newAvailablePostJoinAttempt("endpoint", 5));
         r.EndpointAttempts = List<PostJoinTicketAttempt>(a);
       },
       &ErrPostJoinAttemptCount},
      {"no attempts", [](auto& r) { r.EndpointAttempts = List<PostJoinTicketAttempt>({}); },
       &ErrPostJoinAttemptCount},
      {"a second attempt after an issued one",
       [](auto& r) {
         // The first ticket is still outstanding. Allowing a successor here would let one
         // requester role hold two tickets at once.
         r.EndpointAttempts = List<PostJoinTicketAttempt>(
             {SampleIssuedAttempt(r, "endpoint", 1, kNowMS + 30000),
              newAvailablePostJoinAttempt("endpoint", 2)});
       },
       &ErrPostJoinAttemptPredecessor},
      {"a second attempt after a consumed unused one",
       [&](auto& r) {
         // Ending at `exp + 1` makes the first attempt valid by itself. It still closes the
         // series, because an attempt ends unused when the capability has expired, and nothing can
         // be issued after that.
         r.EndpointAttempts = List<PostJoinTicketAttempt>(
             {ConsumedUnused("endpoint", 1, exp + 1), newAvailablePostJoinAttempt("endpoint", 2)});
       },
       &ErrPostJoinAttemptPredecessor},
      {"generation out of place",
       [](auto& r) {
         // Generations count from 1 by position, so the first entry must have generation 1 even
         // though 2 is within the permitted range.
         r.EndpointAttempts =
             List<PostJoinTicketAttempt>({newAvailablePostJoinAttempt("endpoint", 2)});
       },
       &ErrPostJoinAttempt},
      {"controller attempt in the endpoint series",
       [](auto& r) {
         r.EndpointAttempts =
             List<PostJoinTicketAttempt>({newAvailablePostJoinAttempt("controller", 1)});
       },
       &ErrPostJoinAttempt},
      {"retention time set while an attempt is open", [](auto& r) { r.RetainUntilMS = 1; },
       &ErrPostJoinRetention},
      {"retention time exact",
       [&](auto& r) {
         // Retention runs from the latest terminal time over both series: the endpoint ends at
         // `exp + 5` and the controller at `exp + 1`, so the record must state `exp + 5 +
         // kPostJoinRetentionMS`.
         r.EndpointAttempts = List<PostJoinTicketAttempt>({ConsumedUnused("endpoint", 1, exp + 5)});
         r.ControllerAttempts =
             List<PostJoinTicketAttempt>({ConsumedUnused("controller", 1, exp + 1)});
         r.RetainUntilMS = exp + 5 + kPostJoinRetentionMS;
       },
       nullptr},
      {"retention time one ms early",
       [&](auto& r) {
         r.EndpointAttempts = List<PostJoinTicketAttempt>({ConsumedUnused("endpoint", 1, exp + 5)});
         r.ControllerAttempts =
             List<PostJoinTicketAttempt>({ConsumedUnused("controller", 1, exp + 1)});
         // The retention time is compared for equality, not as a lower or upper bound, so one
         // millisecond off in either direction is refused.
         r.RetainUntilMS = exp + 5 + kPostJoinRetentionMS - 1;
       },
       &ErrPostJoinRetention},
      {"retention time one ms late",
       [&](auto& r) {
         r.EndpointAttempts = List<PostJoinTicketAttempt>({ConsumedUnused("endpoint", 1, exp + 5)});
         r.ControllerAttempts =
             List<PostJoinTicketAttempt>({ConsumedUnused("controller", 1, exp + 1)});
         r.RetainUntilMS = exp + 5 + kPostJoinRetentionMS + 1;
       },
       &ErrPostJoinRetention},
      {"stored response for another generation",
       [](auto& r) {
         // The response is made for generation 2 and the attempt then relabelled. Its digest still
         // matches the stored bytes, so the mismatch appears only when the ticket inside is
         // compared with the attempt.
         auto a = SampleIssuedAttempt(r, "endpoint", 2, kNowMS + 30000);
         a.Generation = 1;
         r.EndpointAttempts = List<PostJoinTicketAttempt>({a});
       },
       &ErrPostJoinDurableTicketBinding},
      {"stored response for another requester role",
       [](auto& r) {
         auto a = SampleIssuedAttempt(r, "controller", 1, kNowMS + 30000);
         a.RequesterRole = "endpoint";
         r.EndpointAttempts = List<PostJoinTicketAttempt>({a});
       },
       &ErrPostJoinDurableTicketBinding},
      {"stored response answering another request",
       [](auto& r) {
         auto a = SampleIssuedAttempt(r, "endpoint", 1, kNowMS + 30000);
         // The stored response names the request it answers. Changing the winner's digest leaves
         // the response digest correct but makes the two disagree.
         a.WinnerRequestSHA256 = Filled(32, 0x44);
         r.EndpointAttempts = List<PostJoinTicketAttempt>({a});
       },
       &ErrPostJoinDurableResponseBody},
      {"record under another artifact authority",
       [](auto& r) {
         r.EndpointAttempts = List<PostJoinTicketAttempt>(
             {SampleIssuedAttempt(r, "endpoint", 1, kNowMS + 30000)});
         // The attempt must be built before this change, so that its response carries the earlier
         // authority and the record no longer agrees with it.
         r.ArtifactAuthoritySHA256 = Filled(32, 0x45);
       },
       &ErrPostJoinDurableAuthorityBinding},
      {"capability expiry past the retirement limit",
       [](auto& r) { r.CapabilityExpiresAtMS = kMaxRetiringExpiryMS + 1; }, &ErrPostJoinRecord},
      {"unknown route role", [](auto& r) { r.Role = "secondary"; }, &ErrPostJoinRecord},
      {"all-zero enrollment", [](auto& r) { r.EnrollmentID = Filled(32, 0); }, &ErrPostJoinRecord},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits its record, so every round needs a new sample.
    PostJoinCapabilityRecord r = SamplePostJoinRecord(1, 2);
    c.change(r);
    ExpectError(r.Validate(), c.want);
  }
}

// A stored response is decoded once, but what it answers is checked against every record that
// holds it: the same bytes under a record of another authority or capability are refused after
// they were accepted.
TEST(PostJoinCapabilityState, AStoredResponseReadBeforeIsCheckedAgainstEachRecord) {
  PostJoinCapabilityRecord r = SamplePostJoinRecord(1, 2);
  r.EndpointAttempts =
      List<PostJoinTicketAttempt>({SampleIssuedAttempt(r, "endpoint", 1, kNowMS + 30000)});
  ASSERT_TRUE(r.Validate());
  // The second pass meets response bytes that have been seen before and must come to the same
  // result.
  ASSERT_TRUE(r.Validate());
  PostJoinCapabilityRecord other_authority = r;
  other_authority.ArtifactAuthoritySHA256 = Filled(32, 0x45);
  ExpectError(other_authority.Validate(), &ErrPostJoinDurableAuthorityBinding);
  PostJoinCapabilityRecord other_capability = r;
  // The capability digest is bound through the ticket, so this gives the ticket binding error,
  // unlike the artifact authority above.
  other_capability.CapabilitySHA256 = Filled(32, 0x46);
  ExpectError(other_capability.Validate(), &ErrPostJoinDurableTicketBinding);
  // Refusing the same bytes under other records must not affect the record they do belong to.
  ASSERT_TRUE(r.Validate());
}

TEST(PostJoinCapabilityState, IssuedTicketMustOutliveTheWrite) {
  // The two expiries lie on either side of the rule: an issued ticket must expire strictly after
  // the time the state is written, so `kNowMS` fails and `kNowMS + 1` passes.
  for (uint64_t expiry : {kNowMS, kNowMS + 1}) {
    State s = TrustState();
    PostJoinCapabilityRecord r = SamplePostJoinRecord(1, 2);
    r.EndpointAttempts =
        List<PostJoinTicketAttempt>({SampleIssuedAttempt(r, "endpoint", 1, expiry)});
    // Adding succeeds for both expiries, because deriving indexes and quotas does not compare
    // ticket expiry with the clock. That comparison belongs to state validation.
    ASSERT_TRUE(AddPostJoinRecord(s, r));
    if (expiry == kNowMS) {
      ExpectError(validatePostJoinState(s), ErrPostJoinIssuedNotFuture);
      // Encoding applies the same check, so a state holding such a ticket cannot be written out.
      ExpectError(EncodeState(s), ErrPostJoinIssuedNotFuture);
      // A ticket expiring now is not yet consumed by the time advance.
      EXPECT_FALSE(advancePostJoinTime(s, kNowMS));
    } else {
      EXPECT_TRUE(validatePostJoinState(s)) << validatePostJoinState(s).error().Message();
      EXPECT_TRUE(EncodeState(s));
    }
  }
}

TEST(PostJoinCapabilityState, RouteAuthorityIsUniquePerAudience) {
  State s = TrustState();
  ASSERT_TRUE(AddPostJoinRecord(s, SamplePostJoinRecord(1, 2)));
  // A different enrollment but the same route authority ID, 2, in the same audience.
  PostJoinCapabilityRecord other = SamplePostJoinRecord(3, 2);
  ExpectError(AddPostJoinRecord(s, other), ErrPostJoinRouteAuthorityCollision);

  PostJoinCapabilityRecord elsewhere = SamplePostJoinRecord(3, 2);
  // Uniqueness covers the pair of audience and route authority ID, so the same ID is accepted
  // under another audience.
  elsewhere.Audience = "other.test.tarnwick";
  State t = TrustState();
  ASSERT_TRUE(AddPostJoinRecord(t, SamplePostJoinRecord(1, 2)));
  ASSERT_TRUE(AddPostJoinRecord(t, elsewhere));
  EXPECT_TRUE(validatePostJoinState(t)) << validatePostJoinState(t).error().Message();
}

TEST(PostJoinCapabilityState, EnrollmentIndexPairsTheTwoRoutes) {
  State s = TrustState();
  ASSERT_TRUE(AddPostJoinRecord(s, SamplePostJoinRecord(1, 2, "primary_login")));
  ASSERT_TRUE(AddPostJoinRecord(s, SamplePostJoinRecord(1, 3, "status2_normal_retry")));
  // Two records of one enrollment share a single index entry, with one slot per route role, while
  // the quota still counts both records.
  ASSERT_EQ(s.PostJoinEnrollmentIndex.size(), 1u);
  EXPECT_EQ(s.PostJoinEnrollmentIndex[0].PrimaryRouteAuthorityID, ByteString(Filled(32, 2)));
  EXPECT_EQ(s.PostJoinEnrollmentIndex[0].RetryRouteAuthorityID, ByteString(Filled(32, 3)));
  EXPECT_EQ(s.PostJoinQuota.Records, 2u);

  PostJoinCapabilityRecord lone = SamplePostJoinRecord(4, 5);
  State t = TrustState();
  ASSERT_TRUE(AddPostJoinRecord(t, lone));
  // A missing route is null in the index, not empty; the sample's default role fills the primary
  // slot.
  EXPECT_TRUE(t.PostJoinEnrollmentIndex[0].RetryRouteAuthorityID.IsNull());

  PostJoinCapabilityRecord mismatched = SamplePostJoinRecord(1, 4, "status2_normal_retry");
  // Both routes of an enrollment must agree on the values kept once in its index entry, such as
  // the attachment ID. A differing one would leave that entry without a single correct value.
  mismatched.AttachmentID = Filled(32, 0x60);
  State u = TrustState();
  ASSERT_TRUE(AddPostJoinRecord(u, SamplePostJoinRecord(1, 2, "primary_login")));
  ExpectError(AddPostJoinRecord(u, mismatched), ErrPostJoinEnrollmentTuple);
}

TEST(PostJoinCapabilityState, QuotasPerAudienceCompanionAndAgent) {
  auto records = [](size_t count, std::function<void(PostJoinCapabilityRecord&, size_t)> vary) {
    std::vector<PostJoinCapabilityRecord> out;
    for (size_t i = 0; i < count; ++i) {
      PostJoinCapabilityRecord r = SamplePostJoinRecord(1, 1);
      // Writes the index into the first two bytes, high byte first, so record 1024 starts with 4,
      // 0. Distinct enrollments and route authorities keep collision errors from hiding the quota
      // result.
      r.EnrollmentID.Mutable()[0] = static_cast<uint8_t>(i >> 8);
      r.EnrollmentID.Mutable()[1] = static_cast<uint8_t>(i);
      r.RouteAuthorityID.Mutable()[0] = static_cast<uint8_t>(i >> 8);
      r.RouteAuthorityID.Mutable()[1] = static_cast<uint8_t>(i);
      vary(r, i);
      out.push_back(r);
    }
    // The projection expects records in state order, and the varied fields are not part of that
    // order.
    std::sort(out.begin(), out.end(), postJoinCapabilityLess);
    return List<PostJoinCapabilityRecord>(out);
  };
  // Each binding digest of its own, so that only the audience counts.
  auto own_bindings = [](PostJoinCapabilityRecord& r, size_t i) {
    r.CompanionBindingSHA256.Mutable()[0] = static_cast<uint8_t>(i >> 8);
    r.CompanionBindingSHA256.Mutable()[1] = static_cast<uint8_t>(i);
    r.AgentBindingSHA256 = r.CompanionBindingSHA256;
  };
  // The companion stays shared while agents differ; otherwise the agent limit of 64 would be hit
  // before the companion limit of 128.
  auto own_agents = [](PostJoinCapabilityRecord& r, size_t i) {
    r.AgentBindingSHA256.Mutable()[0] = static_cast<uint8_t>(i >> 8);
    r.AgentBindingSHA256.Mutable()[1] = static_cast<uint8_t>(i);
  };
  // Nothing varies, so companion and agent are both shared, and the lower agent limit is the one
  // reached at record 65.
  auto shared = [](PostJoinCapabilityRecord&, size_t) {};
  struct Case {
    const char* name;
    size_t count;
    std::function<void(PostJoinCapabilityRecord&, size_t)> vary;
    const base::Error* want;
  };
  const std::vector<Case> cases = {
      {"1024 in one audience", 1024, own_bindings, nullptr},
      {"1025 in one audience", 1025, own_bindings, &ErrPostJoinAudienceQuota},
      {"128 of one companion", 128, own_agents, nullptr},
      {"129 of one companion", 129, own_agents, &ErrPostJoinBindingQuota},
      {"64 of one agent", 64, shared, nullptr},
      {"65 of one agent", 65, shared, &ErrPostJoinBindingQuota},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto projected = projectPostJoinState(records(c.count, c.vary));
    ExpectError(projected, c.want);
    if (c.want != nullptr) {
      // A quota failure matches its specific error and the general one, so a caller can recognise
      // any of these limits with a single test.
      EXPECT_TRUE(base::Is(projected.error(), ErrPostJoinQuotaExceeded));
    }
  }
}

TEST(PostJoinCapabilityState, StoredProjectionMustMatchAndNeedsTrust) {
  State s = TrustState();
  ASSERT_TRUE(AddPostJoinRecord(s, SamplePostJoinRecord(1, 2)));
  State tampered = s;
  // The stored totals are compared with freshly derived ones, so a difference of one byte is
  // enough to reject the state.
  tampered.PostJoinQuota.Bytes += 1;
  ExpectError(validatePostJoinState(tampered), ErrPostJoinProjectionMismatch);

  State untrusted = s;
  // The record itself is still valid; a state that holds post-Join records also needs usable
  // Registry endpoints.
  untrusted.RegistryEndpointIDs = {};
  ExpectError(validatePostJoinState(untrusted), ErrPostJoinTrustUnavailable);

  State empty = TrustState();
  // Without records there is nothing to derive, so the quota must be in its empty form, and a
  // leftover count is refused.
  empty.PostJoinQuota.Records = 1;
  ExpectError(validatePostJoinState(empty), ErrPostJoinEmptyProjection);
}

TEST(PostJoinCapabilityState, TimeAdvanceConsumesAndRetirementDrops) {
  State s = TrustState();
  PostJoinCapabilityRecord r = SamplePostJoinRecord(1, 2);
  const PostJoinTicketAttempt issued = SampleIssuedAttempt(r, "endpoint", 1, kNowMS + 30000);
  r.EndpointAttempts = List<PostJoinTicketAttempt>({issued});
  ASSERT_TRUE(AddPostJoinRecord(s, r));

  // The ticket expired: its response goes, its digests stay.
  ASSERT_TRUE(advancePostJoinTime(s, kNowMS + 30001));
  // Refers into the state, so its fields are read before the next time advance changes the
  // attempts.
  const PostJoinTicketAttempt& consumed = s.PostJoinCapabilities[0].EndpointAttempts[0];
  EXPECT_EQ(consumed.State, kAttemptConsumedIssued);
  // The dropped response must be empty and not null, or the record would fail the rule for
  // consumed issued attempts.
  EXPECT_TRUE(consumed.SignedResponse.empty());
  EXPECT_FALSE(consumed.SignedResponse.IsNull());
  EXPECT_EQ(consumed.SignedResponseSHA256, issued.SignedResponseSHA256);
  EXPECT_EQ(consumed.TicketSHA256, issued.TicketSHA256);
  EXPECT_EQ(consumed.WinnerRequestID, issued.WinnerRequestID);
  // One millisecond past the ticket's expiry, the first moment at which it counts as expired.
  EXPECT_EQ(consumed.TerminalAtMS, kNowMS + 30001);
  EXPECT_EQ(s.PostJoinCapabilities[0].RetainUntilMS, 0u);  // the controller's is still open
  s.WrittenAtMS = kNowMS + 30001;
  ASSERT_TRUE(s.Validate()) << s.Validate().error().Message();
  // A second advance reports no change: the endpoint attempt is already terminal, and the
  // controller's waits for the capability to expire.
  EXPECT_FALSE(advancePostJoinTime(s, kNowMS + 30002));

  // The capability expired unused for the controller: all terminal, retention set.
  const uint64_t later = kSampleCapabilityExpiresMS + 1;
  ASSERT_TRUE(advancePostJoinTime(s, later));
  EXPECT_EQ(s.PostJoinCapabilities[0].ControllerAttempts[0].State, kAttemptConsumedUnused);
  // The controller's attempt ends last, so retention counts from it and not from the endpoint
  // ticket consumed earlier.
  const uint64_t retain = later + kPostJoinRetentionMS;
  EXPECT_EQ(s.PostJoinCapabilities[0].RetainUntilMS, retain);
  s.WrittenAtMS = later;
  ASSERT_TRUE(s.Validate()) << s.Validate().error().Message();
  const uint64_t bytes_before = s.PostJoinQuota.Bytes;
  // Each quota pair allows 2048 bytes per record on average, for example 131072 bytes over 64
  // agent records. A record without stored responses stays below that, so many of them reach the
  // record limit before the byte limit.
  EXPECT_LT(bytes_before, 2000u);

  // The retention time itself is still covered: the record stays at `retain` and goes at `retain +
  // 1`.
  s.CollectRetired(retain);
  EXPECT_EQ(s.PostJoinCapabilities.size(), 1u);
  s.CollectRetired(retain + 1);
  EXPECT_TRUE(s.PostJoinCapabilities.empty());
  EXPECT_TRUE(s.PostJoinCapabilityIndex.empty());
  // When the last record goes, the quota returns to its empty form, including its domain string,
  // instead of keeping the domain with zero totals.
  EXPECT_TRUE(s.PostJoinQuota.Domain.empty());
  s.WrittenAtMS = retain + 1;
  auto encoded = EncodeState(s);
  ASSERT_TRUE(encoded) << encoded.error().Message();
  // Decoding and encoding again must give identical bytes, here for a state that has lost its last
  // record.
  EXPECT_EQ(*encoded, *EncodeState(*DecodeState(*encoded)));
}

TEST(PostJoinCapabilityState, AbsentAndEmptyBytesSurviveEncodingAndCopies) {
  State s = TrustState();
  PostJoinCapabilityRecord r = SamplePostJoinRecord(1, 2);
  ASSERT_TRUE(AddPostJoinRecord(s, r));
  auto encoded = EncodeState(s);
  ASSERT_TRUE(encoded) << encoded.error().Message();
  auto decoded = DecodeState(*encoded);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  for (const State* st : {&*decoded}) {
    List<PostJoinCapabilityRecord> copies = clonePostJoinCapabilities(st->PostJoinCapabilities);
    // Clones the attempts out of already cloned records, so both copying functions must preserve
    // the difference between null and empty.
    const List<PostJoinTicketAttempt> attempts = clonePostJoinAttempts(copies[0].EndpointAttempts);
    for (const PostJoinTicketAttempt* a :
         {&st->PostJoinCapabilities[0].EndpointAttempts[0], &attempts[0]}) {
      EXPECT_TRUE(a->WinnerRequestID.IsNull());
      EXPECT_TRUE(a->TicketSHA256.IsNull());
      EXPECT_FALSE(a->SignedResponse.IsNull());
      EXPECT_TRUE(a->SignedResponse.empty());
    }
  }
  // The other way round on the wire: an absent response or an empty winner does not decode.
  State broken = s;
  broken.PostJoinCapabilities.Mutable()[0].EndpointAttempts.Mutable()[0].SignedResponse =
      ByteString::Null();
  // Uses the plain encoder because `EncodeState` validates first and would refuse this state,
  // leaving no bytes to test the decoder with.
  auto bytes = cspwire::MarshalExact(broken);
  ASSERT_TRUE(bytes);
  ExpectError(DecodeState(*bytes), ErrPostJoinAvailableAttempt);
}

// Random issue, time advance and retirement keep the state valid and its derived data fresh.
TEST(PostJoinCapabilityStateProperty, RandomLifeKeepsStateValid) {
  // A fixed seed makes each run take the same path, so a failure at a given step can be repeated.
  std::mt19937_64 rng(42);
  State s = TrustState();
  uint64_t now = kNowMS;
  const int steps = scale::Count(150);
  for (int step = 0; step < steps; ++step) {
    switch (rng() % 4) {
      case 0: {  // a new record
        PostJoinCapabilityRecord r =
            SamplePostJoinRecord(static_cast<uint8_t>(1 + rng() % 40),
                                 static_cast<uint8_t>(1 + rng() % 200),
                                 rng() % 2 ? "primary_login" : "status2_normal_retry");
        // Between 1 and 120000 ms after `now`, so a new capability is still open, and later steps
        // of up to 39999 ms can expire it.
        r.CapabilityExpiresAtMS = now + 1 + rng() % 120000;
        if (findPostJoinCapability(s.PostJoinCapabilities, r.Audience, r.EnrollmentID, r.Role)) {
          break;
        }
        State copy = s;
        // The small ID ranges make route authority collisions and enrollment mismatches possible.
        // Working on a copy means a refused record leaves `s` untouched.
        if (AddPostJoinRecord(copy, r) && copy.Validate()) s = copy;
        break;
      }
      case 1: {  // issue on an available attempt
        if (s.PostJoinCapabilities.empty()) break;
        size_t i = rng() % s.PostJoinCapabilities.size();
        State copy = s;
        PostJoinCapabilityRecord& r = copy.PostJoinCapabilities.Mutable()[i];
        const bool endpoint = rng() % 2;
        auto& series = endpoint ? r.EndpointAttempts : r.ControllerAttempts;
        const std::string role = endpoint ? "endpoint" : "controller";
        const PostJoinTicketAttempt last = series[series.size() - 1];
        std::vector<PostJoinTicketAttempt> items(series.begin(), series.end());
        // A further attempt needs a consumed issued predecessor whose ticket has expired, room
        // below four attempts and an open capability. With one attempt present, the new one gets
        // generation 2.
        if (last.State == kAttemptConsumedIssued && last.TicketExpiresAtMS < now &&
            items.size() < kMaxPostJoinAttempts && now < r.CapabilityExpiresAtMS) {
          items.push_back(newAvailablePostJoinAttempt(role, items.size() + 1));
        } else if (last.State != kAttemptAvailable || now >= r.CapabilityExpiresAtMS) {
          // Leaves the switch with the copy unused: the last attempt is outstanding or finished
          // for good, or the capability has expired.
          break;
        }
        // Capped by the capability, as a ticket must not outlive it: with 5000 ms left, the ticket
        // gets 5000 and not 30000. The checks above ensure `now` is before the capability's
        // expiry, so the ticket ends in the future.
        const uint64_t expiry = std::min(now + 30000, r.CapabilityExpiresAtMS);
        // In both branches the last entry is the available attempt, and its generation equals the
        // number of entries.
        items.back() = SampleIssuedAttempt(r, role, items.size(), expiry);
        series = List<PostJoinTicketAttempt>(items);
        // The record was edited directly, so its derived data is out of date. Without the rebuild,
        // validation could report a projection mismatch.
        ASSERT_TRUE(rebuildPostJoinProjections(&copy));
        ASSERT_TRUE(copy.Validate()) << copy.Validate().error().Message();
        s = copy;
        break;
      }
      case 2:  // time passes
        // Steps of up to 39999 ms can exceed the 30000 ms ticket lifetime, so some tickets expire
        // and others stay outstanding.
        now += rng() % 40000;
        s.WrittenAtMS = now;
        // The validation after the switch refuses an issued ticket that does not expire after
        // `WrittenAtMS`, so time may not move on without this call.
        s.CollectRetired(now);
        break;
      default:  // a long time passes
        if (rng() % 8 == 0) {
          // Half the retention is 17064000000 ms. One jump is enough to expire open capabilities
          // but keeps their records, and later jumps carry them past retention.
          now += kPostJoinRetentionMS / 2;
          s.WrittenAtMS = now;
          s.CollectRetired(now);
        }
        break;
    }
    ASSERT_TRUE(s.Validate()) << step << ": " << s.Validate().error().Message();
    // With no records the stored quota is in its empty form, which the validation above has
    // already judged, so there is no projection to compare.
    if (s.PostJoinCapabilities.empty()) continue;
    auto fresh = projectPostJoinState(s.PostJoinCapabilities);
    ASSERT_TRUE(fresh);
    // Compares exact encodings, so a null that turned into an empty value would also count as a
    // difference.
    EXPECT_TRUE(canonicalEqual(fresh->CapabilityIndex, s.PostJoinCapabilityIndex));
    EXPECT_TRUE(canonicalEqual(fresh->RouteAuthorityIndex, s.PostJoinRouteAuthorityIndex));
    EXPECT_TRUE(canonicalEqual(fresh->EnrollmentIndex, s.PostJoinEnrollmentIndex));
    EXPECT_TRUE(canonicalEqual(fresh->Quota, s.PostJoinQuota));
  }
}

}  // namespace
}  // namespace cspregistryv2
