/*
 * Runs the authenticated client against a real vault, a trust store and a test Registry on
 * loopback. The Registry has to start first, because its port is written into the deployment
 * before that is made and verified. A test then opens a store over the vault and installs the
 * verified trust, without which no client can be built. Store and Registry read the same test wall
 * clock, while continuous time comes from the system.
 */
#include "companion-e2ee/cspregistryv2/client/authenticated_client.h"

#include <gtest/gtest.h>

#include "companion-e2ee/cspregistryv2/client/authority_test_world.h"

namespace cspregistryv2::authtest {
namespace {

// The client as the product connection builds it: the system's continuous clock, the fixed
// endpoint dialer of the deployment's Registry endpoint, which listens on the loopback interface
// where the test Registry answers.
class AuthenticatedClientTest : public cspvault::StoreFixture {
 protected:
  void SetUp() override {
    cspvault::StoreFixture::SetUp();
    vault_ = MustOpen();
    ASSERT_NE(vault_, nullptr);
    auto system = continuous::NewSystemClock();
    ASSERT_TRUE(system);
    clock_ = *system;
    responder_ = registry::Responder::Start(
        {.authority = authority_, .public_key = custody_.public_key(), .clock = wall_.Reading()});
    responder_->Handle(kOpRendezvousTicket,
                       registry::RendezvousTicketHandler(authority_, wall_.Reading()));
  }
  void TearDown() override {
    responder_.reset();
    // TearDown also runs when an assertion in SetUp has failed, so the vault may still be null
    // here.
    if (vault_ != nullptr) EXPECT_TRUE(vault_->Close());
  }

  // The deployment in `role` with its Registry on the test Registry's port, received now.
  trust::VerifiedDeployment Receive(trust::DeploymentOptions options) {
    // Replaces whatever port the caller's options held.
    options.registry_port = responder_->port();
    d_ = trust::MakeDeployment(options);
    // Verified at a reading of the clock that the store also uses, so both measure on one
    // continuous time line.
    return trust::VerifyDeployment(d_, clock_->Now().value());
  }
  cspregistrytrust::Store Store() {
    auto store = cspregistrytrust::Store::newWithClocks(
        vault_.get(), cspregistrytrust::storeClocks{clock_, wall_.Source()});
    // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded
    // here and an empty store is returned.
    EXPECT_TRUE(store) << store.error().Message();
    return store ? *store : cspregistrytrust::Store();
  }

  template <typename T>
  T Run(cspcarrier::Task<T> task) {
    return cspcarrier::RunTask(io_, std::move(task));
  }

  boost::asio::io_context io_;
  std::shared_ptr<continuous::Clock> clock_;
  cspregistrytrust::TestWall wall_{trust::kDefaultNowMS};
  std::unique_ptr<cspvault::Store> vault_;
  trust::Deployment d_;
  registry::TestKeyCustody custody_{RegistryKey()};
  // Must stay declared after `custody_`, which its initializer calls. The signing authority is
  // valid from one day before the default wall time until sixty days after it.
  std::shared_ptr<cspregistrytrust::RegistrySigningAuthority> authority_ =
      custody_.NewAuthority("tw-registry-test", trust::WallMS(trust::kDefaultNowMS - trust::kDayMS),
                            trust::WallMS(trust::kDefaultNowMS + 60 * trust::kDayMS));
  std::unique_ptr<registry::Responder> responder_;
};

TEST_F(AuthenticatedClientTest, ALinkClientTurnsARendezvousTicketIntoOneRelayAttempt) {
  trust::VerifiedDeployment v = Receive({});
  cspregistrytrust::Store store = Store();
  ASSERT_TRUE(store.InstallVerified(v.trust));
  auto client = NewAuthenticatedConnectionClient(v.connection, store, v.trust);
  ASSERT_TRUE(client) << client.error().Message();

  // Signed at the same wall time that the store and the Registry start from. The exact bytes are
  // followed from here through the authorization to the relay.
  const base::Bytes proof =
      SignedRendezvousProof(v.trust, SharedScenario().agent, trust::kDefaultNowMS);
  auto prepared = PrepareRendezvousTicket(**client, proof);
  ASSERT_TRUE(prepared) << prepared.error().Message();
  auto authorization =
      Run(ExecuteRendezvousTicket(**client, base::Context::Background(), *prepared));
  ASSERT_TRUE(authorization) << authorization.error().Message();
  // Preparing and executing the ticket together reach the Registry exactly once.
  EXPECT_EQ(responder_->Received().size(), 1u);
  EXPECT_EQ(authorization->relayProof, proof);

  FakeRelayDial relay;
  // Makes the fake relay ask for freshness during its attempt; the answer is checked below as
  // "ok".
  relay.state->ask_freshness = true;
  auto [ctx, cancel] = AttemptContext();
  auto connection =
      Run(RunCurrentRelayAuthorizationAttempt(**client, ctx, relay.Func(), *authorization));
  ASSERT_TRUE(connection) << connection.error().Message();
  EXPECT_EQ(relay.state->calls, 1);
  EXPECT_EQ(relay.state->proof, proof);
  EXPECT_EQ(relay.state->ticket, authorization->relayTicket);
  EXPECT_EQ(Text(*relay.state->freshness), "ok");
  // The connection is handed over still open.
  EXPECT_FALSE(*relay.state->closed);

  // The authorization is spent by its first attempt. The second one fails before the relay is
  // dialed, which is why the call count stays at 1.
  auto again =
      Run(RunCurrentRelayAuthorizationAttempt(**client, ctx, relay.Func(), *authorization));
  EXPECT_EQ(Text(again), "Relay registration authorization unavailable");
  EXPECT_EQ(relay.state->calls, 1);
}

TEST_F(AuthenticatedClientTest, OnlyTheThreeProductRolesGetAClient) {
  // A trust that never came from a verified connection information has no role.
  trust::VerifiedDeployment v = Receive({});
  cspregistrytrust::Store store = Store();
  ASSERT_TRUE(store.InstallVerified(v.trust));
  // Connection and store are good here, so the refusal comes from the trust alone.
  EXPECT_EQ(Text(NewAuthenticatedConnectionClient(v.connection, store,
                                                  cspconnectioninfo::VerifiedTrust())),
            "authenticated connection Registry v2 client unavailable");
  // Nor does a client exist before the connection's Registry authority is installed.
  EXPECT_EQ(
      Text(NewAuthenticatedConnectionClient(v.connection, cspregistrytrust::Store(), v.trust)),
      "authenticated connection Registry v2 client unavailable");
  // The same connection and trust succeed with the installed store, which shows that each refusal
  // above came from the one argument that was swapped.
  EXPECT_TRUE(NewAuthenticatedConnectionClient(v.connection, store, v.trust));
}

TEST_F(AuthenticatedClientTest, RequireCurrentRefusesTheBundleWithItsKeysReordered) {
  trust::VerifiedDeployment v =
      Receive({.edit_bundle = [](cspregistrytrust::RegistryTrustBundle& b) {
        // Adds a second key, since a bundle with a single key could not be reordered.
        b.Keys.push_back(trust::MakeBundleKey(trust::KeyFor(1, trust::kNextRegistryKey), b.Audience,
                                              trust::kDefaultNowMS - trust::kDayMS,
                                              trust::kDefaultNowMS + 60 * trust::kDayMS));
      }});
  cspregistrytrust::Store store = Store();
  ASSERT_TRUE(store.InstallVerified(v.trust));
  verifiedClientTrust source(store, v.trust);
  const RegistryTrustBundle bundle = v.trust.RegistryBundle();
  // Guards the swap below, which indexes keys 0 and 1.
  ASSERT_EQ(bundle.Keys.size(), 2u);
  EXPECT_EQ(Text(source.RequireCurrent(bundle, d_.Now())), "ok");
  RegistryTrustBundle reordered = bundle;
  // The bundle now holds the same two keys as second, first instead of first, second. The store
  // still holds the authority, so the refusal can come only from the bundle comparison.
  std::swap(reordered.Keys[0], reordered.Keys[1]);
  EXPECT_EQ(Text(source.RequireCurrent(reordered, d_.Now())), "Registry authority changed");

  auto loaded = source.Load(d_.Now());
  // Two layers are checked: that the load succeeded, and that the optional inside it holds a
  // bundle.
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_TRUE(sameRegistryBundle(**loaded, bundle));
  // Once another store no longer holds the authority, nothing loads.
  verifiedClientTrust empty(cspregistrytrust::Store(), v.trust);
  // The trust is the one that just loaded; only the store differs, so holding a verified trust is
  // not enough by itself.
  EXPECT_EQ(Text(empty.Load(d_.Now())), "Registry authority unavailable");
}

}  // namespace
}  // namespace cspregistryv2::authtest
