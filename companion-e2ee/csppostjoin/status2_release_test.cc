/*
 * Tests the status-2 records, the agent's verification of a release, the handle that results, and
 * the Registry's separate check of the same release. One scenario is shared by the suite, while
 * the route set and the signed answer are made afresh for each test. Most cases change one thing
 * in a valid answer and compare the error text, where an empty string means success. The agent's
 * refusals share one text, so a case must break just the rule it is named after to be useful.
 */
#include "companion-e2ee/csppostjoin/status2_release.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "base/primitives/hash.h"
#include "companion-e2ee/csppostjoin/registry_capability.h"
#include "companion-e2ee/csppostjoin/test_fixture.h"

namespace csppostjoin {
namespace {

using testing::Scenario;
using testing::Status2Answer;
using testing::Text;

// The scenario is built once and read as const, so tests do not affect one another; those that
// need changes edit copies of the answer.
class Status2ReleaseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { scenario_ = new Scenario(testing::MakeScenario()); }
  static void TearDownTestSuite() { delete scenario_; }
  void SetUp() override {
    const Scenario& s = *scenario_;
    auto prepared = prepareReceivedRouteSet(s.consent, s.agent, s.companion, s.snapshot, s.d.Now());
    // A fatal failure in SetUp makes the framework skip the test body, so tests can rely on a
    // prepared route set.
    ASSERT_TRUE(prepared) << Text(prepared);
    route_set_ = *prepared;
    // Issued 1000 ms after the route began to wait and expiring at 61000 ms, so the release lives
    // for 60000 ms, half the allowed maximum.
    answer_ = testing::MakeStatus2Answer(s, Waiting(), Waiting() + 1000, Waiting() + 61000);
  }

  // Placed 2000 ms after the capability's issue, so a case can step back 1 ms from here and still
  // be later than that issue.
  uint64_t Waiting() const { return scenario_->caps.retry.IssuedAtMS + 2000; }
  // Hashes the complete signed envelope, which is how the release and the route set identify the
  // capability.
  Digest RetryDigest() const { return primitives::Sha256(scenario_->retry_envelope); }
  base::Result<PreparedStatus2Reconciliation> Prepare(const Status2Answer& a) const {
    return PrepareVerifiedStatus2Reconciliation(route_set_, a.core, RetryDigest(), a.release,
                                                a.observation);
  }
  std::string Verify(const Status2Answer& a) const {
    return Text(
        VerifyStatus2Reconciliation(route_set_, a.core, RetryDigest(), a.release, a.observation));
  }

  static Scenario* scenario_;
  PreparedRouteSet route_set_;
  Status2Answer answer_;
};

Scenario* Status2ReleaseTest::scenario_ = nullptr;

// Covers the field rules that the decoders apply to a record alone, before it is compared with a
// capability or a release.
TEST_F(Status2ReleaseTest, CoreAndObservationRecords) {
  struct CoreCase {
    const char* name;
    std::function<void(companionpostjoin::Status2Core&)> edit;
  };
  const CoreCase core_cases[] = {
      {"status 1", [](auto& c) { c.Status = 1; }},
      {"a 32-byte transcript", [](auto& c) { c.PrimaryTranscriptSHA512 = base::Bytes(32, 1); }},
      {"version 2", [](auto& c) { c.Version = 2; }},
  };
  // The unedited core must pass first; otherwise the refusals below would prove nothing about the
  // edits.
  EXPECT_TRUE(DecodeStatus2ReconciliationCore(answer_.core));
  for (const CoreCase& c : core_cases) {
    // Copied for each case so that one edit does not carry over into the next.
    auto core = answer_.core_record;
    c.edit(core);
    EXPECT_EQ(Text(DecodeStatus2ReconciliationCore(companionpostjoin::Encode(core))),
              "status-2 reconciliation core rejected")
        << c.name;
  }
  // The header is 3 bytes and announces 0x03FE = 1022 bytes of content, so the total is 1025, one
  // more than the 1024-byte bound on a core.
  base::Bytes big = {0x59, 0x03, 0xFE};  // a byte string that makes 1025 bytes in all
  big.resize(1025, 0);
  EXPECT_EQ(Text(DecodeStatus2ReconciliationCore(big)), "status-2 reconciliation core rejected");

  struct ObservationCase {
    const char* name;
    std::function<void(companionpostjoin::WaitingObservation&)> edit;
  };
  // Waiting exactly at the expiry is refused, so the comparison is strict. The role case uses a
  // near miss of the accepted "status2_normal_retry".
  const ObservationCase observation_cases[] = {
      {"effect generation 0", [](auto& o) { o.EffectGeneration = 0; }},
      {"a zero route handle", [](auto& o) { o.RouteHandle = base::Bytes(32, 0); }},
      {"waiting at the route's expiry", [](auto& o) { o.WaitingAtMS = o.RouteExpiresAtMS; }},
      {"another role", [](auto& o) { o.Role = "status2_retry"; }},
  };
  auto decoded = DecodeWaitingObservation(answer_.observation);
  ASSERT_TRUE(decoded) << Text(decoded);
  // Encoding the decoded record must give back the same bytes, because a release refers to an
  // observation by the hash of its encoding.
  EXPECT_EQ(*EncodeWaitingObservation(*decoded), answer_.observation);
  for (const ObservationCase& c : observation_cases) {
    auto observation = answer_.observation_record;
    c.edit(observation);
    EXPECT_EQ(Text(DecodeWaitingObservation(companionpostjoin::Encode(observation))),
              "post-Join waiting observation rejected")
        << c.name;
  }
}

// Uses bare bodies without an envelope or signature, since the lifetime rule belongs to the body
// decoder.
TEST_F(Status2ReleaseTest, ReleaseBodyLifetime) {
  struct Case {
    const char* name;
    uint64_t issued, expires;
    bool accepted;
  };
  const uint64_t t = Waiting();
  // The limit itself is allowed and 1 ms more is not; a release that expires at its issue time has
  // no lifetime and is refused.
  const Case cases[] = {
      {"120000 ms", t, t + 120000, true},
      {"120001 ms", t, t + 120001, false},
      {"issued at its expiry", t, t, false},
  };
  for (const Case& c : cases) {
    auto body = answer_.release_record;
    body.IssuedAtMS = c.issued;
    body.ExpiresAtMS = c.expires;
    EXPECT_EQ(Text(decodeStatus2RouteReleaseBody(companionpostjoin::Encode(body))),
              c.accepted ? "" : "status-2 route release body rejected")
        << c.name;
  }
}

// Checks the binding at its edges. Both window limits are tried at the exact value and 1 ms beyond
// it, so a change from an inclusive to a strict comparison, or the reverse, fails a case.
TEST_F(Status2ReleaseTest, ReleaseAgainstTheRouteSet) {
  const Scenario& s = *scenario_;
  const uint64_t waiting = Waiting();
  // The capability's expiry serves as the route's, because verification requires the observation
  // to state the same value.
  const uint64_t route_expiry = s.caps.retry.ExpiresAtMS;
  struct Case {
    const char* name;
    std::function<void(Status2Answer&)> edit;
    const char* want;
  };
  // Cases that edit a field of the release or observation sign the answer again, so a stale
  // signature is not the reason for the refusal. The two that flip a byte do not, which leaves the
  // release naming the digest of the unchanged bytes.
  const Case cases[] = {
      {"as signed", nullptr, ""},
      {"issued when the route started to wait",
       [&](auto& a) {
         a.release_record.IssuedAtMS = waiting;
         a.Resign(s);
       },
       ""},
      {"expiring with the route",
       [&](auto& a) {
         a.release_record.ExpiresAtMS = route_expiry;
         a.Resign(s);
       },
       ""},
      {"issued 1 ms before the route waited",
       [&](auto& a) {
         a.release_record.IssuedAtMS = waiting - 1;
         a.Resign(s);
       },
       "status-2 release graph rejected"},
      {"expiring 1 ms after the route",
       [&](auto& a) {
         a.release_record.ExpiresAtMS = route_expiry + 1;
         a.Resign(s);
       },
       "status-2 release graph rejected"},
      {"an observation whose route expires 1 ms later",
       [&](auto& a) {
         a.observation_record.RouteExpiresAtMS += 1;
         a.Resign(s);
       },
       "status-2 release graph rejected"},
      {"an observation of the primary route",
       [&](auto& a) {
         // An otherwise proper observation, but made for the primary capability, so its role and
         // capability digest do not fit the retry.
         a.observation_record =
             companionpostjoin::ObserveWaiting(s.caps.primary, s.primary_envelope, 1, waiting);
         a.Resign(s);
       },
       "status-2 release graph rejected"},
      {"signed by another key",
       [](auto& a) {
         // The record is unchanged and its binding still holds, so the signature is what fails.
         a.release =
             companionpostjoin::PostJoinSigner(base::Bytes(32, 0x99)).SignRelease(a.release_record);
       },
       "status-2 release graph rejected"},
      {"one byte of the core changed", [](auto& a) { a.core[40] ^= 1; },
       "status-2 release graph rejected"},
      {"one byte of the observation changed", [](auto& a) { a.observation[60] ^= 1; },
       "status-2 release graph rejected"},
      {"a release that names another capability",
       [&](auto& a) {
         // Signed by the right signer, so the refusal comes from the digest and not from the
         // signature.
         a.release_record.RetryCapabilitySHA256 = primitives::Sha256(s.primary_envelope);
         a.release = s.signer->SignRelease(a.release_record);
       },
       "status-2 release graph rejected"},
  };
  for (const Case& c : cases) {
    Status2Answer a = answer_;
    // The first case has no edit, and calling an empty std::function would throw.
    if (c.edit) c.edit(a);
    EXPECT_EQ(Verify(a), c.want) << c.name;
  }
  // Kept in a variable because the shortened span below points into it.
  const Digest digest = RetryDigest();
  // A 31-byte digest fails the length check, which reports verification as unavailable before
  // digests are compared.
  EXPECT_EQ(Text(PrepareVerifiedStatus2Reconciliation(route_set_, answer_.core,
                                                      base::ByteSpan(digest).first(31),
                                                      answer_.release, answer_.observation)),
            "status-2 reconciliation verification unavailable");
  // This one has the right length but belongs to the primary capability, so it passes the length
  // check and fails the comparison.
  EXPECT_EQ(Text(PrepareVerifiedStatus2Reconciliation(route_set_, answer_.core,
                                                      primitives::Sha256(s.primary_envelope),
                                                      answer_.release, answer_.observation)),
            "status-2 retry capability rejected");
  // A default-constructed route set is not present, and that is found before its contents are
  // read.
  EXPECT_EQ(Text(PrepareVerifiedStatus2Reconciliation(PreparedRouteSet(), answer_.core, digest,
                                                      answer_.release, answer_.observation)),
            "status-2 reconciliation verification unavailable");
}

// Checks what a callback receives, what remains of it afterwards, and that the handle cannot be
// turned into bytes or filled from them.
TEST_F(Status2ReleaseTest, HandleLendsWipedCopiesAndIsNoRecord) {
  auto handle = Prepare(answer_);
  ASSERT_TRUE(handle) << Text(handle);
  // Copies of the lent views are kept past the callback on purpose, so that the test can look at
  // the storage once the loan is over.
  std::optional<LentBytes> kept[4];
  ASSERT_TRUE(handle->WithExtension([&](const LentBytes& core, const LentBytes& digest,
                                        const LentBytes& release, const LentBytes& observation) {
    EXPECT_EQ(base::ToBytes(core), answer_.core);
    EXPECT_EQ(base::ToBytes(digest), base::ToBytes(RetryDigest()));
    EXPECT_EQ(base::ToBytes(release), answer_.release);
    EXPECT_EQ(base::ToBytes(observation), answer_.observation);
    kept[0] = core, kept[1] = digest, kept[2] = release, kept[3] = observation;
    return base::Ok();
  }));
  for (const auto& k : kept) {
    ASSERT_TRUE(k);
    // The size stays as it was and the contents read as zeros, so a view kept too long reveals no
    // material.
    EXPECT_EQ(base::ToBytes(*k), base::Bytes(k->size(), 0));
  }

  EXPECT_EQ(Text(handle->MarshalCBOR()), "status-2 reconciliation authority is not serializable");
  // Copied before the original is emptied; both share one state, and emptying drops just the one
  // reference.
  PreparedStatus2Reconciliation other_holder = *handle;
  EXPECT_EQ(Text(handle->UnmarshalCBOR(answer_.core)),
            "status-2 reconciliation authority is not deserializable");
  auto unused = [](const LentBytes&, const LentBytes&, const LentBytes&, const LentBytes&) {
    return base::Ok();
  };
  // The refused call above still emptied the handle, so it now behaves like a default-constructed
  // one.
  EXPECT_EQ(Text(handle->WithExtension(unused)), "status-2 reconciliation extension unavailable");
  // Only the handle it was called on is emptied.
  EXPECT_TRUE(other_holder.WithExtension(unused));
}

// Covers both later steps of the retry: lending the capability and release together, and matching
// a relay ticket against the verified release.
TEST_F(Status2ReleaseTest, RetryControllerMaterialAndTicket) {
  auto handle = Prepare(answer_);
  ASSERT_TRUE(handle) << Text(handle);
  std::optional<LentBytes> kept_release, kept_capability;
  ASSERT_TRUE(handle->WithRetryControllerMaterial(
      route_set_, [&](const LentBytes& capability, const RegistryCapabilityProjection& projection,
                      const LentBytes& release) {
        // The capability is lent as its complete signed envelope, while its decoded role is
        // available through the projection.
        EXPECT_EQ(base::ToBytes(capability), scenario_->retry_envelope);
        EXPECT_EQ(projection.Body.Role, "status2_normal_retry");
        EXPECT_EQ(base::ToBytes(release), answer_.release);
        kept_release = release;
        kept_capability = capability;
        return base::Ok();
      }));
  // The release is lent by the handle and the capability through the route set; both must be
  // zeroed by the time the call returns.
  EXPECT_EQ(base::ToBytes(*kept_release), base::Bytes(answer_.release.size(), 0));
  EXPECT_EQ(base::ToBytes(*kept_capability), base::Bytes(scenario_->retry_envelope.size(), 0));

  // Another Join's route set: verified again, refused, the callback never called.
  Scenario other = testing::MakeScenario({.seed = 28});
  auto other_set = prepareReceivedRouteSet(other.consent, other.agent, other.companion,
                                           other.snapshot, other.d.Now());
  ASSERT_TRUE(other_set) << Text(other_set);
  // Shows that verification runs before the callback, which an error returned afterwards would not
  // prove.
  bool called = false;
  EXPECT_EQ(Text(handle->WithRetryControllerMaterial(
                *other_set,
                [&](const LentBytes&, const RegistryCapabilityProjection&, const LentBytes&) {
                  called = true;
                  return base::Ok();
                })),
            "status-2 retry controller material rejected");
  EXPECT_FALSE(called);

  const auto& r = scenario_->caps.retry;
  // The ticket must name the hash of the whole release envelope, equal to the digest the handle
  // stored when it verified the release.
  const Digest release = primitives::Sha256(answer_.release);
  EXPECT_TRUE(handle->ValidateRetryControllerRelayTicketBinding(
      route_set_, r.RouteAuthorityID, r.RouteHandle, RetryDigest(), r.AgentBindingSHA256,
      r.CompanionBindingSHA256, release, 1));
  // An empty release digest gets past the handle's own checks and is refused by the route set,
  // hence the different error text.
  EXPECT_EQ(Text(handle->ValidateRetryControllerRelayTicketBinding(
                route_set_, r.RouteAuthorityID, r.RouteHandle, RetryDigest(), r.AgentBindingSHA256,
                r.CompanionBindingSHA256, {}, 1)),
            "post-Join retry Relay ticket binding rejected");
  // Without state there is no release digest to compare with, so the handle refuses even a ticket
  // whose values are all correct.
  EXPECT_EQ(Text(PreparedStatus2Reconciliation().ValidateRetryControllerRelayTicketBinding(
                route_set_, r.RouteAuthorityID, r.RouteHandle, RetryDigest(), r.AgentBindingSHA256,
                r.CompanionBindingSHA256, release, 1)),
            "status-2 retry controller binding unavailable");
}

// Unlike the agent's verification, this one takes the current time as an argument and holds the
// release to its own window.
TEST_F(Status2ReleaseTest, RegistryVerifiesTheReleaseAtItsOwnTime) {
  const Scenario& s = *scenario_;
  auto retry = VerifyRegistryCapability(s.retry_envelope, s.companion.IdentityKey);
  ASSERT_TRUE(retry) << Text(retry);
  const uint64_t issued = answer_.release_record.IssuedAtMS;
  const uint64_t expires = answer_.release_record.ExpiresAtMS;
  struct Case {
    const char* name;
    uint64_t now;
    bool accepted;
  };
  // Both ends of the window are inclusive: a release is still accepted at the very millisecond of
  // its expiry and refused 1 ms later.
  const Case cases[] = {
      {"at its issue", issued, true},
      {"at its expiry", expires, true},
      {"1 ms before its issue", issued - 1, false},
      {"1 ms after its expiry", expires + 1, false},
  };
  for (const Case& c : cases) {
    auto digest =
        VerifyRegistryRetryRelease(answer_.release, *retry, s.companion.IdentityKey, c.now);
    EXPECT_EQ(Text(digest), c.accepted ? "" : "Registry retry release binding rejected") << c.name;
    // The returned digest covers the release envelope, so it agrees with the one a ticket is
    // checked against.
    if (digest) EXPECT_EQ(*digest, primitives::Sha256(answer_.release)) << c.name;
  }

  // A release outliving the capability, inside its own window.
  auto late = answer_.release_record;
  late.ExpiresAtMS = s.caps.retry.ExpiresAtMS + 1;
  // With the capability expiring at E, the release runs from E - 999 to E + 1 and is checked at E
  // - 999. The time is inside both windows, so the refusal comes from the release ending 1 ms
  // after the capability.
  late.IssuedAtMS = late.ExpiresAtMS - 1000;
  EXPECT_EQ(Text(VerifyRegistryRetryRelease(s.signer->SignRelease(late), *retry,
                                            s.companion.IdentityKey, late.IssuedAtMS)),
            "Registry retry release binding rejected");
  auto other_capability = answer_.release_record;
  // Properly signed and in time, so just the named capability is wrong.
  other_capability.RetryCapabilitySHA256 = primitives::Sha256(s.primary_envelope);
  EXPECT_EQ(Text(VerifyRegistryRetryRelease(s.signer->SignRelease(other_capability), *retry,
                                            s.companion.IdentityKey, issued)),
            "Registry retry release binding rejected");
  // A valid key that is not the signer, and a release signed by another key.
  EXPECT_EQ(Text(VerifyRegistryRetryRelease(answer_.release, *retry, s.agent.IdentityKey, issued)),
            "Registry retry release rejected");
  companionpostjoin::PostJoinSigner other(base::Bytes(32, 0x99));
  // Here the right key is passed and the signature does not match it, which has an error of its
  // own, unlike a wrong key.
  EXPECT_EQ(Text(VerifyRegistryRetryRelease(other.SignRelease(answer_.release_record), *retry,
                                            s.companion.IdentityKey, issued)),
            "Registry retry release signature rejected");
  // The primary capability is genuine and verified under the same key, but a retry release cannot
  // be used with it.
  auto primary = VerifyRegistryCapability(s.primary_envelope, s.companion.IdentityKey);
  ASSERT_TRUE(primary);
  EXPECT_EQ(
      Text(VerifyRegistryRetryRelease(answer_.release, *primary, s.companion.IdentityKey, issued)),
      "Registry retry release capability rejected");
  // A default-constructed capability was never verified and is refused even though the release
  // itself is valid.
  EXPECT_EQ(Text(VerifyRegistryRetryRelease(answer_.release, RegistryVerifiedCapability(),
                                            s.companion.IdentityKey, issued)),
            "Registry retry release rejected");
}

TEST_F(Status2ReleaseTest, RegistryProjectionIsACopyOfTheCapability) {
  const Scenario& s = *scenario_;
  // The envelope is genuine, but the key is the agent's and not that of the Companion that signed
  // it.
  EXPECT_EQ(Text(VerifyRegistryCapability(s.primary_envelope, s.agent.IdentityKey)),
            "Registry capability verification rejected");
  EXPECT_EQ(Text(RegistryVerifiedCapability().Projection()),
            "Registry capability authority unavailable");
  auto capability = VerifyRegistryCapability(s.primary_envelope, s.companion.IdentityKey);
  ASSERT_TRUE(capability);
  auto projection = capability->Projection();
  ASSERT_TRUE(projection) << Text(projection);
  EXPECT_EQ(projection->Digest, primitives::Sha256(s.primary_envelope));
  // The authorities are compared by their encodings, which covers their encoded fields in one
  // step.
  EXPECT_EQ(companionpostjoin::Encode(projection->Authority),
            companionpostjoin::Encode(s.issue.authority));
  // Changes one byte of the returned projection; the next projection must still show the original
  // handle, so a caller cannot alter a verified capability through what it was given.
  projection->Body.RouteHandle.Mutable()[0] ^= 1;
  EXPECT_EQ(base::ToBytes(capability->Projection()->Body.RouteHandle),
            base::ToBytes(s.caps.primary.RouteHandle));
}

}  // namespace
}  // namespace csppostjoin
