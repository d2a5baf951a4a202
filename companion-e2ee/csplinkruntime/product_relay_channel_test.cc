// The rendezvous channel end to end: the attempt's opening and the test Companion's endpoint, each
// with its own ticket from the test Registry, paired by tw-relay-serve with its admitting
// authority, which checks both tickets, both possession proofs and the link program's product
// acknowledgement. One relay serves the program.

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "companion-e2ee/agentapi/registry.h"
#include "companion-e2ee/csplinkruntime/connection_records.h"
#include "companion-e2ee/csplinkruntime/fake_registry_time_bounds.h"
#include "companion-e2ee/csplinkruntime/first_join_fixture.h"
#include "companion-e2ee/csplinkruntime/product_handover_monitor.h"
#include "companion-e2ee/csplinkruntime/product_join.h"
#include "companion-e2ee/csplinkruntime/product_login.h"
#include "companion-e2ee/csplinkruntime/product_relay_fixture.h"
#include "companion-e2ee/csplinkruntime/product_relay_opening.h"
#include "companion-e2ee/csplinkruntime/product_relay_stream.h"
#include "companion-e2ee/csplinkruntime/product_session.h"
#include "companion-e2ee/csplinkruntime/relay_world_fixture.h"
#include "companion-e2ee/csppostjoin/context_records.h"
#include "companion-e2ee/csppostjoin/test_fixture.h"
#include "companion-e2ee/cspproductrelease/test_claims.h"
#include "companion-e2ee/cspproductrelease/verify.h"
#include "companion-e2ee/cspregistrytrust/join_lookup_decision.h"
#include "companion-e2ee/cspregistryv2/client/relay_authorization.h"
#include "companion-e2ee/cspregistryv2/rendezvous_proof.h"
#include "companion-e2ee/cspregistryv2/service_request.h"
#include "companion-e2ee/cspwire/label.h"
#include "companion-e2ee/framedrelay/test_support.h"
#include "streaming-worker/continuous/unix_ms.h"
#include "streaming-worker/continuous/wall_clock.h"
#include "testing/companion/application/application_companion.h"
#include "testing/companion/login/login_companion.h"
#include "testing/companion/login/serve_enrollment.h"
#include "testing/companion/login/serve_login.h"
#include "testing/companion/login_answers.h"
#include "testing/companion/postjoin/post_join_signer.h"
#include "testing/companion/postjoin/records.h"
#include "testing/companion/relay/companion_relay.h"
#include "testing/companion/relay/post_join_endpoint.h"
#include "testing/companion/relay/stream_bridge.h"
#include "testing/companion/test_companion.h"
#include "testing/nativestream/child_process.h"
#include "testing/registry/ticket_handlers.h"
#include "testing/relayserve/relay_peer.h"
#include "testing/relayv2/test_authority.h"

namespace csplinkruntime {
namespace {

using testing::PartyOf;
using testing::Reading;
using testing::Rfc3339;
using testing::RootKey;
using testing::RootSigned;
using testing::Said;
using testing::Writing;

// The deployment's time: the device's at the first use. The enrolment runtime dates the Companion's
// route sets by the device's wall clock, so the deployment, the test Registry and the relay all
// stand at the device's time; a route set lives 120 s, far longer than this program runs.
uint64_t DeploymentNowMS() {
  static const uint64_t now = continuous::UnixMSOrZero(continuous::SystemWallClock().Now());
  return now;
}

// tw-relay-serve on a fake clock at the deployment's time, admitting under the deployment's
// Registry key.
testing::TestRelay* SharedRelay() {
  static testing::TestRelay* relay = testing::TestRelay::Start(
      1, {"-fake-clock", "-wall-clock-ms", std::to_string(DeploymentNowMS())});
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

class ProductRelayChannelTest : public testing::RelayRoadFixture {
 protected:
  ProductRelayChannelTest() {
    // The shared relay admits each ticket once, and ticket identifiers follow the clients' random
    // request identifiers: each test draws its own.
    static int tests = 0;
    ++tests;
    client_random_ = base::FakeRandom(static_cast<uint64_t>(100 + 2 * tests));
    companion_random_ = base::FakeRandom(static_cast<uint64_t>(101 + 2 * tests));
    std::tie(routes_ctx_, leave_routes_) = base::Context::WithCancel(base::Context::Background());
    if (SharedRelay() != nullptr) d_ = SharedScenario().d;
    wall_.Set(*continuous::WallTimeOfMS(DeploymentNowMS()));
  }
  void SetUp() override {
    ASSERT_NE(SharedRelay(), nullptr) << "tw-relay-serve did not start";
    RelayRoadFixture::SetUp();
    if (HasFatalFailure()) return;
    registry_time_->Set(wall_.Now() - std::chrono::seconds(1),
                        wall_.Now() + std::chrono::seconds(1));
    ASSERT_EQ(
        Said(package_->bindRegistryTime(registry_time_, v_.trust.RegistryEndpoint().EndpointID)),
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
    // The Registry knows the two bindings of the attempt and confirms either to the other.
    responder_->Handle(cspregistryv2::kOpLookup, [this](const cspregistryv2::ServiceRequest& r) {
      cspregistryv2::SignedLookup lookup;
      if (!cspwire::UnmarshalExact(r.Payload, lookup)) return registry::Reply{.drop = true};
      const bool known = lookup.Target.Equal(d_.companion) || lookup.Target.Equal(stored_);
      if (!known || refuseLookups_) return registry::Reply{.status = "unavailable"};
      return registry::Reply{.result = *cspwire::MarshalExact(lookup.Target)};
    });
    responder_->Handle(
        cspregistryv2::kOpPostJoinRendezvousTicket,
        registry::PostJoinTicketHandler(
            custody_->NewAuthority(d_.bundle.Audience, trust::WallMS(d_.now_ms - trust::kDayMS),
                                   trust::WallMS(d_.now_ms + 60 * trust::kDayMS)),
            [this] { return wall_.Now(); }));
    // The connection information as the post-Join scenario received it, which its route sets
    // name as their parent.
    v_ = SharedScenario().v;
    idle_operations_ = package_->operationsInFlight();
    ASSERT_NO_FATAL_FAILURE(Create());
    attempt_->productRelease = RootSigned(1, "tw-link");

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
        .admission = {RootSigned(1, "tw-companion"), {RootKey(1)}},
        .continuous = clock_};
    auto stream = openOnRelayLoop([&] {
      return companionrelay::OpenRendezvousEndpoint(base::Context::Background(), *companion_,
                                                    endpoint);
    });
    EXPECT_TRUE(stream) << Said(stream);
    return stream.value_or(nullptr);
  }

  // The route set the Companion issued in the Join's enrolment, prepared on its own side from the
  // consent it sent.
  csppostjoin::PreparedRouteSet RoutesOfTheJoin() {
    auto routes = companionrelay::PrepareIssuedRouteSet(issued_consent_, stored_, d_.companion,
                                                        SharedScenario().snapshot, wall_.Now());
    EXPECT_TRUE(routes) << Said(routes);
    return routes.value_or(csppostjoin::PreparedRouteSet());
  }

  // The Companion on one post-Join route of `routes` with its own endpoint ticket, on a thread of
  // the test: `observed` gets the relay's observation of it waiting; it goes on waiting for a
  // controller only when `pair`.
  struct PostJoinSide {
    std::thread side;
    std::promise<base::Bytes> seen;
    std::future<base::Bytes> observed = seen.get_future();
    base::Result<productStream> stream = base::Fail("not paired");
    ~PostJoinSide() {
      if (side.joinable()) side.join();
    }
  };
  void CompanionWaitsOnItsRoute(PostJoinSide& on, const csppostjoin::PreparedRouteSet& routes,
                                bool retry, bool pair) {
    const trust::TestKey key = trust::KeyFor(1, trust::kCompanionKey);
    const auto keys = *primitives::Ed25519KeyPairFromSeed(base::ByteSpan(key.secret.data(), 32));
    companionrelay::PostJoinEndpoint endpoint{
        .routes = routes,
        .companion = d_.companion,
        .agent = stored_,
        .secret_key = base::Bytes(keys.secret_key.data(), keys.secret_key.data() + 64),
        .retry = retry,
        .relay_port = SharedRelay()->process->port()};
    on.side = std::thread([this, &on, endpoint, pair] {
      bool told = false;
      on.stream = openOnRelayLoop([&] {
        return companionrelay::OpenPostJoinEndpoint(routes_ctx_, *companion_, endpoint,
                                                    [&](base::ByteSpan observation) {
                                                      told = true;
                                                      on.seen.set_value(base::ToBytes(observation));
                                                      return pair;
                                                    });
      });
      if (!told) on.seen.set_value({});
    });
  }

  // The Companion's RouteSet for one consent, planned by its post-Join signer from the consent's
  // own fields and the two parties of the attempt.
  void SignRouteSet(companionlogin::Consent& c) {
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
    retry_capability_ = caps.retry;
    retry_envelope_ = s.signer->SignCapability(caps.retry);
    const base::Bytes route_set =
        s.signer->RouteSet(s.signer->SignCapability(caps.primary), retry_envelope_);
    c.RouteSet = route_set;
    c.RouteSetSHA256 = primitives::Sha256(route_set);
    issued_consent_ = *cspwire::MarshalExact(c);
  }

  // The Companion's join and post-Join enrolment over its relay stream, on a thread of the test.
  std::thread CompanionJoins(productStream stream, base::Status& result) {
    login_peer_ = std::make_unique<companionlogin::LoginCompanion>(testing::CompanionOf(d_, 1),
                                                                   companion_login_random_);
    return std::thread([this, stream, &result] {
      productBlockingStream view(stream, nullptr);
      companion::CompanionIdentity identity = testing::CompanionOf(d_, 1);
      if (edit_join_identity_) edit_join_identity_(identity);
      companion::TestCompanion peer(identity, companion_join_random_);
      companionlogin::LoginCompanion& login = *login_peer_;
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

  std::unique_ptr<companionlogin::LoginCompanion> login_peer_;
  // Changes the identity the Companion joins as.
  std::function<void(companion::CompanionIdentity&)> edit_join_identity_;
  base::Bytes issued_consent_;
  std::atomic<bool> refuseLookups_{false};
  companionpostjoin::CapabilityBody retry_capability_;
  base::Bytes retry_envelope_;
  base::FakeRandom companion_join_random_{71};
  base::FakeRandom companion_login_random_{72};
  std::atomic<int> ticketRequests_{0};
  std::atomic<int> dropTickets_{0};
  trust::VerifiedDeployment companion_v_;
  base::FakeRandom companion_random_{11};
  std::shared_ptr<cspregistryv2::Client> companion_;
  // The package's bound Registry time; it stands at the device's time unless a test moves it.
  std::shared_ptr<FakeRegistryTimeBounds> registry_time_ =
      std::make_shared<FakeRegistryTimeBounds>();
  // The package's operations before the attempt took its own.
  int64_t idle_operations_ = 0;
  // The Companion waits on its post-Join routes under it: a test whose agent never comes leaves.
  base::Context routes_ctx_;
  base::CancelFunc leave_routes_;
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

// The person answers after the attempt went stale: the comparison is refused, the Join stops with
// the sentence that says so and the attempt is over.
TEST_F(ProductRelayChannelTest, AComparisonAnsweredAfterTheAttemptWentStaleIsRefused) {
  productJoinConfig config = JoinConfig();
  const auto answer = config.compare;
  config.compare = [&](const cspjoinflow::ClientOffer& offer, const std::string& code) {
    // While the person looks, the package is poisoned and admits nothing any more.
    package_->poisonOperations(base::Error("the package went away"));
    poisoned_ = true;
    return answer(offer, code);
  };
  EXPECT_EQ(Said(JoinOverTheChannel(config)),
            "portable Link product Join local confirmation expired");
  EXPECT_EQ(Stage(), stageTerminalChosen);
}

// The Companion joins under a display name other than the one its connection information names.
// The offer's authentication against the attempt's Companion refuses it before the Join ends, in
// the authentication's own sentence (the later check of the authenticated Companion, "portable
// Link authenticated Companion unavailable", is ProductJoinTest's); the attempt is over and gives
// its package operation back.
TEST_F(ProductRelayChannelTest, AnOfferOffInOneFieldOfTheExpectedCompanionIsRefused) {
  edit_join_identity_ = [](companion::CompanionIdentity& c) { c.DisplayName += " (other)"; };
  EXPECT_EQ(Said(JoinOverTheChannel(JoinConfig())), "Companion public identity binding rejected");
  EXPECT_EQ(Stage(), stageTerminalChosen);
  EXPECT_EQ(Said(attempt_->finish()), "ok");
  EXPECT_EQ(package_->operationsInFlight(), idle_operations_);
}

// After a Join over the channel the Companion waits on its primary route with its own endpoint
// ticket; the attempt's primary Login channel pairs with it and carries bytes both ways, and the
// relay's observation of the waiting Companion names that route. The retry route is observed as
// the retry one.
TEST_F(ProductRelayChannelTest, ThePrimaryLoginChannelPairsWithTheCompanionOnItsRoute) {
  auto pending = JoinOverTheChannel(JoinConfig());
  ASSERT_TRUE(pending) << Said(pending);
  const csppostjoin::PreparedRouteSet routes = RoutesOfTheJoin();

  {
    PostJoinSide retry;
    CompanionWaitsOnItsRoute(retry, routes, true, false);
    const base::Bytes observation = retry.observed.get();
    companionpostjoin::WaitingObservation seen;
    ASSERT_TRUE(cspwire::UnmarshalExact(observation, seen)) << Said(retry.stream);
    EXPECT_EQ(seen.Role, "status2_normal_retry");
  }

  PostJoinSide primary;
  CompanionWaitsOnItsRoute(primary, routes, false, true);
  const base::Bytes observation = primary.observed.get();
  companionpostjoin::WaitingObservation seen;
  ASSERT_TRUE(cspwire::UnmarshalExact(observation, seen)) << Said(primary.stream);
  EXPECT_EQ(seen.Role, "primary_login");
  EXPECT_EQ(seen.Domain, companionpostjoin::labels::kWaitingObservation);
  EXPECT_EQ(Said(routes.ValidatePrimaryWaitingObservation(observation)), "ok");

  auto agent = openPostJoinPrimaryController(attempt_, caller_, routes);
  ASSERT_TRUE(agent) << Said(agent);
  primary.side.join();
  ASSERT_TRUE(primary.stream) << Said(primary.stream);
  productBlockingStream mine(*agent, package_->continuousClock());
  productBlockingStream theirs(*primary.stream, nullptr);
  ASSERT_FALSE(mine.Write(base::AsBytes(std::string_view("login intent"))).err);
  base::Bytes got(12);
  ASSERT_FALSE(base::ReadFull(Reading(theirs), got).err);
  EXPECT_EQ(base::AsText(got), "login intent");
  ASSERT_FALSE(theirs.Write(base::AsBytes(std::string_view("offer"))).err);
  base::Bytes back(5);
  ASSERT_FALSE(base::ReadFull(Reading(mine), back).err);
  EXPECT_EQ(base::AsText(back), "offer");
  EXPECT_EQ(Said(attempt_->finish()), "ok");
}

// The whole Login after a Join over the channel, with the Companion's login responder on its
// post-Join routes and then its application end (through a socket pair) answering the adoption's
// discovery and a first call of a session made from the connected outcome. With status 2 the
// Companion first waits on its retry route too, answers the primary Login with the release of that
// route, sees the primary stream closed, and logs the retry in on the retry route.
class ProductLoginFixture : public ProductRelayChannelTest {
 public:
  // What the Companion does on its retry route (see CompanionLogsIn).
  enum class RetryRoute {
    kLogsIn,
    // Observed waiting by the relay, then left.
    kObservedOnly,
    // Paired, and closed at once instead of a Login.
    kClosedAtOnce,
  };

 protected:
  // One Login of the Companion on `stream`; with `application` its application end follows.
  base::Status ServeLogin(const productStream& stream, companionlogin::LoginOptions options,
                          bool application) {
    return testing::ServeCompanionLogin(*login_peer_, stream, std::move(options),
                                        application ? &app_options_ : nullptr, serving_);
  }

  // The status-2 answer that releases the retry route the relay saw waiting.
  companionlogin::LoginOptions Status2(base::ByteSpan observation) {
    companionpostjoin::WaitingObservation seen;
    EXPECT_TRUE(cspwire::UnmarshalExact(observation, seen));
    companionlogin::LoginOptions options;
    options.recovery_unavailable = true;
    options.status2 = companionanswers::RelayRetry({.signer = SharedScenario().signer,
                                                    .capability = retry_capability_,
                                                    .capability_envelope = retry_envelope_,
                                                    .waiting_at_ms = seen.WaitingAtMS,
                                                    .issued_at_ms = seen.WaitingAtMS,
                                                    .expires_at_ms = seen.WaitingAtMS + 60000});
    return options;
  }

  // The Companion's side of the Login after the Join: it waits on the Join's routes, and then on
  // a thread of its own logs the agent in on the primary route and, with status 2, answers there
  // with the release of the retry route and serves the retry on that route as `retry` says; the
  // application end follows the last Login.
  struct CompanionLogin {
    ProductLoginFixture* test = nullptr;
    PostJoinSide retry, primary;
    base::Bytes retry_observed;
    base::Status served = base::Ok();
    std::thread side;
    // What the Companion served, once it is done.
    std::string Served() {
      if (side.joinable()) side.join();
      return Said(served);
    }
    ~CompanionLogin() {
      // A Login that failed leaves a route the Companion waits on unpaired.
      if (test != nullptr) test->leave_routes_();
      if (side.joinable()) side.join();
    }
  };
  void CompanionLogsIn(CompanionLogin& on, bool status2, RetryRoute retry = RetryRoute::kLogsIn) {
    const bool retry_pairs = retry != RetryRoute::kObservedOnly;
    on.test = this;
    const csppostjoin::PreparedRouteSet routes = RoutesOfTheJoin();
    if (status2) {
      CompanionWaitsOnItsRoute(on.retry, routes, true, retry_pairs);
      on.retry_observed = on.retry.observed.get();
      ASSERT_FALSE(on.retry_observed.empty()) << Said(on.retry.stream);
    }
    CompanionWaitsOnItsRoute(on.primary, routes, false, true);
    ASSERT_FALSE(on.primary.observed.get().empty()) << Said(on.primary.stream);
    app_options_.discovery.expires_at = Rfc3339(d_.now_ms + 3600000);
    on.side = std::thread([this, &on, status2, retry, retry_pairs] {
      on.primary.side.join();
      if (!on.primary.stream) {
        on.served = base::Status(base::Fail(on.primary.stream.error()));
        return;
      }
      if (!status2) {
        on.served = ServeLogin(*on.primary.stream, {}, true);
        return;
      }
      on.served = ServeLogin(*on.primary.stream, Status2(on.retry_observed), false);
      if (!retry_pairs) return;
      if (!on.served) {
        // The link program must not wait on a retry the Companion no longer serves.
        leave_routes_();
        on.retry.side.join();
        if (on.retry.stream) (void)(*on.retry.stream)->Close();
        return;
      }
      on.retry.side.join();
      if (!on.retry.stream) {
        on.served = base::Status(base::Fail(on.retry.stream.error()));
      } else if (retry == RetryRoute::kClosedAtOnce) {
        on.served = (*on.retry.stream)->Close();
      } else {
        on.served = ServeLogin(*on.retry.stream, {}, true);
      }
    });
  }

  // From here the Registry answers the agent's post-Join tickets as `script` says, one letter per
  // execution in order: 'a' answered, 'd' unanswered, 'c' unanswered after the caller's context
  // ended; those past the script are answered. Gives the count of executions.
  std::shared_ptr<std::atomic<int>> ScriptPostJoinTickets(std::string script) {
    auto count = std::make_shared<std::atomic<int>>(0);
    registry::Handler answer = registry::PostJoinTicketHandler(
        custody_->NewAuthority(d_.bundle.Audience, trust::WallMS(d_.now_ms - trust::kDayMS),
                               trust::WallMS(d_.now_ms + 60 * trust::kDayMS)),
        [this] { return wall_.Now(); });
    responder_->Handle(cspregistryv2::kOpPostJoinRendezvousTicket,
                       [this, count, script, answer](const cspregistryv2::ServiceRequest& r) {
                         const size_t n = static_cast<size_t>(count->fetch_add(1));
                         const char step = n < script.size() ? script[n] : 'a';
                         if (step == 'a') return answer(r);
                         return registry::Reply{.before =
                                                    [this, step] {
                                                      if (step == 'c') cancel_caller_();
                                                    },
                                                .drop = true};
                       });
    return count;
  }

  base::Result<std::shared_ptr<productConnectedSession>> LogIn(
      const productPendingLogin& pending, uint64_t seed,
      std::function<continuous::WallTime()> now = nullptr) {
    login_random_ = base::FakeRandom(seed);
    return runProductLogin(pending, {.timeout = std::chrono::seconds(20),
                                     .random = &login_random_,
                                     .runDirectory = package_->RunRoot(),
                                     .now = std::move(now)});
  }

  // The product session over `connected` as the product connection builds it: on the package,
  // dated by its Registry time; null when the operation registry does not load.
  std::shared_ptr<ProductSession> SessionOf(
      const std::shared_ptr<productConnectedSession>& connected, std::string_view transport,
      uint64_t seed) {
    auto registry = agentapi::Load();
    EXPECT_TRUE(registry) << Said(registry);
    if (!registry) return nullptr;
    session_random_ = base::FakeRandom(seed);
    LocalPackage* package = package_.get();
    return ProductSession::New({.connected = connected,
                                .product = std::move(package_),
                                .registry = std::move(*registry),
                                .info = {.SessionID = connected->sessionID,
                                         .Endpoint = connected->endpoint,
                                         .ExpiresAt = connected->expiresAt,
                                         .Transport = std::string(transport)},
                                .random = &session_random_,
                                .now = [package] { return package->registryNow(); },
                                .clock = package->continuousClockShared()});
  }

  companionapp::ApplicationOptions app_options_;
  base::FakeRandom session_random_{91};
  // Handed the Companion's application end of a Login with one, on the Companion's thread.
  std::function<void(companionapp::ApplicationCompanion&)> serving_;
  base::FakeRandom login_random_{80};
};

class ProductLoginEndToEndTest : public ProductLoginFixture,
                                 public ::testing::WithParamInterface<int> {};

TEST_P(ProductLoginEndToEndTest, EndsInASessionWhoseFirstCallTheCompanionAnswers) {
  const bool status2 = GetParam() == 2;
  auto pending = JoinOverTheChannel(JoinConfig());
  ASSERT_TRUE(pending) << Said(pending);
  CompanionLogin companion;
  ASSERT_NO_FATAL_FAILURE(CompanionLogsIn(companion, status2));

  auto connected = LogIn(*pending, 81);
  ASSERT_TRUE(connected) << Said(connected) << " / Companion: " << companion.Served();
  EXPECT_EQ(Stage(), stageTerminalChosen);
  EXPECT_EQ((*connected)->sessionID, app_options_.discovery.session_id);
  EXPECT_EQ((*connected)->expiresAt, app_options_.discovery.expires_at);

  auto session = SessionOf(*connected, kTransportFramedRelay, 82);
  ASSERT_NE(session, nullptr);
  const linkapi::Call call{
      .request_id = "first-call", .operation = "companion_system_info", .arguments = {"{}"}};
  const linkapi::Result got = session->Call(base::Context::Background(), call);
  EXPECT_EQ(got.request_id, "first-call");
  EXPECT_EQ(got.state, "completed") << (got.error ? got.error->message : "");
  EXPECT_EQ(Said(session->Close()), "ok");
  EXPECT_EQ(companion.Served(), "ok");
}

INSTANTIATE_TEST_SUITE_P(Status, ProductLoginEndToEndTest, ::testing::Values(0, 2),
                         [](const auto& info) { return "Status" + std::to_string(info.param); });

// The whole Login and the adoption succeed, and the Registry then refuses to confirm the two
// identities again: no session is published, the application route is given up (the Companion's
// application end returns when it goes) and the attempt is over.
TEST_F(ProductLoginEndToEndTest, ARefusedIdentityRefreshPublishesNoSession) {
  auto pending = JoinOverTheChannel(JoinConfig());
  ASSERT_TRUE(pending) << Said(pending);
  CompanionLogin companion;
  ASSERT_NO_FATAL_FAILURE(CompanionLogsIn(companion, false));
  refuseLookups_ = true;
  auto connected = LogIn(*pending, 84);
  EXPECT_EQ(companion.Served(), "ok");
  EXPECT_EQ(Said(connected), "portable Link connected identity refresh rejected");
  EXPECT_EQ(Stage(), stageTerminalChosen);
  EXPECT_EQ(Said(attempt_->finish()), "ok");
}

// Status 2, and the retry channel cannot open: its ticket goes unanswered twice. The Login returns
// the retry channel's sentence, asks for no third ticket and opens no second retry; the attempt is
// over.
TEST_F(ProductLoginEndToEndTest, AFailingRetryChannelEndsTheLoginWithoutASecondRetry) {
  auto pending = JoinOverTheChannel(JoinConfig());
  ASSERT_TRUE(pending) << Said(pending);
  // The relay observes the retry route waiting, for the release; the Companion then leaves it.
  CompanionLogin companion;
  ASSERT_NO_FATAL_FAILURE(CompanionLogsIn(companion, true, RetryRoute::kObservedOnly));
  const auto tickets = ScriptPostJoinTickets("add");
  auto connected = LogIn(*pending, 83);
  EXPECT_EQ(companion.Served(), "ok");
  ASSERT_FALSE(connected);
  EXPECT_TRUE(Said(connected).starts_with("portable Link retry Login Relay unavailable"))
      << Said(connected);
  EXPECT_EQ(*tickets, 3) << "the primary's ticket and the retry's two executions";
  EXPECT_EQ(Stage(), stageTerminalChosen);
  EXPECT_EQ(Said(attempt_->finish()), "ok");
}

// The Mobile's stream to the Companion: each Open makes a loopback TCP connection whose far end
// the Companion's login side serves on a thread of its own, its application end following as
// the Mobile-carried route's; `fail` makes Open fail instead.
class CompanionBehindMobile final : public ProductLoginTransport {
 public:
  CompanionBehindMobile(companionlogin::LoginCompanion& login, bool fail)
      : login_(login), fail_(fail) {
    app.discovery.endpoint_type = "hybrid";
    app.discovery.endpoint_id = "mobile-1";
    app.discovery.expires_at = testing::Rfc3339(DeploymentNowMS() + 3600000);
  }
  ~CompanionBehindMobile() override {
    if (side_.joinable()) side_.join();
  }
  cspcarrier::Task<base::Result<productStream>> Open(const base::Context&) override {
    ++opens;
    if (fail_) co_return base::Fail("the Mobile is gone");
    auto ends = co_await framedrelay::SocketPair();
    side_ = std::thread([this, theirs = productStream(std::move(ends.second))] {
      served = testing::ServeCompanionLogin(login_, theirs, {}, &app);
    });
    co_return productStream(std::move(ends.first));
  }
  // What the Companion served over the Mobile, once it is done.
  std::string Served() {
    if (side_.joinable()) side_.join();
    return Said(served);
  }

  std::atomic<int> opens{0};
  companionapp::ApplicationOptions app;

 private:
  companionlogin::LoginCompanion& login_;
  const bool fail_;
  base::Status served = base::Ok();
  std::thread side_;
};

// On behalf of a Mobile: the Companion route logs in, then the same credential through the
// Mobile, whose route becomes the session's (endpoint type "hybrid"); the Companion route stays
// beside it as the direct route, known by its own discovery, with the handover monitor confirmed
// over it against the catalog of the channel its Login fixed.
TEST_F(ProductLoginEndToEndTest, TheMobileRouteCarriesTheSessionBesideTheDirectRoute) {
  auto pending = JoinOverTheChannel(JoinConfig());
  ASSERT_TRUE(pending) << Said(pending);
  CompanionLogin companion;
  ASSERT_NO_FATAL_FAILURE(CompanionLogsIn(companion, false));
  auto mobile = std::make_shared<CompanionBehindMobile>(*login_peer_, false);
  attempt_->mobileLogin = mobile;
  auto connected = LogIn(*pending, 87);
  ASSERT_TRUE(connected) << Said(connected) << " / Companion: " << companion.Served()
                         << " / through the Mobile: " << mobile->Served();
  EXPECT_EQ(mobile->opens, 1);
  EXPECT_EQ((*connected)->sessionID, mobile->app.discovery.session_id);
  EXPECT_EQ((*connected)->endpoint, "hybrid:mobile-1");
  EXPECT_NE((*connected)->application, nullptr);
  EXPECT_NE((*connected)->direct, nullptr);
  EXPECT_EQ((*connected)->directInfo.session.id, app_options_.discovery.session_id);
  ASSERT_NE((*connected)->handover, nullptr) << "the direct route's handover monitor";
  EXPECT_EQ((*connected)->handover->direct, (*connected)->direct);
  EXPECT_EQ(Said((*connected)->Close()), "ok");
  EXPECT_EQ(companion.Served(), "ok");
  EXPECT_EQ(mobile->Served(), "ok");
  EXPECT_EQ(package_->operationsInFlight(), idle_operations_);
}

// The device's clock runs a minute ahead of the Registry's. The handover monitor that the Login
// prepared on the Mobile road judges the deadlines of its confirmations by the session's Registry
// time, by which the session dates them, so the confirmation due once the Mobile is put away is
// not refused as past, and the direct route is promoted.
TEST_F(ProductLoginEndToEndTest, TheMobileRoadsMonitorPromotesWithTheDeviceClockAMinuteAhead) {
  std::promise<companionapp::ApplicationCompanion*> serving;
  std::future<companionapp::ApplicationCompanion*> direct_end = serving.get_future();
  serving_ = [&serving](companionapp::ApplicationCompanion& end) { serving.set_value(&end); };
  auto pending = JoinOverTheChannel(JoinConfig());
  ASSERT_TRUE(pending) << Said(pending);
  CompanionLogin companion;
  ASSERT_NO_FATAL_FAILURE(CompanionLogsIn(companion, false));
  auto mobile = std::make_shared<CompanionBehindMobile>(*login_peer_, false);
  attempt_->mobileLogin = mobile;
  LocalPackage* package = package_.get();
  const std::function<continuous::WallTime()> registry_now = [package] {
    return package->registryNow();
  };
  auto connected = LogIn(*pending, 89, registry_now);
  ASSERT_TRUE(connected) << Said(connected) << " / Companion: " << companion.Served()
                         << " / through the Mobile: " << mobile->Served();
  ASSERT_NE((*connected)->handover, nullptr);
  const productApplication mobile_route = (*connected)->application;
  const std::string direct_session = (*connected)->directInfo.session.id;

  const continuous::WallTime device = continuous::SystemWallClock().Now();
  registry_time_->Set(device - std::chrono::seconds(61), device - std::chrono::seconds(59));
  auto session = SessionOf(*connected, kTransportViaMobile, 90);
  ASSERT_NE(session, nullptr);
  ASSERT_EQ(direct_end.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  direct_end.get()->PublishEndpoint("mobile", "detached", "user_put_away");
  session->startProductHandoverMonitor();
  // Other waits of the package's may be pending beside the monitor's tick.
  ASSERT_TRUE(clock_->WaitForPending([](const std::vector<std::chrono::nanoseconds>& pending) {
    return std::find(pending.begin(), pending.end(), kHandoverTick) != pending.end();
  }));
  clock_->Advance(kHandoverTick);
  ASSERT_TRUE(mobile_route->Done().WaitFor(std::chrono::seconds(60)))
      << "the Mobile-carried route was not given up for the direct one";
  auto info = session->Info();
  ASSERT_TRUE(info) << Said(info);
  EXPECT_EQ(info->SessionID, direct_session);
  EXPECT_EQ(info->Transport, kTransportFramedRelay);
  EXPECT_EQ(Said(session->Close()), "ok");
  EXPECT_EQ(companion.Served(), "ok");
}

// The additional Login cannot open its stream through the Mobile: the connected session is closed
// again (the Companion's application end returns) and the transport's sentence returned.
TEST_F(ProductLoginEndToEndTest, AFailingAdditionalMobileLoginClosesTheSession) {
  auto pending = JoinOverTheChannel(JoinConfig());
  ASSERT_TRUE(pending) << Said(pending);
  CompanionLogin companion;
  ASSERT_NO_FATAL_FAILURE(CompanionLogsIn(companion, false));
  auto mobile = std::make_shared<CompanionBehindMobile>(*login_peer_, true);
  attempt_->mobileLogin = mobile;
  EXPECT_EQ(Said(LogIn(*pending, 88)), "portable Link additional Mobile transport unavailable");
  EXPECT_EQ(mobile->opens, 1);
  EXPECT_EQ(companion.Served(), "ok");
  EXPECT_EQ(Stage(), stageTerminalChosen);
  EXPECT_EQ(package_->operationsInFlight(), idle_operations_);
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

// The agent's post-Join tickets after a Join over the channel, each scripted at the Registry (see
// ScriptPostJoinTickets); the rows that ProductLoginTicketTest and the failing retry channel
// above already hold are not repeated. `want` is empty for a Login that connects.
struct PostJoinTicketRow {
  const char* name;
  bool status2;
  const char* tickets;
  const char* want;
  ProductLoginFixture::RetryRoute retry = ProductLoginFixture::RetryRoute::kLogsIn;
};
const PostJoinTicketRow kPostJoinTicketRows[] = {
    {"PrimaryAnsweredTheSecondTime", false, "da", ""},
    {"RetryAnsweredTheSecondTime", true, "ada", ""},
    // The retry's second execution is not made; the attempt ends with its operation context.
    {"CallerEndsDuringTheFirstRetryExecution", true, "ac",
     "portable Link retry Login Relay unavailable", ProductLoginFixture::RetryRoute::kObservedOnly},
    // The retry Login itself fails: its error comes back as the login runtime gave it, and no
    // third channel is asked for.
    {"ARetryLoginThatFailsIsNotRetried", true, "aa", "protocol frame header unavailable",
     ProductLoginFixture::RetryRoute::kClosedAtOnce},
};

class ProductPostJoinTicketTest : public ProductLoginFixture,
                                  public ::testing::WithParamInterface<PostJoinTicketRow> {};

// After every row the attempt has ended, its package operation is given back and the vault holds
// no active attempt and no intake.
TEST_P(ProductPostJoinTicketTest, EndsTheAttemptWithNothingHalfDone) {
  const PostJoinTicketRow& row = GetParam();
  const bool connects = *row.want == '\0';
  auto pending = JoinOverTheChannel(JoinConfig());
  ASSERT_TRUE(pending) << Said(pending);
  CompanionLogin companion;
  ASSERT_NO_FATAL_FAILURE(CompanionLogsIn(companion, row.status2, row.retry));
  const auto tickets = ScriptPostJoinTickets(row.tickets);
  auto connected = LogIn(*pending, 86);
  EXPECT_EQ(*tickets, static_cast<int>(std::string_view(row.tickets).size()));
  EXPECT_EQ(Stage(), stageTerminalChosen);
  if (connects) {
    ASSERT_TRUE(connected) << Said(connected) << " / Companion: " << companion.Served();
    EXPECT_EQ((*connected)->sessionID, app_options_.discovery.session_id);
    EXPECT_EQ(Said((*connected)->Close()), "ok");
  } else {
    EXPECT_TRUE(Said(connected).starts_with(row.want)) << Said(connected);
  }
  EXPECT_EQ(companion.Served(), "ok");
  (void)attempt_->finish();
  EXPECT_EQ(package_->operationsInFlight(), idle_operations_);
  auto loaded = package_->connectionStore()->load();
  ASSERT_TRUE(loaded) << Said(loaded);
  EXPECT_TRUE(loaded->intakes.Records.empty());
  for (const connectionAttemptRecord& a : loaded->attempts) EXPECT_NE(a.State, kStateActive);
}

INSTANTIATE_TEST_SUITE_P(Rows, ProductPostJoinTicketTest, ::testing::ValuesIn(kPostJoinTicketRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace csplinkruntime
