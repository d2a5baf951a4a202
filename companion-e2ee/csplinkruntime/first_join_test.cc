#include "companion-e2ee/csplinkruntime/first_join.h"

#include <gtest/gtest.h>

#include "base/primitives/ed25519.h"
#include "companion-e2ee/cspidentity/signed_lookup.h"
#include "companion-e2ee/csplinkruntime/fake_identity_registry.h"
#include "companion-e2ee/csplinkruntime/identity_fixture.h"
#include "companion-e2ee/cspwire/exact.h"

namespace csplinkruntime {
namespace {

using testing::kRealm;
using testing::Said;
using Calls = std::vector<std::string>;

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
  cspidentity::Binding later = a;
  later.RegisteredAtMS += 1;
  cspidentity::Binding invalid = a;
  invalid.Fingerprint = base::Bytes(32, 0);
  EXPECT_TRUE(samePublicBinding(a, a));
  EXPECT_FALSE(samePublicBinding(a, later));
  EXPECT_FALSE(samePublicBinding(invalid, invalid));
  EXPECT_FALSE(samePublicBinding(a, BindingOf("agent", 123456789, "Lab agent", 2)));
  EXPECT_FALSE(samePublicBinding(a, BindingOf("agent", 123456789, "Other agent", 1)));
}

class FirstJoin : public testing::PackageFixture {
 protected:
  void SetUp() override {
    PackageFixture::SetUp();
    auto opened = Open();
    ASSERT_TRUE(opened) << Said(opened);
    package_ = std::move(*opened);
  }
  void TearDown() override {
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
  base::Result<cspidentity::Binding> Register() {
    return EnsureAgentRegistered(*package_, base::Context::Background(), &registry_);
  }

  base::FakeRandom identity_random_{68};
  FakeIdentityRegistry registry_;
  std::unique_ptr<LocalPackage> package_;
};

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
    bool commits;
  };
  const Case cases[] = {
      {"a held binding one field off",
       [](auto& r, const auto& agent) {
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
         r.edit_commit = [](cspidentity::Binding& b) { b.DisplayName = "Someone else"; };
       },
       "public Agent registration rejected", true},
  };
  const cspidentity::Binding agent = MakeIdentity();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIdentityRegistry registry;
    c.setup(registry, agent);
    EXPECT_EQ(Said(EnsureAgentRegistered(*package_, base::Context::Background(), &registry)),
              c.want);
    const Calls calls = registry.Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "commit"), c.commits ? 1 : 0);
  }
  EXPECT_EQ(Said(EnsureAgentRegistered(*package_, base::Context::Background(), nullptr)),
            "public Agent registration configuration rejected");
}

TEST_F(FirstJoin, ControllerRendezvous) {
  const cspidentity::Binding agent = MakeIdentity();
  const cspidentity::Binding companion = BindingOf("companion", 987654321, "Lab Companion", 3);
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
  EXPECT_EQ(prepared->locator, *cspidentity::BindingLocator(companion));
  EXPECT_EQ(prepared->locator.size(), 64u);
  cspidentity::SignedLookup proof;
  ASSERT_TRUE(cspwire::UnmarshalExact(prepared->proof, proof));
  EXPECT_EQ(proof.Challenge.Action, "rendezvous_controller");
  EXPECT_TRUE(proof.Requester.Equal(agent));
  EXPECT_TRUE(proof.Target.Equal(companion));
  auto message = cspidentity::lookupMessage(proof);
  ASSERT_TRUE(message);
  EXPECT_TRUE(primitives::Ed25519Verify(agent.IdentityKey, *message, proof.Signature));

  FakeIdentityRegistry no_challenge;
  ASSERT_TRUE(EnsureAgentRegistered(*package_, base::Context::Background(), &no_challenge));
  no_challenge.Fail("challenge:rendezvous_controller");
  EXPECT_EQ(Said(PrepareControllerRendezvous(*package_, base::Context::Background(), &no_challenge,
                                             companion)),
            "controller rendezvous challenge unavailable");
}

}  // namespace
}  // namespace csplinkruntime
