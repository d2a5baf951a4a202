// The post-Join ticket issue through the engine, on the signed test deployment, at times the
// test sets.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspregistrytrust/registry_trust_bundle.h"
#include "companion-e2ee/cspregistryv2/post_join_ticket.h"
#include "companion-e2ee/cspregistryv2/server/engine.h"
#include "companion-e2ee/cspregistryv2/server/post_join_test_records.h"
#include "companion-e2ee/cspregistryv2/server/post_join_world.h"
#include "companion-e2ee/cspregistryv2/server/test_support.h"
#include "companion-e2ee/cspwire/exact.h"
#include "testing/registry/registry_fixtures.h"
#include "testing/registry/test_key_custody.h"

namespace cspregistryv2 {
namespace {

using cspwire::ByteString;
using cspwire::List;
using testing::PostJoinAsk;
using testing::PostJoinClient;
using testing::PostJoinWorld;

// Takes the first 32 bytes of the test key's secret as the seed, so the custody signs with the
// same key that the world publishes.
primitives::Ed25519KeyPair KeyPairOf(const trust::TestKey& key) {
  std::array<uint8_t, 32> seed;
  std::copy_n(key.secret.data(), 32, seed.begin());
  return *primitives::Ed25519KeyPairFromSeed(seed);
}

// An engine over the world's Registry state in memory, a client on the test's clock, and the
// Companion and the agent registered through challenge and commit.
class Issue {
 public:
  // The edit runs on the fresh state before it is encoded, so the engine meets the change as
  // stored data. Both registrations then go through the engine, which means an edited state must
  // still allow them, and their challenges are already in the store when a test begins.
  explicit Issue(const std::function<void(State&)>& edit_state = nullptr)
      : custody_(KeyPairOf(world.registry_key)), now(world.now_ms) {
    State state = world.FreshState();
    if (edit_state) edit_state(state);
    auto encoded = EncodeState(state);
    // ADD_FAILURE does not stop the constructor, so an unencodable state goes on as an empty store
    // and later failures may follow from this one.
    if (!encoded) ADD_FAILURE() << encoded.error().Message();
    store = std::make_shared<testing::MemoryStore>(encoded ? *encoded : base::Bytes{});
    EngineSettings settings;
    settings.storage = NewWholeStateStorage(store);
    settings.audience = world.audience();
    settings.not_before = registry::FromUnixMS(1);
    settings.not_after = registry::FromUnixMS(world.now_ms + trust::kDayMS);
    settings.authority =
        custody_.NewAuthority(settings.audience, settings.not_before, settings.not_after);
    settings.public_key = base::ToBytes(custody_.public_key());
    settings.random = &random_;
    settings.log = [](const std::string&) {};
    engine = *Engine::New(std::move(settings));
    client = std::make_unique<PostJoinClient>(
        world,
        [this](base::ByteSpan raw) -> std::optional<base::Bytes> {
          // The clock is read through this at each call, so a test moves time simply by assigning
          // now, and both the client and the engine follow.
          auto answer = engine->executeSourceAdmittedMode(raw, {.receipt_ms = now});
          if (!answer) {
            ADD_FAILURE() << answer.error().Message();
            return std::nullopt;
          }
          return *answer;
        },
        [this] { return now; });
    EXPECT_TRUE(client->Register(world.companion));
    EXPECT_TRUE(client->Register(world.agent));
  }

  // Decodes a new copy each time. A State taken earlier does not show later writes.
  State Stored() const { return *DecodeState(store->encoded()); }

  // The attempts of the world's record for `route_role` as stored; none without a record.
  List<PostJoinTicketAttempt> Attempts(std::string_view requester_role,
                                       std::string_view route_role = "primary_login") const {
    // Any role other than "endpoint" selects the controller's attempts, so a misspelt role is not
    // noticed here.
    State s = Stored();
    auto found = findPostJoinCapability(s.PostJoinCapabilities, world.audience(),
                                        world.issue.enrollment.EnrollmentID, route_role);
    if (!found) return {};
    return requester_role == "endpoint" ? found->record.EndpointAttempts
                                        : found->record.ControllerAttempts;
  }

  // Covers the registration challenges too, and is true for a state with no challenges at all.
  bool AllChallengesConsumed() const {
    for (const ChallengeRecord& c : Stored().Challenges) {
      if (c.State != kChallengeConsumed) return false;
    }
    return true;
  }

  // Declared before the private members and the clock because custody_ and now are initialised
  // from it. random_ likewise precedes engine, which is given a pointer to it, so the engine is
  // destroyed first.
  PostJoinWorld world;

 private:
  registry::TestKeyCustody custody_;
  base::FakeRandom random_{11};

 public:
  uint64_t now;
  std::shared_ptr<testing::MemoryStore> store;
  std::unique_ptr<Engine> engine;
  std::unique_ptr<PostJoinClient> client;
};

// The ticket an "ok" answer carries, its signature checked under the Registry key.
PostJoinRelayTicketBody TicketOf(const Issue& f, const ServiceResponseBody& body) {
  // On a decoding failure this records the failure and returns an empty body; the caller's checks
  // on the fields then fail as well.
  auto decoded = decodePostJoinSuccess(body.Result);
  EXPECT_TRUE(decoded);
  if (!decoded) return {};
  const auto key_id =
      *cspregistrytrust::RegistrySigningKeyID(f.world.audience(), f.world.registry_key.public_key);
  EXPECT_TRUE(verifyPostJoinTicketSignature(decoded->Success.SignedTicket, key_id,
                                            f.world.registry_key.public_key));
  return decoded->TicketBody;
}

TEST(PostJoinTicketIssue, EndpointAndControllerEachReceiveASignedTicket) {
  Issue f;
  for (const char* role : {"endpoint", "controller"}) {
    SCOPED_TRACE(role);
    const int writes = f.store->writes();
    // AskTicket obtains a challenge through the engine, which writes to the store itself. Those
    // writes are counted apart so that the check below sees only what the ticket cost.
    base::Bytes raw = f.client->AskTicket({.requester_role = role});
    const int challenge_writes = f.store->writes() - writes;
    auto response = f.engine->executeSourceAdmittedMode(raw, {.receipt_ms = f.now});
    ASSERT_TRUE(response);
    // Sends the same bytes a second time. This is a repeat, so it yields the stored answer and
    // adds no write; the count below covers both calls.
    ServiceResponseBody body = f.client->Send(raw);
    ASSERT_EQ(body.Status, kStatusOK);
    PostJoinRelayTicketBody t = TicketOf(f, body);
    EXPECT_EQ(t.Domain, "TW post-Join Relay ticket v1");
    EXPECT_EQ(t.RequesterRole, role);
    EXPECT_EQ(t.RouteRole, "primary_login");
    EXPECT_EQ(t.Generation, 1u);
    EXPECT_EQ(t.IssuedAtMS, f.now);
    // The ticket's own lifetime and that of a challenge issued in the same millisecond are both
    // 30000 ms, so the two bounds coincide here.
    EXPECT_EQ(t.ExpiresAtMS, f.now + 30000);
    EXPECT_TRUE(t.RetryReleaseSHA256.IsNull());
    EXPECT_EQ(base::ToBytes(t.RouteAuthorityID), base::Bytes(32, 0x11));
    PostJoinRendezvousRequest payload;
    ASSERT_TRUE(cspwire::UnmarshalExact(ParseRequest(raw)->Payload, payload));
    EXPECT_EQ(base::ToBytes(t.ProofSHA256), base::ToBytes(payload.ProofSHA256));

    // Issued in the same write as the answer's idempotency record: one write for the ticket.
    EXPECT_EQ(f.store->writes() - writes, challenge_writes + 1);
    State s = f.Stored();
    const IdempotencyRecord* kept =
        findIdempotency(s, f.world.audience(), ParseRequest(raw)->RequestID);
    ASSERT_NE(kept, nullptr);
    // The idempotency record and the attempt must both hold the very bytes that were sent, not a
    // response signed anew.
    EXPECT_EQ(base::ToBytes(kept->SignedResponse), *response);
    List<PostJoinTicketAttempt> attempts = f.Attempts(role);
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(attempts[0].State, kAttemptIssued);
    EXPECT_EQ(base::ToBytes(attempts[0].SignedResponse), *response);
    EXPECT_EQ(attempts[0].TicketExpiresAtMS, t.ExpiresAtMS);
    EXPECT_EQ(base::ToBytes(attempts[0].WinnerRequestID),
              base::ToBytes(ParseRequest(raw)->RequestID));
    // Gives the controller's round a time of its own, one millisecond after the endpoint's.
    f.now += 1;
  }
}

TEST(PostJoinTicketIssue, ExpiryIsTheLeastOfItsBounds) {
  struct Case {
    const char* name;
    // Between the challenge and the ticket request.
    uint64_t wait_ms;
    // How much earlier than now the request was issued.
    uint64_t request_early_ms;
    // When set, the proof's own expiry, after now.
    uint64_t proof_life_ms;
    // Asked this long before the capability expires; 0: right after the world began.
    uint64_t before_capability_ms;
    uint64_t want_after_now_ms;
  };
  // Each row makes one bound the smallest. For "challenge", the challenge lives 30000 ms and 4000
  // pass before the request, leaving 26000. For "request", the request was issued 9000 ms early,
  // leaving 21000 of its 30000.
  const std::vector<Case> cases = {
      {"thirty seconds", 0, 0, 0, 0, 30000}, {"challenge", 4000, 0, 0, 0, 26000},
      {"request", 0, 9000, 0, 0, 21000},     {"proof", 0, 0, 7000, 0, 7000},
      {"capability", 0, 0, 0, 5000, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Issue f;
    if (c.before_capability_ms != 0) {
      // Also subtracts the wait, so that once it has passed the clock stands exactly
      // before_capability_ms ahead of the capability's expiry.
      f.now = f.world.caps.primary.ExpiresAtMS - c.before_capability_ms - c.wait_ms;
    }
    auto challenge = f.client->Challenge(kActionPostJoinEndpoint, f.world.companion.binding);
    ASSERT_TRUE(challenge);
    f.now += c.wait_ms;
    const uint64_t now = f.now;
    PostJoinAsk ask;
    if (c.proof_life_ms != 0) {
      ask.edit = [&](PostJoinRendezvousProofBody& b) { b.ExpiresAtMS = now + c.proof_life_ms; };
    }
    base::Bytes payload = f.client->Payload(ask, *challenge);
    // The clock goes back only while the request is built, so the request alone looks older; the
    // proof was made at the later time. It must be restored before Send, which uses it as the
    // receipt time.
    f.now -= c.request_early_ms;
    base::Bytes raw = f.client->Request(kOpPostJoinRendezvousTicket, payload);
    f.now = now;
    ServiceResponseBody body = f.client->Send(raw);
    ASSERT_EQ(body.Status, kStatusOK);
    EXPECT_EQ(TicketOf(f, body).ExpiresAtMS, now + c.want_after_now_ms);
  }
}

TEST(PostJoinTicketIssue, OneOutstandingPerRoleAndAtMostFour) {
  Issue f;
  // Short tickets, so that four fit into the capability's two minutes.
  const PostJoinAsk ask{
      .edit = [&](PostJoinRendezvousProofBody& b) { b.ExpiresAtMS = f.now + 1000; }};
  for (uint64_t generation = 1; generation <= 4; ++generation) {
    SCOPED_TRACE(generation);
    // The edit reads f.now when the proof is built, so each ticket expires 1000 ms after its own
    // request rather than after the start of the test.
    ServiceResponseBody first = f.client->Send(f.client->AskTicket(ask));
    ASSERT_EQ(first.Status, kStatusOK);
    EXPECT_EQ(TicketOf(f, first).Generation, generation);
    // While that ticket lives, none other.
    f.now += 999;
    EXPECT_EQ(f.client->Send(f.client->AskTicket(ask)).Status, kStatusUnavailable);
    // The controller's series is apart.
    if (generation == 1) {
      // Answered although the endpoint's ticket is still alive. The final count of four endpoint
      // attempts also shows that this one went into the other series.
      EXPECT_EQ(f.client->Send(f.client->AskTicket({.requester_role = "controller"})).Status,
                kStatusOK);
    }
    // Together with the 999 above the clock moves 1001 ms. A ticket issued at T expires at T+1000,
    // and the next generation needs a time strictly after that, so T+1001 is the first moment that
    // works.
    f.now += 2;
  }
  // By now 4004 ms have passed, so the capability itself is still far from its expiry.
  EXPECT_EQ(f.client->Send(f.client->AskTicket(ask)).Status, kStatusUnavailable);
  List<PostJoinTicketAttempt> attempts = f.Attempts("endpoint");
  ASSERT_EQ(attempts.size(), 4u);
  for (const PostJoinTicketAttempt& a : attempts) {
    // The fifth was refused for the count alone: the fourth ticket had expired by then.
    EXPECT_EQ(a.State, kAttemptConsumedIssued);
  }
  EXPECT_TRUE(f.AllChallengesConsumed());
}

TEST(PostJoinTicketIssue, RetryControllerNeedsItsRelease) {
  Issue f;
  PostJoinAsk ask{.requester_role = "controller", .route_role = "status2_normal_retry"};
  EXPECT_EQ(f.client->Send(f.client->AskTicket(ask)).Status, kStatusUnavailable);
  ask.retry_release = f.world.RetryRelease(f.now, f.now + 60000);
  base::Bytes forged = ask.retry_release;
  // Flips one bit near the end of the release, which leaves its length unchanged.
  forged[forged.size() - 3] ^= 1;
  EXPECT_EQ(f.client
                ->Send(f.client->AskTicket({.requester_role = "controller",
                                            .route_role = "status2_normal_retry",
                                            .retry_release = forged}))
                .Status,
            kStatusUnavailable);
  // A refused request leaves no capability record for the retry route, not even one with an unused
  // attempt.
  EXPECT_TRUE(f.Attempts("controller", "status2_normal_retry").empty());

  // The same role and route now succeed with the intact release, so the two refusals did not use
  // up the attempt.
  ServiceResponseBody body = f.client->Send(f.client->AskTicket(ask));
  ASSERT_EQ(body.Status, kStatusOK);
  PostJoinRelayTicketBody t = TicketOf(f, body);
  EXPECT_EQ(t.RouteRole, "status2_normal_retry");
  EXPECT_EQ(base::ToBytes(t.RetryReleaseSHA256),
            base::ToBytes(primitives::Sha256(ask.retry_release)));
  EXPECT_TRUE(f.AllChallengesConsumed());
}

// Each of these is "unavailable", consumes the challenge it presents and issues nothing.
TEST(PostJoinTicketIssue, RefusalsConsumeTheChallengeAndIssueNothing) {
  // edit_state changes what the engine has stored, before the registrations; edit changes the
  // world or the request after them. Either may be null, and each case gets its own engine and
  // store.
  struct Case {
    const char* name;
    std::function<void(State&)> edit_state;
    std::function<void(PostJoinWorld&, PostJoinAsk&)> edit;
  };
  const std::vector<Case> cases = {
      {"capability names another Registry key", nullptr,
       [](PostJoinWorld& w, PostJoinAsk&) {
         w.Sign([](companionpostjoin::Capabilities& c) {
           c.primary.PreferredRegistryKeyID = base::Bytes(32, 0x5E);
         });
       }},
      {"artifact authority no longer the state's trust",
       [](State& s) { s.RelayTrust.ServiceManifestRevision += 1; }, nullptr},
      {"Relay endpoint no longer trusted",
       [](State& s) { s.RelayEndpointIDs = List<ByteString>({ByteString(base::Bytes(32, 0x7D))}); },
       nullptr},
      {"route authority held by another enrollment",
       [](State& s) {
         // The second argument repeats the byte 0x11, the route authority that the issue test
         // above expects in the world's own ticket, so the two records collide on it.
         PostJoinCapabilityRecord other = testing::SamplePostJoinRecord(0x05, 0x11);
         other.Audience = s.RelayTrust.Audience;
         ASSERT_TRUE(testing::AddPostJoinRecord(s, other));
       },
       nullptr},
      {"capability signed by another key", nullptr,
       [](PostJoinWorld& w, PostJoinAsk& ask) {
         ask.capability = companionpostjoin::PostJoinSigner(base::Bytes(32, 0x44))
                              .SignCapability(w.caps.primary);
       }},
      {"capability of the other route", nullptr,
       [](PostJoinWorld& w, PostJoinAsk& ask) { ask.capability = w.retry; }},
      {"proof for another audience", nullptr,
       [](PostJoinWorld&, PostJoinAsk& ask) {
         ask.edit = [](PostJoinRendezvousProofBody& b) { b.Audience = "other.registry"; };
       }},
      {"proof outlives its challenge", nullptr,
       [](PostJoinWorld&, PostJoinAsk& ask) {
         // The verifier allows a proof to end together with its challenge but not one millisecond
         // later.
         ask.edit = [](PostJoinRendezvousProofBody& b) { b.ExpiresAtMS += 1; };
       }},
      {"endpoint naming a Companion as its target", nullptr,
       [](PostJoinWorld& w, PostJoinAsk& ask) {
         // An endpoint request needs a Companion as requester and an agent as target, so a
         // Companion on both sides breaks the rule on kinds.
         ask.edit = [&w](PostJoinRendezvousProofBody& b) {
           b.TargetBinding = *cspwire::MarshalExact(w.companion.binding);
         };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Issue f(c.edit_state);
    PostJoinAsk ask;
    if (c.edit) c.edit(f.world, ask);
    // Counted before the request because one case starts with a stored record; the check is that
    // the number does not change, not that it is zero.
    const size_t records = f.Stored().PostJoinCapabilities.size();
    base::Bytes raw = f.client->AskTicket(ask);
    EXPECT_EQ(f.client->Send(raw).Status, kStatusUnavailable);
    EXPECT_TRUE(f.AllChallengesConsumed());
    EXPECT_EQ(f.Stored().PostJoinCapabilities.size(), records);
    EXPECT_TRUE(f.Attempts("endpoint").empty());
  }
}

TEST(PostJoinTicketIssue, UnregisteredRequesterIsRefused) {
  Issue f;
  // A state that lost the agent's binding: the controller is no longer a current identity.
  State s = f.Stored();
  // Keeps only the Companion's binding. It is copied out of s before the assignment replaces the
  // list it came from.
  s.Bindings = List<cspidentity::Binding>(std::vector<cspidentity::Binding>{*findBinding(
      s, f.world.companion.binding.Realm.text(), f.world.companion.binding.PublicID.value())});
  // Writes past the engine, straight into the store; the next request works on this state.
  f.store->set(*EncodeState(s));
  EXPECT_EQ(f.client->Send(f.client->AskTicket({.requester_role = "controller"})).Status,
            kStatusUnavailable);
  // The endpoint's request fails as well, though the Companion is still registered, because its
  // target must also match a stored binding.
  EXPECT_EQ(f.client->Send(f.client->AskTicket({})).Status, kStatusUnavailable);
}

TEST(PostJoinTicketIssue, RepeatReturnsTheStoredAnswerAndIssuesNothing) {
  Issue f;
  base::Bytes raw = f.client->AskTicket({});
  auto first = f.engine->executeSourceAdmittedMode(raw, {.receipt_ms = f.now});
  ASSERT_TRUE(first);
  const int writes = f.store->writes();
  // Two seconds later a newly made ticket would carry other times, so equal bytes below can only
  // come from the stored answer.
  f.now += 2000;
  auto again = f.engine->executeSourceAdmittedMode(raw, {.receipt_ms = f.now});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(f.store->writes(), writes);
  ASSERT_EQ(f.Attempts("endpoint").size(), 1u);
}

// The answer that would carry the ticket makes the stored record too large for the agent's byte
// quota: the check before signing passed, the one that stores the issued attempt does not.
TEST(PostJoinTicketIssue, FailedFinalizeAnswersUnavailableAndKeepsNoIssuedAttempt) {
  PostJoinWorld probe;
  // The edit runs inside the constructor of f, so the filler comes from a world of its own. A
  // failed ASSERT_TRUE in the lambda leaves only the lambda, and the test would go on.
  Issue f([&](State& s) { ASSERT_TRUE(probe.FillAgentQuotaBelowAnIssue(s)); });
  const size_t records = f.Stored().PostJoinCapabilities.size();
  base::Bytes raw = f.client->AskTicket({});
  ServiceResponseBody body = f.client->Send(raw);
  EXPECT_EQ(body.Status, kStatusUnavailable);
  // The trial record from before signing must not remain either: the agent's stored records are as
  // they were, and only the challenge has changed.
  EXPECT_TRUE(f.Attempts("endpoint").empty());
  EXPECT_EQ(f.Stored().PostJoinCapabilities.size(), records);
  EXPECT_TRUE(f.AllChallengesConsumed());
  // The "unavailable" answer is the one kept for a repeat.
  EXPECT_EQ(f.client->Send(raw).Status, kStatusUnavailable);
}

}  // namespace
}  // namespace cspregistryv2
