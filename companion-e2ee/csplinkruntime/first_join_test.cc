/*
 * Tests the registration, rendezvous and first-join steps against fakes, comparing the exact error
 * text of each refusal and, where order matters, the calls the Registry saw. The fixtures build on
 * each other: one opens a package, the next adds an agent identity, verified trust and a
 * Companion's answer to the agent's intent. Join lookups are answered by a resolver that signs
 * with the deployment's Registry key and moves a fake clock, so lateness is tested without
 * waiting. Fakes inside the table loops are mostly rebuilt for each case, while the package and
 * its identity live for the whole test.
 */
#include "companion-e2ee/csplinkruntime/first_join.h"

#include <gtest/gtest.h>

#include "base/primitives/ed25519.h"
#include "companion-e2ee/cspidentity/signed_lookup.h"
#include "companion-e2ee/csplinkruntime/fake_identity_registry.h"
#include "companion-e2ee/csplinkruntime/first_join_fixture.h"
#include "companion-e2ee/csplinkruntime/identity_fixture.h"
#include "companion-e2ee/csplinkruntime/offer_authentication.h"
#include "companion-e2ee/cspregistrytrust/join_lookup_decision.h"
#include "companion-e2ee/cspregistryv2/client/test_world.h"
#include "companion-e2ee/cspwire/exact.h"
#include "testing/companion/test_companion.h"
#include "testing/registry/test_key_custody.h"
#include "testing/trust/verified_deployment.h"

namespace csplinkruntime {
namespace {

using testing::kRealm;
using testing::Said;
using Calls = std::vector<std::string>;

// The key pair comes from a seed of 32 equal bytes, so the same `key_seed` gives the same key in
// every call and a different one stands for another key holder.
cspidentity::Binding BindingOf(std::string_view kind, uint32_t id, std::string_view name,
                               uint8_t key_seed, const cspidentity::Realm& realm = kRealm) {
  auto keys = primitives::Ed25519KeyPairFromSeed(base::Bytes(32, key_seed));
  auto b = cspidentity::NewBinding(
      realm, kind, cspidentity::PublicID(id), name, keys->public_key, 1,
      std::chrono::system_clock::time_point(std::chrono::milliseconds(testing::kPackageNowMS)));
  EXPECT_TRUE(b) << Said(b);
  return *b;
}

TEST(SamePublicBinding, EveryFieldCounts) {
  const cspidentity::Binding a = BindingOf("agent", 123456789, "Lab agent", 1);
  // One millisecond of registration time is the whole difference, which shows that fields outside
  // the name and key count too.
  cspidentity::Binding later = a;
  later.RegisteredAtMS += 1;
  cspidentity::Binding invalid = a;
  // Compared with itself below, this binding agrees in every field and is still refused: equality
  // alone is not enough, the binding must validate as well.
  invalid.Fingerprint = base::Bytes(32, 0);
  EXPECT_TRUE(samePublicBinding(a, a));
  EXPECT_FALSE(samePublicBinding(a, later));
  EXPECT_FALSE(samePublicBinding(invalid, invalid));
  EXPECT_FALSE(samePublicBinding(a, BindingOf("agent", 123456789, "Lab agent", 2)));
  EXPECT_FALSE(samePublicBinding(a, BindingOf("agent", 123456789, "Other agent", 1)));
}

// Leaves the package without an identity after SetUp, so that a test can observe that state first;
// tests that need an agent call MakeIdentity themselves.
class FirstJoin : public testing::PackageFixture {
 protected:
  void SetUp() override {
    PackageFixture::SetUp();
    auto opened = Open();
    ASSERT_TRUE(opened) << Said(opened);
    package_ = std::move(*opened);
  }
  void TearDown() override {
    // The pointer is null when opening failed in SetUp, and TearDown still runs then.
    if (package_) EXPECT_TRUE(package_->Close());
  }
  cspidentity::Binding MakeIdentity() {
    LocalIdentityConfig config;
    config.Realm = kRealm;
    config.DisplayName = "Lab agent";
    config.Random = &identity_random_;
    config.Now = [this] { return wall_.Now(); };
    auto made = package_->EnsureAgentIdentity(config);
    EXPECT_TRUE(made) << Said(made);
    return *made;
  }
  // Uses the fixture's one registry, so held bindings and the call log carry over from one call to
  // the next.
  base::Result<cspidentity::Binding> Register() {
    return EnsureAgentRegistered(*package_, base::Context::Background(), &registry_);
  }

  // Members are destroyed in reverse order, so the package goes before the random source and the
  // registry that were handed to it.
  base::FakeRandom identity_random_{68};
  FakeIdentityRegistry registry_;
  std::unique_ptr<LocalPackage> package_;
};

// The first successful call finds nothing held and goes on to register, four calls; the second
// finds its own binding and stops after the look-up pair, which makes six in the log.
TEST_F(FirstJoin, RegistersOnceThenOnlyLooksUp) {
  EXPECT_EQ(Said(Register()), "portable Link Agent identity is not initialized");
  const cspidentity::Binding agent = MakeIdentity();
  auto first = Register();
  ASSERT_TRUE(first) << Said(first);
  EXPECT_TRUE(first->Equal(agent));
  auto second = Register();
  ASSERT_TRUE(second) << Said(second);
  // The call without an identity asked nothing.
  EXPECT_EQ(registry_.Calls(), (Calls{"challenge:lookup", "lookup", "challenge:register", "commit",
                                      "challenge:lookup", "lookup"}));
}

TEST_F(FirstJoin, RegistrationAnswers) {
  struct Case {
    const char* name;
    std::function<void(FakeIdentityRegistry&, const cspidentity::Binding&)> setup;
    const char* want;
    // Whether the commit was sent, not whether it succeeded: a commit that fails or is answered
    // wrongly still counts as one.
    bool commits;
  };
  const Case cases[] = {
      {"a held binding one field off",
       [](auto& r, const auto& agent) {
         // Same public ID and key but generation 2 instead of the agent's own. A held binding that
         // differs must end the attempt, so no commit may follow that could replace it.
         cspidentity::Binding other = agent;
         other.Generation = 2;
         r.Hold(other);
       },
       "public Agent identity substitution rejected", false},
      {"no look-up challenge: registration is attempted",
       [](auto& r, const auto&) { r.Fail("challenge:lookup"); }, "ok", true},
      {"no registration challenge", [](auto& r, const auto&) { r.Fail("challenge:register"); },
       "public Agent registration unavailable", false},
      {"a commit that fails", [](auto& r, const auto&) { r.Fail("commit"); },
       "public Agent registration rejected", true},
      {"a commit answered with another name",
       [](auto& r, const auto&) {
         // The Registry reports success here but returns a changed binding, so the answer has to
         // be compared with the local identity before it is accepted.
         r.edit_commit = [](cspidentity::Binding& b) { b.DisplayName = "Someone else"; };
       },
       "public Agent registration rejected", true},
  };
  const cspidentity::Binding agent = MakeIdentity();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case keeps held bindings, set failures and logged calls from leaking
    // into the next one.
    FakeIdentityRegistry registry;
    c.setup(registry, agent);
    EXPECT_EQ(Said(EnsureAgentRegistered(*package_, base::Context::Background(), &registry)),
              c.want);
    const Calls calls = registry.Calls();
    // Checks for exactly one commit or none, so a commit repeated after a failure would also be
    // caught.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "commit"), c.commits ? 1 : 0);
  }
  EXPECT_EQ(Said(EnsureAgentRegistered(*package_, base::Context::Background(), nullptr)),
            "public Agent registration configuration rejected");
}

TEST_F(FirstJoin, ControllerRendezvous) {
  const cspidentity::Binding agent = MakeIdentity();
  const cspidentity::Binding companion = BindingOf("companion", 987654321, "Lab Companion", 3);
  // The two refusals carry different errors: a binding of the wrong kind is a configuration error,
  // while a proper Companion binding from a realm other than the agent's is an identity error.
  struct Case {
    const char* name;
    cspidentity::Binding companion;
    const char* want;
  };
  const Case refused[] = {
      {"an agent binding", BindingOf("agent", 987654321, "Lab Companion", 3),
       "controller rendezvous configuration rejected"},
      {"a Companion of another realm",
       BindingOf("companion", 987654321, "Lab Companion", 3, cspidentity::Realm("tw-other")),
       "controller rendezvous identity unavailable"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Said(PrepareControllerRendezvous(*package_, base::Context::Background(), &registry_,
                                               c.companion)),
              c.want);
  }
  auto prepared =
      PrepareControllerRendezvous(*package_, base::Context::Background(), &registry_, companion);
  ASSERT_TRUE(prepared) << Said(prepared);
  // The locator depends on the Companion's binding alone, so it can be recomputed here without the
  // agent or the Registry.
  EXPECT_EQ(prepared->locator, *cspidentity::BindingLocator(companion));
  EXPECT_EQ(prepared->locator.size(), 64u);
  cspidentity::SignedLookup proof;
  ASSERT_TRUE(cspwire::UnmarshalExact(prepared->proof, proof));
  EXPECT_EQ(proof.Challenge.Action, "rendezvous_controller");
  EXPECT_TRUE(proof.Requester.Equal(agent));
  EXPECT_TRUE(proof.Target.Equal(companion));
  // The signed message is rebuilt from the decoded proof, so the check fails if any field it
  // covers differs from what the agent signed.
  auto message = cspidentity::lookupMessage(proof);
  ASSERT_TRUE(message);
  EXPECT_TRUE(primitives::Ed25519Verify(agent.IdentityKey, *message, proof.Signature));

  FakeIdentityRegistry no_challenge;
  // Registering before the failure is set means the fake already holds the agent, so the error
  // expected below belongs to the rendezvous challenge and not to registration.
  ASSERT_TRUE(EnsureAgentRegistered(*package_, base::Context::Background(), &no_challenge));
  no_challenge.Fail("challenge:rendezvous_controller");
  EXPECT_EQ(Said(PrepareControllerRendezvous(*package_, base::Context::Background(), &no_challenge,
                                             companion)),
            "controller rendezvous challenge unavailable");
}

// A Registry that confirms every join binding lookup with the deployment's Registry key, the
// answer taking `delay` on the lookup's clock to arrive.
class SigningResolver final : public joinBindingResolver {
 public:
  // `custody_` must stay declared before `authority_`, because members are built in declaration
  // order and the authority is made from the custody. The authority gets the validity window of
  // the bundle's first key. Seed 1 is also the seed the tests give to CompanionOf.
  SigningResolver(const trust::Deployment& d, continuous::FakeWallClock& clock)
      : custody_(KeyPair(trust::KeyFor(1, trust::kRegistryKey))),
        authority_(custody_.NewAuthority(d.bundle.Audience,
                                         trust::WallMS(d.bundle.Keys[0].NotBeforeMS),
                                         trust::WallMS(d.bundle.Keys[0].NotAfterMS))),
        clock_(clock) {}

  base::Result<base::Bytes> ResolveJoinBinding(const base::Context&,
                                               base::ByteSpan request) override {
    // Counted before the failure check, so a lookup that gets no answer is counted as well.
    ++calls;
    if (fail) return base::Fail("Registry join lookup unavailable");
    // The callback accepts whatever pair of bindings the request names. A refusal in a test that
    // gets its answer in time therefore comes from the agent's side and not from this Registry.
    auto answer = cspregistrytrust::SignJoinBindingLookupDecisionWithAuthority(
        request, authority_.get(), clock_.Now(),
        [](std::string_view, const cspidentity::Binding&, const cspidentity::Binding&) {
          return true;
        });
    // Advanced after signing: the decision carries the time of the request, and only its arrival
    // is late. Advancing first would sign with the later time and hide the delay.
    clock_.Advance(delay);
    return answer;
  }

  std::chrono::nanoseconds delay{0};
  bool fail = false;
  int calls = 0;

 private:
  static primitives::Ed25519KeyPair KeyPair(const trust::TestKey& key) {
    return primitives::Ed25519KeyPair{key.secret, key.public_key};
  }
  registry::TestKeyCustody custody_;
  std::shared_ptr<cspregistrytrust::RegistrySigningAuthority> authority_;
  // A reference to the test's own clock, so the delay added here is seen by the code that judges
  // when the answer arrived.
  continuous::FakeWallClock& clock_;
};

// The agent's intent and the offer of a test Companion, with the deployment's trust installed.
class FirstJoinOfferAuthentication : public FirstJoin {
 protected:
  void SetUp() override {
    FirstJoin::SetUp();
    agent_ = MakeIdentity();
    // The same verified trust is installed in the package here and passed explicitly by
    // Authenticate, so both name one Registry and one Companion.
    verified_ = trust::VerifyDeployment(deployment_, *clock_->Now());
    ASSERT_TRUE(package_->InstallVerifiedRegistryAuthority(verified_.trust));
  }
  // The intent and the offer of a Companion of `identity`.
  void Exchange(const companion::CompanionIdentity& identity) {
    companion::TestCompanion peer(identity, companion_random_);
    auto key = package_->agentIdentityMaterial();
    ASSERT_TRUE(key);
    cspjoinflow::ClientConfig config;
    config.Agent = agent_;
    // Copies the 64 key bytes into a buffer the client's configuration owns, apart from the
    // material held by `key`.
    config.AgentPrivate = base::SecureBytes(key->privateKey.data(), key->privateKey.data() + 64);
    config.CompanionPublicID = deployment_.companion.PublicID.value();
    config.Random = &identity_random_;
    config.Mode = std::string(cspjoinflow::kModeEnroll);
    auto client = cspjoinflow::NewClient(config);
    ASSERT_TRUE(client) << Said(client);
    // The intent is built on the lookup clock, which starts at the same instant the Companion is
    // given below, so the intent's 300 seconds have only just begun when the offer is made.
    auto intent = (*client)->BuildIntent(lookup_clock_.Now(), std::chrono::seconds(300),
                                         cspjoinruntime::testing::kGrant);
    ASSERT_TRUE(intent) << Said(intent);
    auto offer = peer.BeginJoin({.now_ms = testing::kPackageNowMS})->AcceptIntent(*intent);
    ASSERT_TRUE(offer) << Said(offer);
    intent_ = *intent;
    offer_ = *offer;
    (*client)->Close();
  }
  // The clock and the request time are separate parameters so that a test can leave out either one
  // while the other stays valid.
  base::Result<cspjoinruntime::AuthenticatedBinding> Authenticate(
      continuous::WallClock* clock, continuous::WallTime request_time) {
    auto key = package_->agentIdentityMaterial();
    EXPECT_TRUE(key);
    return authenticateOfferWithAuthority(
        *package_, base::Context::Background(), &resolver_, key->privateKey, intent_, offer_, clock,
        nullptr, {verified_.trust, agent_, lookup_clock_.Now(), request_time, &identity_random_});
  }

  trust::Deployment deployment_ = trust::MakeDeployment();
  trust::VerifiedDeployment verified_;
  cspidentity::Binding agent_;
  base::FakeRandom companion_random_{69};
  // Separate from the package's clock: moving it to delay an answer does not age the package or
  // its trust.
  continuous::FakeWallClock lookup_clock_{testing::AtPackageMS(testing::kPackageNowMS)};
  // Must follow `deployment_` and `lookup_clock_`, since its constructor reads the first and keeps
  // a reference to the second.
  SigningResolver resolver_{deployment_, lookup_clock_};
  base::Bytes intent_, offer_;
};

TEST_F(FirstJoinOfferAuthentication, TheAnswerMustArriveWithinTheLookupsThirtySeconds) {
  // A fatal assertion inside a helper only returns from the helper. This wrapper also stops the
  // test, which would otherwise go on with an empty intent and offer.
  ASSERT_NO_FATAL_FAILURE(Exchange(testing::CompanionOf(deployment_, 1)));
  struct Case {
    const char* name;
    std::chrono::nanoseconds delay;
    bool fail;
    const char* want;
  };
  using std::chrono::milliseconds;
  // The limit is inclusive to the millisecond: asked at T, an answer at T + 30000 ms is accepted
  // and one at T + 30001 ms is refused. A late answer and a missing one give the same error.
  const Case cases[] = {
      {"at once", milliseconds(0), false, "ok"},
      {"exactly 30 s later", milliseconds(30000), false, "ok"},
      {"30.001 s later", milliseconds(30001), false, "Companion public identity binding rejected"},
      {"no answer", milliseconds(0), true, "Companion public identity binding rejected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case left the clock moved by its delay, 30 seconds after the second one, so
    // each case sets it back to the start.
    lookup_clock_.Set(testing::AtPackageMS(testing::kPackageNowMS));
    resolver_.delay = c.delay;
    resolver_.fail = c.fail;
    // The request time is a value read before the lookup, while the pointer lets the clock be read
    // again once the resolver has moved it; the difference is the delay.
    auto authenticated = Authenticate(&lookup_clock_, lookup_clock_.Now());
    EXPECT_EQ(Said(authenticated), c.want);
    if (authenticated) {
      EXPECT_TRUE(authenticated->valid());
      EXPECT_TRUE(authenticated->Binding().Equal(deployment_.companion));
    }
  }
}

TEST_F(FirstJoinOfferAuthentication, RefusedBeforeOrAfterTheLookup) {
  ASSERT_NO_FATAL_FAILURE(Exchange(testing::CompanionOf(deployment_, 1)));
  const continuous::WallTime now = lookup_clock_.Now();
  EXPECT_EQ(Said(Authenticate(nullptr, now)), "Link Registry time unavailable");
  // A default-constructed time counts as no time at all and is refused like a missing clock.
  EXPECT_EQ(Said(Authenticate(&lookup_clock_, continuous::WallTime())),
            "Link Registry time unavailable");
  // Both time checks come before the lookup, so a request whose answer could not be timed is not
  // sent.
  EXPECT_EQ(resolver_.calls, 0);

  auto key = package_->agentIdentityMaterial();
  ASSERT_TRUE(key);
  // An empty trust is refused on its own, even though SetUp installed a valid one in the package.
  EXPECT_EQ(Said(authenticateOfferWithCurrentTrust(
                *package_, base::Context::Background(), &resolver_, key->privateKey, intent_,
                offer_, &lookup_clock_,
                {cspconnectioninfo::VerifiedTrust(), agent_, now, {}, &identity_random_})),
            "current Companion identity trust unavailable");
  // The offer is cut by one byte. It no longer yields a lookup request, so the refusal again comes
  // before the resolver is asked.
  EXPECT_EQ(Said(authenticateOfferWithCurrentTrust(
                *package_, base::Context::Background(), &resolver_, key->privateKey, intent_,
                base::Bytes(offer_.begin(), offer_.end() - 1), &lookup_clock_,
                {verified_.trust, agent_, now, {}, &identity_random_})),
            "Companion identity lookup request rejected");
  EXPECT_EQ(resolver_.calls, 0);
}

TEST_F(FirstJoinOfferAuthentication, AnOfferOfAnotherBindingIsRefusedThoughTheRegistryConfirmsIt) {
  // The same key and ID under another name: the Registry holds it, the trust names another.
  companion::CompanionIdentity renamed = testing::CompanionOf(deployment_, 1);
  // Only the display name changes. The resolver still signs for this binding, so what refuses it
  // is the comparison with the Companion the trust names.
  renamed.DisplayName = "Other Companion";
  ASSERT_NO_FATAL_FAILURE(Exchange(renamed));
  EXPECT_EQ(Said(Authenticate(&lookup_clock_, lookup_clock_.Now())),
            "Companion public identity binding rejected");
  // One call shows that the lookup did take place and that a confirmed answer alone did not carry
  // the offer through.
  EXPECT_EQ(resolver_.calls, 1);
}

TEST(CloseEnrollmentContext, ZeroesTheSecretsAndKeepsTheReport) {
  cspjoinflow::EnrollmentContext context;
  // Filled with non-zero bytes so that the checks below can tell wiped secrets from ones that were
  // never set.
  context.T0 = base::Bytes(48, 0x7e);
  context.AgentConfirmation = base::SecretArray<32>(base::Bytes(32, 0x5c));
  context.TranscriptHash.fill(0x11);
  context.Offer.CompanionDisplayName = "Test Companion";
  closeEnrollmentContext(&context);
  EXPECT_EQ(context.Transport, nullptr);
  EXPECT_TRUE(context.T0.empty());
  EXPECT_TRUE(base::AllZero(context.AgentConfirmation));
  // The transcript hash and the offer are not secrets and must survive, because they can still be
  // reported after the context is closed.
  EXPECT_EQ(context.TranscriptHash[0], 0x11);
  EXPECT_EQ(context.Offer.CompanionDisplayName, "Test Companion");
  // A null context is accepted and does nothing.
  closeEnrollmentContext(nullptr);
}

TEST_F(FirstJoinOfferAuthentication, RefusedConfigurationsLeaveTheConnectionOpen) {
  FakeIdentityRegistry registry;
  const auto compare = [](const cspjoinflow::ClientOffer&, const std::string&) {
    return base::Result<cspjoinruntime::CodeReview>(cspjoinruntime::CodeReview{
        "", std::string(cspjoinruntime::kDisplayedWithoutHumanComparison)});
  };
  // Builds a fresh configuration each time, so a case spoils one field and no other. Lifetime and
  // Timeout stay zero, which the checks let through, as the last call of this test shows.
  auto valid = [&] {
    FirstJoinConfig config;
    config.Registry = &registry;
    config.RegistryTrust = verified_.trust;
    config.RequestedGrantDigest = cspjoinruntime::testing::kGrant;
    config.Compare = compare;
    config.Random = &identity_random_;
    config.Now = &lookup_clock_;
    return config;
  };
  struct Case {
    const char* name;
    std::function<void(FirstJoinConfig&)> edit;
  };
  const Case cases[] = {
      {"no Registry", [](FirstJoinConfig& c) { c.Registry = nullptr; }},
      {"no trust", [](FirstJoinConfig& c) { c.RegistryTrust = {}; }},
      {"an all-zero grant", [](FirstJoinConfig& c) { c.RequestedGrantDigest = {}; }},
      {"no comparison", [](FirstJoinConfig& c) { c.Compare = nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cspjoinruntime::testing::Wire wire;
    testing::WireConnection connection(wire);
    FirstJoinConfig config = valid();
    c.edit(config);
    EXPECT_EQ(Said(RunFirstJoin(*package_, base::Context::Background(), &connection, config)),
              "portable Link first-Join configuration rejected");
    EXPECT_FALSE(connection.closed());
    // Not closing is only half of the rule: no read or write may have been tried either, so the
    // caller can still use the connection for another attempt.
    EXPECT_EQ(wire.connection().steps(), 0);
  }
  EXPECT_EQ(Said(RunFirstJoin(*package_, base::Context::Background(), nullptr, valid())),
            "portable Link first-Join configuration rejected");
  // The configuration is checked before registration begins, so none of the five refused calls
  // reached the Registry.
  EXPECT_TRUE(registry.Calls().empty());

  // Past the checks the join owns the connection: an ended context closes it before the intent.
  cspjoinruntime::testing::Wire wire;
  testing::WireConnection connection(wire);
  // Cancelled before the call, so the join starts with a context that has already ended. The error
  // differs from the one above, which shows that the configuration itself passed.
  auto [ended, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(Said(RunFirstJoin(*package_, ended, &connection, valid())),
            "Agent join intent transport failed");
  EXPECT_TRUE(connection.closed());
}

// The Registry client's identity operations as the package asks them: a request that got no
// answer goes once more while the caller's context lives, and never a third time.
TEST(ClientIdentityRegistry, ExecutesAPreparationAtMostTwice) {
  struct Case {
    const char* name;
    // How many of the first requests go unanswered; `connections` is how many the responder should
    // then have seen.
    int dropped;
    bool ended;
    const char* want;
    int connections;
  };
  // Two missing answers end in an error after two connections, which proves there is no third try.
  // With the context already ended the count is 0, so not even the first request goes out.
  const Case cases[] = {
      {"answered at once", 0, false, "ok", 1},
      {"the first answer missing", 1, false, "ok", 2},
      {"both answers missing", 2, false, "public identity challenge unavailable", 2},
      {"an ended context", 1, true, "public identity challenge unavailable", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cspregistryv2::clienttest::World w;
    int requests = 0;
    w.responder->Handle(cspregistryv2::kOpChallenge, [&](const cspregistryv2::ServiceRequest& r) {
      cspregistryv2::ChallengeRequest asked;
      EXPECT_TRUE(cspwire::UnmarshalExact(r.Payload, asked));
      // Echoes the audience, realm, action and public ID of the request, so the answer matches
      // what was asked and only the dropping decides the outcome.
      cspregistryv2::IdentityChallenge answer;
      answer.Domain = std::string(cspregistryv2::kIdentityChallengeDomain);
      answer.Audience = r.Audience;
      answer.Realm = asked.Realm;
      answer.Action = asked.Action;
      answer.PublicID = asked.PublicID;
      answer.Nonce = base::Bytes(32, 0x5A);
      answer.ExpiresAtMS = cspregistryv2::clienttest::kNowMS + 60000;
      // The counter is raised before the comparison: with `dropped` 1, request 1 is dropped (1 <=
      // 1) and request 2 is answered (2 <= 1 is false).
      return registry::Reply{.result = *cspwire::MarshalExact(answer),
                             .drop = ++requests <= c.dropped};
    });
    auto registry = NewClientIdentityRegistry(w.client);
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    if (c.ended) cancel();
    EXPECT_EQ(Said(registry->Challenge(ctx, kRealm, cspregistryv2::kActionLookup,
                                       cspidentity::PublicID(123456789))),
              c.want);
    EXPECT_EQ(w.responder->Connections(), c.connections);
  }
}

}  // namespace
}  // namespace csplinkruntime
