/*
 * Drives the challenge, commit and lookup operations against an in-process responder and checks
 * both what the caller gets back and how many connections were opened. The parameterized cases
 * each build a new World and Identities, install a handler for the operation, prepare, execute,
 * and reduce the outcome to "ok" or an error text. The plain tests then take the records made by
 * the verified variants and probe when those may still be relied on. A handler has to be installed
 * before the operation runs, and the expected times rest on the World's own clocks, not on the
 * machine's.
 */
#include "companion-e2ee/cspregistryv2/client/identity_operations.h"

#include <gtest/gtest.h>

#include "companion-e2ee/cspregistryv2/client/test_world.h"
#include "companion-e2ee/cspregistryv2/test_records.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspregistryv2::clienttest {
namespace {

using cspidentity::Binding;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// These texts are written out instead of being read from the sentinels, so a changed message makes
// the tests fail.
const std::string kChallengeUnavailable = "public identity challenge unavailable";
const std::string kOwnership = "public identity challenge ownership unavailable";
const std::string kCommitUnavailable = "public identity commit unavailable";
const std::string kLookupUnavailable = "public identity lookup unavailable";
const std::string kLookupRejected = "public identity lookup rejected";
const std::string kStale = "verified Registry identity binding unavailable";

// A challenge from the world's Registry for `action` in `binding`'s name.
IdentityChallenge ChallengeFor(std::string_view action, const Binding& binding) {
  // The sample's audience and expiry are replaced so that the challenge fits this world: its own
  // Registry, and 60 seconds left from kNowMS.
  IdentityChallenge c = testing::SampleChallenge(action, binding);
  c.Audience = kAudience;
  c.ExpiresAtMS = kNowMS + 60000;
  return c;
}

// The responder's "challenge" handler: a challenge for what was asked.
registry::Handler AnswerChallenge(std::function<void(IdentityChallenge&)> change = nullptr) {
  // The handler echoes the realm, action and ID it decoded from the payload, so an unmodified
  // answer agrees with whatever was asked. `change` is captured by value because the handler
  // outlives this call.
  return [change](const ServiceRequest& r) {
    ChallengeRequest asked;
    EXPECT_TRUE(cspwire::UnmarshalExact(r.Payload, asked));
    IdentityChallenge c;
    c.Domain = std::string(kIdentityChallengeDomain);
    c.Audience = r.Audience;
    c.Realm = asked.Realm;
    c.Action = asked.Action;
    c.PublicID = asked.PublicID;
    // OwnedChallenge compares against these same 32 bytes to show that the nonce reached the
    // caller unchanged.
    c.Nonce = testing::Filled(32, 0x5A);
    c.ExpiresAtMS = kNowMS + 60000;
    // Runs after every field is filled, so a case can spoil exactly one of them and leave the rest
    // matching the request.
    if (change) change(c);
    return registry::Reply{.result = *cspwire::MarshalExact(c)};
  };
}

registry::Handler AnswerBinding(Binding binding) {
  // Sends the given binding whatever was asked, which lets a case answer with one that differs
  // from the signed claim.
  return [binding](const ServiceRequest&) {
    return registry::Reply{.result = *cspwire::MarshalExact(binding)};
  };
}

// The agent signs everywhere: it is the owner in challenges, the claimant in commits and the
// requester in lookups. The companion serves as the lookup target and as a binding that must not
// match the agent's.
struct Identities {
  testing::TestIdentity agent = testing::SampleIdentity(cspidentity::kKindAgent, 123456789, 0x11);
  testing::TestIdentity companion =
      testing::SampleIdentity(cspidentity::kKindCompanion, 234567890, 0x22);

  SignedClaim Claim() const {
    return *SignClaim(ChallengeFor(kActionRegister, agent.binding), agent.binding,
                      agent.key.secret_key);
  }
  SignedLookup Lookup() const {
    return *SignLookup(ChallengeFor(kActionLookup, agent.binding), agent.binding, companion.binding,
                       agent.key.secret_key);
  }
};

// One operation against the responder: what `run` returns, and whether anything was sent.
struct IdentityCase {
  std::string name;
  // Gives "ok", the error's message, or a short word naming the helper check that failed, so a
  // mismatch with `want` shows where it went wrong.
  std::function<std::string(World&, const Identities&)> run;
  std::string want;
  // Cases that must be refused locally set this to 0; a refusal based on the answer still costs
  // the one connection.
  int connections = 1;
};

// GoogleTest finds this by overload and prints the case name instead of the raw bytes of the
// struct.
void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.name; }

// Instantiated cases are registered under the "Operations/" prefix, which keeps them apart from
// the plain TESTs below that use the same suite name.
class IdentityOperationsTest : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(IdentityOperationsTest, AgainstTheResponder) {
  const IdentityCase& c = GetParam();
  World w;
  Identities ids;
  EXPECT_EQ(c.run(w, ids), c.want);
  // The text alone can't tell a local refusal from a refused answer, since both may give the same
  // message. The count separates them.
  EXPECT_EQ(w.responder->Connections(), c.connections);
}

std::string OwnedChallenge(World& w, const Identities& ids, base::ByteSpan key,
                           const std::function<void(PreparedChallenge&)>& between = nullptr) {
  const Binding& owner = ids.agent.binding;
  auto prepared =
      PrepareOwnedChallenge(*w.client, owner.Realm, kActionLookup, owner.PublicID, key, owner);
  if (!prepared) return Text(prepared);
  // The request is already signed and encoded here, so a change made by `between` stands for one
  // that happens between preparing and executing.
  if (between) between(*prepared);
  auto challenge = w.Run(ExecuteChallenge(*w.client, Ctx(), *prepared));
  if (!challenge) return Text(challenge);
  // The Registry sees an owner signature that verifies for the owner binding.
  auto received = w.responder->Received();
  if (received.size() != 1 || !received[0].challengeOwner()) return "owner not proved";
  if (challenge->Nonce != testing::Filled(32, 0x5A)) return "nonce";
  return "ok";
}

std::string Commit(World& w, const Identities& ids, Binding answered) {
  // Takes the answer as a parameter while the claim stays signed for the agent, so passing
  // anything but the agent's binding is a mismatch.
  w.responder->Handle(kOpCommit, AnswerBinding(std::move(answered)));
  auto prepared = PrepareCommit(*w.client, ids.Claim());
  if (!prepared) return Text(prepared);
  auto committed = w.Run(ExecuteCommit(*w.client, Ctx(), *prepared));
  // A success carrying another binding gets its own text, so it can't pass as "ok".
  if (committed && !committed->Equal(ids.agent.binding)) return "wrong binding";
  return Text(committed);
}

std::string Lookup(World& w, const Identities& ids, registry::Reply reply) {
  // `ids` is captured by reference, which holds because the lookup below is finished before this
  // function returns.
  w.responder->Handle(kOpLookup, [&ids, reply](const ServiceRequest&) {
    registry::Reply r = reply;
    // Only an "ok" reply that is really sent gets a result. A refusal goes out with its status and
    // no binding.
    if (r.status == "ok" && !r.drop) r.result = *cspwire::MarshalExact(ids.companion.binding);
    return r;
  });
  auto prepared = PrepareLookup(*w.client, ids.Lookup());
  if (!prepared) return Text(prepared);
  auto target = w.Run(ExecuteLookup(*w.client, Ctx(), *prepared));
  if (!target) {
    // A signed refusal is the distinguished value, every other failure a different one.
    const bool rejected = base::Is(target.error(), ErrPublicIdentityLookupRejected);
    // Checks the two ways of recognizing a refusal against each other: the sentinel must match
    // exactly when the message does. A wrong pairing in either direction is reported here.
    if (rejected != (target.error().Message() == kLookupRejected)) return "identity mixed up";
    return Text(target);
  }
  return target->Equal(ids.companion.binding) ? "ok" : "wrong binding";
}

INSTANTIATE_TEST_SUITE_P(
    Operations, IdentityOperationsTest,
    ::testing::Values(
        IdentityCase{"owned_challenge",
                     [](World& w, const Identities& ids) {
                       w.responder->Handle(kOpChallenge, AnswerChallenge());
                       return OwnedChallenge(w, ids, ids.agent.key.secret_key);
                     },
                     "ok"},
        IdentityCase{"owner_key_one_byte_off",
                     [](World& w, const Identities& ids) {
                       w.responder->Handle(kOpChallenge, AnswerChallenge());
                       base::Bytes key(ids.agent.key.secret_key.data(),
                                       ids.agent.key.secret_key.data() + 64);
                       // Byte 40 lies in the second half of the 64-byte Ed25519 key, which holds
                       // the public key (bytes 32 to 63). One flipped bit there means the key no
                       // longer names the owner's identity key, and nothing is sent.
                       key[40] ^= 0x01;
                       return OwnedChallenge(w, ids, key);
                     },
                     kOwnership, 0},
        IdentityCase{"payload_altered_after_preparation",
                     [](World& w, const Identities& ids) {
                       w.responder->Handle(kOpChallenge, AnswerChallenge());
                       return OwnedChallenge(w, ids, ids.agent.key.secret_key,
                                             [](PreparedChallenge& p) {
                                               ServiceRequest r = p.request->request();
                                               ChallengeRequest other = p.challenge;
                                               other.Action = std::string(kActionRegister);
                                               // The payload and its encoding are replaced
                                               // together, so the request still agrees with itself.
                                               // It now disagrees only with the ChallengeRequest
                                               // kept beside it, and that must stop it before a
                                               // connection is opened.
                                               r.Payload = *cspwire::MarshalExact(other);
                                               p.request->replaceRequest(r, *EncodeRequest(r));
                                             });
                     },
                     kChallengeUnavailable, 0},
        IdentityCase{"challenge_for_another_action",
                     [](World& w, const Identities& ids) {
                       w.responder->Handle(kOpChallenge, AnswerChallenge([](IdentityChallenge& c) {
                                             // The Registry's answer is otherwise complete, so the
                                             // refusal comes from comparing the action with the
                                             // one asked for.
                                             c.Action = std::string(kActionRegister);
                                           }));
                       return OwnedChallenge(w, ids, ids.agent.key.secret_key);
                     },
                     kChallengeUnavailable},
        IdentityCase{"challenge_of_another_audience",
                     [](World& w, const Identities& ids) {
                       w.responder->Handle(kOpChallenge, AnswerChallenge([](IdentityChallenge& c) {
                                             c.Audience = "tw-registry-other";
                                           }));
                       return OwnedChallenge(w, ids, ids.agent.key.secret_key);
                     },
                     kChallengeUnavailable},
        IdentityCase{"challenge_invalid_request",
                     [](World& w, const Identities& ids) {
                       // The action is refused while preparing, so there is no request to execute
                       // and the responder sees no connection.
                       return Text(PrepareChallenge(*w.client, ids.agent.binding.Realm, "unknown",
                                                    ids.agent.binding.PublicID));
                     },
                     kChallengeUnavailable, 0},
        IdentityCase{
            "commit",
            [](World& w, const Identities& ids) { return Commit(w, ids, ids.agent.binding); },
            "ok"},
        IdentityCase{"commit_answered_with_another_generation",
                     [](World& w, const Identities& ids) {
                       Binding answered = ids.agent.binding;
                       // Every other field still equals the claimed binding; a difference in the
                       // generation alone has to fail the commit.
                       answered.Generation = 2;
                       return Commit(w, ids, answered);
                     },
                     kCommitUnavailable},
        IdentityCase{"lookup", [](World& w, const Identities& ids) { return Lookup(w, ids, {}); },
                     "ok"},
        IdentityCase{"lookup_signed_unavailable",
                     [](World& w, const Identities& ids) {
                       // The refusal arrives as a proper answer, so it maps to the rejected error.
                       // The dropped and tampered cases below prove nothing about the Registry's
                       // decision and map to the unavailable one.
                       return Lookup(w, ids, {.status = "unavailable"});
                     },
                     kLookupRejected},
        IdentityCase{"lookup_connection_dropped",
                     [](World& w, const Identities& ids) { return Lookup(w, ids, {.drop = true}); },
                     kLookupUnavailable},
        IdentityCase{
            "lookup_answer_tampered",
            [](World& w, const Identities& ids) { return Lookup(w, ids, {.tamper = true}); },
            kLookupUnavailable}),
    [](const ::testing::TestParamInfo<IdentityCase>& info) { return info.param.name; });

// Pins the size limit from both sides: 1025 bytes fail and 1024 succeed on the same prepared
// request.
TEST(IdentityOperationsTest, OwnerBindingOf1024BytesSignsAnd1025IsRefused) {
  World w;
  Identities ids;
  auto prepared = PrepareChallenge(*w.client, ids.agent.binding.Realm, kActionLookup,
                                   ids.agent.binding.PublicID);
  ASSERT_TRUE(prepared);
  // No valid binding encodes this large; the limit is checked on the bytes themselves.
  EXPECT_EQ(Text(signOwnedChallenge(*prepared->request, base::Bytes(1025, 0xA5),
                                    ids.agent.key.secret_key)),
            kOwnership);
  // The refused call must leave the request as it was, which also lets the next call start from an
  // unsigned one.
  EXPECT_TRUE(prepared->request->request().OwnerBinding.empty());
  ASSERT_TRUE(
      signOwnedChallenge(*prepared->request, base::Bytes(1024, 0xA5), ids.agent.key.secret_key));
  // Parsing the encoded form, not reading the struct, shows that the signed fields reached the
  // bytes that would be sent.
  auto parsed = ParseRequest(prepared->request->encoded());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->OwnerBinding.size(), 1024u);
  EXPECT_EQ(parsed->OwnerSignature.size(), 64u);
}

TEST(IdentityOperationsTest, LookupPairNamesTheRequesterTheCallerSigned) {
  World w;
  Identities ids;
  // The answer names only the target. The requester's half of the pair therefore has to come from
  // the lookup the caller signed.
  w.responder->Handle(kOpLookup, AnswerBinding(ids.companion.binding));
  auto prepared = PrepareLookup(*w.client, ids.Lookup());
  ASSERT_TRUE(prepared);
  auto pair = w.Run(ExecuteLookupVerifiedPair(*w.client, Ctx(), *prepared));
  ASSERT_TRUE(pair) << Text(pair);
  EXPECT_TRUE(pair->Requester.Matches(ids.agent.binding));
  EXPECT_FALSE(pair->Requester.Matches(ids.companion.binding));
  EXPECT_TRUE(pair->Target.Matches(ids.companion.binding));
  // Both halves must also pass the clock and authority checks, not just match their bindings.
  EXPECT_TRUE(RequireCurrentIdentityBinding(*w.client, pair->Requester, ids.agent.binding));
  EXPECT_TRUE(RequireCurrentIdentityBinding(*w.client, pair->Target, ids.companion.binding));
}

// A binding confirmed by a commit, and the marks it was built with.
struct Verified {
  VerifiedIdentityBinding v;
  // The deadline, the wall high water and the expiry are copied from the prepared request, because
  // the record keeps its own marks private.
  int64_t deadline = 0;
  continuous::WallTime receipt{};
  uint64_t expires_ms = 0;
};

Verified CommitVerified(World& w, const Identities& ids) {
  w.responder->Handle(kOpCommit, AnswerBinding(ids.agent.binding));
  auto prepared = PrepareCommit(*w.client, ids.Claim());
  EXPECT_TRUE(prepared);
  auto v = w.Run(ExecuteCommitVerified(*w.client, Ctx(), *prepared));
  EXPECT_TRUE(v) << Text(v);
  // Read once the commit has run. The edge test measures the 120-second allowance for a wall clock
  // running behind from this high water.
  return {*v, prepared->request->continuousDeadline(), prepared->request->wallHighWater(),
          prepared->request->request().ExpiresAtMS};
}

TEST(IdentityOperationsTest, FreshCheckAtItsEdges) {
  World w;
  Identities ids;
  const Verified got = CommitVerified(w, ids);
  const Binding& b = ids.agent.binding;
  // The test clock has not moved since the commit, so this equals the reading at receipt and c - 1
  // is the first value before it.
  const int64_t c = *w.clock->Now();
  const continuous::WallTime now = w.wall.Now();
  const continuous::WallTime expiry = *continuous::WallTimeOfMS(got.expires_ms);
  struct Edge {
    std::string name;
    continuous::WallTime now;
    int64_t c;
    std::string want;
  };
  // Each row moves one clock and holds the other at a good value, so a failure has a single cause.
  // The deadline, the expiry and the 120-second lag are all inclusive: the exact limit passes, and
  // one step beyond it is stale.
  const Edge edges[] = {
      {"continuous_at_deadline", now, got.deadline, "ok"},
      {"continuous_1ns_after_deadline", now, got.deadline + 1, kStale},
      {"continuous_before_receipt", now, c - 1, kStale},
      {"wall_120s_behind", got.receipt - seconds(120), c, "ok"},
      {"wall_120s_1ns_behind", got.receipt - seconds(120) - nanoseconds(1), c, kStale},
      {"at_expiry", expiry, c, "ok"},
      {"1ms_after_expiry", expiry + milliseconds(1), c, kStale},
      {"no_wall_time", continuous::WallTime(), c, kStale},
  };
  for (const Edge& e : edges) {
    EXPECT_EQ(Text(RequireFreshIdentityBindingAt(*w.client, e.now, e.c, got.v, b)), e.want)
        << e.name;
  }
  // Good clock readings don't help when the caller expects a different binding.
  EXPECT_EQ(Text(RequireFreshIdentityBindingAt(*w.client, now, c, got.v, ids.companion.binding)),
            kStale);
}

TEST(IdentityOperationsTest, ZeroAndForeignRecordsMatchNothing) {
  World w;
  Identities ids;
  const Verified got = CommitVerified(w, ids);
  const VerifiedIdentityBinding zero;
  // The empty Binding matters most here: it equals the one inside a default record, yet that
  // record must not match, since no operation confirmed it.
  for (const Binding& b : {ids.agent.binding, ids.companion.binding, Binding{}}) {
    EXPECT_FALSE(zero.Matches(b));
  }
  const int64_t c = *w.clock->Now();
  // The fresh check refuses the default record as well, even at current clocks and with the empty
  // binding expected.
  EXPECT_EQ(Text(RequireFreshIdentityBindingAt(*w.client, w.wall.Now(), c, zero, Binding{})),
            kStale);
  // A record made for another client fails even though its binding matches.
  std::shared_ptr<Client> other = w.NewClient();
  EXPECT_TRUE(got.v.Matches(ids.agent.binding));
  EXPECT_EQ(Text(RequireFreshIdentityBindingAt(*other, w.wall.Now(), c, got.v, ids.agent.binding)),
            kStale);
  // The current check must apply the same rule that ties a record to its client, with the clocks
  // read from the other client.
  EXPECT_EQ(Text(RequireCurrentIdentityBinding(*other, got.v, ids.agent.binding)), kStale);
}

TEST(IdentityOperationsTest, CurrentCheckFollowsTheClocksAndTheAuthority) {
  World w;
  Identities ids;
  const Verified got = CommitVerified(w, ids);
  EXPECT_TRUE(RequireCurrentIdentityBinding(*w.client, got.v, ids.agent.binding));
  // Withdraws the authority while the clocks stand still, so staleness here can come only from the
  // trust side.
  w.trust->RefuseCurrent(true);
  EXPECT_EQ(Text(RequireCurrentIdentityBinding(*w.client, got.v, ids.agent.binding)), kStale);
  // Accepting the authority again leaves the advanced clock as the sole reason for the last
  // refusal.
  w.trust->RefuseCurrent(false);
  w.clock->Advance(seconds(31));
  EXPECT_EQ(Text(RequireCurrentIdentityBinding(*w.client, got.v, ids.agent.binding)), kStale);
}

}  // namespace
}  // namespace cspregistryv2::clienttest
