/*
 * Sends whole requests through an Engine whose storage is a real PostgreSQL server, then checks
 * the signed answers and the rows left behind. Apart from the test of a missing policy, a test
 * writes the policy row first and then builds one or more engines on the server, each with its own
 * pool. A commit or lookup signs a challenge that an earlier request returned, so those flows
 * start by asking for one. Time is handed in as Unix ms based on kNowMS, so expiry, replay and the
 * one-minute window are tested without waiting. The binding-proof test calls the admission
 * function directly, beside the engine.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspregistryv2/identity_claims.h"
#include "companion-e2ee/cspregistryv2/server/postgres.h"
#include "companion-e2ee/cspregistryv2/server/postgres_engine.h"
#include "companion-e2ee/cspregistryv2/server/postgres_test_support.h"
#include "companion-e2ee/cspregistryv2/server/test_support.h"
#include "companion-e2ee/cspwire/envelope.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "testing/registry/registry_fixtures.h"

namespace cspregistryv2 {
namespace {

using testing::EngineFixture;
using testing::ErrorText;
using testing::kNowMS;
using testing::QueryNumber;
using testing::SampleIdentity;
using testing::TestIdentity;

// Stores a policy that accepts the test realm and leaves the other fields at their defaults. The
// insert runs outside a transaction block, so it is committed at once and visible to the engine's
// own connections. An SQL failure throws from pqxx; the returned status covers the encoding alone.
base::Status WritePolicy(const postgresserver::PostgresServer& server) {
  RegistryPolicy policy;
  policy.AcceptRealms.push_back(std::string(testing::kRealm));
  auto encoded = cspwire::MarshalExact(policy);
  if (!encoded) return base::Fail("policy encoding");
  pqxx::connection c(server.conninfo());
  pqxx::nontransaction tx(c);
  tx.exec_params("INSERT INTO tw_registry_policy (singleton, policy_cbor) VALUES (true, $1)",
                 Bytea(*encoded));
  return base::Ok();
}

// An engine over the shared server with the test key, as one front end of several: each has its
// own pool, as separate programs would.
struct PgEngine {
  // The signing key is valid from Unix ms 1 to kNowMS + 86400000, one day on, so the times the
  // tests use around kNowMS fall inside it.
  explicit PgEngine(const postgresserver::PostgresServer& server, int pool = 4,
                    std::shared_ptr<continuous::Clock> clock = nullptr) {
    EngineSettings settings;
    settings.audience = std::string(testing::kAudience);
    settings.not_before = registry::FromUnixMS(1);
    settings.not_after = registry::FromUnixMS(kNowMS + 86400000);
    settings.authority =
        custody.NewAuthority(settings.audience, settings.not_before, settings.not_after);
    settings.public_key = base::ToBytes(custody.public_key());
    settings.random = &random;
    settings.log = [](const std::string&) {};
    settings.storage = NewPostgresStorage(
        std::make_shared<PostgresRegistry>(
            std::shared_ptr<PostgresPool>(*PostgresPool::New(server.conninfo(), pool))),
        std::move(clock));
    engine = *Engine::New(std::move(settings));
  }

  // `now_ms` becomes the receipt time, so sending the same bytes with a later value acts out a
  // repeat that arrives later.
  base::Result<base::Bytes> Execute(base::ByteSpan raw, uint64_t now_ms = kNowMS,
                                    bool row_level = true) {
    return engine->executeSourceAdmittedMode(raw, {.receipt_ms = now_ms, .row_level = row_level});
  }
  // Checks the signature and that the response belongs to the request in `raw`. A failed check
  // marks the test as failed and gives a default body, so the caller can carry on to its own
  // checks.
  ServiceResponseBody Verify(base::ByteSpan raw, base::ByteSpan response) const {
    ServiceRequest request = *ParseRequest(raw);
    cspwire::Envelope envelope;
    EXPECT_TRUE(cspwire::UnmarshalExact(response, envelope));
    auto body = verifyResponseWithRequest(envelope.Body, envelope.Signature, engine->key_id(),
                                          custody.public_key(), EncodeRequest, request);
    EXPECT_TRUE(body);
    return body ? *body : ServiceResponseBody{};
  }
  // Gives nullopt alike for a failed request, a status other than ok, and a result that does not
  // decode. A test expecting nullopt therefore shows that no challenge was given, not why.
  std::optional<IdentityChallenge> Challenge(std::string_view action,
                                             const cspidentity::Binding& b, uint8_t id) {
    base::Bytes raw = EngineFixture::ChallengeRequestBytes(action, b, id);
    auto response = Execute(raw);
    if (!response) return std::nullopt;
    ServiceResponseBody body = Verify(raw, *response);
    IdentityChallenge challenge;
    if (body.Status != kStatusOK || !cspwire::UnmarshalExact(body.Result, challenge)) {
      return std::nullopt;
    }
    return challenge;
  }
  // The claim is signed with the key of `who`, over a challenge that must have been issued for the
  // same binding.
  base::Bytes CommitRequest(const TestIdentity& who, const IdentityChallenge& c, uint8_t id) {
    SignedClaim claim = *SignClaim(c, who.binding, who.key.secret_key);
    return EngineFixture::Request(kOpCommit, *cspwire::MarshalExact(claim), id);
  }

  // Declared before the engine, so they are destroyed after it: the engine's settings hold a
  // pointer to `random` and an authority made by `custody`. Moving a PgEngine would leave that
  // pointer at the old object.
  registry::TestKeyCustody custody;
  base::FakeRandom random{11};
  std::unique_ptr<Engine> engine;
};

TEST(RegistryPostgresEngineTest, ChallengeCommitAndLookupOnRows) {
  TW_REQUIRE_POSTGRES(server);
  ASSERT_TRUE(WritePolicy(*server));
  PgEngine e(*server);
  auto alice = SampleIdentity("agent", 123456789, 0x21);
  auto bob = SampleIdentity("companion", 234567891, 0x22);
  // Each new request takes a new number: alice uses 1 and 2, bob 3 and 4, the lookup's challenge
  // 5, the lookup 6 and its second use 7.
  uint8_t id = 1;
  for (const TestIdentity* who : {&alice, &bob}) {
    auto challenge = e.Challenge(kActionRegister, who->binding, id++);
    ASSERT_TRUE(challenge);
    base::Bytes commit = e.CommitRequest(*who, *challenge, id++);
    auto answered = e.Execute(commit);
    ASSERT_TRUE(answered) << ErrorText(answered);
    EXPECT_EQ(e.Verify(commit, *answered).Status, kStatusOK);
  }
  EXPECT_EQ(QueryNumber(*server, "SELECT count(*) FROM tw_registry_bindings"), 2);
  EXPECT_EQ(QueryNumber(*server,
                        "SELECT count(*) FROM tw_registry_challenges WHERE state = 'consumed'"),
            2);

  // The challenge is issued to alice, who asks and signs; bob's binding is what she looks up and
  // what the result must hold, byte for byte.
  auto challenge = e.Challenge(kActionLookup, alice.binding, id++);
  ASSERT_TRUE(challenge);
  SignedLookup lookup = *SignLookup(*challenge, alice.binding, bob.binding, alice.key.secret_key);
  base::Bytes raw = EngineFixture::Request(kOpLookup, *cspwire::MarshalExact(lookup), id++);
  auto first = e.Execute(raw);
  ASSERT_TRUE(first) << ErrorText(first);
  ServiceResponseBody body = e.Verify(raw, *first);
  EXPECT_EQ(body.Status, kStatusOK);
  EXPECT_EQ(base::ToBytes(body.Result), *cspwire::MarshalExact(bob.binding));
  // Counted before the repeat: the same bytes 10 ms later must give the stored response unchanged
  // and add no row.
  const int64_t rows = QueryNumber(*server, "SELECT count(*) FROM tw_registry_requests");
  auto again = e.Execute(raw, kNowMS + 10);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(QueryNumber(*server, "SELECT count(*) FROM tw_registry_requests"), rows);

  // A spent challenge answers "unavailable", and that answer is stored like any other.
  base::Bytes reused = EngineFixture::Request(kOpLookup, *cspwire::MarshalExact(lookup), id++);
  // The payload is the one already used, but request number 7 is new, so this is no replay: the
  // request is handled afresh and meets a consumed challenge.
  auto refused = e.Execute(reused);
  ASSERT_TRUE(refused) << ErrorText(refused);
  EXPECT_EQ(e.Verify(reused, *refused).Status, kStatusUnavailable);
}

TEST(RegistryPostgresEngineTest, WithoutPolicyRowEveryRequestIsDecisionData) {
  TW_REQUIRE_POSTGRES(server);
  PgEngine e(*server);
  auto alice = SampleIdentity("agent", 123456789, 0x21);
  base::Bytes raw = EngineFixture::ChallengeRequestBytes(kActionRegister, alice.binding, 1);
  // This is an error, not a signed "unavailable", and no request row is kept, so there is no
  // stored answer to replay for these bytes.
  EXPECT_EQ(ErrorText(e.Execute(raw)), "Registry PostgreSQL decision data rejected");
  EXPECT_EQ(QueryNumber(*server, "SELECT count(*) FROM tw_registry_requests"), 0);
}

// A request's run is bounded on the storage's clock: 5 s, and 200 ms under a run guard. The time
// reader steps the clock while the request runs; a request still inside its bound is answered,
// one that reaches it is not.
TEST(RegistryPostgresEngineTest, ARunEndsAtItsBoundOnTheClockHandedIn) {
  TW_REQUIRE_POSTGRES(server);
  ASSERT_TRUE(WritePolicy(*server));
  auto clock = std::make_shared<continuous::FakeClock>();
  PgEngine e(*server, 4, clock);
  auto alice = SampleIdentity("agent", 123456789, 0x21);
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  // Each bound is tried one nanosecond short and exactly on it: a step of 4999999999 ns is
  // answered, one of 5000000000 ns is not.
  struct Case {
    bool guarded;
    nanoseconds step;
    bool answered;
  } cases[] = {
      {false, milliseconds(5000) - nanoseconds(1), true},
      {false, milliseconds(5000), false},
      {true, milliseconds(200) - nanoseconds(1), true},
      {true, milliseconds(200), false},
  };
  uint8_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.guarded << " " << c.step.count());
    bool stepped = false;
    RequestControls controls{.receipt_ms = kNowMS, .row_level = true};
    // Returns kNowMS throughout, so the step moves the run's clock while the request's own time
    // stands still. A refusal then comes from the run's bound and not from the request expiring.
    controls.time_reader = [&] {
      // Once, while the run's bound is the one wait on the clock.
      if (!stepped && clock->Pending().size() == 1) {
        stepped = true;
        clock->Advance(c.step);
      }
      return kNowMS;
    };
    // The guard permits everything; its mere presence selects the 200 ms bound.
    if (c.guarded) controls.guard = [] { return true; };
    base::Bytes raw = EngineFixture::ChallengeRequestBytes(kActionRegister, alice.binding, id++);
    auto answer = e.engine->executeSourceAdmittedMode(raw, controls);
    // Shows that the step really happened during the run; without this check the answered cases
    // could pass with the clock never moved.
    EXPECT_TRUE(stepped);
    EXPECT_EQ(answer.has_value(), c.answered) << ErrorText(answer);
    // A wait left behind would make two pending in the next case, and its reader would never step.
    EXPECT_TRUE(clock->Pending().empty());
  }
  // One challenge for each of the two answered cases; the runs that reached their bound left none.
  EXPECT_EQ(QueryNumber(*server, "SELECT count(*) FROM tw_registry_challenges"), 2);
}

// Two front ends, each with its own pool, commit the same public ID for two different keys. The
// test holds the bindings table so that both have read "no binding" before either inserts, and
// lets go once both wait at their insert: one wins, the other is tried again and sees it.
TEST(RegistryPostgresEngineTest, RacingCommitsGiveOneBindingAndTheLoserSeesIt) {
  TW_REQUIRE_POSTGRES(server);
  ASSERT_TRUE(WritePolicy(*server));
  PgEngine a(*server);
  PgEngine b(*server);
  auto first = SampleIdentity("agent", 345678912, 0x31);
  auto second = SampleIdentity("agent", 345678912, 0x32);
  auto ca = a.Challenge(kActionRegister, first.binding, 1);
  auto cb = b.Challenge(kActionRegister, second.binding, 2);
  ASSERT_TRUE(ca && cb);
  base::Bytes ra = a.CommitRequest(first, *ca, 3);
  base::Bytes rb = b.CommitRequest(second, *cb, 4);

  pqxx::connection holder(server->conninfo());
  pqxx::work hold(holder);
  // EXCLUSIVE mode lets plain reads through but blocks inserts, which is what parks both requests
  // between their read and their write.
  hold.exec("LOCK TABLE tw_registry_bindings IN EXCLUSIVE MODE");
  base::Result<base::Bytes> result_a, result_b;
  // Without the run guard a request may take 5 s, far beyond what this handshake needs.
  std::thread ta([&] { result_a = a.Execute(ra); });
  std::thread tb([&] { result_b = b.Execute(rb); });
  {
    pqxx::connection watcher(server->conninfo());
    pqxx::nontransaction w(watcher);
    // Ungranted locks on this table are the waiting inserts. Polling until there are 2 replaces a
    // sleep that might be too short.
    while (w.exec1("SELECT count(*) FROM pg_locks WHERE NOT granted AND relation = "
                   "'tw_registry_bindings'::regclass")[0]
               .as<int>() < 2) {
      std::this_thread::yield();
    }
  }
  // Must come before the joins: until the lock is released neither thread can finish its insert.
  hold.commit();
  ta.join();
  tb.join();
  ASSERT_TRUE(result_a) << ErrorText(result_a);
  ASSERT_TRUE(result_b) << ErrorText(result_b);
  const std::string sa = a.Verify(ra, *result_a).Status;
  const std::string sb = b.Verify(rb, *result_b).Status;
  EXPECT_NE(sa, sb) << "exactly one commit wins";
  EXPECT_EQ(QueryNumber(*server, "SELECT count(*) FROM tw_registry_bindings"), 1);
  // Each request is answered once and replayed from then on.
  auto replay = b.Execute(rb, kNowMS + 5);
  ASSERT_TRUE(replay);
  EXPECT_EQ(*replay, *result_b);
}

TEST(RegistryPostgresEngineTest, ChallengeCapacityCountsWhatIsLive) {
  TW_REQUIRE_POSTGRES(server);
  ASSERT_TRUE(WritePolicy(*server));
  auto alice = SampleIdentity("agent", 123456789, 0x21);
  // Rows of other identities: `count` of them, expired or not, before one more challenge.
  struct Case {
    // Two limits are at work. Unexpired available rows stop new challenges at 4096, while expired
    // rows count only towards a total of 8192 until they are retired: 8191 of them is far above
    // 4096 and still leaves room for one.
    const char* what;
    int count;
    bool expired;
    bool answered;
  } cases[] = {
      {"8191 expired ones still within their retire-after time", 8191, true, true},
      {"8192 expired ones still within their retire-after time", 8192, true, false},
      {"4095 available ones", 4095, false, true},
      {"4096 available ones", 4096, false, false},
  };
  for (const Case& c : cases) {
    // Truncating removes the policy row as well, so it is written again before the engine is used.
    ASSERT_TRUE(server->Truncate());
    ASSERT_TRUE(WritePolicy(*server));
    const int64_t expires = c.expired ? static_cast<int64_t>(kNowMS) - 1
                                      : static_cast<int64_t>(kNowMS) + 60000;
    // Hashing g gives every row its own nonce. The public IDs run from 100000001 to at most
    // 100008192 and so never reach alice's 123456789, which keeps her own limit of eight out of
    // these cases.
    ASSERT_TRUE(server->Exec(
        "INSERT INTO tw_registry_challenges SELECT 'registry.test.tarnwick', "
        "sha256(int4send(g)), 'tarnwick.test', 100000000 + g, 'register', 'available', " +
        std::to_string(expires) + ", " + std::to_string(kNowMS + 120000) +
        " FROM generate_series(1, " + std::to_string(c.count) + ") g"));
    PgEngine e(*server);
    EXPECT_EQ(e.Challenge(kActionRegister, alice.binding, 1).has_value(), c.answered) << c.what;
  }

  // Eight live challenges for one identity, then no ninth.
  ASSERT_TRUE(server->Truncate());
  ASSERT_TRUE(WritePolicy(*server));
  PgEngine e(*server);
  for (uint8_t i = 1; i <= 8; ++i) {
    EXPECT_TRUE(e.Challenge(kActionRegister, alice.binding, i)) << int(i);
  }
  EXPECT_FALSE(e.Challenge(kActionRegister, alice.binding, 9));
  EXPECT_EQ(QueryNumber(*server, "SELECT count(*) FROM tw_registry_challenges"), 8);
}

TEST(RegistryPostgresEngineTest, BindingProofWindowAdmitsThirtyInAMinute) {
  TW_REQUIRE_POSTGRES(server);
  ASSERT_TRUE(WritePolicy(*server));
  auto alice = SampleIdentity("agent", 123456789, 0x21);
  auto bob = SampleIdentity("agent", 123456780, 0x22);
  PgEngine e(*server);
  auto challenge = e.Challenge(kActionRegister, alice.binding, 1);
  ASSERT_TRUE(challenge);
  // Admission applies to registered identities, so alice has to be committed first.
  ASSERT_TRUE(e.Execute(e.CommitRequest(alice, *challenge, 2)));
  PostgresRegistry registry(
      std::shared_ptr<PostgresPool>(*PostgresPool::New(server->conninfo(), 1)));
  const base::Context ctx;
  // An identity with an empty realm, the default argument, stands for alice. The proof number
  // fills a 32-byte digest, so equal numbers are the same proof, and each proof expires a minute
  // after `now`.
  auto admit = [&](uint8_t proof, uint64_t now, const TestIdentity& who = {}) {
    const TestIdentity& identity = who.binding.Realm.text().empty() ? alice : who;
    return *admitCurrentBindingProof(registry, ctx, now + 60000, now, identity.binding,
                                     base::Bytes(32, proof));
  };
  for (uint8_t i = 1; i <= 30; ++i) {
    auto a = admit(i, kNowMS + i);
    ASSERT_TRUE(a.applies && a.admitted && !a.repeat) << int(i);
  }
  auto limited = admit(31, kNowMS + 31);
  EXPECT_TRUE(limited.applies);
  EXPECT_FALSE(limited.admitted);
  // A proof already admitted is a repeat until its replay time, and counts nothing new.
  auto repeat = admit(5, kNowMS + 40);
  EXPECT_TRUE(repeat.admitted && repeat.repeat);
  // A minute later the window is open again.
  EXPECT_TRUE(admit(32, kNowMS + 60031).admitted);
  // An identity that is not registered is left to the source limit.
  EXPECT_FALSE(admit(1, kNowMS, bob).applies);
  // Thirty from the loop and one a minute later; the limited proof, the repeat and bob's added no
  // row.
  EXPECT_EQ(QueryNumber(*server, "SELECT count(*) FROM tw_registry_binding_admissions"), 31);
}

}  // namespace
}  // namespace cspregistryv2
