// The rendezvous channel end to end: the attempt's opening and the test Companion's endpoint, each
// with its own ticket from the test Registry, paired by tw-relay-serve with its admitting
// authority, which checks both tickets, both possession proofs and the link program's product
// acknowledgement. One relay serves the program.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "companion-e2ee/csplinkruntime/fake_registry_time_bounds.h"
#include "companion-e2ee/csplinkruntime/first_join_fixture.h"
#include "companion-e2ee/csplinkruntime/product_join.h"
#include "companion-e2ee/csplinkruntime/product_login.h"
#include "companion-e2ee/csplinkruntime/product_relay_fixture.h"
#include "companion-e2ee/csplinkruntime/product_relay_opening.h"
#include "companion-e2ee/csplinkruntime/product_relay_stream.h"
#include "companion-e2ee/csppostjoin/context_records.h"
#include "companion-e2ee/csppostjoin/test_fixture.h"
#include "companion-e2ee/cspproductrelease/test_claims.h"
#include "companion-e2ee/cspproductrelease/verify.h"
#include "companion-e2ee/cspregistrytrust/join_lookup_decision.h"
#include "companion-e2ee/cspregistryv2/client/relay_authorization.h"
#include "companion-e2ee/cspregistryv2/rendezvous_proof.h"
#include "companion-e2ee/cspregistryv2/service_request.h"
#include "streaming-worker/continuous/unix_ms.h"
#include "streaming-worker/continuous/wall_clock.h"
#include "testing/companion/login/login_companion.h"
#include "testing/companion/login/serve_enrollment.h"
#include "testing/companion/postjoin/post_join_signer.h"
#include "testing/companion/relay/companion_relay.h"
#include "testing/companion/test_companion.h"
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

// The deployment's time: the device's at the first use. The enrolment runtime dates the Companion's
// route sets by the device's wall clock, so the deployment, the test Registry and the relay all
// stand at the device's time; a route set lives 120 s, far longer than this program runs.
uint64_t DeploymentNowMS() {
  static const uint64_t now = continuous::UnixMSOrZero(continuous::SystemWallClock().Now());
  return now;
}

// tw-relay-serve on a fake clock at the deployment's time, admitting under the deployment's
// Registry key, holding a product acknowledgement with a "tw-relay" release.
struct RelayServer {
  nativestream::TempDir dir;
  std::unique_ptr<relayserve::RelayProcess> process;

  static RelayServer* Start() {
    auto relay = std::make_unique<RelayServer>();
    const trust::Deployment d = trust::MakeDeployment({.now_ms = DeploymentNowMS()});
    relayv2::AuthorityOptions options;
    options.audience = d.bundle.Audience;
    options.registry_key_id = base::ToBytes(d.bundle.PreferredKeyID);
    const trust::TestKey registry = trust::KeyFor(1, trust::kRegistryKey);
    options.registry_seed.assign(registry.secret.data(), registry.secret.data() + 32);
    const std::string authority = relay->dir.path() + "/authority";
    std::ofstream(authority, std::ios::trunc) << relayv2::AuthorityFileText(options);
    auto started =
        relayserve::RelayProcess::Start({"-fake-clock", "-test-authority", authority,
                                         "-wall-clock-ms", std::to_string(DeploymentNowMS())});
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

// The post-Join scenario of the deployment whose relay endpoint is the shared relay: the
// Companion's signer and the issue its route sets are planned from.
const csppostjoin::testing::Scenario& SharedScenario() {
  static const auto* scenario =
      new csppostjoin::testing::Scenario(csppostjoin::testing::MakeScenario(
          {.deployment = {.now_ms = DeploymentNowMS(),
                          .relay_port = SharedRelay()->process->port()}}));
  return *scenario;
}

// The view as the Companion writes on it.
base::Writer& Writing(productBlockingStream& stream) {
  return static_cast<cspjoinruntime::Connection&>(stream);
}

companionpostjoin::Party PartyOf(const cspidentity::Binding& b) {
  companionpostjoin::Party p;
  p.public_id = b.PublicID.value();
  p.display_name = b.DisplayName;
  std::copy_n(b.Fingerprint.begin(), 32, p.fingerprint.begin());
  return p;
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
    if (SharedRelay() != nullptr) d_ = SharedScenario().d;
    wall_.Set(*continuous::WallTimeOfMS(DeploymentNowMS()));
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
    // The Registry confirms the binding a join offer names, as the service does for known ones.
    auto lookups =
        custody_->NewAuthority(d_.bundle.Audience, trust::WallMS(d_.now_ms - trust::kDayMS),
                               trust::WallMS(d_.now_ms + 60 * trust::kDayMS));
    responder_->Handle(
        cspregistryv2::kOpJoinLookup, [this, lookups](const cspregistryv2::ServiceRequest& r) {
          auto decision = cspregistrytrust::SignJoinBindingLookupDecisionWithAuthority(
              r.Payload, lookups.get(), wall_.Now(),
              [](std::string_view, const cspidentity::Binding&, const cspidentity::Binding&) {
                return true;
              });
          if (!decision) return registry::Reply{.drop = true};
          return registry::Reply{.result = std::move(*decision)};
        });
    // The connection information as the post-Join scenario received it, which its route sets
    // name as their parent.
    v_ = SharedScenario().v;
    ASSERT_NO_FATAL_FAILURE(Create());
    attempt_->productRelease = RootSigned("tw-link");

    // The Companion's own Registry client, of its own connection information.
    companion_v_ = trust::VerifyDeployment(
        trust::MakeDeployment({.role = "tw-companion",
                               .now_ms = DeploymentNowMS(),
                               .relay_port = SharedRelay()->process->port()}),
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

  // The Companion's RouteSet for one consent, planned by its post-Join signer from the consent's
  // own fields and the two parties of the attempt.
  void SignRouteSet(companionlogin::Consent& c) const {
    const auto& s = SharedScenario();
    companionpostjoin::Issue issue = s.issue;
    auto& e = issue.enrollment;
    e.JoinTranscriptSHA256 = c.TranscriptHash;
    e.EnrollmentID = c.EnrollmentID;
    e.ConsentRecordSHA256 = c.ConsentRecordHash;
    e.EffectiveGrantSHA256 = c.EffectiveGrantDigest;
    e.AgentBindingSHA256 = *csppostjoin::BindingDigest(stored_);
    issue.binding = companionpostjoin::PreparedBindingOf(c, stored_.Realm.text(), PartyOf(stored_),
                                                         PartyOf(d_.companion));
    const companionpostjoin::Capabilities caps = companionpostjoin::Plan(issue);
    const base::Bytes route_set = s.signer->RouteSet(s.signer->SignCapability(caps.primary),
                                                     s.signer->SignCapability(caps.retry));
    c.RouteSet = route_set;
    c.RouteSetSHA256 = primitives::Sha256(route_set);
  }

  // The Companion's join and post-Join enrolment over its relay stream, on a thread of the test.
  std::thread CompanionJoins(productStream stream, base::Status& result) {
    return std::thread([this, stream, &result] {
      productBlockingStream view(stream, nullptr);
      companion::TestCompanion peer(testing::CompanionOf(d_, 1), companion_join_random_);
      companionlogin::LoginCompanion login(testing::CompanionOf(d_, 1), companion_login_random_);
      auto join = peer.BeginJoin({.now_ms = d_.now_ms});
      result = companion::ServeJoin(*join, Reading(view), Writing(view));
      if (!result) return;
      companionlogin::EnrollmentOptions options;
      options.now_ms = d_.now_ms;
      options.edit_consent = [this](companionlogin::Consent& c) { SignRouteSet(c); };
      auto enrollment = login.BeginEnrollment(companionlogin::JoinContextOf(*join), options);
      result = companionlogin::ServeEnrollment(*join, *enrollment, Reading(view), Writing(view));
    });
  }

  // The rendezvous with the waiting Companion and the Join over it, the Companion's side on a
  // thread of the test; a Join that fails ends the Companion's stream too. The Companion's own
  // outcome follows the Join's error.
  base::Result<productPendingLogin> JoinOverTheChannel(const productJoinConfig& config) {
    productStream companion = CompanionWaits();
    if (!companion) return base::Fail("the Companion did not wait on its route");
    auto channel = openAuthenticatedRelayChannel(attempt_, caller_);
    if (!channel) return base::Fail(channel.error());
    base::Status served = base::Ok();
    std::thread side = CompanionJoins(companion, served);
    auto pending = runProductJoin(*channel, config);
    if (!pending) (void)companion->Close();
    side.join();
    if (pending && !served) return base::Fail(served.error());
    return pending;
  }

  productJoinConfig JoinConfig() {
    productJoinConfig config;
    config.requestedGrantDigest.fill(0x47);
    config.compare = [](const cspjoinflow::ClientOffer&, const std::string&) {
      return base::Result<cspjoinruntime::CodeReview>(cspjoinruntime::CodeReview{
          "", std::string(cspjoinruntime::kDisplayedWithoutHumanComparison)});
    };
    config.now = [this] { return package_->registryNow(); };
    return config;
  }

  base::FakeRandom companion_join_random_{71};
  base::FakeRandom companion_login_random_{72};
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

// The Join and the post-Join enrolment run over the channel with the test Companion: the attempt
// ends the Join at stage 4 with the Join stream given up and the Login continuation held.
TEST_F(ProductRelayChannelTest, TheJoinOverTheChannelLeavesThePendingLogin) {
  auto pending = JoinOverTheChannel(JoinConfig());
  ASSERT_TRUE(pending) << Said(pending);
  EXPECT_EQ(Stage(), stageJoinCompleted);
  {
    std::lock_guard lock(attempt_->terminalState->mu);
    EXPECT_EQ(attempt_->terminalState->relayConnection, nullptr) << "the Join stream is given up";
    EXPECT_NE(attempt_->terminalState->loginContinuation, nullptr);
  }
  EXPECT_EQ(Said(attempt_->finish()), "ok");
}

// The person answers after the attempt went stale: the comparison is refused, the Join stops and
// the attempt is over. (The join runtime reports a refused review in its own sentence.)
TEST_F(ProductRelayChannelTest, AComparisonAnsweredAfterTheAttemptWentStaleIsRefused) {
  productJoinConfig config = JoinConfig();
  const auto answer = config.compare;
  config.compare = [&](const cspjoinflow::ClientOffer& offer, const std::string& code) {
    // While the person looks, the package is poisoned and admits nothing any more.
    package_->poisonOperations(base::Error("the package went away"));
    poisoned_ = true;
    return answer(offer, code);
  };
  EXPECT_EQ(Said(JoinOverTheChannel(config)), "Agent security-code review rejected");
  EXPECT_EQ(Stage(), stageTerminalChosen);
}

class ProductLoginTicketTest : public ProductRelayChannelTest,
                               public ::testing::WithParamInterface<bool> {};

// After a Join over the channel, the primary Login's post-Join ticket goes unanswered: it is
// executed at most twice, and not again once the caller's context ended during the first; the
// Login fails with its channel's sentence and the attempt is over.
TEST_P(ProductLoginTicketTest, IsExecutedAtMostTwiceAndTheLoginEndsTheAttempt) {
  const bool end_at_first = GetParam();
  std::atomic<int> tickets{0};
  responder_->Handle(cspregistryv2::kOpPostJoinRendezvousTicket,
                     [&](const cspregistryv2::ServiceRequest&) {
                       tickets.fetch_add(1);
                       return registry::Reply{.before =
                                                  [&] {
                                                    if (end_at_first) cancel_caller_();
                                                  },
                                              .drop = true};
                     });
  auto pending = JoinOverTheChannel(JoinConfig());
  ASSERT_TRUE(pending) << Said(pending);

  EXPECT_EQ(Said(runProductLogin(*pending, {.runDirectory = package_->RunRoot()})),
            "portable Link primary Login Relay unavailable");
  EXPECT_EQ(tickets, end_at_first ? 1 : 2);
  EXPECT_EQ(Stage(), stageTerminalChosen);
  EXPECT_EQ(Said(attempt_->finish()), "ok");
}

INSTANTIATE_TEST_SUITE_P(Ends, ProductLoginTicketTest, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "CallerEndsDuringTheFirst" : "BothUnanswered");
});

}  // namespace
}  // namespace csplinkruntime
