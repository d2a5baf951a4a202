// The rendezvous channel end to end: the attempt's opening and the test Companion's endpoint, each
// with its own ticket from the test Registry, paired by tw-relay-serve with its admitting
// authority, which checks both tickets, both possession proofs and the link program's product
// acknowledgement. One relay serves the program.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "base/encoding.h"
#include "companion-e2ee/cspproductrelease/test_claims.h"
#include "companion-e2ee/cspproductrelease/verify.h"
#include "companion-e2ee/csplinkruntime/fake_registry_time_bounds.h"
#include "companion-e2ee/csplinkruntime/product_relay_fixture.h"
#include "companion-e2ee/csplinkruntime/product_relay_opening.h"
#include "companion-e2ee/csplinkruntime/product_relay_stream.h"
#include "companion-e2ee/cspregistryv2/service_request.h"
#include "companion-e2ee/cspregistryv2/rendezvous_proof.h"
#include "companion-e2ee/cspregistryv2/client/relay_authorization.h"
#include "testing/companion/relay/companion_relay.h"
#include "testing/nativestream/child_process.h"
#include "testing/registry/ticket_handlers.h"
#include "testing/relayserve/relay_peer.h"
#include "testing/relayv2/test_authority.h"

namespace csplinkruntime {
namespace {

using testing::Said;
namespace claims = cspproductrelease::testing;

// The view as the Join reads it.
base::Reader& Reading(productBlockingStream& stream) {
  return static_cast<cspjoinruntime::Connection&>(stream);
}

base::Bytes RootKey() {
  const trust::TestKey root = trust::KeyFor(1, trust::kRootKey);
  const auto key = claims::ReleaseKey::FromSeed(base::ByteSpan(root.secret.data(), 32));
  return base::Bytes(key.public_key.begin(), key.public_key.end());
}

// A release of `product` signed under the deployment's artifact root, made to work with relays.
cspproductrelease::Verified RootSigned(std::string_view product) {
  const trust::TestKey root = trust::KeyFor(1, trust::kRootKey);
  const auto key = claims::ReleaseKey::FromSeed(base::ByteSpan(root.secret.data(), 32));
  std::vector<cspproductrelease::Requirement> partners;
  if (product != "tw-relay") partners.push_back({.Product = "tw-relay", .MinimumRelease = 1});
  auto verified = cspproductrelease::Verify(
      claims::SignBody(claims::NewBody(product, 9, base::Bytes(32, 0x31), key, partners), key),
      key.public_key);
  EXPECT_TRUE(verified) << Said(verified);
  return verified.value_or(cspproductrelease::Verified());
}

// tw-relay-serve on a fake clock at the deployment's time, admitting under the deployment's
// Registry key, holding a product acknowledgement with a "tw-relay" release.
struct RelayServer {
  nativestream::TempDir dir;
  std::unique_ptr<relayserve::RelayProcess> process;

  static RelayServer* Start() {
    auto relay = std::make_unique<RelayServer>();
    const trust::Deployment d = trust::MakeDeployment();
    relayv2::AuthorityOptions options;
    options.audience = d.bundle.Audience;
    options.registry_key_id = base::ToBytes(d.bundle.PreferredKeyID);
    const trust::TestKey registry = trust::KeyFor(1, trust::kRegistryKey);
    options.registry_seed.assign(registry.secret.data(), registry.secret.data() + 32);
    const std::string authority = relay->dir.path() + "/authority";
    std::ofstream(authority, std::ios::trunc) << relayv2::AuthorityFileText(options);
    auto started = relayserve::RelayProcess::Start(
        {"-fake-clock", "-test-authority", authority, "-wall-clock-ms",
         std::to_string(trust::kDefaultNowMS)});
    if (!started) return nullptr;
    relay->process = std::move(*started);
    const std::string acknowledgement = relay->dir.path() + "/acknowledgement";
    std::ofstream(acknowledgement, std::ios::trunc)
        << "OK " << base::Base64UrlEncode(RootSigned("tw-relay").EnvelopeBytes()) << "\n";
    if (relay->process->Ask("acknowledgement " + acknowledgement, "acknowledgement") !=
        "acknowledgement set") {
      return nullptr;
    }
    return relay.release();
  }
};

RelayServer* SharedRelay() {
  static RelayServer* relay = RelayServer::Start();
  return relay;
}

class ProductRelayChannelTest : public testing::RelayRoadFixture {
 protected:
  ProductRelayChannelTest() {
    // The shared relay admits each ticket once, and ticket identifiers follow the clients' random
    // request identifiers: each test draws its own.
    static int tests = 0;
    ++tests;
    client_random_ = base::FakeRandom(static_cast<uint64_t>(100 + 2 * tests));
    companion_random_ = base::FakeRandom(static_cast<uint64_t>(101 + 2 * tests));
    if (SharedRelay() != nullptr) d_ = trust::MakeDeployment({.relay_port = SharedRelay()->process->port()});
  }
  void SetUp() override {
    ASSERT_NE(SharedRelay(), nullptr) << "tw-relay-serve did not start";
    RelayRoadFixture::SetUp();
    if (HasFatalFailure()) return;
    auto bounds = std::make_shared<FakeRegistryTimeBounds>();
    bounds->Set(wall_.Now() - std::chrono::seconds(1), wall_.Now() + std::chrono::seconds(1));
    ASSERT_EQ(Said(package_->bindRegistryTime(bounds, v_.trust.RegistryEndpoint().EndpointID)),
              "ok");
    registry::Handler tickets = registry::RendezvousTicketHandler(
        custody_->NewAuthority(d_.bundle.Audience, trust::WallMS(d_.now_ms - trust::kDayMS),
                               trust::WallMS(d_.now_ms + 60 * trust::kDayMS)),
        [this] { return wall_.Now(); });
    responder_->Handle(cspregistryv2::kOpRendezvousTicket,
                       [this, tickets](const cspregistryv2::ServiceRequest& r) {
                         ticketRequests_.fetch_add(1);
                         if (dropTickets_ > 0 && dropTickets_-- > 0) {
                           return registry::Reply{.drop = true};
                         }
                         return tickets(r);
                       });
    ASSERT_NO_FATAL_FAILURE(Create());
    attempt_->productRelease = RootSigned("tw-link");

    // The Companion's own Registry client, of its own connection information.
    companion_v_ = trust::VerifyDeployment(
        trust::MakeDeployment({.role = "tw-companion", .relay_port = SharedRelay()->process->port()}),
        clock_->Peek());
    ASSERT_TRUE(package_->trustStore()->InstallVerified(companion_v_.trust));
    auto companion = cspregistryv2::newAuthenticatedClient(
        *package_->trustStore(), companion_v_.connection, companion_v_.trust,
        {.continuous = clock_,
         .dial = cspregistryv2::clienttest::LoopbackDial(responder_->port()),
         .random = &companion_random_});
    ASSERT_TRUE(companion) << Said(companion);
    companion_ = *companion;
    ASSERT_EQ(Said(cspcarrier::RunTask(
                  io_, companion_->synchronizeRegistryTime(base::Context::Background()))),
              "ok");
  }

  // The Companion waiting on its route with its own endpoint ticket.
  productStream CompanionWaits() {
    const trust::TestKey key = trust::KeyFor(1, trust::kCompanionKey);
    const auto pair = *primitives::Ed25519KeyPairFromSeed(base::ByteSpan(key.secret.data(), 32));
    companionrelay::Endpoint endpoint{
        .trust = companion_v_.trust,
        .companion = d_.companion,
        .secret_key = base::Bytes(pair.secret_key.data(), pair.secret_key.data() + 64),
        .now_ms = d_.now_ms,
        .continuous = clock_,
        .admission = {RootSigned("tw-companion"), {RootKey()}}};
    auto stream = openOnRelayLoop([&] {
      return companionrelay::OpenRendezvousEndpoint(base::Context::Background(), *companion_,
                                                    endpoint);
    });
    EXPECT_TRUE(stream) << Said(stream);
    return stream.value_or(nullptr);
  }

  std::atomic<int> ticketRequests_{0};
  std::atomic<int> dropTickets_{0};
  trust::VerifiedDeployment companion_v_;
  base::FakeRandom companion_random_{11};
  std::shared_ptr<cspregistryv2::Client> companion_;
};

// The first ticket execution goes unanswered; the second opens the channel, and what the Join
// writes on the stream it takes reaches the Companion, and back.
TEST_F(ProductRelayChannelTest, TheSecondTicketExecutionOpensAChannelToTheCompanion) {
  productStream companion = CompanionWaits();
  ASSERT_NE(companion, nullptr);
  const int before = ticketRequests_;
  dropTickets_ = 1;
  auto channel = openAuthenticatedRelayChannel(attempt_, caller_);
  ASSERT_TRUE(channel) << Said(channel);
  EXPECT_EQ(ticketRequests_ - before, 2);
  EXPECT_EQ(Stage(), stageRelayOpened);

  auto join = channel->transferToJoin();
  ASSERT_TRUE(join) << Said(join);
  auto taken = join->connectionForJoin();
  ASSERT_TRUE(taken) << Said(taken);
  productBlockingStream agent(*taken, package_->continuousClock());
  productBlockingStream peer(companion, nullptr);
  const std::string hello = "join intent";
  ASSERT_FALSE(agent.Write(base::AsBytes(hello)).err);
  base::Bytes got(hello.size());
  ASSERT_FALSE(base::ReadFull(Reading(peer), got).err);
  EXPECT_EQ(base::AsText(got), hello);
  ASSERT_FALSE(peer.Write(base::AsBytes(std::string_view("offer"))).err);
  base::Bytes back(5);
  ASSERT_FALSE(base::ReadFull(Reading(agent), back).err);
  EXPECT_EQ(base::AsText(back), "offer");

  EXPECT_EQ(Said(attempt_->finish()), "ok");
  EXPECT_EQ(Stage(), stageTerminalChosen);
  // The agent's side of the relay went with the attempt.
  base::Bytes none(1);
  EXPECT_TRUE(base::ReadFull(Reading(peer), none).err);
}

// The caller's context ends after the publication and before a Join took the stream: the relay
// context ends with it and its watcher finishes the attempt.
TEST_F(ProductRelayChannelTest, TheCallerEndingBeforeTheJoinFinishesTheAttempt) {
  productStream companion = CompanionWaits();
  ASSERT_NE(companion, nullptr);
  auto channel = openAuthenticatedRelayChannel(attempt_, caller_);
  ASSERT_TRUE(channel) << Said(channel);
  productTerminal state = attempt_->terminalState;
  cancel_caller_();
  state->done->closed.Wait();
  EXPECT_EQ(Stage(), stageTerminalChosen);
  EXPECT_EQ(Said(channel->transferToJoin()), "portable Link Relay channel unavailable");
  productBlockingStream peer(companion, nullptr);
  base::Bytes none(1);
  EXPECT_TRUE(base::ReadFull(Reading(peer), none).err) << "the agent's relay stream was closed";
}

}  // namespace
}  // namespace csplinkruntime
