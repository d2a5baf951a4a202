// The road the lab shows, with the link program's side in process and one start of
// tw-lab-servers for them all: a product connection by the Companion's Computer ID (the copy text
// fetched over the relay with the Companion's temporary password, then the relay rendezvous, Join,
// enrolment and Login), a call the Companion answers, and a second connection with the package
// the first one left, which the Companion, waiting again, serves as well; the link program's routes
// by ID and by an invitation's relay; the Companion through a Mobile session; and the owner's start
// of the Companion by ID through its manager, until it is disconnected.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/jsonrecord/record.h"
#include "companion-e2ee/cmd/tw-link/files/link_diagnostics.h"
#include "companion-e2ee/cmd/tw-link/gui/gui_manager.h"
#include "companion-e2ee/cmd/tw-link/products/mobile_product.h"
#include "companion-e2ee/cmd/tw-link/products/product_routes.h"
#include "companion-e2ee/cmd/tw-link/sessions/application_session.h"
#include "companion-e2ee/cspbootstrap/bootstrap.h"
#include "companion-e2ee/cspcarrier/run_blocking.h"
#include "companion-e2ee/csplinkruntime/package_fixture.h"
#include "companion-e2ee/csplinkruntime/product_bootstrap_route.h"
#include "companion-e2ee/csplinkruntime/product_connect.h"
#include "companion-e2ee/cspvault/remembered_stretch.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "streaming-worker/continuous/wall_clock.h"
#include "testing/companion/program/lab_release.h"
#include "testing/lab/lab_test_util.h"
#include "testing/lab/plain_tunnel.h"
#include "testing/linkendpoint/mobile_link.h"
#include "testing/trust/lab_deployment.h"

namespace {

using labtest::kBound;
using labtest::ReadFile;
using nativestream::ChildProcess;

// What a Companion's system facts must say of the machine it runs on, as the result names them.
struct MachineFacts {
  std::string hostname, os, architecture;
  uint64_t processors = 0;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("hostname", &MachineFacts::hostname),
      jsonrecord::Member("os", &MachineFacts::os),
      jsonrecord::Member("architecture", &MachineFacts::architecture),
      jsonrecord::Member("processors", &MachineFacts::processors),
  };
};

template <typename T>
std::string Said(const base::Result<T>& r) {
  return r ? "ok" : r.error().Message();
}

// The lab's servers, started once for the suite's connections and stopped after the last.
struct LabServers {
  nativestream::TempDir dir;
  labtest::OwnPortsLab lab;
  std::string texts[6];
  std::unique_ptr<ChildProcess> servers;
  std::string password;
  cspproductadmission::Admission admission;
  // Why they are not there; empty once they are ready.
  std::string missing = "not started";

  void Start() {
    if (!lab.MakeDeployment(dir.path())) {
      missing = "no lab deployment";
      return;
    }
    const char* names[6] = {trust::kLabProfileFile,      trust::kLabBuildIDFile,
                            trust::kLabChannelFile,      trust::kLabManifestFile,
                            trust::kLabBundleUpdateFile, trust::kLabEndpointFile};
    for (int i = 0; i < 6; ++i) texts[i] = ReadFile(lab.deployment + "/" + names[i]);
    // The Companion's login side on plain streams, for the road through a Mobile.
    servers = lab.StartServers({"-companion-login-listen", "127.0.0.1:0"});
    if (!servers) {
      missing = "tw-lab-servers did not start";
      return;
    }
    if (!servers->WaitForStdout(
            [](const std::string& out) {
              return out.find("tw-lab-servers: ready") != std::string::npos;
            },
            kBound)) {
      missing = "tw-lab-servers not ready:\n" + servers->Stdout() + servers->Stderr();
      return;
    }
    password = ReadFile(lab.PasswordFile());
    auto admitted = labcompanion::LabAdmission("tw-link");
    if (!admitted) {
      missing = Said(admitted);
      return;
    }
    admission = *admitted;
    missing.clear();
  }
};

size_t Occurrences(const std::string& out, std::string_view line) {
  size_t count = 0;
  for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++count;
  return count;
}

// How often the Companion has gone back to waiting at the relay after a session it served.
size_t WaitsAgain(const std::string& out) {
  return Occurrences(out, "tw-test-companion: session ended; waiting again");
}

// How many agents the Companion has enrolled.
size_t Enrolments(const std::string& out) {
  return Occurrences(out, "; waiting on the primary route of the route set it got");
}

base::Bytes BytesOf(std::string_view text) { return base::Bytes(text.begin(), text.end()); }

base::Result<cspjoinruntime::CodeReview> Displayed(const csplinkruntime::ProductComparisonPrompt&) {
  return cspjoinruntime::CodeReview{"",
                                    std::string(cspjoinruntime::kDisplayedWithoutHumanComparison)};
}

// The launcher's Companion routes on a test's route seams; only the route by ID is taken here.
class LabProductRoutes final : public twlink::companionProductRoutes {
 public:
  explicit LabProductRoutes(twlinkproducts::productRouteSeams seams) : seams_(std::move(seams)) {}
  base::Status connectProductByLAN(const base::Context&,
                                   const twlinkproducts::productRouteRequest&) override {
    return base::Fail("no LAN route on this road");
  }
  base::Status connectProductByInvitation(const base::Context&,
                                          const twlinkproducts::productRouteRequest&) override {
    return base::Fail("no invitation route on this road");
  }
  base::Status connectProductByAccess(const base::Context& ctx,
                                      const twlinkproducts::productRouteRequest& request) override {
    return twlinkproducts::connectProductByAccessWith(ctx, request, seams_);
  }

 private:
  const twlinkproducts::productRouteSeams seams_;
};

class LabRoadTest : public csplinkruntime::testing::PackageFixture {
 protected:
  static void SetUpTestSuite() {
    PackageFixture::SetUpTestSuite();
    lab_ = new LabServers();
    lab_->Start();
  }
  static void TearDownTestSuite() {
    if (lab_->servers) {
      lab_->servers->CloseStdin();
      EXPECT_EQ(lab_->servers->Wait(kBound), 0)
          << lab_->servers->Stdout() << lab_->servers->Stderr();
    }
    delete lab_;
    lab_ = nullptr;
  }

  void SetUp() override {
    PackageFixture::SetUp();
    ASSERT_EQ(lab_->missing, "");
    const std::string* texts = lab_->texts;
    view_ = {texts[0], texts[1], texts[2], texts[3], texts[4], texts[5]};
    password_ = lab_->password;
    admission_ = lab_->admission;
    // The package judges the Registry's signed time by the device's, whose continuous clock runs.
    wall_.Set(continuous::SystemWallClock().Now());
    seams_ = Seams();
  }

  ChildProcess& Servers() { return *lab_->servers; }
  // Until the Companion is back at the relay once more than `before` times.
  void ExpectWaitingAgain(size_t before) {
    EXPECT_TRUE(Servers().WaitForStdout(
        [before](const std::string& out) { return WaitsAgain(out) > before; }, kBound))
        << Servers().Stdout();
  }

  csplinkruntime::ProductConnectConfig Connect() {
    csplinkruntime::ProductConnectConfig c;
    c.Package = Config();
    c.ProductRelease = admission_.local;
    c.IDBootstrap = csplinkruntime::ProductIDBootstrap{
        123456789u,
        [this](const base::Context& ctx, const csplinkruntime::ProductBootstrapRoute& route)
            -> cspcarrier::Task<base::Result<std::string>> {
          cspbootstrap::ClientConfig config;
          config.RelayAddress = route.Address();
          config.ComputerID = "123456789";
          config.Password = base::ToBytes(base::AsBytes(password_));
          config.Admission = admission_;
          co_return co_await cspbootstrap::Fetch(ctx, config);
        }};
    c.AgentDisplayName = "lab agent";
    c.RequestedGrantDigest.fill(0x47);
    c.Compare = Displayed;
    c.Timeout = std::chrono::seconds(60);
    return c;
  }
  csplinkruntime::productConnectSeams Seams() {
    options_.stretch = cspvault::RememberedArgon2id();
    return {.link = {.texts = &view_,
                     .package = {.vault = &options_,
                                 .random = &base::SystemRandom(),
                                 .continuous = continuous::SystemClock(),
                                 .wall = &wall_}}};
  }

  // The link program's routes on the lab: its release and admission as the package's online load
  // gives them, the invitation's relay looked up and the connection made on the lab's texts, and
  // the package at `root`.
  twlinkproducts::productRouteSeams RouteSeams(std::string root) {
    twlinkproducts::productRouteSeams s = twlinkproducts::defaultProductRouteSeams();
    s.loadOnline =
        [this](const base::Context&) -> base::Result<twlinkproducts::onlinePackagedLink> {
      return twlinkproducts::onlinePackagedLink{.release = admission_.local,
                                                .admission = admission_};
    };
    s.lookupInvitationRoute =
        [this](const base::Context& ctx, const csplinkruntime::LocalPackageConfig& config,
               std::string_view address, const cspproductrelease::Verified& release) {
          return csplinkruntime::lookupProductInvitationBootstrapRouteWith(ctx, config, address,
                                                                           release, seams_.link);
        };
    s.connect = [this](const base::Context& ctx, csplinkruntime::ProductConnectConfig config) {
      return csplinkruntime::connectProductWith(ctx, std::move(config), seams_);
    };
    s.packageRoot = [root = std::move(root)] { return root; };
    return s;
  }

  // The Companion's copy text, fetched through the relay as the link program's bootstrap does.
  auto FetchCopyText() {
    cspbootstrap::ClientConfig fetch;
    fetch.RelayAddress = "127.0.0.1:" + std::to_string(lab_->lab.relay.port());
    fetch.ComputerID = "123456789";
    fetch.Password = BytesOf(password_);
    fetch.Admission = admission_;
    return cspcarrier::RunBlocking(cspbootstrap::Fetch(base::Context::Background(), fetch));
  }

  // One connection and one call the Companion answers.
  void ConnectAndCall(const std::string& request_id) { ConnectAndCallWith(Connect(), request_id); }
  void ConnectAndCallWith(csplinkruntime::ProductConnectConfig config,
                          const std::string& request_id) {
    auto session =
        csplinkruntime::connectProductWith(base::Context::Background(), std::move(config), Seams());
    ASSERT_TRUE(session) << Said(session) << "\n" << Servers().Stdout();
    auto info = (*session)->Info();
    ASSERT_TRUE(info) << Said(info);
    EXPECT_EQ(info->Transport, "opaque_framed_relay_v2");
    const linkapi::Call call{
        .request_id = request_id, .operation = "companion_system_info", .arguments = {"{}"}};
    const linkapi::Result got = (*session)->Call(base::Context::Background(), call);
    ASSERT_EQ(got.state, "completed") << (got.error ? got.error->message : "");
    // The lab Companion runs here, and its answer says so.
    MachineFacts facts;
    ASSERT_TRUE(jsonrecord::ReadLenient(got.result.text, facts)) << got.result.text;
    struct utsname here {};
    ASSERT_EQ(uname(&here), 0);
    EXPECT_EQ(facts.hostname, here.nodename);
    EXPECT_EQ(facts.os, here.sysname);
    EXPECT_EQ(facts.architecture, here.machine);
    EXPECT_GT(facts.processors, 0u);
    EXPECT_TRUE((*session)->Close());
  }

  inline static LabServers* lab_ = nullptr;
  csplinkruntime::embeddedTexts view_;
  csplinkruntime::productConnectSeams seams_;
  std::string password_;
  cspproductadmission::Admission admission_;
};

TEST_F(LabRoadTest, TheCompanionServesOneConnectionAfterAnother) {
  const size_t waits = WaitsAgain(Servers().Stdout());
  ASSERT_NO_FATAL_FAILURE(ConnectAndCall("first-call"));
  ASSERT_NO_FATAL_FAILURE(ExpectWaitingAgain(waits));
  ASSERT_NO_FATAL_FAILURE(ConnectAndCall("second-call"));
  ASSERT_NO_FATAL_FAILURE(ExpectWaitingAgain(waits + 1));
  const std::string out = Servers().Stdout();
  for (const char* stage :
       {"tw-test-companion: bootstrap: the copy text was signed at the fetch and sent sealed",
        "tw-test-companion: Join: the agent ",
        "tw-test-companion: enrolment: the agent is enrolled at credential generation 1;",
        // The package keeps the credential of the first connection, so the second one's
        // enrolment replaces it with the next generation.
        "tw-test-companion: enrolment: the agent is enrolled at credential generation 2;",
        "tw-test-companion: login: the agent logged in on the primary route",
        "tw-test-companion: application: "}) {
    EXPECT_NE(out.find(stage), std::string::npos) << stage << " missing from:\n" << out;
  }
}

// A link program that goes away once its agent is enrolled, before its Login, leaves the route
// set's primary route waiting in vain at the Companion; the next connection is served all the same,
// and so is every later one of the suite. The one that leaves has a package of its own, which its
// enrolment leaves without a Login.
TEST_F(LabRoadTest, AnAgentThatLeavesBeforeItsLoginHoldsUpNoLaterConnection) {
  const std::string left_root = dir_ / "left";
  cspvault::CopyTree(template_->path(), left_root);
  ASSERT_EQ(::chmod(left_root.c_str(), 0700), 0);
  csplinkruntime::ProductConnectConfig left = Connect();
  left.Package = ConfigFor(left_root);
  const size_t before = Enrolments(Servers().Stdout());
  auto [ctx, leave] = base::Context::WithCancel(base::Context::Background());
  std::atomic<bool> returned = false;
  bool enrolled = false;
  // The link program leaves as soon as the Companion tells that the agent is enrolled.
  std::thread watch([&, leave = leave] {
    (void)Servers().WaitForStdout(
        [&](const std::string& out) { return Enrolments(out) > before || returned; }, kBound);
    enrolled = Enrolments(Servers().Stdout()) > before;
    leave();
  });
  auto gone = csplinkruntime::connectProductWith(ctx, std::move(left), Seams());
  returned = true;
  leave();
  watch.join();
  if (gone) EXPECT_TRUE((*gone)->Close());
  ASSERT_TRUE(enrolled) << Said(gone) << "\n" << Servers().Stdout();
  ASSERT_NO_FATAL_FAILURE(ConnectAndCall("after-an-agent-left"));
}

// The routes by Registry ID and by the invitation's relay, whole: the ConnectionInfo comes
// through the relay from the lab's Companion (by invitation before the connection, by ID when the
// connection asks), the Join or enrolment and the Login run, the application session handed to the
// owner answers a call, and its completed end closes the session at the Companion too.
TEST_F(LabRoadTest, TheRoutesByIDAndByInvitationReachTheCompanion) {
  const std::string relay = "127.0.0.1:" + std::to_string(lab_->lab.relay.port());
  const struct {
    const char* name;
    std::string address;
    const char* request_id;
  } rows[] = {{"by ID", "", "by-id"}, {"by invitation", relay, "by-invitation"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t waits = WaitsAgain(Servers().Stdout());
    std::shared_ptr<twlink::linkApplicationSession> handed;
    linkapi::Result answered;
    twlinkproducts::productRouteRequest request{
        .address = row.address,
        .computerID = "123456789",
        .accessCode = BytesOf(password_),
        .passphrase = BytesOf(csplinkruntime::testing::kPassphrase),
        .agentDisplayName = "lab agent",
        .compare = Displayed,
        .onSession =
            [&](const std::shared_ptr<twlink::linkApplicationSession>& session) {
              handed = session;
              answered =
                  session->Call(base::Context::Background(), {.request_id = row.request_id,
                                                              .operation = "companion_system_info",
                                                              .arguments = {"{}"}});
              session->completeTerminal(
                  "session_end", linkapi::Result{.state = std::string(linkapi::kStateCompleted)});
              return base::Status(base::Ok());
            },
    };
    twlinkproducts::productRouteSeams seams = RouteSeams(root_);
    std::vector<std::string> looked_up;
    seams.lookupInvitationRoute =
        [&, lookup = seams.lookupInvitationRoute](
            const base::Context& ctx, const csplinkruntime::LocalPackageConfig& config,
            std::string_view address, const cspproductrelease::Verified& release) {
          looked_up.emplace_back(address);
          return lookup(ctx, config, address, release);
        };
    ASSERT_EQ(Said(twlinkproducts::connectProductByAccessWith(base::Context::Background(), request,
                                                              seams)),
              "ok")
        << Servers().Stdout();
    EXPECT_EQ(looked_up,
              row.address.empty() ? std::vector<std::string>{} : std::vector{row.address});
    ASSERT_TRUE(handed);
    EXPECT_EQ(handed->Identity().Transport, "opaque_framed_relay_v2");
    // The endpoint as the Companion's application names itself.
    EXPECT_EQ(handed->Identity().Endpoint.rfind("companion:", 0), 0u)
        << handed->Identity().Endpoint;
    EXPECT_EQ(answered.state, "completed") << (answered.error ? answered.error->message : "");
    ASSERT_NO_FATAL_FAILURE(ExpectWaitingAgain(waits));
  }
}

// The line that names the loopback address of the Companion's login side; empty without one.
std::string LoginSideAddress(const std::string& out) {
  constexpr std::string_view kListening = "tw-test-companion: login side listening on ";
  const size_t at = out.find(kListening);
  if (at == std::string::npos) return "";
  const size_t from = at + kListening.size();
  return out.substr(from, out.find('\n', from) - from);
}

// The Companion through a Mobile session, on the link program's own Mobile road: the test Mobile
// (on a relay of its own) hands on the copy text it fetched from the Companion and carries the
// product's Login on the Mobile's tunnel to the Companion's login side over a plain stream; the
// Join, the enrolment and the primary Login run at the lab's relay as by ID. The session comes
// back on the Mobile's transport, its application session answers a call, and its end ends both
// routes at the Companion. On servers of its own: the Registry answers only so many time requests
// from one address, and the other connections of the road's suite spend them.
class LabMobileRoadTest : public LabRoadTest {};

TEST_F(LabMobileRoadTest, TheMobileRouteReachesTheCompanionOverItsTunnel) {
  const std::string side = LoginSideAddress(Servers().Stdout());
  ASSERT_NE(side, "") << Servers().Stdout();
  {
    // Before an agent logged in at the relay, the side answers no Login: it closes the stream.
    const int early = labtest::ConnectTcp(side);
    ASSERT_GE(early, 0);
    char byte = 0;
    EXPECT_EQ(::recv(early, &byte, 1, 0), 0);
    ::close(early);
    EXPECT_TRUE(Servers().WaitForStdout(
        [](const std::string& out) {
          return out.find("tw-test-companion: login side: no session logged in at the relay") !=
                 std::string::npos;
        },
        kBound))
        << Servers().Stdout();
  }
  const size_t waits = WaitsAgain(Servers().Stdout());
  linkendpoint::testing::MobileLink mobile([side](int fd) { labtest::CarryOverTcp(fd, side); });
  ASSERT_TRUE(mobile.session);
  auto copy = FetchCopyText();
  ASSERT_TRUE(copy) << Said(copy) << "\n" << Servers().Stdout();
  mobile.stream.SetConnectionInfo(*copy);

  twlink::MobileProductRoad road;
  road.loadRelease = [this](const base::Context&) -> base::Result<cspproductrelease::Verified> {
    return admission_.local;
  };
  road.connect = [this](const base::Context& ctx, csplinkruntime::ProductConnectConfig config) {
    return csplinkruntime::connectProductWith(ctx, std::move(config), seams_);
  };
  road.packageRoot = [this] { return root_; };
  auto product = twlink::connectMobileCompanionProductWithRecovery(
      base::Context::Background(), mobile.session.get(),
      BytesOf(csplinkruntime::testing::kPassphrase), {}, nullptr, road);
  ASSERT_TRUE(product) << Said(product) << "\n" << Servers().Stdout();
  EXPECT_EQ(product->transport, "opaque_via_mobile_v1");
  // The route through the Mobile names the Companion's end behind it.
  EXPECT_EQ(product->endpoint.rfind("hybrid:", 0), 0u) << product->endpoint;
  EXPECT_EQ(mobile.Steps("open"), 1u);
  EXPECT_NE(Servers().Stdout().find(
                "tw-test-companion: login side: the agent logged in on a plain stream"),
            std::string::npos)
      << Servers().Stdout();

  twlink::linkApplicationSession application(
      {.SessionID = product->sessionID,
       .Endpoint = product->endpoint,
       .Transport = product->transport,
       .ExpiresAt = product->expiresAt},
      std::make_shared<twlink::productCanonicalService>(product->session),
      continuous::SystemClock());
  const linkapi::Result answered =
      application.Call(base::Context::Background(), {.request_id = "through-the-mobile",
                                                     .operation = "companion_system_info",
                                                     .arguments = {"{}"}});
  EXPECT_EQ(answered.state, "completed") << (answered.error ? answered.error->message : "");
  MachineFacts facts;
  EXPECT_TRUE(jsonrecord::ReadLenient(answered.result.text, facts)) << answered.result.text;
  EXPECT_GT(facts.processors, 0u);
  EXPECT_TRUE(product->session->Close());
  ASSERT_NO_FATAL_FAILURE(ExpectWaitingAgain(waits));
  EXPECT_TRUE(Servers().WaitForStdout(
      [](const std::string& out) {
        return out.find("tw-test-companion: login side application: ") != std::string::npos;
      },
      kBound))
      << Servers().Stdout();
}

// A Companion start by ID in the owner, as the window or a waiting agent makes it: the launcher's
// route reaches the lab's Companion with a package the store's passphrase file opens, the
// registry holds the relay session as active, and its disconnect ends it at the Companion while
// the reaper writes the end.
TEST_F(LabRoadTest, AnOwnersCompanionStartByIDRunsUntilItIsDisconnected) {
  // A package root without a vault yet, as on a fresh package's first start.
  const std::string fresh = dir_.path() + "/fresh-package";
  ASSERT_EQ(::mkdir(fresh.c_str(), 0700), 0);
  const std::string store = dir_.path() + "/store";
  // The start's own bound stands still; the connection is bounded on the device's clock.
  auto still = std::make_shared<continuous::FakeClock>();
  auto manager = twlink::newGUIManager(
      store, {},
      {.launcher = {.companion = std::make_shared<LabProductRoutes>(RouteSeams(fresh)),
                    .packageRoot = [fresh] { return fresh; },
                    .clock = still}});
  ASSERT_TRUE(manager) << Said(manager);
  base::StringWriter lines;
  (*manager)->setDiagnostics(std::make_shared<twlink::linkDiagnostics>(2, &lines));

  twlink::guiLaunchRequest request;
  request.EndpointType = "companion";
  request.ComputerID = "123456789";
  request.Password.assign(password_.begin(), password_.end());
  request.StoreRoot = store;
  request.Compare = Displayed;
  const size_t waits = WaitsAgain(Servers().Stdout());
  auto started = (*manager)->startContext(base::Context::Background(), std::move(request));
  ASSERT_TRUE(started) << Said(started) << "\n" << Servers().Stdout();

  const twlink::linkRuntimeSnapshot snapshot = (*manager)->runtime().Snapshot();
  ASSERT_EQ(snapshot.Active.size(), 1u);
  EXPECT_EQ(snapshot.Active[0].fields.Transport, "opaque_framed_relay_v2");
  EXPECT_EQ(snapshot.Active[0].fields.Endpoint.rfind("companion:", 0), 0u)
      << snapshot.Active[0].fields.Endpoint;
  EXPECT_EQ(snapshot.Active[0].Grant, "active");
  const std::string id = (*started)->ID();
  EXPECT_TRUE((*manager)->agent().selectedSession(id));
  EXPECT_TRUE(std::filesystem::exists(store + "/mobile-companion-product.passphrase"));
  EXPECT_TRUE(std::filesystem::is_directory(fresh + "/data/vault"));

  ASSERT_TRUE((*manager)->Disconnect(id));
  (*started)->Terminated().Wait();
  std::vector<nlohmann::json> events;
  std::istringstream in(lines.Text());
  for (std::string line; std::getline(in, line);) events.push_back(nlohmann::json::parse(line));
  ASSERT_FALSE(events.empty());
  nlohmann::json ended = events.back();
  ended.erase("time");
  EXPECT_EQ(ended, nlohmann::json::parse(R"({"event":"session.ended","state":"ended",
                                             "operation":"session",
                                             "error_code":"session_ended"})"));
  EXPECT_TRUE((*manager)->runtime().Snapshot().Active.empty());
  ASSERT_NO_FATAL_FAILURE(ExpectWaitingAgain(waits));
}

// A Companion that no link program comes to registers on its rendezvous route again each time the
// relay ends the registration (every 30 s, the Registry's ticket life), as long as it waits, and
// keeps its offer: a copy text fetched under one registration still reaches it after that one has
// ended.
TEST_F(LabRoadTest, ACopyTextReachesTheCompanionAfterItsRegistrationsEndedUnused) {
  auto copy = FetchCopyText();
  ASSERT_TRUE(copy) << Said(copy) << "\n" << Servers().Stdout();
  constexpr std::string_view kUnused =
      "tw-test-companion: no link program came before the rendezvous registration ended";
  const size_t before = Occurrences(Servers().Stdout(), kUnused);
  ASSERT_TRUE(Servers().WaitForStdout(
      [&](const std::string& out) { return Occurrences(out, kUnused) > before; }, kBound))
      << Servers().Stdout();
  csplinkruntime::ProductConnectConfig by_copy = Connect();
  by_copy.IDBootstrap.reset();
  by_copy.ConnectionInfo = *copy;
  ASSERT_NO_FATAL_FAILURE(ConnectAndCallWith(std::move(by_copy), "after-idle-registrations"));
}

}  // namespace
