#include "companion-e2ee/cspregistryv2/server/post_join_operation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspregistryv2/server/post_join_test_records.h"
#include "companion-e2ee/cspregistryv2/test_expect.h"
#include "companion-e2ee/cspregistryv2/test_records.h"
#include "companion-e2ee/cspwire/envelope.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspregistryv2 {
namespace {

using cspwire::ByteString;
using cspwire::List;
using testing::AddPostJoinRecord;
using testing::ExpectError;
using testing::Filled;
using testing::kNowMS;
using testing::kSampleCapabilityExpiresMS;
using testing::SampleConsumedIssuedAttempt;
using testing::SampleIssuedAttempt;
using testing::SamplePostJoinRecord;
using testing::TrustState;

TEST(PostJoinTicketIssueAttempt, OneOutstandingAndAtMostFour) {
  const PostJoinCapabilityRecord fresh = SamplePostJoinRecord(1, 2);
  struct Case {
    const char* name;
    std::function<void(PostJoinCapabilityRecord&)> change;
    uint64_t now;
    uint64_t want_generation;  // 0: unavailable
  };
  auto consumed_series = [](size_t count) {
    return [count](PostJoinCapabilityRecord& r) {
      std::vector<PostJoinTicketAttempt> a;
      for (uint64_t g = 1; g <= count; ++g) {
        a.push_back(SampleConsumedIssuedAttempt(r, "endpoint", g, kNowMS + g, kNowMS + g + 1));
      }
      r.EndpointAttempts = List<PostJoinTicketAttempt>(a);
    };
  };
  const std::vector<Case> cases = {
      {"fresh", [](auto&) {}, kNowMS, 1},
      {"outstanding ticket",
       [](auto& r) {
         r.EndpointAttempts = List<PostJoinTicketAttempt>(
             {SampleIssuedAttempt(r, "endpoint", 1, kNowMS + 30000)});
       },
       kNowMS + 100, 0},
      {"ticket expired at now", consumed_series(1), kNowMS + 1, 0},
      {"ticket expired before now", consumed_series(1), kNowMS + 2, 2},
      {"fourth after three", consumed_series(3), kNowMS + 10, 4},
      {"fifth never", consumed_series(4), kNowMS + 10, 0},
      {"capability expired", [](auto&) {}, kSampleCapabilityExpiresMS, 0},
      {"no new attempt once the capability expired", consumed_series(1),
       kSampleCapabilityExpiresMS, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PostJoinCapabilityRecord r = fresh;
    c.change(r);
    auto choice = selectPostJoinAttempt(r, "endpoint", c.now);
    if (c.want_generation == 0) {
      ExpectError(choice, ErrPostJoinAttemptUnavailable);
      continue;
    }
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->generation, c.want_generation);
    const auto& series = choice->record.EndpointAttempts;
    EXPECT_EQ(series.size(), c.want_generation);
    EXPECT_EQ(series[series.size() - 1].State, kAttemptAvailable);
    // The other series is untouched.
    EXPECT_TRUE(canonicalEqual(choice->record.ControllerAttempts, r.ControllerAttempts));
  }
}

struct IssueInput {
  postJoinIssueContext context;
  base::Bytes signed_response;
  ServiceRequest request = testing::SampleRequest(kOpPostJoinRendezvousTicket);
};

// A context for the next endpoint ticket of `record` and the signed response that carries it.
IssueInput NextIssue(const PostJoinCapabilityRecord& record, uint64_t now) {
  auto choice = selectPostJoinAttempt(record, "endpoint", now);
  EXPECT_TRUE(choice);
  const uint64_t expiry = now + 30000;
  PostJoinTicketAttempt sample =
      SampleIssuedAttempt(choice->record, "endpoint", choice->generation, expiry);
  IssueInput issue;
  issue.context.record = choice->record;
  issue.context.requesterRole = "endpoint";
  issue.context.generation = choice->generation;
  std::copy(sample.TicketSHA256.begin(), sample.TicketSHA256.end(),
            issue.context.ticketSHA256.begin());
  issue.context.ticketExpiry = expiry;
  issue.signed_response = base::ToBytes(sample.SignedResponse);
  return issue;
}

TEST(PostJoinTicketIssueFinalize, IssuedAttemptStoredWithItsResponse) {
  State s = TrustState();
  const PostJoinCapabilityRecord r = SamplePostJoinRecord(1, 2);
  IssueInput issue = NextIssue(r, kNowMS);
  ASSERT_TRUE(finalizePostJoinIssue(&s, issue.signed_response, &issue.context, issue.request));
  ASSERT_EQ(s.PostJoinCapabilities.size(), 1u);
  const PostJoinTicketAttempt& a = s.PostJoinCapabilities[0].EndpointAttempts[0];
  EXPECT_EQ(a.State, kAttemptIssued);
  EXPECT_EQ(a.WinnerRequestID, issue.request.RequestID);
  EXPECT_EQ(a.SignedResponse, ByteString(issue.signed_response));
  EXPECT_EQ(a.SignedResponseSHA256, ByteString(primitives::Sha256(issue.signed_response)));
  EXPECT_EQ(a.TicketExpiresAtMS, kNowMS + 30000);
  EXPECT_EQ(s.PostJoinQuota.Records, 1u);
  ASSERT_TRUE(EncodeState(s));

  // The ticket expires; the next request of the role gets generation 2 on the stored record.
  s.CollectRetired(kNowMS + 30001);
  s.WrittenAtMS = kNowMS + 30001;
  IssueInput second = NextIssue(s.PostJoinCapabilities[0], kNowMS + 30001);
  EXPECT_EQ(second.context.generation, 2u);
  second.request.RequestID = Filled(32, 0x77);
  ASSERT_TRUE(finalizePostJoinIssue(&s, second.signed_response, &second.context, second.request));
  EXPECT_EQ(s.PostJoinCapabilities[0].EndpointAttempts.size(), 2u);
  EXPECT_TRUE(s.Validate()) << s.Validate().error().Message();
}

TEST(PostJoinTicketIssueFinalize, RefusalsLeaveTheStateAlone) {
  const PostJoinCapabilityRecord r = SamplePostJoinRecord(1, 2);
  struct Case {
    const char* name;
    std::function<void(State&, IssueInput&)> change;
    const base::Error* want;
  };
  const std::vector<Case> cases = {
      {"stored record changed",
       [&](State& s, IssueInput&) {
         PostJoinCapabilityRecord other = r;
         other.CapabilitySHA256 = Filled(32, 0x66);
         ASSERT_TRUE(AddPostJoinRecord(s, other));
       },
       &ErrPostJoinCapabilityChanged},
      {"attempt issued meanwhile",
       [&](State& s, IssueInput& issue) {
         PostJoinCapabilityRecord issued = r;
         issued.EndpointAttempts = List<PostJoinTicketAttempt>(
             {SampleIssuedAttempt(r, "endpoint", 1, kNowMS + 30000)});
         ASSERT_TRUE(AddPostJoinRecord(s, issued));
         issue.context.record = issued;
       },
       &ErrPostJoinAttemptUnavailable},
      {"generation not the series' length",
       [](State&, IssueInput& issue) { issue.context.generation = 2; }, &ErrPostJoinAttemptChanged},
      {"unknown requester role",
       [](State&, IssueInput& issue) { issue.context.requesterRole = "relay"; },
       &ErrPostJoinAttemptChanged},
      {"an unavailable answer",
       [](State&, IssueInput& issue) {
         cspwire::Envelope env;
         ASSERT_TRUE(cspwire::UnmarshalExact(issue.signed_response, env));
         ServiceResponseBody body;
         ASSERT_TRUE(cspwire::UnmarshalExact(env.Body, body));
         body.Status = std::string(kStatusUnavailable);
         env.Body = *cspwire::MarshalExact(body);
         issue.signed_response = *cspwire::MarshalExact(env);
       },
       &ErrPostJoinResponse},
      {"ticket expiring at the last write",
       [](State& s, IssueInput&) { s.WrittenAtMS = kNowMS + 30000; }, &ErrPostJoinIssuedState},
      {"state without post-Join trust", [](State& s, IssueInput&) { s.RegistryEndpointIDs = {}; },
       &ErrPostJoinIssuedState},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State s = TrustState();
    IssueInput issue = NextIssue(r, kNowMS);
    c.change(s, issue);
    const base::Bytes before = *cspwire::MarshalExact(s);
    ExpectError(finalizePostJoinIssue(&s, issue.signed_response, &issue.context, issue.request),
                c.want);
    EXPECT_EQ(*cspwire::MarshalExact(s), before);
  }
  IssueInput issue = NextIssue(r, kNowMS);
  ExpectError(finalizePostJoinIssue(nullptr, issue.signed_response, &issue.context, issue.request),
              ErrPostJoinIssueContext);
  State s = TrustState();
  ExpectError(finalizePostJoinIssue(&s, issue.signed_response, nullptr, issue.request),
              ErrPostJoinIssueContext);
}

csppostjoin::ArtifactServiceAuthority TrustAuthority(const State& s) {
  csppostjoin::ArtifactServiceAuthority a;
  a.Domain = std::string(csppostjoin::kArtifactServiceAuthorityDomain);
  a.Audience = cspidentity::Realm(s.RelayTrust.Audience);
  a.ArtifactRootEpoch = s.RelayTrust.ArtifactRootEpoch;
  a.ArtifactRootKeyID = s.RelayTrust.ArtifactRootKeyID;
  a.ArtifactUpdateSHA256 = s.RelayTrust.ArtifactUpdateSHA256;
  a.ArtifactBuildID = Filled(32, 0x3A);
  a.ArtifactChannel = "test";
  a.RegistryBundleRevision = s.RelayTrust.RegistryBundleRevision;
  a.RegistryBundleSHA256 = s.RelayTrust.RegistryBundleSHA256;
  a.PreferredRegistryKeyID = s.RelayTrust.PreferredRegistryKeyID;
  a.ServiceManifestRevision = s.RelayTrust.ServiceManifestRevision;
  a.ServiceManifestSHA256 = s.RelayTrust.ServiceManifestSHA256;
  a.RegistryEndpointID = s.RegistryEndpointIDs[0];
  a.RelayEndpointID = s.RelayEndpointIDs[0];
  return a;
}

TEST(PostJoinTicketIssueTrust, AuthorityMustNameTheCurrentTrust) {
  const State s = TrustState();
  struct Case {
    const char* name;
    std::function<void(csppostjoin::ArtifactServiceAuthority&, State&)> change;
    bool want;
  };
  const std::vector<Case> cases = {
      {"current", [](auto&, auto&) {}, true},
      {"older manifest", [](auto& a, auto&) { a.ServiceManifestRevision -= 1; }, false},
      {"another update", [](auto& a, auto&) { a.ArtifactUpdateSHA256 = Filled(32, 1); }, false},
      {"another Registry key", [](auto& a, auto&) { a.PreferredRegistryKeyID = Filled(32, 1); },
       false},
      {"unknown Registry endpoint", [](auto& a, auto&) { a.RegistryEndpointID = Filled(32, 1); },
       false},
      {"unknown Relay endpoint", [](auto& a, auto&) { a.RelayEndpointID = Filled(32, 1); },
       false},
      {"Relay endpoint other than the bound security node",
       [](auto&, State& st) { st.currentSecurityNodeID.fill(0x5A); }, false},
      {"the bound security node",
       [](auto& a, State& st) {
         st.currentSecurityNodeID.fill(0x5A);
         a.RelayEndpointID = Filled(32, 0x5A);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State st = s;
    csppostjoin::ArtifactServiceAuthority a = TrustAuthority(s);
    c.change(a, st);
    EXPECT_EQ(artifactAuthorityMatchesCurrentTrust(a, st), c.want);
  }
}

TEST(PostJoinTicketIssueRecord, NewRecordFromAProjection) {
  const State s = TrustState();
  csppostjoin::RegistryCapabilityProjection p;
  p.Authority = TrustAuthority(s);
  p.Digest.fill(0x32);
  csppostjoin::RouteCapabilityBody& b = p.Body;
  b.Audience = cspidentity::Realm(std::string(testing::kAudience));
  b.RouteAuthorityID = Filled(32, 0x33);
  b.Role = "status2_normal_retry";
  b.EnrollmentID = Filled(32, 0x41);
  b.ParentConnectionInfoID = Filled(32, 0x42);
  b.ParentEnvelopeSHA256 = Filled(32, 0x43);
  b.AttachmentID = Filled(32, 0x44);
  b.EnrollmentContextSHA256 = Filled(32, 0x45);
  b.AgentBindingSHA256 = Filled(32, 0x46);
  b.CompanionBindingSHA256 = Filled(32, 0x47);
  b.ExpiresAtMS = kNowMS + 120000;
  auto record = newPostJoinCapabilityRecord(p);
  ASSERT_TRUE(record) << record.error().Message();
  EXPECT_EQ(record->CapabilitySHA256, ByteString(Filled(32, 0x32)));
  EXPECT_EQ(record->ArtifactAuthoritySHA256,
            ByteString(*csppostjoin::ArtifactServiceAuthorityDigest(p.Authority)));
  EXPECT_EQ(record->Role, "status2_normal_retry");
  EXPECT_EQ(record->CapabilityExpiresAtMS, kNowMS + 120000);
  EXPECT_EQ(record->EndpointAttempts[0].State, kAttemptAvailable);
  EXPECT_EQ(record->ControllerAttempts[0].RequesterRole, "controller");

  b.ExpiresAtMS = 0;
  ExpectError(newPostJoinCapabilityRecord(p), ErrPostJoinRecord);
  p.Authority.ArtifactBuildID = Filled(3, 1);
  EXPECT_FALSE(newPostJoinCapabilityRecord(p));
}

}  // namespace
}  // namespace cspregistryv2
