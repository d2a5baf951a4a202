/*
 * Builds for each test the state from which a connection intake can be promoted. SetUp opens the
 * package, installs the deployment's verified trust, starts the responder, makes the client,
 * synchronizes its time and keeps the receipt of one signed lookup. Each step uses what earlier
 * ones left in the members, so their order is fixed. LookUp and the responder's handler meet in
 * answer_, which holds the binding the next reply carries. Begin and Promote then work on this
 * shared state, and Intakes counts the records that the package's store holds.
 */
#ifndef COMPANION_E2EE_CSPLINKRUNTIME_PROMOTION_FIXTURE_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_PROMOTION_FIXTURE_H_

// An open package holding a signed test deployment's Registry authority, the test Registry on
// loopback signing under the deployment's Registry key, and the package's own Registry client,
// which looked the deployment's Companion up: what promoting an intake to an attempt needs.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>

#include "base/primitives/ed25519.h"
#include "companion-e2ee/cspcarrier/test_support.h"
#include "companion-e2ee/cspconnectioninfo/verified_connection.h"
#include "companion-e2ee/cspconnectioninfo/verified_trust.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/csplinkruntime/connection_attempt_runtime.h"
#include "companion-e2ee/csplinkruntime/package_fixture.h"
#include "companion-e2ee/cspregistrytrust/authority/store.h"
#include "companion-e2ee/cspregistryv2/client/authenticated_client.h"
#include "companion-e2ee/cspregistryv2/client/identity_operations.h"
#include "companion-e2ee/cspregistryv2/client/test_world.h"
#include "companion-e2ee/cspregistryv2/identity_challenge.h"
#include "companion-e2ee/cspregistryv2/service_request.h"
#include "companion-e2ee/cspwire/exact.h"
#include "testing/registry/responder.h"
#include "testing/registry/test_key_custody.h"
#include "testing/trust/verified_deployment.h"

namespace csplinkruntime::testing {

// The result is dereferenced unchecked, so the seed must be one that Ed25519KeyPairFromSeed
// accepts; the callers here pass 32 bytes.
inline primitives::Ed25519KeyPair KeyOf(base::ByteSpan seed) {
  return *primitives::Ed25519KeyPairFromSeed(seed);
}

// An open package holding the deployment's Registry authority, the test Registry on loopback
// signing under the deployment's Registry key, and the package's own Registry client, which
// looked the deployment's Companion up: the receipt a promotion needs.
class PackagePromotion : public PackageFixture {
 public:
  void SetUp() override {
    PackageFixture::SetUp();
    auto opened = Open();
    // A failed ASSERT leaves SetUp at once with package_ still null, which is why TearDown tests
    // it before closing.
    ASSERT_TRUE(opened) << opened.error().Message();
    package_ = std::move(*opened);
    v_ = trust::VerifyDeployment(d_, clock_->Peek());
    // Done before the client is made, which is given this store together with the same trust.
    ASSERT_TRUE(package_->trustStore()->InstallVerified(v_.trust));

    const trust::TestKey registry_key = trust::KeyFor(1, trust::kRegistryKey);
    // Only the first 32 bytes of the secret are used, as the seed from which the pair is derived
    // again.
    custody_ = std::make_unique<registry::TestKeyCustody>(
        KeyOf(base::ByteSpan(registry_key.secret.data(), 32)));
    // The authority is made with times from one day before d_.now_ms to 60 days after it, 61 days
    // in all. The clock lambda reads wall_ at each call, so a test that moves wall_ moves the
    // responder's time too.
    responder_ = registry::Responder::Start(
        {.authority =
             custody_->NewAuthority(d_.bundle.Audience, trust::WallMS(d_.now_ms - trust::kDayMS),
                                    trust::WallMS(d_.now_ms + 60 * trust::kDayMS)),
         .public_key = custody_->public_key(),
         .clock = [this] { return wall_.Now(); }});
    // The reply is built from answer_ when a request arrives, not when the handler is registered,
    // and it does not look at what the request names.
    responder_->Handle(cspregistryv2::kOpLookup, [this](const cspregistryv2::ServiceRequest&) {
      return registry::Reply{.result = *cspwire::MarshalExact(answer_)};
    });
    // Needs the responder's port, so the responder is started first. The client shares clock_ with
    // the fixture and is given a pointer to client_random_, which therefore has to stay alive as
    // long as the client does.
    auto client = cspregistryv2::newAuthenticatedClient(
        *package_->trustStore(), v_.connection, v_.trust,
        {.continuous = clock_,
         .dial = cspregistryv2::clienttest::LoopbackDial(responder_->port()),
         .random = &client_random_});
    ASSERT_TRUE(client) << client.error().Message();
    client_ = *client;
    auto synced =
        cspcarrier::RunTask(io_, client_->synchronizeRegistryTime(base::Context::Background()));
    ASSERT_TRUE(synced) << synced.error().Message();
    receipt_ = LookUp();
  }
  // GoogleTest calls this even after a fatal failure in SetUp, so each member may still be null
  // here. The client goes before the responder it dials.
  void TearDown() override {
    client_.reset();
    responder_.reset();
    // A package whose operations a test poisoned reports the poison when it closes.
    if (package_) EXPECT_EQ(bool(package_->Close()), !poisoned_);
  }

  // The agent is placed in the Companion's realm. A failure is recorded and yields a default
  // binding, so the error result is not dereferenced.
  cspidentity::Binding Agent() {
    auto agent = cspidentity::NewBinding(d_.companion.Realm, cspidentity::kKindAgent,
                                         cspidentity::PublicID(123456789), "agent",
                                         AgentKey().public_key, 1, trust::WallMS(d_.now_ms));
    EXPECT_TRUE(agent) << agent.error().Message();
    return agent ? *agent : cspidentity::Binding();
  }
  // The fixed seed gives the same pair on each call, so the public key in Agent() matches the
  // secret key that signs in LookUp.
  static primitives::Ed25519KeyPair AgentKey() { return KeyOf(base::Bytes(32, 0xA6)); }

  // The package's client's receipt for `target` (the Companion when unset), as the agent looks it
  // up.
  cspregistryv2::VerifiedIdentityBinding LookUp(std::optional<cspidentity::Binding> target = {}) {
    const auto agent_key = AgentKey();
    std::optional<cspidentity::Binding> agent = Agent();
    // Set before the request is sent, because the handler replies with answer_; the signed lookup
    // names the same binding, so question and answer agree.
    answer_ = target.value_or(d_.companion);
    // The challenge is filled in locally instead of being requested: SetUp registers a handler for
    // the lookup operation alone.
    cspregistryv2::IdentityChallenge challenge;
    challenge.Domain = std::string(cspregistryv2::kIdentityChallengeDomain);
    challenge.Audience = d_.bundle.Audience;
    challenge.Realm = agent->Realm;
    challenge.Action = std::string(cspregistryv2::kActionLookup);
    challenge.PublicID = agent->PublicID;
    challenge.Nonce = cspwire::ByteString(base::Bytes(32, 0x61));
    // Five minutes after the deployment's fixed now_ms, whatever the fixture's clocks read by
    // then.
    challenge.ExpiresAtMS = d_.now_ms + 300000;
    auto lookup = cspregistryv2::SignLookup(
        challenge, *agent, answer_,
        base::ByteSpan(agent_key.secret_key.data(), agent_key.secret_key.size()));
    EXPECT_TRUE(lookup) << lookup.error().Message();
    // ASSERT macros need a function returning void, so each failure here is recorded with EXPECT
    // and then returns an empty receipt by hand.
    if (!lookup) return {};
    auto prepared = cspregistryv2::PrepareLookup(*client_, *lookup);
    EXPECT_TRUE(prepared) << prepared.error().Message();
    if (!prepared) return {};
    auto receipt = cspcarrier::RunTask(io_, cspregistryv2::ExecuteLookupVerified(
                                                *client_, base::Context::Background(), *prepared));
    EXPECT_TRUE(receipt) << receipt.error().Message();
    return receipt ? *receipt : cspregistryv2::VerifiedIdentityBinding();
  }

  int64_t Continuous() { return clock_->Peek(); }
  // Both times are read at the call, so a test can move the clocks between two intakes.
  base::Result<connectionIntakeHandle> Begin() {
    return beginConnectionIntake(package_.get(), v_.connection, package_->registryNow(),
                                 Continuous(), v_.trust);
  }
  // Uses the receipt held in receipt_; a test that needs another one assigns LookUp's result to it
  // first. The companion is passed separately, so it can differ from the one the receipt is for.
  base::Status Promote(const connectionIntakeHandle& h, const cspidentity::Binding& companion) {
    return promoteConnectionIntake(package_.get(), v_.connection, h, v_.trust, client_.get(),
                                   receipt_, companion);
  }
  // Takes the store's mutex itself, so the caller must not hold it. A failed load is recorded as a
  // test failure and counts as 0.
  size_t Intakes() {
    std::lock_guard lock(package_->connectionStore()->mu);
    auto s = package_->connectionStore()->load();
    EXPECT_TRUE(s);
    return s ? s->intakes.Records.size() : 0;
  }

  // Made with the fixture object, so it is ready before SetUp; its now_ms is the base for the
  // authority's times, the agent's binding and the challenge's expiry.
  trust::Deployment d_ = trust::MakeDeployment();
  trust::VerifiedDeployment v_;
  std::unique_ptr<LocalPackage> package_;
  std::unique_ptr<registry::TestKeyCustody> custody_;
  std::unique_ptr<registry::Responder> responder_;
  base::FakeRandom client_random_{9};
  std::shared_ptr<cspregistryv2::Client> client_;
  cspregistryv2::VerifiedIdentityBinding receipt_;
  cspidentity::Binding answer_;
  // A test that poisons the package's operations sets this, and TearDown then expects Close to
  // fail instead of succeed.
  bool poisoned_ = false;
  boost::asio::io_context io_;
};

}  // namespace csplinkruntime::testing

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_PROMOTION_FIXTURE_H_
