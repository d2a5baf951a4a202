// The connection engine from its options to the end of the session: the option rules and the
// failure codes as tables, and descriptor sessions to the test endpoint of testing/linkendpoint
// over tw-relay-serve and over the LAN rendezvous that `lan-rendezvous` serves and
// `lan-advertise` announces. The program's own admission is replaced by an empty one: the test
// relay answers its registrations with the plain acknowledgement.

#include "companion-e2ee/cmd/tw-link/engine/connection_engine.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/jsonrecord/record.h"
#include "base/timestamp.h"
#include "companion-e2ee/cmd/tw-link/commands_test_support.h"
#include "companion-e2ee/cmd/tw-link/sessions/hybrid_companion.h"
#include "companion-e2ee/cspcarrier/connection.h"
#include "companion-e2ee/lanlink/discovery.h"
#include "companion-e2ee/linkruntime/link_test_support.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "streaming-worker/continuous/unix_ms.h"
#include "streaming-worker/continuous/wall_clock.h"
#include "testing/linkendpoint/endpoint.h"
#include "testing/relayserve/relay_peer.h"

namespace twlink {
namespace {

using commandtest::FirstLine;
using commandtest::Link;
using commandtest::ReadFile;
using commandtest::Start;
using commandtest::WriteFile;

std::string Said(const base::Status& s) { return s ? "ok" : s.error().Message(); }

inline const base::Error& ErrNotReached = base::Sentinel("the test's step was not to be reached");

linkruntime::ConnectEnvironment Cheap() {
  linkruntime::ConnectEnvironment environment;
  environment.handshake.Argon2id = linkruntime::testing::kCheap;
  return environment;
}

// The program's seams with an empty admission, cheap key stretching, and the network steps that
// a test does not mean to reach refusing.
connectionEngineSeams TestSeams() {
  connectionEngineSeams seams = programConnectionEngineSeams();
  seams.loadAdmission = [](continuous::WallTime) {
    return base::Result<cspproductadmission::Admission>(cspproductadmission::Admission{});
  };
  seams.loadOnline = [](const base::Context&) -> base::Result<twlinkproducts::onlinePackagedLink> {
    return base::Fail(ErrNotReached);
  };
  seams.connectDescriptor = [](const base::Context& ctx, const linkruntime::Descriptor& d,
                               base::ByteSpan password,
                               const cspproductadmission::Admission& admission, bool present) {
    return present
               ? linkruntime::ConnectWithProductAdmission(ctx, d, password, admission, Cheap())
               : linkruntime::ConnectLANWithProductAdmission(ctx, d, password, admission, Cheap());
  };
  seams.connectMobileProduct =
      [](const base::Context&, linkruntime::Session*, base::ByteSpan, std::string_view,
         csplinkruntime::ProductPreparedRecoveryDecision) -> base::Result<MobileProduct> {
    return base::Fail(ErrNotReached);
  };
  return seams;
}

class ConnectionEngineTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }

  // The engine on a task of its own; its result once it returned.
  struct Running {
    std::future<base::Status> result;
    std::future<std::shared_ptr<linkApplicationSession>> session;
    base::CancelFunc cancel;
  };
  Running Run(std::vector<std::string> args, const std::string& input = "",
              connectionEngineSeams seams = TestSeams()) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    auto handed = std::make_shared<std::promise<std::shared_ptr<linkApplicationSession>>>();
    Running running{.session = handed->get_future(), .cancel = cancel};
    running.result = std::async(std::launch::async, [this, ctx, args = std::move(args), handed,
                                                     input, seams = std::move(seams)] {
      base::SpanReader in(base::AsBytes(input));
      bool given = false;
      base::Status status = connectWithContextManagedWith(
          ctx, args, PasswordInput{.stream = &in}, out_, nullptr,
          [handed, &given](const std::shared_ptr<linkApplicationSession>& session) {
            given = true;
            handed->set_value(session);
            return base::Ok();
          },
          {}, seams, &err_);
      // A run that ends without a session hands none, so that a waiting test sees why.
      if (!given) handed->set_value(nullptr);
      return status;
    });
    return running;
  }
  // The session the run handed to its owner, or a failure with the run's own result.
  static std::shared_ptr<linkApplicationSession> Handed(Running& running) {
    std::shared_ptr<linkApplicationSession> session = running.session.get();
    if (!session) ADD_FAILURE() << "no session: " << Said(running.result.get());
    return session;
  }
  base::Status RunToEnd(std::vector<std::string> args, const std::string& input = "",
                        connectionEngineSeams seams = TestSeams()) {
    return Run(std::move(args), input, std::move(seams)).result.get();
  }

  std::unique_ptr<relayserve::RelayProcess> StartRelay(std::vector<std::string> args = {}) {
    auto relay = relayserve::RelayProcess::Start(std::move(args));
    EXPECT_TRUE(relay) << relay.error().Message();
    return relay ? std::move(*relay) : nullptr;
  }
  static std::string Address(const relayserve::RelayProcess& relay) {
    return relay.host() + ":" + std::to_string(relay.port());
  }
  std::unique_ptr<linkendpoint::Endpoint> StartEndpoint(const std::string& relay,
                                                        std::string type = "companion",
                                                        std::string route_handle = "") {
    linkendpoint::Config config;
    config.relay = relay;
    config.endpoint_type = std::move(type);
    config.route_handle = std::move(route_handle);
    config.categories = {"files", "session"};
    // A Mobile offers the session-lifetime profile of version 2.
    if (config.endpoint_type == "mobile") config.offer_version = 2;
    config.computer_id = "123456789";
    config.argon2id = linkruntime::testing::kCheap;
    auto endpoint = linkendpoint::Endpoint::Start(std::move(config));
    EXPECT_TRUE(endpoint) << endpoint.error().Message();
    return endpoint ? std::move(*endpoint) : nullptr;
  }
  // The endpoint's descriptor, naming `relay` as its relay, and its password file.
  // Each endpoint's files go to a folder of their own.
  std::vector<std::string> DescriptorArgs(const linkendpoint::Endpoint& endpoint,
                                          const std::string& relay = "") {
    const std::string dir = Path("endpoint-" + std::to_string(++endpoints_));
    std::filesystem::create_directories(dir);
    auto files = endpoint.WriteFiles(dir);
    EXPECT_TRUE(files) << files.error().Message();
    if (!relay.empty()) {
      linkruntime::ParsedDescriptor parsed = linkruntime::ParseDescriptor(
          base::AsBytes(endpoint.DescriptorJSON()), continuous::SystemWallClock().Now());
      parsed.descriptor.relay_address = relay;
      std::filesystem::remove(dir + "/descriptor.json");
      WriteFile(dir + "/descriptor.json", jsonrecord::Write(parsed.descriptor));
    }
    return {"--descriptor-file", dir + "/descriptor.json", "--password-file", dir + "/password"};
  }

  nativestream::TempDir dir_;
  int endpoints_ = 0;
  base::StringWriter out_;
  base::StringWriter err_;
};

TEST_F(ConnectionEngineTest, OptionRulesAreCheckedBeforeAnythingIsReadOrConnected) {
  WriteFile(Path("password"), "correct horse battery\n");
  WriteFile(Path("export"), "");
  const std::string rules = ErrConnectRules.Message();
  const std::vector<std::string> id = {"--endpoint-type", "mobile",          "--computer-id",
                                       "123456789",       "--password-file", Path("password")};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = id;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string want;
  } rows[] = {
      {"both password sources", with({"--password-stdin"}), ErrPasswordSourcesExclusive.Message()},
      {"no source", {"--password-file", Path("password")}, ErrSourceCount.Message()},
      {"an ID with a relay", with({"--relay", "relay.example:443"}), ErrIDRelayOverride.Message()},
      {"diagnostics 4", with({"--diagnostics", "4"}), rules},
      {"diagnostics -1", with({"--diagnostics", "-1"}), rules},
      {"LAN discovery without its key", with({"--lan-discovery", "127.0.0.1:41971"}), rules},
      {"an ID with the LAN fall back", with({"--lan-fallback-relay"}), rules},
      {"both product modes",
       with({"--mobile-companion-product", "--mobile-companion-product-lazy",
             "--generate-product-passphrase"}),
       rules},
      {"a product mode without a passphrase", with({"--mobile-companion-product"}), rules},
      {"a product mode with both passphrases",
       with({"--mobile-companion-product-lazy", "--generate-product-passphrase",
             "--product-passphrase-file", Path("password")}),
       rules},
      {"a passphrase without a product mode", with({"--generate-product-passphrase"}), rules},
      {"an invitation for a Companion",
       {"--endpoint-type", "companion", "--computer-id", "123456789", "--password-file",
        Path("password"), "--invitation-relay", "127.0.0.1:7442"},
       rules},
      {"an invitation for a descriptor",
       {"--descriptor-file", Path("d"), "--password-file", Path("password"), "--invitation-relay",
        "127.0.0.1:7442"},
       rules},
      {"an existing export", with({"--diagnostics-export", Path("export")}),
       std::string(kCreateDiagnosticExport) + ": "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string said = Said(RunToEnd(row.args));
    EXPECT_TRUE(said.starts_with(row.want)) << said;
  }
  // A Companion by ID is the product routes' own, never forwarded through a Mobile.
  EXPECT_EQ(Said(RunToEnd({"--endpoint-type", "companion", "--computer-id", "123456789",
                           "--password-file", Path("password"), "--mobile-companion-product-lazy",
                           "--generate-product-passphrase"})),
            ErrCompanionIDOwner.Message());
  EXPECT_EQ(ReadFile(Path("export")), "") << "an existing export is never written";
  // The owner's launcher reaches the same engine through its routine.
  base::SpanReader none({});
  base::StringWriter sink;
  EXPECT_EQ(
      Said(connectionEngineRoutine()->connectWithContextManaged(
          base::Context::Background(), with({"--diagnostics", "4"}), none, sink, nullptr, {}, {})),
      rules);
}

TEST_F(ConnectionEngineTest, ACompanionIDIsHandedToTheProductRoutesWithEitherPasswordSource) {
  WriteFile(Path("password"), "  correct horse battery\n");
  std::vector<std::string> passwords;
  connectionEngineSeams seams = TestSeams();
  seams.connectCompanion = [&](const base::Context&, std::string_view store,
                               std::string_view computer_id, const base::Bytes& password,
                               base::Writer&, const linkOwnerCallback& owner) -> base::Status {
    EXPECT_EQ(store, Path("store"));
    EXPECT_EQ(computer_id, "123 456 789");
    EXPECT_TRUE(owner);
    passwords.emplace_back(base::AsText(password));
    return base::Ok();
  };
  const std::vector<std::string> id = {"--endpoint-type", "companion", "--computer-id",
                                       "123 456 789",     "--store",   Path("store")};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = id;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  EXPECT_EQ(Said(RunToEnd(with({"--password-file", Path("password")}), "", seams)), "ok");
  EXPECT_EQ(Said(RunToEnd(with({"--password-stdin"}), "correct horse battery\r\nmore", seams)),
            "ok");
  EXPECT_EQ(passwords,
            (std::vector<std::string>{"correct horse battery", "correct horse battery"}));
  // A password that cannot be loaded is the one failure with an event.
  EXPECT_EQ(Said(RunToEnd(with({"--password-file", Path("missing")}), "", seams)).empty(), false);
  EXPECT_NE(err_.Text().find(R"("event":"session.connection_failed")"), std::string::npos)
      << err_.Text();
  EXPECT_NE(err_.Text().find(R"("operation":"connect")"), std::string::npos);
}

// A package that has served a Companion holds the package's vault in "data/vault"; the Registry
// routing store is a vault of its own, and its passphrase file is made beside the store when
// missing, whatever the package holds.
TEST_F(ConnectionEngineTest, AMobileByIDOpensTheRoutingStoresOwnVaultBesideThePackages) {
  const std::string package = Path("package");
  std::filesystem::create_directories(package + "/data/vault");
  const std::string store = package + "/data/sessions";
  connectionEngineSeams seams = TestSeams();
  seams.packageRoot = [package] { return package; };
  seams.loadOnline = [](const base::Context&) {
    return base::Result<twlinkproducts::onlinePackagedLink>(twlinkproducts::onlinePackagedLink{});
  };
  std::optional<csplinkruntime::LocalPackageConfig> opened;
  seams.connectMobileByID =
      [&opened](const base::Context&, const csplinkruntime::LocalPackageConfig& config,
                cspidentity::PublicID, base::ByteSpan, const cspproductadmission::Admission&)
      -> base::Result<std::unique_ptr<linkruntime::Session>> {
    opened = config;
    return base::Fail(ErrNotReached);
  };
  EXPECT_EQ(Said(RunToEnd({"--store", store, "--endpoint-type", "mobile", "--computer-id",
                           "123456789", "--password-stdin"},
                          "correct horse battery\n", seams)),
            ErrNotReached.Message());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->Root, store + "/registry-routing");
  const std::string made = ReadFile(store + "/registry-routing.passphrase");
  EXPECT_EQ(made.size(), 43u);
  EXPECT_EQ(opened->Passphrase, made);
  EXPECT_TRUE(opened->CreateVault);
}

TEST_F(ConnectionEngineTest, FailureCodes) {
  const base::Error reset = base::ErrnoError(ECONNRESET);
  const base::Error pipe = base::ErrnoError(EPIPE);
  const struct {
    std::optional<base::Error> err;
    const char* code;
  } rows[] = {
      {std::nullopt, "unknown"},
      {base::ErrCanceled, "local_cancelled"},
      {base::Wrap("connect: %w", base::ErrCanceled), "local_cancelled"},
      {base::Wrap("dial: %w", linkruntime::ErrRelayUnavailable), "relay_unavailable"},
      {base::ErrEOF, "peer_closed"},
      {base::Wrap("read frame: %w", base::ErrUnexpectedEOF), "peer_closed"},
      {reset, "connection_reset"},
      {base::Wrap("relay stream: %w", reset), "connection_reset"},
      {base::Error("read tcp: Connection reset by peer"), "connection_reset"},
      {pipe, "connection_closed"},
      {base::Wrap("write frame: %w", pipe), "connection_closed"},
      {base::Wrap("forward: %w", cspcarrier::ErrClosed), "connection_closed"},
      {base::Error("public Locator resolution failed"), "endpoint_unavailable"},
      {base::Error("Relay registration expired"), "endpoint_unavailable"},
      {base::Error("OPAQUE offer and descriptor binding mismatch"), "authentication_failed"},
      {base::Error("Companion Login refused"), "authentication_failed"},
      {base::Error("Registry identity refresh unavailable"), "registry_unavailable"},
      {base::Error("Companion identity rejected"), "identity_rejected"},
      {base::Error("context deadline exceeded"), "timeout"},
      {base::Error("exchange Timeout"), "timeout"},
      {base::Error("something else went wrong"), "transport_failed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.err ? row.err->Message() : "none");
    EXPECT_EQ(linkConnectionFailureCode(row.err), row.code);
  }
}

TEST_F(ConnectionEngineTest, ADescriptorSessionIsOwnedUntilItEndsOrTheContextDoes) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  for (const char* end : {"cancel", "session_end"}) {
    SCOPED_TRACE(end);
    auto endpoint = StartEndpoint(Address(*relay));
    ASSERT_TRUE(endpoint);
    Running running = Run(DescriptorArgs(*endpoint));
    std::shared_ptr<linkApplicationSession> session = Handed(running);
    ASSERT_TRUE(session);
    const linkIdentity identity = session->Identity();
    EXPECT_EQ(identity.SessionID, "s-1");
    EXPECT_EQ(identity.Endpoint, "companion:endpoint-key-1");
    EXPECT_EQ(identity.Transport, "opaque_framed_relay");
    EXPECT_EQ(identity.ComparisonCode, "") << "only a Mobile's code is carried";
    auto expires = base::ParseTimestamp(identity.ExpiresAt);
    ASSERT_TRUE(expires) << identity.ExpiresAt;
    EXPECT_EQ(expires->seconds * 1000 + expires->nanoseconds / 1000000,
              endpoint->ExpiresAtUnixMS());
    linkapi::Call call{.request_id = "agent-1", .operation = "companion_files_list"};
    call.arguments.text = R"({"path":"/tmp"})";
    EXPECT_EQ(session->Call(base::Context::Background(), call).state, "completed");
    if (std::string_view(end) == "cancel") {
      running.cancel();
    } else {
      session->completeTerminal("session_end", linkapi::Result{.state = "completed"});
    }
    EXPECT_EQ(Said(running.result.get()), "ok");
    // The engine's clean-up closed the link.
    EXPECT_FALSE(endpoint->WaitEnded());
  }
  EXPECT_NE(err_.Text().find(R"("event":"session.connected","state":"connected")"),
            std::string::npos)
      << err_.Text();
}

TEST_F(ConnectionEngineTest, AVanishedRelayEndsTheSessionWithTheTransportsCause) {
  auto relay = StartRelay({"-drain-limit-ms", "1"});
  ASSERT_TRUE(relay);
  auto endpoint = StartEndpoint(Address(*relay));
  ASSERT_TRUE(endpoint);
  Running running = Run(DescriptorArgs(*endpoint));
  ASSERT_TRUE(Handed(running));
  (void)relay->Stop();
  const std::string said = Said(running.result.get());
  EXPECT_TRUE(said.starts_with(std::string(kTransportEnded) + ": ")) << said;
  EXPECT_NE(err_.Text().find(R"("event":"session.transport_ended")"), std::string::npos)
      << err_.Text();
  EXPECT_NE(err_.Text().find(R"("operation":"transport")"), std::string::npos);
}

// A LAN descriptor's route handle is at least 43 characters long.
constexpr char kLANRoute[] = "route-lan-0123456789abcdef0123456789abcdef0123";

// The LAN side: `lan-rendezvous` as the endpoint's relay and `lan-advertise` announcing it.
class ConnectionEngineLANTest : public ConnectionEngineTest {
 protected:
  // The address a child's first line names after `prefix`.
  static std::string AddressAfter(nativestream::ChildProcess& child, const std::string& prefix) {
    const std::string line = FirstLine(child);
    EXPECT_TRUE(line.starts_with(prefix)) << line << child.Stderr();
    if (!line.starts_with(prefix)) return {};
    return line.substr(prefix.size(), line.find('"', prefix.size()) - prefix.size());
  }
  // Announces the endpoint at the rendezvous under `session_id` (its own when empty).
  std::string Advertise(const linkendpoint::Endpoint& endpoint, const std::string& rendezvous,
                        const std::string& session_id = "") {
    const int64_t now_ms = continuous::UnixMS(continuous::SystemWallClock().Now());
    WriteFile(Path("key"), std::string(32, 'k'));
    WriteFile(Path("lan.json"), jsonrecord::Write(lanlink::Descriptor{
                                    .version = 1,
                                    .endpoint_type = "companion",
                                    .endpoint_id = "endpoint-key-1",
                                    .session_id = session_id.empty() ? "s-1" : session_id,
                                    .route_handle = endpoint.RouteHandle(),
                                    .relay_address = rendezvous,
                                    .endpoint_pin = "pin-secret",
                                    .expires_at_ms = now_ms + 5 * 60 * 1000}));
    advertiser_ = Start(Link({"lan-advertise", "--listen", "127.0.0.1:0", "--auth-file",
                              Path("key"), "--descriptor-file", Path("lan.json")}));
    if (!advertiser_) return {};
    return AddressAfter(*advertiser_, R"({"state":"advertising","address":")");
  }
  std::string StartRendezvous() {
    rendezvous_ = Start(Link({"lan-rendezvous"}));
    if (!rendezvous_) return {};
    return AddressAfter(*rendezvous_, R"({"state":"ready","address":")");
  }
  void TearDown() override {
    for (auto* child : {&advertiser_, &rendezvous_}) {
      if (*child) EXPECT_EQ((*child)->Terminate(commandtest::kBound), 0) << (*child)->Stderr();
    }
  }

  std::unique_ptr<nativestream::ChildProcess> advertiser_;
  std::unique_ptr<nativestream::ChildProcess> rendezvous_;
};

TEST_F(ConnectionEngineLANTest, DiscoveryLeadsToTheRendezvousRelay) {
  const std::string rendezvous = StartRendezvous();
  ASSERT_FALSE(rendezvous.empty());
  auto endpoint = StartEndpoint(rendezvous, "companion", kLANRoute);
  ASSERT_TRUE(endpoint);
  const std::string discovery = Advertise(*endpoint, rendezvous);
  ASSERT_FALSE(discovery.empty());
  // The copied descriptor names an Internet relay that is never dialled.
  std::vector<std::string> args = DescriptorArgs(*endpoint, "127.0.0.1:9");
  args.insert(args.end(), {"--lan-discovery", discovery, "--lan-auth-file", Path("key")});
  Running running = Run(args);
  std::shared_ptr<linkApplicationSession> session = Handed(running);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->Identity().Transport, "opaque_lan_rendezvous");
  running.cancel();
  EXPECT_EQ(Said(running.result.get()), "ok");
  EXPECT_EQ(err_.Text().find("transport.fallback"), std::string::npos);
}

TEST_F(ConnectionEngineLANTest, DiscoveryOfAnotherSessionIsRefused) {
  const std::string rendezvous = StartRendezvous();
  ASSERT_FALSE(rendezvous.empty());
  auto endpoint = StartEndpoint(rendezvous, "companion", kLANRoute);
  ASSERT_TRUE(endpoint);
  const std::string discovery = Advertise(*endpoint, rendezvous, "s-2");
  ASSERT_FALSE(discovery.empty());
  std::vector<std::string> args = DescriptorArgs(*endpoint);
  args.insert(args.end(), {"--lan-discovery", discovery, "--lan-auth-file", Path("key"),
                           "--lan-fallback-relay"});
  EXPECT_EQ(Said(RunToEnd(args)), ErrLANDescriptorMismatch.Message());
}

TEST_F(ConnectionEngineLANTest, SilenceFallsBackToTheInternetRelayBeforeAnyOperation) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  auto endpoint = StartEndpoint(Address(*relay));
  ASSERT_TRUE(endpoint);
  // A bound UDP port that never answers; the query's lifetime runs out on a stepped clock.
  const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in bound{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
  socklen_t length = sizeof bound;
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&bound), &length), 0);
  const std::string discovery = "127.0.0.1:" + std::to_string(ntohs(bound.sin_port));
  WriteFile(Path("key"), std::string(32, 'k'));
  auto clock = std::make_shared<continuous::FakeClock>(1000);
  connectionEngineSeams seams = TestSeams();
  seams.discoverLAN = [clock](const base::Context& ctx, std::string_view target,
                              base::ByteSpan key) {
    return lanlink::Discover(ctx, target, key, 0, std::chrono::nanoseconds::zero(), nullptr,
                             clock.get());
  };
  std::vector<std::string> args = DescriptorArgs(*endpoint);
  args.insert(args.end(), {"--lan-discovery", discovery, "--lan-auth-file", Path("key"),
                           "--lan-fallback-relay", "--diagnostics", "2"});
  Running running = Run(args, "", seams);
  ASSERT_TRUE(clock->WaitForPending([](const auto& p) { return !p.empty(); }));
  clock->Advance(std::chrono::seconds(5));
  std::shared_ptr<linkApplicationSession> session = Handed(running);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->Identity().Transport, "opaque_framed_relay");
  running.cancel();
  EXPECT_EQ(Said(running.result.get()), "ok");
  ::close(silent);
  const std::string& lines = err_.Text();
  const size_t fallback = lines.find(
      R"("event":"transport.fallback","from":"opaque_lan_rendezvous","operations_sent":0,)"
      R"("state":"completed",)");
  ASSERT_NE(fallback, std::string::npos) << lines;
  EXPECT_NE(lines.find(R"("to":"opaque_framed_relay"})", fallback), std::string::npos) << lines;
  EXPECT_LT(lines.find("transport.fallback"), lines.find("session.connected"));
}

TEST_F(ConnectionEngineTest, TheLazyProductModeStandsTheMobileMediatedServiceInFront) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  WriteFile(Path("fourteen"), std::string(14, 'p'));
  WriteFile(Path("fifteen"), std::string(15, 'p'));
  for (const char* passphrase : {"fourteen", "fifteen"}) {
    SCOPED_TRACE(passphrase);
    auto endpoint = StartEndpoint(Address(*relay), "mobile");
    ASSERT_TRUE(endpoint);
    std::vector<std::string> args = DescriptorArgs(*endpoint);
    args.insert(args.end(),
                {"--mobile-companion-product-lazy", "--product-passphrase-file", Path(passphrase)});
    Running running = Run(args);
    if (std::string_view(passphrase) == "fourteen") {
      EXPECT_NE(Said(running.result.get()), "ok");
      continue;
    }
    std::shared_ptr<linkApplicationSession> session = Handed(running);
    ASSERT_TRUE(session);
    EXPECT_NE(dynamic_cast<hybridCompanionService*>(session->currentService().get()), nullptr);
    EXPECT_EQ(session->Identity().Endpoint, "mobile:endpoint-key-1");
    EXPECT_FALSE(session->Identity().ComparisonCode.empty());
    running.cancel();
    EXPECT_EQ(Said(running.result.get()), "ok");
  }
  // A Companion descriptor cannot stand behind a Mobile.
  auto companion = StartEndpoint(Address(*relay));
  ASSERT_TRUE(companion);
  std::vector<std::string> args = DescriptorArgs(*companion);
  args.insert(args.end(), {"--mobile-companion-product-lazy", "--generate-product-passphrase"});
  EXPECT_EQ(Said(RunToEnd(args)), ErrLazyMobileProductEndpoint.Message());
}

}  // namespace
}  // namespace twlink
