// Relay v2 channels end to end: the link program's client against the relay server program with
// the test authority, the Companion's side played by a Python endpoint written from the wire.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cspcarrier/dialing.h"
#include "companion-e2ee/cspcarrier/peer_fixture.h"
#include "companion-e2ee/cspproductrelease/test_claims.h"
#include "companion-e2ee/cspproductrelease/verify.h"
#include "companion-e2ee/cspregistryv2/client/authority_test_world.h"
#include "companion-e2ee/cspregistryv2/post_join_registration.h"
#include "companion-e2ee/internal/csprelayclientv2/post_join.h"
#include "companion-e2ee/internal/csprelayclientv2/product.h"
#include "companion-e2ee/internal/csprelayclientv2/test_support.h"
#include "companion-e2ee/internal/relaywire/relay_v2.h"
#include "testing/companion/postjoin/records.h"
#include "testing/nativestream/child_process.h"
#include "testing/relayserve/relay_peer.h"
#include "testing/relayv2/test_authority.h"
#include "testing/testca/test_ca.h"

namespace relayv2 {
namespace {

namespace auth = cspregistryv2::authtest;
namespace pj = csppostjoin::testing;
using cspcarrier::ConnectionPtr;
using cspcarrier::Task;
using csprelayclientv2::clientConfig;

// The refusal cases in these tests expect this one text whatever the cause: a spent authorization,
// a missing acknowledgement, a wrong product role or a refusing authority. The text cannot tell
// them apart, so each test has to arrange its setup so that a single cause is left.
constexpr char kUnavailable[] = "authenticated Relay v2 channel unavailable";

// Comparing this text with "ok" rather than testing the status for truth makes a failed
// expectation print the error message. error() is read only on the failure branch, since a
// successful status holds none.
std::string Text(const base::Status& s) { return s ? "ok" : s.error().Message(); }
template <typename T>
std::string Text(const base::Result<T>& r) {
  return r ? "ok" : r.error().Message();
}

// The relay starts before the world, whose deployment names it.
struct RelayFirst {
  // The authority file has to exist before the relay starts, because its path is one of the
  // program's arguments. Audience, key id and signing seed come from the same default deployment
  // and Registry key the world uses, so tickets issued there can be verified by the relay.
  RelayFirst() {
    authority_path = dir.path() + "/authority";
    const trust::Deployment defaults = trust::MakeDeployment();
    options.audience = defaults.bundle.Audience;
    options.registry_key_id = base::ToBytes(defaults.bundle.PreferredKeyID);
    const trust::TestKey registry = trust::KeyFor(1, trust::kRegistryKey);
    // Only the first 32 bytes of the key's secret are the Ed25519 seed, so the copy stops there.
    // StartEndpoint cuts the Companion's key in the same way.
    options.registry_seed.assign(registry.secret.data(), registry.secret.data() + 32);
    WriteAuthority(AuthorityOptions::Mode::kAdmit);
    // The relay's wall clock is pinned to kDefaultNowMS, which lets a test compare an observed
    // time exactly, and its other clock is stepped through Advance. A failed start leaves `relay`
    // null instead of aborting here, and SetUp turns that into a test failure.
    auto started = relayserve::RelayProcess::Start(
        {"-fake-clock", "-test-authority", authority_path, "-wall-clock-ms",
         std::to_string(trust::kDefaultNowMS)});
    if (started) relay = std::move(*started);
    // The tests named for it reach the relay through a WebSocket front over TLS, as a relay
    // deployment puts one before its listener; its certificate is of an authority made here.
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The running test's name decides whether a front is started, so a test that needs one must
    // keep "WebSocketFront" in its name. This has to happen in the constructor because the world
    // built next asks Deployment() for the port.
    if (relay && test.find("WebSocketFront") != std::string::npos) StartFront();
  }
  // Each failure returns early and leaves `front` null, in which case Deployment() describes the
  // bare relay. A test that depends on the front therefore asserts that it is there first.
  void StartFront() {
    auto ca = testca::Authority::Create(dir.path(), "trusted");
    if (!ca) return;
    ca_ = std::move(*ca);
    // OpenSSL's default verify paths read these two variables. They must be set before a client
    // loads its trust roots, and they hold for the whole process, not just for this fixture.
    setenv("SSL_CERT_FILE", ca_->ca_file().c_str(), 1);
    setenv("SSL_CERT_DIR", dir.path().c_str(), 1);
    auto issued = ca_->Issue("front", {.names = {"127.0.0.1"},
                                       .not_before = testca::Date(2025, 1, 1),
                                       .not_after = testca::Date(2027, 1, 1)});
    if (!issued) return;
    const char* source = getenv("TW_SOURCE_DIR");
    // The script is found under TW_SOURCE_DIR, or relative to the working directory when that is
    // unset. It is given the relay's port to forward to and reports its own port after "port ",
    // which becomes the deployment's relay port.
    front = cspcarrier::PeerProcess::Start(
        {"/usr/bin/python3",
         std::string(source ? source : ".") + "/companion-e2ee/framedrelay/peers/relay_front.py",
         issued->cert_file, issued->key_file, std::to_string(relay->port())},
        "port ");
  }
  // The stream is a temporary, so it is flushed and closed at the end of the statement and the
  // file is complete on return. Tests call this again while the relay is running to change how
  // later registrations are answered.
  void WriteAuthority(AuthorityOptions::Mode mode, std::string stage = "") {
    options.mode = mode;
    options.stage = std::move(stage);
    std::ofstream(authority_path, std::ios::trunc) << AuthorityFileText(options);
  }
  // Port 1 stands in when the relay did not start. The world's constructor runs before SetUp can
  // report the failure and needs some port that does not require dereferencing a null relay.
  uint16_t port() const { return relay ? relay->port() : 1; }
  // Where the deployment's relay endpoint is reached, and how.
  trust::DeploymentOptions Deployment() const {
    trust::DeploymentOptions o;
    // Clients are sent to the front when there is one and straight to the relay otherwise. With a
    // front the endpoint's Carrier changes too, and it is sealed again after that edit so that the
    // seal covers the new value.
    o.relay_port = front ? static_cast<uint16_t>(front->port) : port();
    if (front) {
      o.edit_relay_endpoint = [](cspconnectioninfo::FixedServiceEndpoint& e) {
        e.Carrier = std::string(cspconnectioninfo::kCarrierWSS);
        trust::SealEndpoint(e);
      };
    }
    return o;
  }

  // Members are destroyed in reverse order, so the front stops before the relay it forwards to,
  // and the directory that holds their files outlives both processes. Keep `dir` first.
  nativestream::TempDir dir;
  std::string authority_path;
  AuthorityOptions options;
  std::unique_ptr<relayserve::RelayProcess> relay;
  std::unique_ptr<testca::Authority> ca_;
  std::unique_ptr<cspcarrier::PeerProcess> front;
};

// The scenario of a relay's deployment, made once per relay endpoint port.
const pj::Scenario& ScenarioFor(const trust::DeploymentOptions& deployment) {
  // The map is allocated once and never freed, so no destructor runs at exit and the returned
  // references stay valid for the whole program. The port alone is the key: a second call with the
  // same port gets the stored scenario and the rest of its deployment is not read.
  static auto* scenarios = new std::map<uint16_t, std::unique_ptr<pj::Scenario>>();
  auto& scenario = (*scenarios)[deployment.relay_port];
  if (!scenario) {
    scenario = std::make_unique<pj::Scenario>(pj::MakeScenario({.deployment = deployment}));
  }
  return *scenario;
}

// One maker key signs both the link program's release and the relay's claim, so an admission that
// lists this public key can accept the relay's acknowledgement.
const cspproductrelease::testing::ReleaseKey& Maker() {
  static const auto key = cspproductrelease::testing::ReleaseKey::FromByte(0x21);
  return key;
}

// C++ initializes bases in the order they are declared, so RelayFirst must stay in front of
// PostJoinWorld. Swapped, the world would be constructed from Deployment() while the relay, its
// port and the front did not exist yet.
class RelayV2OverServer : protected RelayFirst, public auth::PostJoinWorld {
 protected:
  RelayV2OverServer() : auth::PostJoinWorld(ScenarioFor(Deployment()), Deployment()) {}

  // The relay is checked before the world's own setup because a fatal assertion returns at once,
  // so a relay that failed to start is reported as such and not as a later connection error.
  void SetUp() override {
    ASSERT_NE(relay, nullptr);
    auth::PostJoinWorld::SetUp();
  }

  // Blocks until the task has finished. The tests depend on this: they pass coroutines made from
  // temporary lambdas with reference captures, and both the lambda and the captured locals stay
  // alive only because the calling statement does not end earlier.
  template <typename T>
  T Go(Task<T> task) {
    return csprelayclientv2::RunUntilDone(io, std::move(task));
  }

  // Both clocks come from the test world instead of the system, which makes the deployment's
  // validity times fit. Opening without this configuration fails, as the openProduct call in the
  // spent-authorization test shows.
  clientConfig Config(const cspregistryv2::Client& c) {
    clientConfig config;
    config.resolver = &cspcarrier::SystemResolver();
    config.dialer = &cspcarrier::SystemDialer();
    config.continuous = clock;
    config.wall = std::make_shared<cspregistryv2::ClientWallClock>(c);
    return config;
  }

  // An open closes the capability it was given, even when it fails, so each attempt needs a new
  // one from here. On failure the test is marked failed and null is returned.
  std::unique_ptr<csprelayclientv2::PossessionCapability> Possession(
      const primitives::Ed25519KeyPair& key, const cspidentity::Binding& binding) {
    auto capability = csprelayclientv2::NewPossessionCapability(key.secret_key, binding);
    EXPECT_TRUE(capability);
    return capability ? std::move(*capability) : nullptr;
  }

  // Prepares the ticket request from the proof and then executes it. Each call yields a new
  // authorization, which matters because the relay accepts one only once. On failure the
  // expectation records the message and an empty authorization is returned.
  cspregistryv2::RelayAuthorization FrameAuthorization(const cspregistryv2::Client& on,
                                                       base::ByteSpan proof) {
    auto prepared = cspregistryv2::PrepareRendezvousTicket(on, proof);
    EXPECT_TRUE(prepared) << prepared.error().Message();
    if (!prepared) return {};
    auto a = Run(cspregistryv2::ExecuteRendezvousTicket(on, base::Context::Background(), *prepared));
    EXPECT_TRUE(a) << a.error().Message();
    return a ? *a : cspregistryv2::RelayAuthorization{};
  }

  // The Companion's or the agent's side of one initial registration: its channel, with an
  // authorization the Registry issued (fetched before the attempt runs).
  struct FrameSide {
    // Not owned: it points at the fixture's `client` or `companion`, both of which outlive the
    // side.
    const cspregistryv2::Client* on;
    std::unique_ptr<csprelayclientv2::PossessionCapability> possession;
    csprelayclientv2::ProductChannel channel;
  };
  // With `endpoint` true this builds the Companion's side with its own client, key and trust,
  // otherwise the agent's. Call it before Go, because it runs the ticket request to completion
  // itself.
  FrameSide Frame(bool endpoint, const cspproductadmission::Admission& admission) {
    if (endpoint) {
      if (!companion) companion = CompanionClient();
      // The default proof is for the agent as controller. The edit turns it into the Companion's
      // endpoint proof, and it is made against the Companion's trust, which the channel below
      // carries as well.
      const base::Bytes proof = RendezvousProof(
          [&](auto& b) { AsEndpoint(b, companion_v.trust.Companion()); }, &companion_v.trust);
      return {companion.get(), Possession(auth::CompanionKey(), companion_v.trust.Companion()),
              {companion_v.trust, FrameAuthorization(*companion, proof), admission}};
    }
    return {client.get(), Possession(auth::AgentKey(), s.agent),
            {v.trust, FrameAuthorization(*client, RendezvousProof()), admission}};
  }
  // The side is held by reference across the suspension, so it must live until the returned task
  // has completed. The tests keep their sides as locals declared before the Go call.
  Task<base::Result<ConnectionPtr>> Open(FrameSide& side) {
    co_return co_await csprelayclientv2::openWithProductAdmission(
        base::Context::Background(), *side.on, *side.possession, Config(*side.on), side.channel);
  }

  // Takes the result of the prepare step, so the primary, retry, controller and endpoint tickets
  // can share this execution. A failed preparation is reported here and gives an empty
  // authorization.
  cspregistryv2::PostJoinRelayAuthorization PostJoinAuthorization(
      const cspregistryv2::Client& on,
      base::Result<std::shared_ptr<cspregistryv2::PreparedPostJoinTicket>> prepared) {
    EXPECT_TRUE(prepared) << prepared.error().Message();
    if (!prepared) return {};
    auto a = Run(cspregistryv2::ExecutePostJoinTicket(on, base::Context::Background(), *prepared));
    EXPECT_TRUE(a) << a.error().Message();
    return a ? *a : cspregistryv2::PostJoinRelayAuthorization{};
  }

  // `status2` is null for the primary route and must point at the verified reconciliation for the
  // retry route; either mismatch is refused. The possession and the channel live in this
  // coroutine's frame, which keeps them valid until the open has finished.
  Task<base::Result<ConnectionPtr>> OpenPostJoinController(
      const csppostjoin::PreparedStatus2Reconciliation* status2,
      const cspregistryv2::PostJoinRelayAuthorization& authorization,
      const cspproductadmission::Admission& admission = {}) {
    auto possession = Possession(auth::AgentKey(), s.agent);
    csprelayclientv2::PostJoinChannel channel{v.trust, authorization, admission};
    co_return co_await csprelayclientv2::openPostJoinPrimaryControllerWithProductAdmission(
        base::Context::Background(), *client, route_set, status2, *possession, Config(*client),
        channel);
  }

  // The Companion waiting on one post-join route, as the Python endpoint.
  struct Endpoint {
    // Null when the script could not be started, so tests assert on it before calling Wait.
    std::unique_ptr<nativestream::ChildProcess> process;
    cspregistryv2::postJoinAuthorizationMaterial material;
    // The encoded registration exactly as handed to the script, kept so that a test can compute
    // the same transcript over the same bytes.
    base::Bytes registration;
    std::string route;

    // The first reported object that has `key`, once it came.
    nlohmann::json Wait(const std::string& key) {
      // Stays a JSON null when the bound passes first, which callers test with is_null().
      nlohmann::json found;
      process->WaitForStdout(
          [&](const std::string& out) {
            // Each check scans the output from its beginning, so a line reported before this call
            // is found as well and waits may be made in any order. Only text that ends in LF is
            // parsed: after `{"a":1}` and its LF, a partial `{"b"` is left for the next check.
            // Lines that are not JSON objects are passed over, since parsing is told not to throw.
            size_t at = 0;
            for (size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
              auto line = nlohmann::json::parse(out.substr(at, end - at), nullptr, false);
              if (line.is_object() && line.contains(key)) {
                found = line;
                return true;
              }
            }
            return false;
          },
          relayserve::kBound);
      return found;
    }
  };

  // `retry` selects the ticket for the status-2 retry route instead of the primary one; the
  // registration is built the same way for both. `check_bound` gives the script the Registry's
  // public key so that it can verify a product acknowledgement.
  Endpoint StartEndpoint(bool retry, bool check_bound = false) {
    if (!companion) companion = CompanionClient();
    auto prepare = retry ? &cspregistryv2::PreparePostJoinRetryEndpointTicket
                         : &cspregistryv2::PreparePostJoinEndpointTicket;
    auto authorization = PostJoinAuthorization(
        *companion, prepare(*companion, route_set, Key(auth::CompanionKey()), s.companion, s.agent,
                            Challenge(s.companion, cspregistryv2::kActionPostJoinEndpoint)));
    Endpoint e;
    e.material = authorization.material();
    // The route role and the capability hash are copied out of the issued ticket's body, so the
    // registration and the ticket it carries agree. The retry release hash is 32 zero bytes on
    // both routes.
    cspregistryv2::PostJoinRelayRegistration r;
    r.Domain = std::string(cspregistryv2::kPostJoinRegistrationDomain);
    r.Version = 1;
    r.RequesterRole = "endpoint";
    r.RouteRole = e.material.body.RouteRole;
    r.Proof = cspwire::ByteString(e.material.proof);
    r.Ticket = cspwire::ByteString(e.material.ticket);
    r.CapabilitySHA256 = e.material.body.CapabilitySHA256;
    r.RetryReleaseSHA256 = cspwire::ByteString(base::Bytes(32, 0));
    auto encoded = cspregistryv2::EncodePostJoinRelayRegistration(r);
    EXPECT_TRUE(encoded) << encoded.error().Message();
    e.registration = encoded ? *encoded : base::Bytes{};
    e.route = base::Base64UrlEncode(e.material.body.RouteHandle);
    const char* source = getenv("TW_SOURCE_DIR");
    const trust::TestKey companion_key = trust::KeyFor(1, trust::kCompanionKey);
    // The script dials port(), the relay's own listener, and not a front. The seed is cut to 32
    // bytes because that is what PyNaCl builds a signing key from.
    std::vector<std::string> argv = {
        "/usr/bin/python3",
        std::string(source ? source : ".") + "/testing/relayv2/peers/post_join_endpoint.py",
        "127.0.0.1",
        std::to_string(port()),
        e.route,
        base::HexEncode(e.registration),
        base::HexEncode(base::ByteSpan(companion_key.secret.data(), 32))};
    if (check_bound) argv.push_back(base::HexEncode(auth::RegistryKey().public_key));
    nativestream::ChildOptions options;
    options.argv = std::move(argv);
    options.env = nativestream::EnvironmentWith({});
    auto child = nativestream::ChildProcess::Start(options);
    EXPECT_TRUE(child);
    if (child) e.process = std::move(*child);
    return e;
  }

  // Writes `payload` on `from` and reads it back on `to`.
  static Task<base::Bytes> Across(cspcarrier::Connection& from, cspcarrier::Connection& to,
                                  std::string_view payload) {
    // A failed write or a short read yields empty bytes, which never equal the non-empty payloads
    // the tests send. Both arguments may be the same connection when the far end sends back what
    // it receives.
    base::IoResult w = co_await from.Write(base::AsBytes(payload));
    if (w.err) co_return base::Bytes{};
    base::Bytes got(payload.size());
    if (!co_await cspcarrier::ReadFull(to, got)) co_return base::Bytes{};
    co_return got;
  }

  // The link release is signed and then passed through the real Verify, because the admission
  // holds a verified release and not a raw body. The Maker's key is listed beside it, the same key
  // that signs the relay's claim.
  cspproductadmission::Admission LinkAdmission() {
    auto local = cspproductrelease::Verify(
        cspproductrelease::testing::SignBody(
            cspproductrelease::testing::NewBody("tw-link", 5, base::Bytes(32, 7), Maker(),
                                                {{"tw-relay", 1}}),
            Maker()),
        Maker().public_key);
    EXPECT_TRUE(local);
    return cspproductadmission::Admission{*local, {Maker().public_key}};
  }

  // Gives the relay a product acknowledgement with a "tw-relay" release claim.
  void RelayHoldsAProductAcknowledgement() {
    const base::Bytes claim = cspproductrelease::testing::SignBody(
        cspproductrelease::testing::NewBody("tw-relay", 2, base::Bytes(32, 9), Maker()), Maker());
    const std::string path = dir.path() + "/acknowledgement";
    // The temporary stream closes the file at the end of this statement, before the command below
    // names its path to the relay.
    std::ofstream(path, std::ios::trunc) << "OK " << base::Base64UrlEncode(claim) << "\n";
    // Waiting for the reply makes the order certain: connections opened after this call meet a
    // relay that already holds the acknowledgement.
    ASSERT_EQ(relay->Ask("acknowledgement " + path, "acknowledgement"), "acknowledgement set");
  }

  // Made on first use by the helpers that act for the Companion, so tests that only play the agent
  // never create it.
  std::shared_ptr<cspregistryv2::Client> companion;
};

TEST_F(RelayV2OverServer, FrameEndpointAndControllerInEitherOrderExchangeData) {
  for (const bool endpoint_first : {true, false}) {
    SCOPED_TRACE(endpoint_first ? "endpoint first" : "controller first");
    // Both authorizations are fetched again in each round, because those of the previous round
    // were spent when their channels opened.
    FrameSide one = Frame(endpoint_first, {});
    FrameSide other = Frame(!endpoint_first, {});
    Go([&]() -> Task<void> {
      // The first open is awaited to its end before the second begins, so it has to succeed with
      // no counterpart connected yet. That is what makes the order of the two sides a real case.
      auto first = co_await Open(one);
      auto second = co_await Open(other);
      EXPECT_EQ(Text(first), "ok");
      EXPECT_EQ(Text(second), "ok");
      if (!first || !second) co_return;
      cspcarrier::Connection& endpoint = endpoint_first ? **first : **second;
      cspcarrier::Connection& controller = endpoint_first ? **second : **first;
      EXPECT_EQ(base::AsText(co_await Across(controller, endpoint, "to the Companion")),
                "to the Companion");
      EXPECT_EQ(base::AsText(co_await Across(endpoint, controller, "to the agent")),
                "to the agent");
      (void)(*first)->Close();
      (void)(*second)->Close();
    }());
  }
}

TEST_F(RelayV2OverServer, APostJoinEndpointWaitsWithItsObservationUntilTheControllerComes) {
  Endpoint endpoint = StartEndpoint(false);
  ASSERT_NE(endpoint.process, nullptr);

  // What the endpoint computed with hashlib and PyNaCl is what this side computes.
  const nlohmann::json computed = endpoint.Wait("transcript");
  ASSERT_FALSE(computed.is_null());
  // The transcript covers the command line without its LF, followed by the registration as one
  // framed object. Any difference in framing between the two implementations would show up in this
  // hash.
  const std::string line = "TW-RELAY/2 post-join endpoint " + endpoint.route;
  const auto transcript =
      relaywire::relayV2Transcript(line, {relaywire::framedObject(endpoint.registration)});
  EXPECT_EQ(computed["transcript"], base::HexEncode(transcript));
  const base::Bytes message = *base::HexDecode(computed["message"].get<std::string>());
  ASSERT_EQ(message.size(), 105u);
  // The challenge is chosen by the relay, so it is taken from the reported message: bytes 73 to
  // 104, the last 32 of 105. The whole message is then rebuilt from the label, this side's
  // transcript and that challenge.
  const base::ByteSpan challenge = base::ByteSpan(message).subspan(73);
  EXPECT_EQ(base::ToBytes(relaywire::possessionMessage(relaywire::kPostJoinPossessionLabel,
                                                       transcript, challenge)),
            message);
  EXPECT_EQ(computed["completion"], base::HexEncode(relaywire::relayCompletionIdentity(
                                        relaywire::kPostJoinCompletionLabel,
                                        endpoint.material.ticket, transcript, challenge)));

  EXPECT_EQ(endpoint.Wait("waiting")["waiting"], "WAITING\n");
  const nlohmann::json observed = endpoint.Wait("observation");
  ASSERT_FALSE(observed.is_null());
  const nlohmann::json& o = observed["observation"];
  const auto& body = endpoint.material.body;
  EXPECT_EQ(o["1"], "TW post-Join Relay endpoint waiting observation v1");
  EXPECT_EQ(o["2"], 1);
  EXPECT_EQ(o["3"], base::HexEncode(body.RouteAuthorityID));
  EXPECT_EQ(o["4"], base::HexEncode(body.RouteHandle));
  EXPECT_EQ(o["5"], "primary_login");
  EXPECT_EQ(o["6"], base::HexEncode(body.CapabilitySHA256));
  EXPECT_EQ(o["7"], base::HexEncode(body.CompanionBindingSHA256));
  EXPECT_EQ(o["8"], body.Generation);
  // An exact comparison is possible because the relay was started with its wall clock at this
  // value and this test does not advance it.
  EXPECT_EQ(o["9"], trust::kDefaultNowMS);
  EXPECT_EQ(o["10"], endpoint.material.routeExpiresAtMS);
  // The agent's route set accepts what the relay observed.
  EXPECT_EQ(Text(route_set.ValidatePrimaryWaitingObservation(
                *base::HexDecode(observed["observation_hex"].get<std::string>()))),
            "ok");

  const auto authorization = PostJoinAuthorization(*client, PrimaryController());
  Go([&]() -> Task<void> {
    auto stream = co_await OpenPostJoinController(nullptr, authorization);
    EXPECT_EQ(Text(stream), "ok");
    if (!stream) co_return;
    // The same stream is written and read, as the Python endpoint sends the frame back. One
    // exchange thus checks both directions.
    EXPECT_EQ(base::AsText(co_await Across(**stream, **stream, "login frame")), "login frame");
    (void)(*stream)->Close();
  }());
  // The relay holds no product acknowledgement in this test, so the pairing line is a bare OK.
  // With one set, the line starts with "OK " and carries more, as the admission test expects.
  EXPECT_EQ(endpoint.Wait("paired")["paired"], "OK\n");
}

TEST_F(RelayV2OverServer, TheRetryRouteWithAVerifiedStatus2Reconciliation) {
  Endpoint endpoint = StartEndpoint(true);
  ASSERT_NE(endpoint.process, nullptr);
  const nlohmann::json observed = endpoint.Wait("observation_hex");
  ASSERT_FALSE(observed.is_null());
  EXPECT_EQ(observed["observation"]["5"], "status2_normal_retry");

  // The Companion's status-2 answer releases the retry over what the relay observed.
  pj::Status2Answer answer = pj::MakeStatus2Answer(s, NowMS(), NowMS(), NowMS() + 60000);
  // The prepared answer comes with an observation of its own. It is replaced by the one this relay
  // reported, which ties the release to the route that is really waiting.
  ASSERT_TRUE(cspwire::UnmarshalExact(*base::HexDecode(observed["observation_hex"].get<std::string>()),
                                      answer.observation_record));
  // Must follow the replacement above: signatures made over the earlier record would not match the
  // new one, and the reconciliation would fail to verify.
  answer.Resign(s);
  auto status2 = csppostjoin::PrepareVerifiedStatus2Reconciliation(
      route_set, answer.core, primitives::Sha256(s.retry_envelope), answer.release,
      answer.observation);
  ASSERT_TRUE(status2) << status2.error().Message();
  const auto authorization = PostJoinAuthorization(
      *client, cspregistryv2::PreparePostJoinRetryControllerTicket(
                   *client, route_set, Key(auth::AgentKey()), s.agent, s.companion,
                   Challenge(s.agent, cspregistryv2::kActionPostJoinController), *status2));

  Go([&]() -> Task<void> {
    // A retry authorization without its status-2 reconciliation is refused, and spent.
    auto refused = co_await OpenPostJoinController(nullptr, authorization);
    EXPECT_EQ(Text(refused), kUnavailable);
  }());
  // The refused attempt used up the first authorization, so a second ticket is requested with a
  // fresh challenge. Reusing the old one would fail even with the reconciliation supplied.
  const auto again = PostJoinAuthorization(
      *client, cspregistryv2::PreparePostJoinRetryControllerTicket(
                   *client, route_set, Key(auth::AgentKey()), s.agent, s.companion,
                   Challenge(s.agent, cspregistryv2::kActionPostJoinController), *status2));
  Go([&]() -> Task<void> {
    auto stream = co_await OpenPostJoinController(&*status2, again);
    EXPECT_EQ(Text(stream), "ok");
    if (!stream) co_return;
    EXPECT_EQ(base::AsText(co_await Across(**stream, **stream, "retry login")), "retry login");
    (void)(*stream)->Close();
  }());
  EXPECT_EQ(endpoint.Wait("paired")["paired"], "OK\n");
}

TEST_F(RelayV2OverServer, WithAProductAdmissionABoundAcknowledgementVerifiesAndAPlainOneIsRefused) {
  const cspproductadmission::Admission admission = LinkAdmission();
  // The relay holds no acknowledgement yet and answers with the plain line, which a side with an
  // admission refuses. This attempt therefore has to come before the acknowledgement is set.
  FrameSide plain_side = Frame(false, admission);
  Go([&]() -> Task<void> {
    auto plain = co_await Open(plain_side);
    EXPECT_EQ(Text(plain), kUnavailable);
  }());
  RelayHoldsAProductAcknowledgement();
  FrameSide endpoint_side = Frame(true, {});
  FrameSide bound_side = Frame(false, admission);
  Go([&]() -> Task<void> {
    auto endpoint = co_await Open(endpoint_side);
    // Without an admission only the plain line is taken.
    EXPECT_EQ(Text(endpoint), kUnavailable);
    // Succeeds although the endpoint's open has just failed, since a frame open does not wait for
    // its counterpart. The only differences from the refused first attempt are the relay's
    // acknowledgement and a new authorization.
    auto bound = co_await Open(bound_side);
    EXPECT_EQ(Text(bound), "ok");
    if (bound) (void)(*bound)->Close();
  }());

  // The post-join endpoint checks the same binding itself, with PyNaCl.
  Endpoint endpoint = StartEndpoint(false, true);
  ASSERT_NE(endpoint.process, nullptr);
  EXPECT_EQ(endpoint.Wait("bound_verified")["bound_verified"], true);
  const auto authorization = PostJoinAuthorization(*client, PrimaryController());
  Go([&]() -> Task<void> {
    auto stream = co_await OpenPostJoinController(nullptr, authorization, admission);
    EXPECT_EQ(Text(stream), "ok");
    if (stream) (void)(*stream)->Close();
  }());
  const std::string paired = endpoint.Wait("paired")["paired"];
  EXPECT_TRUE(paired.starts_with("OK ")) << paired;
}

TEST_F(RelayV2OverServer, AnAuthorizationIsSpentOnceAndACapabilityServesOneCall) {
  auto possession = Possession(auth::AgentKey(), s.agent);
  const auto authorization = FrameAuthorization(*client, RendezvousProof());
  Go([&]() -> Task<void> {
    // All three attempts share this channel and so the same authorization. The first fails without
    // spending it, the second spends it and the third is refused.
    csprelayclientv2::ProductChannel channel{v.trust, authorization, {}};
    auto first = co_await csprelayclientv2::openProduct(base::Context::Background(), *client,
                                                        *possession, channel);
    // openProduct reads the system clocks, which the deployment's trust does not fit: it fails
    // and still closes the capability.
    EXPECT_EQ(Text(first), kUnavailable);
    EXPECT_TRUE(possession->closed());
    auto fresh = Possession(auth::AgentKey(), s.agent);
    auto second = co_await csprelayclientv2::openWithProductAdmission(
        base::Context::Background(), *client, *fresh, Config(*client), channel);
    EXPECT_EQ(Text(second), "ok");
    // The capability is new, which leaves the spent authorization as the reason for the refusal.
    // The temporary lives until the whole co_await expression has ended, so it is valid throughout
    // the attempt.
    auto spent = co_await csprelayclientv2::openWithProductAdmission(
        base::Context::Background(), *client, *Possession(auth::AgentKey(), s.agent),
        Config(*client), channel);
    EXPECT_EQ(Text(spent), kUnavailable);
    if (second) (void)(*second)->Close();
  }());
}

TEST_F(RelayV2OverServer, RefusalsAndNodeStagesCloseWithoutAReply) {
  for (const auto& [mode, stage] :
       std::vector<std::pair<AuthorityOptions::Mode, std::string>>{
           {AuthorityOptions::Mode::kRefuse, ""},
           {AuthorityOptions::Mode::kFailStage, "ticket signature"}}) {
    // Only the relay's authority changes. The Registry still issues a valid authorization in
    // Frame, so the refusal comes from the relay and not from the ticket request.
    WriteAuthority(mode, stage);
    FrameSide side = Frame(false, {});
    Go([&]() -> Task<void> {
      auto refused = co_await Open(side);
      EXPECT_EQ(Text(refused), kUnavailable);
    }());
  }
}

TEST_F(RelayV2OverServer, WithSixteenAdmissionsStalledTheSeventeenthFailsAtItsProofDeadline) {
  WriteAuthority(AuthorityOptions::Mode::kStall);
  const std::string route = base::Base64UrlEncode(base::Bytes(32, 0x44));
  // Speaks the wire by hand up to the proof: the command line, two framed one-byte objects, a
  // reply line of 54 characters counting its LF, then 64 bytes, the size of an Ed25519 signature.
  // Filler is enough because the stalled authority gives no verdict on it. Null means some step
  // failed.
  auto registration = [&]() -> std::unique_ptr<relayserve::Peer> {
    auto peer = relay->Connect();
    if (!peer) return nullptr;
    base::Bytes wire = base::ToBytes(base::AsBytes("TW-RELAY/2 frame controller " + route + "\n"));
    for (const base::Bytes& object : {base::Bytes{1}, base::Bytes{2}}) {
      const base::Bytes framed = relaywire::framedObject(object);
      wire.insert(wire.end(), framed.begin(), framed.end());
    }
    if (!(*peer)->Send(wire) || (*peer)->ReadLine().size() != 54) return nullptr;
    if (!(*peer)->Send(base::Bytes(64, 7))) return nullptr;
    return std::move(*peer);
  };
  auto status = [&] { return relay->Ask("status", "status "); };
  std::vector<std::unique_ptr<relayserve::Peer>> stalled;
  for (int i = 0; i < 16; ++i) {
    stalled.push_back(registration());
    ASSERT_NE(stalled.back(), nullptr);
  }
  std::string now;
  // Sending the proof does not mean the relay has handed it to the authority yet, so the status is
  // polled until all sixteen are counted. Ask returns an empty line after its own bound, which
  // ends the loop through the assertion. The space after 16 keeps longer numbers from matching.
  while ((now = status()).find("stalled 16 ") == std::string::npos) {
    ASSERT_FALSE(now.empty());
  }
  auto seventeenth = registration();
  ASSERT_NE(seventeenth, nullptr);
  // The clock may be advanced only after the seventeenth is seen waiting for a place; otherwise
  // the test could pass its deadline in another state.
  while ((now = status()).find(" waiting 1 ") == std::string::npos) {
    ASSERT_FALSE(now.empty());
  }
  EXPECT_NE(now.find("rejectedProofCapacity 0"), std::string::npos) << now;
  // The proof deadline is the handshake time-out after accept.
  ASSERT_TRUE(relay->Advance(std::chrono::milliseconds(10000)));
  base::Bytes rest;
  // True means the relay closed the stream before the bound. The reply line was already consumed
  // in `registration`, so an empty rest shows that nothing was sent with the refusal.
  EXPECT_TRUE(seventeenth->ReadToEnd(&rest));
  EXPECT_TRUE(rest.empty());
  // The sixteen stalled admissions keep their places through the same ten seconds. Only the
  // waiting one is dropped, and it is counted as rejected for capacity.
  EXPECT_EQ(status(), "status stalled 16 admitted 0 waiting 0 rejectedProofCapacity 1");
}

TEST_F(RelayV2OverServer, TheFrameTicketAgainstTheTrustTimesSizesAndRoles) {
  const cspregistryv2::RelayAuthorization a = FrameAuthorization(*client, RendezvousProof());
  const continuous::WallTime start = trust::WallMS(NowMS());
  using Body = cspregistryv2::RelayRegistrationTicketBody;
  struct Case {
    const char* name;
    std::function<void(Body&, base::Bytes& proof, base::Bytes& ticket)> edit;
    bool ok;
  };
  // The one-millisecond cases depend on NowMS() giving the same value here as it did for `start`.
  const uint64_t now = NowMS();
  // Limits come in pairs, the last accepted value and the first refused one: an issue time of now
  // + 120000 passes and now + 120001 does not, while an expiry equal to the start passes and one
  // millisecond earlier does not.
  const std::vector<Case> cases = {
      {"as issued", [](auto&, auto&, auto&) {}, true},
      {"issued two minutes ahead", [&](Body& b, auto&, auto&) { b.IssuedAtMS = now + 120000; },
       true},
      {"one millisecond more", [&](Body& b, auto&, auto&) { b.IssuedAtMS = now + 120001; }, false},
      {"expiring at the start", [&](Body& b, auto&, auto&) { b.ExpiresAtMS = now; }, true},
      {"expired at the start", [&](Body& b, auto&, auto&) { b.ExpiresAtMS = now - 1; }, false},
      {"outliving the connection information",
       [&](Body& b, auto&, auto&) { b.ExpiresAtMS = v.trust.ConnectionExpiresAtMS() + 1; }, false},
      {"a proof of 4096 bytes", [](auto&, base::Bytes& p, auto&) { p.resize(4096, 1); }, true},
      {"a proof of 4097 bytes", [](auto&, base::Bytes& p, auto&) { p.resize(4097, 1); }, false},
      {"a ticket of 3072 bytes", [](auto&, auto&, base::Bytes& t) { t.resize(3072, 1); }, true},
      {"a ticket of 3073 bytes", [](auto&, auto&, base::Bytes& t) { t.resize(3073, 1); }, false},
      {"the endpoint's role", [](Body& b, auto&, auto&) { b.Role = "endpoint"; }, false},
      {"another route", [](Body& b, auto&, auto&) { b.RouteHandle.Mutable()[0] ^= 1; }, false},
      {"another requester", [](Body& b, auto&, auto&) { b.RequesterBindingSHA256.Mutable()[0] ^= 1; },
       false},
  };
  for (const Case& c : cases) {
    // Each case edits its own copies, so no change carries over to the next. The decoded body is
    // passed beside the ticket bytes, which lets a case alter a field without issuing a new
    // ticket.
    Body body = a.relayBody;
    base::Bytes proof = a.relayProof, ticket = a.relayTicket;
    c.edit(body, proof, ticket);
    auto m = csprelayclientv2::authorizeMaterial(proof, ticket, body, start, v.trust, s.agent);
    EXPECT_EQ(static_cast<bool>(m), c.ok) << c.name;
    if (m) EXPECT_EQ(m->role, "controller") << c.name;
  }

  // As a Companion product this side is the endpoint, and the requester is the Companion itself.
  companion = CompanionClient();
  const base::Bytes endpoint_proof = RendezvousProof(
      [&](auto& b) { AsEndpoint(b, companion_v.trust.Companion()); }, &companion_v.trust);
  const cspregistryv2::RelayAuthorization e = FrameAuthorization(*companion, endpoint_proof);
  auto endpoint = csprelayclientv2::authorizeMaterial(e.relayProof, e.relayTicket, e.relayBody,
                                                      start, companion_v.trust,
                                                      companion_v.trust.Companion());
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->role, "endpoint");
  // The same endpoint material is refused for the agent's binding: the requester has to be the one
  // the ticket was issued to.
  EXPECT_FALSE(csprelayclientv2::authorizeMaterial(e.relayProof, e.relayTicket, e.relayBody, start,
                                                   companion_v.trust, s.agent));
  // A Mobile product is a controller like the link program.
  trust::DeploymentOptions mobile = Deployment();
  mobile.role = "tw-mobile";
  const trust::VerifiedDeployment m = trust::VerifyDeployment(trust::MakeDeployment(mobile), 1);
  EXPECT_EQ(m.trust.ProductRole(), "tw-mobile");
  // Reuses the ticket issued to the link program. Only the product role in the trust differs, and
  // the derived role is still controller.
  auto controller = csprelayclientv2::authorizeMaterial(a.relayProof, a.relayTicket, a.relayBody,
                                                        start, m.trust, s.agent);
  ASSERT_TRUE(controller);
  EXPECT_EQ(controller->role, "controller");
}

TEST_F(RelayV2OverServer, ThePostJoinTicketAgainstTheRouteSetTimesSizesAndRoute) {
  const auto a = PostJoinAuthorization(*client, PrimaryController());
  const cspregistryv2::postJoinAuthorizationMaterial material = a.material();
  const uint64_t now = NowMS();
  using Body = cspregistryv2::PostJoinRelayTicketBody;
  struct Case {
    const char* name;
    std::function<void(Body&, base::Bytes& proof, base::Bytes& ticket)> edit;
    bool ok;
  };
  // The allowance for an issue time ahead of the clock is five seconds on this route, against two
  // minutes for the frame ticket: now + 5000 passes and now + 5001 is refused.
  const std::vector<Case> cases = {
      {"as issued", [](auto&, auto&, auto&) {}, true},
      {"issued five seconds ahead", [&](Body& b, auto&, auto&) { b.IssuedAtMS = now + 5000; }, true},
      {"one millisecond more", [&](Body& b, auto&, auto&) { b.IssuedAtMS = now + 5001; }, false},
      {"expiring now",
       [&](Body& b, auto&, auto&) {
         // The issue time is moved back as well, so that the ticket still has an issue time before
         // its expiry and the case tests the expiry alone.
         b.IssuedAtMS = now - 1000;
         b.ExpiresAtMS = now;
       },
       true},
      {"a proof of 11457 bytes", [](auto&, base::Bytes& p, auto&) { p.resize(11457, 1); }, false},
      {"a ticket of 4289 bytes", [](auto&, auto&, base::Bytes& t) { t.resize(4289, 1); }, false},
      {"another capability", [](Body& b, auto&, auto&) { b.CapabilitySHA256.Mutable()[0] ^= 1; },
       false},
      {"another artifact build", [](Body& b, auto&, auto&) { b.ArtifactBuildID.Mutable()[0] ^= 1; },
       false},
  };
  for (const Case& c : cases) {
    Body body = material.body;
    base::Bytes proof = base::ToBytes(material.proof), ticket = base::ToBytes(material.ticket);
    c.edit(body, proof, ticket);
    auto m = csprelayclientv2::authorizePostJoinMaterial(route_set, nullptr, v.trust, proof, ticket,
                                                         body, s.agent, trust::WallMS(now));
    EXPECT_EQ(static_cast<bool>(m), c.ok) << c.name;
  }
  // A status-2 reconciliation belongs to the retry route only.
  const pj::Status2Answer answer = pj::MakeStatus2Answer(s, now, now, now + 60000);
  auto status2 = csppostjoin::PrepareVerifiedStatus2Reconciliation(
      route_set, answer.core, primitives::Sha256(s.retry_envelope), answer.release,
      answer.observation);
  ASSERT_TRUE(status2);
  // The reconciliation itself verified just above and the material passes without it in the first
  // case, so the refusal comes from combining it with a primary ticket.
  EXPECT_FALSE(csprelayclientv2::authorizePostJoinMaterial(
      route_set, &*status2, v.trust, material.proof, material.ticket, material.body, s.agent,
      trust::WallMS(now)));
  // A Companion product is no post-join controller.
  companion = CompanionClient();
  Go([&]() -> Task<void> {
    auto possession = Possession(auth::AgentKey(), s.agent);
    // The agent's authorization is paired with the Companion's trust. `a` has only been checked
    // locally so far and never opened, so it is not refused for being spent.
    csprelayclientv2::PostJoinChannel channel{companion_v.trust, a, {}};
    auto refused = co_await csprelayclientv2::openPostJoinPrimaryControllerWithProductAdmission(
        base::Context::Background(), *client, route_set, nullptr, *possession, Config(*client),
        channel);
    EXPECT_EQ(Text(refused), kUnavailable);
  }());
}

TEST_F(RelayV2OverServer, AFrameChannelThroughTheWebSocketFront) {
  // A front that failed to start would leave the deployment pointing at the bare relay. This check
  // and the carrier check below make sure the exchange really goes through WebSocket over TLS.
  ASSERT_NE(front, nullptr);
  EXPECT_EQ(v.trust.RelayEndpoint().Carrier, "wss");
  FrameSide endpoint_side = Frame(true, {});
  FrameSide controller_side = Frame(false, {});
  Go([&]() -> Task<void> {
    auto endpoint = co_await Open(endpoint_side);
    auto controller = co_await Open(controller_side);
    EXPECT_EQ(Text(endpoint), "ok");
    EXPECT_EQ(Text(controller), "ok");
    if (!endpoint || !controller) co_return;
    EXPECT_EQ(base::AsText(co_await Across(**controller, **endpoint, "over WebSocket")),
              "over WebSocket");
    (void)(*endpoint)->Close();
    (void)(*controller)->Close();
  }());
}

}  // namespace
}  // namespace relayv2
