// ConnectProduct end to end: tw-registry-service on PostgreSQL 15 seeded with the lab deployment,
// tw-relay-serve with its admitting authority for that deployment's Registry, and the test
// Companion with its own tickets, Join, enrolment, route set, Login and application end. One set
// of servers serves the program; the deployment names the relay's own port, so nothing listens
// on the lab's fixed ones.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/primitives/ed25519.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cspconnectioninfo/verified_connection.h"
#include "companion-e2ee/csplinkruntime/connection_attempt_store.h"
#include "companion-e2ee/csplinkruntime/connection_records.h"
#include "companion-e2ee/csplinkruntime/first_join_fixture.h"
#include "companion-e2ee/csplinkruntime/lab_postgres_fixture.h"
#include "companion-e2ee/csplinkruntime/lab_registry_fixture.h"
#include "companion-e2ee/csplinkruntime/product_connect.h"
#include "companion-e2ee/csplinkruntime/product_media.h"
#include "companion-e2ee/csplinkruntime/product_relay_opening.h"
#include "companion-e2ee/csplinkruntime/product_relay_stream.h"
#include "companion-e2ee/csplinkruntime/relay_world_fixture.h"
#include "companion-e2ee/csppostjoin/test_fixture.h"
#include "companion-e2ee/cspproductrelease/test_claims.h"
#include "companion-e2ee/cspregistryv2/client/authenticated_client.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/label.h"
#include "streaming-worker/continuous/unix_ms.h"
#include "streaming-worker/continuous/wall_clock.h"
#include "testing/companion/application/application_companion.h"
#include "testing/companion/login/login_companion.h"
#include "testing/companion/login/serve_enrollment.h"
#include "testing/companion/login/serve_login.h"
#include "testing/companion/login_answers.h"
#include "testing/companion/postjoin/post_join_signer.h"
#include "testing/companion/postjoin/records.h"
#include "testing/companion/reconcile/reconcile_responder.h"
#include "testing/companion/reconcile/serve_reconciliation.h"
#include "testing/companion/registry/companion_registry.h"
#include "testing/companion/relay/companion_relay.h"
#include "testing/companion/relay/post_join_endpoint.h"
#include "testing/companion/relay/stream_bridge.h"
#include "testing/companion/test_companion.h"
#include "testing/trust/lab_deployment.h"

namespace csplinkruntime {
namespace {

using testing::LabRegistry;
using testing::PartyOf;
using testing::Reading;
using testing::Rfc3339;
using testing::Said;
using testing::Writing;

uint64_t NowMS() { return continuous::UnixMSOrZero(continuous::SystemWallClock().Now()); }

// A release of `product` signed under the lab's artifact root; the link program and the
// Companion each work with the other and with relays.
cspproductrelease::Verified LabSigned(std::string_view product) {
  std::vector<cspproductrelease::Requirement> partners;
  if (product == "tw-link") partners.push_back({.Product = "tw-companion", .MinimumRelease = 1});
  if (product == "tw-companion") partners.push_back({.Product = "tw-link", .MinimumRelease = 1});
  return testing::RootSigned(trust::kLabSeed, product, std::move(partners));
}

class ProductConnectEndToEnd : public testing::LinkRegistryTime {
 protected:
  static void SetUpTestSuite() {
    PackageFixture::SetUpTestSuite();
    if (lab_ != nullptr || !skip_.empty()) return;
    // On the system's clocks, as the Registry service is.
    relay_ = testing::TestRelay::Start(trust::kLabSeed, {});
    if (relay_ == nullptr) return;
    StopAtExit(lab_ = LabRegistry::Start(
                   [](LabRegistry& lab, std::vector<std::string>& argv) {
                     return testing::OnSeededPostgres(lab, argv, &skip_);
                   },
                   relay_->process->port()));
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_NE(relay_, nullptr) << "tw-relay-serve did not start";
    LinkRegistryTime::SetUp();
    if (HasFatalFailure()) return;
    const trust::Deployment& d = lab_->lab.deployment;
    // The Companion's own view: the connection information it issued as the agent verifies it,
    // for its route sets, and as its own role's, for its rendezvous.
    scenario_ = csppostjoin::testing::MakeScenario({.deployment = LabOptions("tw-link")});
    companion_v_ = trust::VerifyDeployment(trust::MakeDeployment(LabOptions("tw-companion")),
                                           continuous::SystemClock()->Now().value_or(0));
    copy_ = scenario_.d.copy_text;
    auto discovered = Discover();
    ASSERT_TRUE(discovered) << Said(discovered);
    ASSERT_NO_FATAL_FAILURE(CompanionRegistryClient());
    ASSERT_NO_FATAL_FAILURE(PublishLabRoute());
    // The link program's package, with its agent identity made first so that the Companion knows
    // the binding it issues route sets to. The Registry keeps each enrolment and route it issued
    // tickets for, so each test has a new agent and the Companion draws new enrolments.
    static uint64_t tests = 0;
    ++tests;
    link_random_ = std::make_unique<base::FakeRandom>(900 + 3 * tests);
    companion_join_random_ = std::make_unique<base::FakeRandom>(901 + 3 * tests);
    companion_login_random_ = std::make_unique<base::FakeRandom>(902 + 3 * tests);
    std::tie(companion_ctx_, leave_routes_) =
        base::Context::WithCancel(base::Context::Background());
    cspvault::CopyTree(template_->path(), LinkRoot());
    ASSERT_EQ(chmod(LinkRoot().c_str(), 0700), 0);
    auto package = openLocalPackageWith(ConfigFor(LinkRoot()), LinkSeams().link.package);
    ASSERT_TRUE(package) << Said(package);
    auto agent = (*package)->EnsureAgentIdentity(
        {.Realm = d.companion.Realm, .DisplayName = "end-to-end agent"});
    ASSERT_TRUE(agent) << Said(agent);
    agent_ = *agent;
    ASSERT_EQ(Said((*package)->Close()), "ok");
  }
  void TearDown() override {
    if (companion_.joinable()) companion_.join();
    if (retry_ && retry_->valid()) retry_->wait();
    LinkRegistryTime::TearDown();
  }

  // The lab deployment's options for a build of `role`, as tw-lab-deployment made it, with the
  // Companion's release in its connection information. A `route` other than 0 is other connection
  // information of the Companion, with an identifier and a route handle of its own: the manifest,
  // the bundle and the relay stay the lab's, which the Registry was seeded to trust.
  static trust::DeploymentOptions LabOptions(const std::string& role, uint64_t route = 0) {
    const uint64_t now_ms = lab_->lab.deployment.now_ms;
    auto from_now = [now_ms](auto& signed_update) {
      signed_update.IssuedAtMS = now_ms;
      signed_update.NotBeforeMS = now_ms;
      signed_update.ExpiresAtMS = now_ms + cspconnectioninfo::kMaxSignedUpdateLifetimeMS;
    };
    return {.seed = trust::kLabSeed,
            .channel = "test",
            .role = role,
            .now_ms = now_ms,
            .registry_port = lab_->port,
            .relay_port = relay_->process->port(),
            .edit_manifest = from_now,
            .edit_update = from_now,
            .edit_connection = [route](cspconnectioninfo::Body& body) {
              body.ProducerProductRelease =
                  cspwire::ByteString(LabSigned("tw-companion").EnvelopeBytes());
              if (route == 0) return;
              const std::string serial = std::to_string(route);
              body.ConnectionInfoID = cspwire::ByteString(primitives::Sha256(cspwire::LabeledInput(
                  "TW end-to-end Companion connection information", base::AsBytes(serial))));
              body.RouteHandle = cspwire::ByteString(primitives::Sha256(cspwire::LabeledInput(
                  "TW end-to-end Companion route handle", base::AsBytes(serial))));
            }};
  }

  // The Companion issues new connection information for the next connection: a link program
  // keeps every attempt it made on one, and each attempt's route handle, so neither the same copy
  // text nor another one on the same route can carry another connection.
  void IssueFreshConnection() {
    static uint64_t routes = 0;
    const uint64_t route = ++routes;
    scenario_ = csppostjoin::testing::MakeScenario({.deployment = LabOptions("tw-link", route)});
    companion_v_ = trust::VerifyDeployment(trust::MakeDeployment(LabOptions("tw-companion", route)),
                                           continuous::SystemClock()->Now().value_or(0));
    copy_ = scenario_.d.copy_text;
    ASSERT_NO_FATAL_FAILURE(CompanionRegistryClient());
  }

  // The Companion's own Registry client, of the connection information it issued, under the
  // Registry authority that a discovery installed. The client prepares relay proofs for that
  // connection information's route alone.
  void CompanionRegistryClient() {
    ASSERT_TRUE(package_->trustStore()->InstallVerified(companion_v_.trust));
    auto client = cspregistryv2::NewAuthenticatedConnectionClient(
        companion_v_.connection, *package_->trustStore(), companion_v_.trust);
    ASSERT_TRUE(client) << Said(client);
    companion_registry_ = *client;
    ASSERT_EQ(Said(testing::Run(
                  companion_registry_->synchronizeRegistryTime(base::Context::Background()))),
              "ok");
  }

  // The lab Companion registers and publishes its route through the relay once for the program.
  void PublishLabRoute() {
    if (route_published_) return;
    const cspregistryv2::Client& client = Registry();
    ASSERT_EQ(Said(RegisterLabCompanion(client)), "ok");
    const trust::Deployment& d = lab_->lab.deployment;
    auto published = testing::Run(
        companionregistry::PublishTargetRoute(base::Context::Background(), client, d.companion,
                                              CompanionKey(), d.channel, d.relay_endpoint));
    ASSERT_TRUE(published) << Said(published);
    route_published_ = true;
  }
  const cspregistryv2::Client& Registry() const { return *companion_registry_; }
  // The Companion's time: the earliest the Registry's clock may stand, so that nothing it dates
  // lies ahead of the Registry.
  uint64_t CompanionNowMS() const {
    auto now = Registry().requestNow();
    return now ? continuous::UsableUnixMS(*now).value_or(0) : 0;
  }
  static base::Bytes CompanionKey() {
    const trust::TestKey key = trust::KeyFor(trust::kLabSeed, trust::kCompanionKey);
    const auto pair = *primitives::Ed25519KeyPairFromSeed(base::ByteSpan(key.secret.data(), 32));
    return base::Bytes(pair.secret_key.data(), pair.secret_key.data() + 64);
  }

  std::string LinkRoot() const { return dir_.path() + "/link"; }
  productConnectSeams LinkSeams() {
    link_options_.stretch = cspvault::RememberedArgon2id();
    return {.link = {.texts = &lab_->view,
                     .package = {.vault = &link_options_,
                                 .random = link_random_.get(),
                                 .continuous = continuous::SystemClock(),
                                 .wall = &wall_}},
            .prepared = [this](const productAttempt& a) { attempt_ = a; }};
  }
  ProductConnectConfig Connect() {
    ProductConnectConfig c;
    c.Package = ConfigFor(LinkRoot());
    c.ProductRelease = LabSigned("tw-link");
    c.ConnectionInfo = copy_;
    c.AgentDisplayName = "end-to-end agent";
    c.RequestedGrantDigest.fill(0x47);
    c.Compare = [this](const ProductComparisonPrompt& prompt) {
      prompts_.push_back(prompt);
      return base::Result<cspjoinruntime::CodeReview>(cspjoinruntime::CodeReview{
          "", std::string(cspjoinruntime::kDisplayedWithoutHumanComparison)});
    };
    c.Timeout = std::chrono::seconds(20);
    c.Random = &session_random_;
    return c;
  }

  // The Companion waits on its rendezvous route; then, on a thread of its own, it joins,
  // enrols, waits on the primary route of the route set it issued before it lets the enrolment
  // end, logs the agent in there and serves its application end until the session goes.
  void CompanionServes() {
    const trust::Deployment& d = lab_->lab.deployment;
    companionrelay::Endpoint endpoint{
        .trust = companion_v_.trust,
        .companion = d.companion,
        .secret_key = CompanionKey(),
        .now_ms = CompanionNowMS(),
        .admission = {LabSigned("tw-companion"), {testing::RootKey(trust::kLabSeed)}}};
    auto stream = openOnRelayLoop([&] {
      return companionrelay::OpenRendezvousEndpoint(base::Context::Background(), Registry(),
                                                    endpoint);
    });
    ASSERT_TRUE(stream) << Said(stream);
    login_peer_ = std::make_unique<companionlogin::LoginCompanion>(
        testing::CompanionOf(d, trust::kLabSeed), *companion_login_random_);
    companion_ = std::thread([this, rendezvous = *stream] { served_ = Serve(rendezvous); });
  }

  base::Status Serve(const productStream& rendezvous) {
    if (reconcile_) return ServeReconciliationOn(rendezvous);
    std::optional<std::future<base::Result<productStream>>> primary;
    base::Status served = ServeOn(rendezvous, primary);
    // A Companion whose run failed stops waiting on its routes.
    if (!served) leave_routes_();
    return served;
  }
  base::Status ServeOn(const productStream& rendezvous,
                       std::optional<std::future<base::Result<productStream>>>& primary) {
    const trust::Deployment& d = lab_->lab.deployment;
    productBlockingStream view(rendezvous, nullptr);
    companion::TestCompanion peer(testing::CompanionOf(d, trust::kLabSeed),
                                  *companion_join_random_);
    auto join = peer.BeginJoin({.now_ms = CompanionNowMS()});
    TW_RETURN_IF_ERROR(companion::ServeJoin(*join, Reading(view), Writing(view)));
    companionlogin::EnrollmentOptions options;
    options.now_ms = CompanionNowMS();
    options.credential_generation = credential_generation_;
    base::Status waiting = base::Ok();
    options.edit_consent = [&](companionlogin::Consent& c) {
      if (!cut_before_) {
        waiting = IssueRouteSet(c, primary);
        return;
      }
      // A Companion that cuts the enrolment never waits on the routes it issues.
      auto routes = SignRouteSet(c);
      if (!routes) waiting = base::Status(base::Fail(routes.error()));
    };
    auto enrollment = login_peer_->BeginEnrollment(companionlogin::JoinContextOf(*join), options);
    companionlogin::ServeEnrollmentOptions serve;
    if (cut_before_) {
      serve.stop_before = [cut = *cut_before_](companionlogin::EnrollmentSending next) {
        return next == cut;
      };
    }
    base::Status enrolled =
        companionlogin::ServeEnrollment(*join, *enrollment, Reading(view), Writing(view), serve);
    view.Close();
    TW_RETURN_IF_ERROR(waiting);
    TW_RETURN_IF_ERROR(enrolled);
    if (cut_before_) return base::Ok();
    if (!primary) return base::Fail("no post-Join route was waited on");
    TW_ASSIGN_OR_RETURN(productStream login_stream, primary->get());
    if (!status2_) return ServeLogin(login_stream);
    base::Status answered = AnswerStatus2(login_stream);
    if (!answered) {
      // The link program must not wait on a retry the Companion no longer serves.
      retry_->wait();
      if (auto r = retry_->get(); r) (void)(*r)->Close();
      return answered;
    }
    TW_ASSIGN_OR_RETURN(productStream retry_stream, retry_->get());
    return ServeLogin(retry_stream);
  }

  // The reconciliation Join on the rendezvous stream and the Companion's answer about the agent's
  // prepared enrolments, as `reconcile_` has it.
  base::Status ServeReconciliationOn(const productStream& rendezvous) {
    const trust::Deployment& d = lab_->lab.deployment;
    productBlockingStream view(rendezvous, nullptr);
    companion::TestCompanion peer(testing::CompanionOf(d, trust::kLabSeed),
                                  *companion_join_random_);
    auto join = peer.BeginJoin({.now_ms = CompanionNowMS()});
    base::Status served = companion::ServeJoin(*join, Reading(view), Writing(view));
    if (served) {
      const trust::TestKey key = trust::KeyFor(trust::kLabSeed, trust::kCompanionKey);
      companionreconcile::Responder responder(
          base::ByteSpan(key.secret.data(), 32), agent_.IdentityKey,
          {base::ToBytes(join->TranscriptHash()), base::ToBytes(agent_.Fingerprint),
           base::ToBytes(d.companion.Fingerprint)});
      companionreconcile::ServeOptions options;
      options.now_ms = CompanionNowMS();
      options.answer = *reconcile_;
      served = companionreconcile::ServeReconciliation(*join, responder, Reading(view),
                                                       Writing(view), options, &reconciled_);
    }
    view.Close();
    return served;
  }
  // The Companion's credential head for the lab agent as it never stored one: no graph, closed
  // through `generation`.
  cspcredentialhead::Head NoHeadClosedThrough(uint64_t generation) const {
    cspcredentialhead::Head head;
    head.Domain = std::string(cspcredentialhead::kDomain);
    head.Realm = agent_.Realm.text();
    head.AgentFingerprint = agent_.Fingerprint;
    head.CompanionFingerprint = lab_->lab.deployment.companion.Fingerprint;
    head.ClosedThroughGeneration = generation;
    return head;
  }

  // The primary Login answered with status 2, which releases the retry route the relay saw
  // waiting. The link program closes the primary stream in place of its last message: the login
  // stops there, its reconciliation sent and never committed.
  base::Status AnswerStatus2(const productStream& stream) {
    companionpostjoin::WaitingObservation seen;
    TW_RETURN_IF_ERROR(cspwire::UnmarshalExact(retry_observation_, seen));
    companionlogin::LoginOptions options;
    options.recovery_unavailable = true;
    options.status2 = companionanswers::RelayRetry({.signer = signer_,
                                                    .capability = retry_capability_,
                                                    .capability_envelope = retry_envelope_,
                                                    .waiting_at_ms = seen.WaitingAtMS,
                                                    .issued_at_ms = seen.WaitingAtMS,
                                                    .expires_at_ms = seen.WaitingAtMS + 60000});
    return testing::ServeCompanionLogin(*login_peer_, stream, std::move(options), nullptr);
  }

  // The Companion on one route of `routes`, on a thread of its own: the future gives the paired
  // stream, and the call returns once the relay observed the registration waiting (or why not).
  base::Status WaitOnRoute(const csppostjoin::PreparedRouteSet& routes, bool retry,
                           std::optional<std::future<base::Result<productStream>>>& paired,
                           base::Bytes* observation) {
    companionrelay::PostJoinEndpoint endpoint{.routes = routes,
                                              .companion = lab_->lab.deployment.companion,
                                              .agent = agent_,
                                              .secret_key = CompanionKey(),
                                              .retry = retry,
                                              .relay_port = relay_->process->port()};
    auto seen = std::make_shared<std::promise<base::Bytes>>();
    std::future<base::Bytes> observed = seen->get_future();
    paired = std::async(std::launch::async, [this, endpoint, seen] {
      bool told = false;
      auto stream = openOnRelayLoop([&] {
        return companionrelay::OpenPostJoinEndpoint(companion_ctx_, Registry(), endpoint,
                                                    [&](base::ByteSpan o) {
                                                      told = true;
                                                      seen->set_value(base::ToBytes(o));
                                                      return true;
                                                    });
      });
      if (!told) seen->set_value({});
      return stream;
    });
    const base::Bytes got = observed.get();
    if (!got.empty()) {
      if (observation != nullptr) *observation = got;
      return base::Ok();
    }
    base::Result<productStream> failed = paired->get();
    paired.reset();
    return base::Fail(failed ? "the route was not waited on" : Said(failed));
  }

  // Fills in the RouteSet of the consent and prepares it on the Companion's side.
  base::Result<csppostjoin::PreparedRouteSet> SignRouteSet(companionlogin::Consent& c) {
    companionpostjoin::Issue issue = scenario_.issue;
    auto& e = issue.enrollment;
    e.JoinTranscriptSHA256 = c.TranscriptHash;
    e.EnrollmentID = c.EnrollmentID;
    e.ConsentRecordSHA256 = c.ConsentRecordHash;
    e.EffectiveGrantSHA256 = c.EffectiveGrantDigest;
    e.AgentBindingSHA256 = *csppostjoin::BindingDigest(agent_);
    issue.issued_at_ms = CompanionNowMS();
    // Routes of their own for each agent: the Registry keeps what it issued for a route.
    const auto route_id = [this](std::string_view what) {
      return primitives::Sha256(cspwire::LabeledInput(what, agent_.Fingerprint));
    };
    issue.primary_authority = route_id("primary authority");
    issue.primary_handle = route_id("primary handle");
    issue.retry_authority = route_id("retry authority");
    issue.retry_handle = route_id("retry handle");
    const cspidentity::Binding& companion = lab_->lab.deployment.companion;
    issue.binding = companionpostjoin::PreparedBindingOf(c, agent_.Realm.text(), PartyOf(agent_),
                                                         PartyOf(companion));
    const companionpostjoin::Capabilities caps = companionpostjoin::Plan(issue);
    const trust::TestKey key = trust::KeyFor(trust::kLabSeed, trust::kCompanionKey);
    signer_ = std::make_shared<companionpostjoin::PostJoinSigner>(key.secret);
    retry_capability_ = caps.retry;
    retry_envelope_ = signer_->SignCapability(caps.retry);
    const base::Bytes route_set =
        signer_->RouteSet(signer_->SignCapability(caps.primary), retry_envelope_);
    c.RouteSet = route_set;
    c.RouteSetSHA256 = primitives::Sha256(route_set);
    TW_ASSIGN_OR_RETURN(base::Bytes sent, cspwire::MarshalExact(c));
    return companionrelay::PrepareIssuedRouteSet(sent, agent_, companion, scenario_.snapshot,
                                                 continuous::SystemWallClock().Now());
  }

  // Issues the RouteSet of the consent and waits on its primary route (after its retry route,
  // for a status-2 answer) until the relay observed each registration waiting.
  base::Status IssueRouteSet(companionlogin::Consent& c,
                             std::optional<std::future<base::Result<productStream>>>& primary) {
    TW_ASSIGN_OR_RETURN(csppostjoin::PreparedRouteSet routes, SignRouteSet(c));
    if (status2_) TW_RETURN_IF_ERROR(WaitOnRoute(routes, true, retry_, &retry_observation_));
    return WaitOnRoute(routes, false, primary, nullptr);
  }

  // The agent's Login and then the application end over it.
  base::Status ServeLogin(const productStream& stream) {
    app_options_.discovery.expires_at = Rfc3339(NowMS() + 3600000);
    return testing::ServeCompanionLogin(*login_peer_, stream, {}, &app_options_);
  }

  // A session the Companion answers: one call, then closed.
  void ExpectAnsweredSession(base::Result<std::shared_ptr<ProductSession>>& session) {
    if (!session) {
      companion_.join();
      FAIL() << Said(session) << " / Companion: " << Said(served_)
             << "\nThe service said: " << lab_->service->Stderr();
    }
    auto info = (*session)->Info();
    ASSERT_TRUE(info) << Said(info);
    EXPECT_EQ(info->Transport, kTransportFramedRelay);
    EXPECT_EQ(info->SessionID, app_options_.discovery.session_id);
    const linkapi::Call call{
        .request_id = "first-call", .operation = "companion_system_info", .arguments = {"{}"}};
    const linkapi::Result got = (*session)->Call(base::Context::Background(), call);
    EXPECT_EQ(got.request_id, "first-call");
    EXPECT_EQ(got.state, "completed") << (got.error ? got.error->message : "");
    EXPECT_EQ(Said((*session)->Close()), "ok");
    companion_.join();
    EXPECT_EQ(Said(served_), "ok");
  }

  // After a failed connection: the package opens again, holds no intake and no active attempt,
  // and the attempt of this connection ended failed.
  void ExpectTheAttemptEndedFailed() {
    auto package = openLocalPackageWith(ConfigFor(LinkRoot()), LinkSeams().link.package);
    ASSERT_TRUE(package) << Said(package);
    auto loaded = (*package)->connectionStore()->load();
    ASSERT_TRUE(loaded) << Said(loaded);
    EXPECT_TRUE(loaded->intakes.Records.empty());
    ASSERT_FALSE(loaded->attempts.empty());
    for (const connectionAttemptRecord& a : loaded->attempts) EXPECT_NE(a.State, kStateActive);
    ASSERT_NE(attempt_, nullptr);
    EXPECT_EQ(productStageForTesting(*attempt_), stageTerminalChosen);
    EXPECT_EQ(loaded->attempts.back().State, kStateFailed);
    EXPECT_EQ(Said((*package)->Close()), "ok");
  }

  // The Companion cuts the enrolment after the agent's upload, before its receipt: the connection
  // fails, its attempt ends failed, and the vault keeps that one enrolment's prepared records,
  // whose IDs go to `waiting`.
  void CutAnEnrolment(std::vector<std::string>& waiting) {
    cut_before_ = companionlogin::EnrollmentSending::kReceipt;
    ASSERT_NO_FATAL_FAILURE(CompanionServes());
    auto cut = connectProductWith(base::Context::Background(), Connect(), LinkSeams());
    companion_.join();
    cut_before_.reset();
    ASSERT_FALSE(cut) << "the enrolment was cut";
    ASSERT_EQ(Said(served_), "ok") << Said(cut);
    ASSERT_NO_FATAL_FAILURE(ExpectTheAttemptEndedFailed());
    waiting = PreparedCandidates();
    ASSERT_EQ(waiting.size(), 1u) << "the cut enrolment's prepared records";
  }

  // The person approves the reconciliation of the `waiting` enrolments, on connection information
  // the Companion issued for it, and the Companion answers `answer` over a reconciliation Join
  // about exactly those; `said` is what the connection returned. The attempt took the relay
  // stream and ended failed, and the package was closed.
  void ApproveReconciliation(const std::vector<std::string>& waiting,
                             companionreconcile::Answer answer, std::string& said) {
    ASSERT_NO_FATAL_FAILURE(IssueFreshConnection());
    reconcile_ = std::move(answer);
    reconciled_ = {};
    attempt_ = nullptr;
    ASSERT_NO_FATAL_FAILURE(CompanionServes());
    ProductConnectConfig c = Connect();
    std::vector<std::string> asked;
    c.ResolvePreparedRecovery = [&asked](const ProductPreparedRecoveryPrompt& prompt) {
      asked = prompt.EnrollmentIDs;
      return base::Result<bool>(true);
    };
    said = Said(connectProductWith(base::Context::Background(), std::move(c), LinkSeams()));
    companion_.join();
    reconcile_.reset();
    EXPECT_EQ(Said(served_), "ok");
    EXPECT_EQ(asked, waiting);
    std::vector<std::string> candidates;
    for (const auto& k : reconciled_.verdicts.candidates) {
      candidates.push_back(base::HexEncode(k.EnrollmentID));
    }
    EXPECT_EQ(candidates, waiting);
    ASSERT_NO_FATAL_FAILURE(ExpectTheAttemptEndedFailed());
    EXPECT_EQ(productStagesForTesting(*attempt_),
              (std::vector<productConnectionStage>{1, 2, 3, 14}));
  }
  // The Companion's answer for an enrolment it never applied: it never stored a credential head
  // for the agent, and closes the cut generation.
  companionreconcile::Answer NeverApplied() const {
    return {.before = NoHeadClosedThrough(0), .after = NoHeadClosedThrough(1)};
  }

  // The interrupted enrolments the package holds, as the person would be asked about them.
  std::vector<std::string> PreparedCandidates() {
    auto package = openLocalPackageWith(ConfigFor(LinkRoot()), LinkSeams().link.package);
    EXPECT_TRUE(package) << Said(package);
    if (!package) return {};
    std::vector<std::string> asked;
    auto decided = (*package)->confirmPreparedReconciliation(
        [&asked](const ProductPreparedRecoveryPrompt& prompt) {
          asked = prompt.EnrollmentIDs;
          return base::Result<bool>(true);
        });
    EXPECT_TRUE(decided) << Said(decided);
    EXPECT_EQ(Said((*package)->Close()), "ok");
    return asked;
  }

  inline static testing::TestRelay* relay_ = nullptr;
  inline static std::string skip_;
  inline static bool route_published_ = false;

  csppostjoin::testing::Scenario scenario_;
  std::string copy_;
  trust::VerifiedDeployment companion_v_;
  std::shared_ptr<cspregistryv2::Client> companion_registry_;
  cspidentity::Binding agent_;
  cspvault::storeOptions link_options_;
  std::unique_ptr<base::FakeRandom> link_random_;
  base::FakeRandom session_random_{61};
  std::unique_ptr<base::FakeRandom> companion_join_random_;
  std::unique_ptr<base::FakeRandom> companion_login_random_;
  std::unique_ptr<companionlogin::LoginCompanion> login_peer_;
  // The status-2 answer and what it needs of the route set the Companion issued.
  bool status2_ = false;
  std::shared_ptr<companionpostjoin::PostJoinSigner> signer_;
  companionpostjoin::CapabilityBody retry_capability_;
  base::Bytes retry_envelope_;
  base::Bytes retry_observation_;
  std::optional<std::future<base::Result<productStream>>> retry_;
  // The Companion stops its enrolment before it would send this message.
  std::optional<companionlogin::EnrollmentSending> cut_before_;
  uint64_t credential_generation_ = 1;
  // The Companion answers a reconciliation Join so, and what it read and sent.
  std::optional<companionreconcile::Answer> reconcile_;
  companionreconcile::Served reconciled_;
  companionapp::ApplicationOptions app_options_;
  std::vector<ProductComparisonPrompt> prompts_;
  productAttempt attempt_;
  std::thread companion_;
  base::Context companion_ctx_;
  base::CancelFunc leave_routes_;
  base::Status served_ = base::Ok();
};

const std::vector<productConnectionStage> kConnectedStages = {1, 2, 3, 4, 5, 6, 13, 14};

TEST_F(ProductConnectEndToEnd, ACopyTextEndsInASessionTheCompanionAnswers) {
  ASSERT_NO_FATAL_FAILURE(CompanionServes());
  auto session = connectProductWith(base::Context::Background(), Connect(), LinkSeams());
  ASSERT_NO_FATAL_FAILURE(ExpectAnsweredSession(session));
  ASSERT_NE(attempt_, nullptr);
  EXPECT_EQ(productStagesForTesting(*attempt_), kConnectedStages);
  ASSERT_EQ(prompts_.size(), 1u);
  EXPECT_EQ(prompts_[0].CompanionPublicID.value(), lab_->lab.deployment.companion.PublicID.value());
  EXPECT_EQ(prompts_[0].CompanionDisplayName, lab_->lab.deployment.companion.DisplayName);
}

// The Companion has dropped the prepared recovery: the primary Login ends in status 2, the primary
// stream is half-closed and closed, and the one retry on the Companion's retry route carries the
// session.
TEST_F(ProductConnectEndToEnd, Status2RetriesOnceOnTheRetryRoute) {
  status2_ = true;
  ASSERT_NO_FATAL_FAILURE(CompanionServes());
  auto session = connectProductWith(base::Context::Background(), Connect(), LinkSeams());
  ASSERT_NO_FATAL_FAILURE(ExpectAnsweredSession(session));
  EXPECT_EQ(productStagesForTesting(*attempt_),
            (std::vector<productConnectionStage>{1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14}));
}

TEST_F(ProductConnectEndToEnd, AComputerIDFetchesTheCopyOverItsRoute) {
  ASSERT_NO_FATAL_FAILURE(CompanionServes());
  ProductConnectConfig c = Connect();
  c.ConnectionInfo.clear();
  std::vector<std::string> fetched_from;
  c.IDBootstrap = ProductIDBootstrap{
      lab_->lab.deployment.companion.PublicID.value(),
      [&](const base::Context&,
          const ProductBootstrapRoute& route) -> cspcarrier::Task<base::Result<std::string>> {
        fetched_from.push_back(route.Address());
        co_return copy_;
      }};
  auto session = connectProductWith(base::Context::Background(), std::move(c), LinkSeams());
  ASSERT_NO_FATAL_FAILURE(ExpectAnsweredSession(session));
  EXPECT_EQ(fetched_from,
            std::vector<std::string>{"127.0.0.1:" + std::to_string(relay_->process->port())});
  EXPECT_EQ(productStagesForTesting(*attempt_), kConnectedStages);
}

// The media channel of a session connected over the relay asks the service on PostgreSQL, which
// has no connected media node, for one.
TEST_F(ProductConnectEndToEnd, ARelaySessionsMediaChannelFindsNoMediaNodeOnPostgres) {
  ASSERT_NO_FATAL_FAILURE(CompanionServes());
  auto session = connectProductWith(base::Context::Background(), Connect(), LinkSeams());
  ASSERT_TRUE(session) << Said(session);
  auto channel = (*session)->PrepareMediaChannel();
  ASSERT_TRUE(channel) << Said(channel);
  EXPECT_EQ(Said((*channel)->RecommendMediaNode(base::Context::Background())),
            "no authenticated Media node available");
  // Its credential requests go to the same service, which describes no media access.
  auto prepared = (*session)->PrepareMediaCredentials("turn-1", std::chrono::seconds(60));
  ASSERT_TRUE(prepared) << Said(prepared);
  EXPECT_EQ(Said((*session)->RequestMediaCredentials(base::Context::Background(), *prepared)),
            "Media Relay credential issuer unavailable");
  EXPECT_EQ(Said((*session)->Close()), "ok");
  companion_.join();
  EXPECT_EQ(Said(served_), "ok");
}

// A suite of its own, so that it runs in a process of its own with a Registry of its own: the
// Registry's in-memory rate windows, which the other connections of this program have used up
// by then, would refuse its Companion.
class ProductConnectPreparedEnrolment : public ProductConnectEndToEnd {};

// The Companion cuts the enrolment after the agent's upload, before its receipt: the connection
// fails and the vault keeps the enrolment's prepared records. The next connection asks the person
// about exactly that enrolment before it opens anything, and stops when there is no decision or
// the person keeps the batch: no attempt is recorded and the package is closed. A reconciliation
// the person approves, whose answer the agent cannot verify, settles nothing.
TEST_F(ProductConnectPreparedEnrolment, AnEnrolmentCutAfterItsUploadIsAskedAboutFirst) {
  std::vector<std::string> waiting;
  ASSERT_NO_FATAL_FAILURE(CutAnEnrolment(waiting));

  struct Row {
    const char* name;
    bool decides;
    const char* want;
  };
  for (const Row& row : {
           Row{"no decision", false,
               "portable Link prepared reconciliation requires an explicit local decision"},
           Row{"kept", true, "portable Link prepared reconciliation batch retained"},
       }) {
    SCOPED_TRACE(row.name);
    ProductConnectConfig c = Connect();
    std::vector<std::string> asked;
    if (row.decides) {
      c.ResolvePreparedRecovery = [&asked](const ProductPreparedRecoveryPrompt& prompt) {
        asked = prompt.EnrollmentIDs;
        return base::Result<bool>(false);
      };
    }
    attempt_ = nullptr;
    EXPECT_EQ(Said(connectProductWith(base::Context::Background(), std::move(c), LinkSeams())),
              row.want);
    EXPECT_EQ(asked, row.decides ? waiting : std::vector<std::string>{});
    EXPECT_EQ(attempt_, nullptr) << "no attempt was prepared";
    // The package opens again, with only the cut connection's attempt and its records kept.
    auto package = openLocalPackageWith(ConfigFor(LinkRoot()), LinkSeams().link.package);
    ASSERT_TRUE(package) << Said(package);
    auto loaded = (*package)->connectionStore()->load();
    ASSERT_TRUE(loaded) << Said(loaded);
    EXPECT_EQ(loaded->attempts.size(), 1u);
    EXPECT_TRUE(loaded->intakes.Records.empty());
    EXPECT_EQ(Said((*package)->Close()), "ok");
    EXPECT_EQ(PreparedCandidates(), waiting);
  }

  // Approved, but the Companion's answer is signed by another key: the run's own error, and the
  // batch stays whole.
  companionreconcile::Answer forged = NeverApplied();
  forged.signing_key = base::Bytes(32, 0x5A);
  std::string said;
  ASSERT_NO_FATAL_FAILURE(ApproveReconciliation(waiting, forged, said));
  EXPECT_EQ(said, "Agent prepared reconciliation response rejected");
  EXPECT_EQ(PreparedCandidates(), waiting);
}

// A suite of its own as well: its connections all run on connection information of the
// program's lab deployment, which lasts five minutes from the program's start.
class ProductConnectPreparedReconciliation : public ProductConnectEndToEnd {};

// The person approves the reconciliation of the enrolment the Companion cut after the agent's
// upload, and the Companion answers that it never applied it: the notice that fresh connection
// information is required, the attempt recorded failed, no prepared enrolment left. The next
// connection, on connection information of its own again, joins, enrols and logs in normally.
TEST_F(ProductConnectPreparedReconciliation, AnApprovedReconciliationSettlesTheCutEnrolment) {
  std::vector<std::string> waiting;
  ASSERT_NO_FATAL_FAILURE(CutAnEnrolment(waiting));
  std::string said;
  ASSERT_NO_FATAL_FAILURE(ApproveReconciliation(waiting, NeverApplied(), said));
  EXPECT_EQ(said, "prepared reconciliation completed; fresh ConnectionInfo required");
  EXPECT_EQ(PreparedCandidates(), std::vector<std::string>{});

  // The Companion closed the cut generation, so it enrols the agent at the next one.
  credential_generation_ = 2;
  ASSERT_NO_FATAL_FAILURE(IssueFreshConnection());
  attempt_ = nullptr;
  ASSERT_NO_FATAL_FAILURE(CompanionServes());
  auto session = connectProductWith(base::Context::Background(), Connect(), LinkSeams());
  ASSERT_NO_FATAL_FAILURE(ExpectAnsweredSession(session));
  EXPECT_EQ(productStagesForTesting(*attempt_), kConnectedStages);
  EXPECT_EQ(PreparedCandidates(), std::vector<std::string>{});
}

}  // namespace
}  // namespace csplinkruntime
