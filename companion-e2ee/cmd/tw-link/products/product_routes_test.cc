// The routes to a Companion product with their steps replaced where they would reach the network:
// the address rule, the fixed grant, the checks made before anything opens, where the Companion's
// ConnectionInfo is fetched, the transport each route must end on, and the application session
// handed to the owner and closed when it ends. Then with real peers: the relay routes' fetch
// through tw-relay-serve from the test Companion under the package's online admission (the lab
// Registry on its fixed port), and the LAN route whole against the test Companion's LAN product.

#include "companion-e2ee/cmd/tw-link/products/product_routes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <sstream>

#include "companion-e2ee/cmd/tw-link/products/product_passphrase.h"
#include "companion-e2ee/cmd/tw-link/products/products_test_text.h"
#include "companion-e2ee/cspapplication/client.h"
#include "companion-e2ee/cspapplication/logged_in_pair.h"
#include "companion-e2ee/cspbootstrap/test_values.h"
#include "companion-e2ee/cspcarrier/run_blocking.h"
#include "companion-e2ee/cspconnectioninfo/connection_info.h"
#include "companion-e2ee/csplinkruntime/package_fixture.h"
#include "companion-e2ee/csplinkruntime/product_connected_session.h"
#include "companion-e2ee/cspproductrelease/test_claims.h"
#include "companion-e2ee/cspproductrelease/verify.h"
#include "companion-e2ee/cspsupervisor/grant_digest.h"
#include "companion-e2ee/linkapi/records.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "streaming-worker/continuous/fake_wall_clock.h"
#include "streaming-worker/continuous/unix_ms.h"
#include "testing/companion/bootstrap/companion_bootstrap.h"
#include "testing/relayserve/relay_front.h"
#include "testing/relayserve/relay_peer.h"
#include "testing/trust/deployment.h"

namespace twlinkproducts {
namespace {

using testing::ReadText;
using testing::Said;

using csplinkruntime::ProductSession;

base::Bytes B(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// What the owner's completed "session_end" does to the session it ended.
base::Status EndAtOnce(const std::shared_ptr<twlink::linkApplicationSession>& session) {
  session->completeTerminal("session_end",
                            linkapi::Result{.state = std::string(linkapi::kStateCompleted)});
  return base::Ok();
}

base::Result<cspjoinruntime::CodeReview> Displayed() {
  return cspjoinruntime::CodeReview{
      .Mechanism = std::string(cspjoinruntime::kDisplayedWithoutHumanComparison)};
}

// A route whose package loads, lookups, fetches and connections are recorded and answered here.
class CompanionProductRoute : public csplinkruntime::testing::PackageFixture {
 protected:
  void SetUp() override {
    PackageFixture::SetUp();
    seams_.loadOnline = [this](const base::Context&) -> base::Result<onlinePackagedLink> {
      events_.push_back("load online");
      return base::Fail(admission_error_);
    };
    seams_.loadAdmission =
        [this](continuous::WallTime) -> base::Result<cspproductadmission::Admission> {
      events_.push_back("load admission");
      return base::Fail(admission_error_);
    };
    seams_.loadRelease = [](continuous::WallTime) -> base::Result<cspproductrelease::Verified> {
      return cspproductrelease::Verified();
    };
    seams_.lookupInvitationRoute =
        [this](const base::Context&, const csplinkruntime::LocalPackageConfig& package,
               std::string_view address, const cspproductrelease::Verified&)
        -> cspcarrier::Task<base::Result<csplinkruntime::ProductBootstrapRoute>> {
      events_.push_back("lookup " + std::string(address));
      passphrase_ = package.Passphrase;
      co_return Route();
    };
    seams_.fetch = [this](const base::Context&, const cspbootstrap::ClientConfig& config,
                          bool public_form) -> cspcarrier::Task<base::Result<std::string>> {
      events_.push_back(std::string(public_form ? "fetch public " : "fetch ") +
                        config.RelayAddress + " " + config.ComputerID);
      co_return std::string("copy text");
    };
    seams_.connect = [this](const base::Context& ctx, csplinkruntime::ProductConnectConfig config)
        -> base::Result<std::shared_ptr<ProductSession>> {
      events_.push_back("connect");
      connect_ = config;
      if (config.IDBootstrap) {
        auto copy = cspcarrier::RunBlocking(config.IDBootstrap->FetchConnectionInfo(ctx, *Route()));
        if (!copy) return base::Fail(copy.error());
        fetched_ = *copy;
      }
      return Session();
    };
    seams_.connectLAN = [this](const base::Context&, csplinkruntime::ProductLANConnectConfig config)
        -> base::Result<std::shared_ptr<ProductSession>> {
      events_.push_back("connect LAN " + config.Address);
      passphrase_ = config.Package.Passphrase;
      return Session();
    };
    seams_.packageRoot = [] { return std::string(); };
    seams_.clock = clock_;
    seams_.now = [] { return continuous::SystemWallClock().Now(); };
  }

  // The route the Registry names, or the invitation's relay once it was looked up.
  base::Result<csplinkruntime::ProductBootstrapRoute> Route() const {
    cspconnectioninfo::FixedServiceEndpoint relay;
    relay.Service = std::string(cspconnectioninfo::kServiceRelayFrame);
    relay.Host = relay_host_;
    relay.Port = relay_port_;
    return csplinkruntime::newProductBootstrapRoute(continuous::SystemWallClock().Now(), relay);
  }

  base::Result<std::shared_ptr<ProductSession>> Session() {
    auto package = Open();
    if (!package) return base::Fail(package.error());
    session_ = ProductSession::New(
        {.connected = std::make_shared<csplinkruntime::productConnectedSession>(),
         .product = std::move(*package),
         .info = info_});
    return session_;
  }

  productRouteRequest Request(std::string address = "") {
    return {
        .address = std::move(address),
        .computerID = "123456789",
        .accessCode = B("temporary-code"),
        .passphrase = B("fifteen chars..\n"),
        .agentDisplayName = "Tarnwick Link",
        .compare = [](const csplinkruntime::ProductComparisonPrompt&)
            -> base::Result<cspjoinruntime::CodeReview> { return cspjoinruntime::CodeReview{}; },
        .onSession =
            [this](const std::shared_ptr<twlink::linkApplicationSession>& s) {
              handed_ = s;
              return handed_status_;
            }};
  }

  // The online load fails unless a test gives the link it loads.
  void AdmitWith(onlinePackagedLink link) {
    seams_.loadOnline = [this, link](const base::Context&) -> base::Result<onlinePackagedLink> {
      events_.push_back("load online");
      return link;
    };
  }

  std::string relay_host_ = "relay.example";
  uint16_t relay_port_ = 7000;
  productRouteSeams seams_;
  std::vector<std::string> events_;
  std::string fetched_;
  base::Error admission_error_ = base::Error("product package payload rejected");
  std::optional<csplinkruntime::ProductConnectConfig> connect_;
  std::string passphrase_;
  csplinkruntime::ProductSessionInfo info_{.SessionID = "s-1",
                                           .Endpoint = "companion:abc",
                                           .ExpiresAt = "2026-01-01T01:00:00Z",
                                           .Transport = "opaque_framed_relay_v2"};
  std::shared_ptr<ProductSession> session_;
  std::shared_ptr<twlink::linkApplicationSession> handed_;
  base::Status handed_status_ = base::Ok();
};

TEST_F(CompanionProductRoute, LANAddressesAreNormalized) {
  const struct {
    const char* in;
    const char* out;
  } rows[] = {
      {" lan.example:8080", "lan.example:8080"},
      {"host", "host:47641"},
      {"fe80::1", "[fe80::1]:47641"},
      {"[fe80::1]:8080", "[fe80::1]:8080"},
      {"10.0.0.7:00080", "10.0.0.7:80"},
      {"h:0", "LAN port must be between 1 and 65535"},
      {"h:65536", "LAN port must be between 1 and 65535"},
      {"h:x", "LAN port must be between 1 and 65535"},
      {":80", "LAN port must be between 1 and 65535"},
      {"http://h", "LAN address must be a hostname or IP address"},
      {"u@h", "LAN address must be a hostname or IP address"},
      {"h p", "LAN address must be a hostname or IP address"},
      {"h/p", "LAN address must be a hostname or IP address"},
      {"  ", "LAN address must be a hostname or IP address"},
      {"a:b:c", "LAN address or port is invalid"},
      {"[fe80::1]", "LAN address or port is invalid"},
      {"::1", "[::1]:47641"},
  };
  for (const auto& row : rows) {
    auto got = normalizeProductLANAddress(row.in);
    EXPECT_EQ(got ? *got : got.error().Message(), row.out) << row.in;
  }
}

TEST_F(CompanionProductRoute, TheGrantIsTheFixedCanonicalText) {
  EXPECT_EQ(kRequestedGrant.size(), 484u);
  EXPECT_TRUE(kRequestedGrant.starts_with("cap=companion.desktop.capture,"));
  EXPECT_TRUE(
      kRequestedGrant.ends_with(",endpoint.catalog.read;workspace=agent-maintenance;version=4"));
}

TEST_F(CompanionProductRoute, OnlyTheCallersOneInvitationCheckIsPassedOn) {
  const continuous::WallTime t = continuous::SystemWallClock().Now();
  EXPECT_FALSE(combinedInvitationCheck({}));
  auto one = combinedInvitationCheck(
      {[](continuous::WallTime) { return base::Status(base::Fail("invitation expired")); }});
  ASSERT_TRUE(one);
  EXPECT_EQ(Said(one(t)), "invitation expired");
  auto two = combinedInvitationCheck({[](continuous::WallTime) { return base::Ok(); },
                                      [](continuous::WallTime) { return base::Ok(); }});
  ASSERT_TRUE(two);
  EXPECT_EQ(Said(two(t)), "invitation validity binding unavailable");
}

TEST_F(CompanionProductRoute, TheComparisonOfConnectShowsTheIDAndTheCode) {
  std::ostringstream out;
  auto compare = registryIDComparison(out);
  csplinkruntime::ProductComparisonPrompt prompt{
      .CompanionPublicID = cspidentity::PublicID(123456789),
      .CompanionDisplayName = "Office PC",
      .SAS = "482 913"};
  auto review = compare(prompt);
  ASSERT_TRUE(review) << Said(review);
  EXPECT_EQ(review->TypedCode, "");
  EXPECT_EQ(review->Mechanism, "displayed_without_human_comparison");
  EXPECT_EQ(
      out.str(),
      "Authenticated Companion ID: 123 456 789\nOptional security comparison code: 482 913\n");

  auto without = [&](auto change) {
    auto p = prompt;
    change(p);
    std::ostringstream none;
    const std::string said = Said(registryIDComparison(none)(p));
    EXPECT_EQ(none.str(), "");
    return said;
  };
  EXPECT_EQ(without([](auto& p) { p.SAS.clear(); }), "authenticated Companion code unavailable");
  EXPECT_EQ(without([](auto& p) { p.CompanionDisplayName.clear(); }),
            "authenticated Companion code unavailable");
  EXPECT_EQ(without([](auto& p) { p.CompanionPublicID = cspidentity::PublicID(99999999); }),
            "authenticated Companion code unavailable");
}

TEST_F(CompanionProductRoute, IncompleteRequestsAreRefusedBeforeThePackageLoads) {
  auto [ended, end] = base::Context::WithCancel(base::Context::Background());
  end();
  const struct {
    const char* name;
    std::function<void(productRouteRequest&)> change;
    bool ended_context = false;
  } rows[] = {
      {"14 passphrase characters and a line feed",
       [](auto& r) { r.passphrase = B("fourteen chars\n"); }},
      {"no access code", [](auto& r) { r.accessCode.clear(); }},
      {"no display name", [](auto& r) { r.agentDisplayName.clear(); }},
      {"no comparison", [](auto& r) { r.compare = nullptr; }},
      {"no session callback", [](auto& r) { r.onSession = nullptr; }},
      {"an ended context", [](auto&) {}, true},
  };
  for (const auto& row : rows) {
    productRouteRequest request = Request();
    request.address = "lan.example";
    row.change(request);
    const base::Context& ctx = row.ended_context ? ended : base::Context::Background();
    EXPECT_EQ(Said(connectProductByAccessWith(ctx, request, seams_)),
              "direct Companion product connection configuration rejected")
        << row.name;
    EXPECT_EQ(Said(connectProductByLANWith(ctx, request, seams_)),
              "LAN Companion product connection configuration rejected")
        << row.name;
  }
  EXPECT_TRUE(events_.empty());

  // 15 characters pass on to the package, whose error each route words as its own.
  productRouteRequest request = Request();
  EXPECT_EQ(Said(connectProductByAccessWith(base::Context::Background(), request, seams_)),
            "Companion product admission: product package payload rejected");
  request.address = "lan.example";
  EXPECT_EQ(Said(connectProductByLANWith(base::Context::Background(), request, seams_)),
            "Companion product admission: product package payload rejected");
  EXPECT_EQ(Said(connectProductByInvitation(base::Context::Background(), Request())),
            "Companion invitation route unavailable");
  request.address = "http://lan.example";
  EXPECT_EQ(Said(connectProductByLANWith(base::Context::Background(), request, seams_)),
            "LAN address must be a hostname or IP address");
  EXPECT_EQ(events_, (std::vector<std::string>{"load online", "load admission"}));
}

// A "tw-link" release and its admission under a key of the test's own.
onlinePackagedLink TestLink() {
  const auto key = cspproductrelease::testing::ReleaseKey::FromByte(9);
  auto release = cspproductrelease::Verify(
      cspproductrelease::testing::SignBody(
          cspproductrelease::testing::NewBody("tw-link", 1, base::Bytes(32, 0x22), key), key),
      key.public_key);
  std::vector<base::Bytes> keys{key.public_key};
  auto admission = admitPackagedRelease(keys, *release);
  return {.release = *release, .admission = *admission};
}

TEST_F(CompanionProductRoute, ByIDTheConnectionInfoIsFetchedOnlyWhenTheConnectionAsks) {
  AdmitWith(TestLink());
  const struct {
    const char* code;
    const char* fetch;
  } rows[] = {{"temporary-code", "fetch relay.example:7000 123456789"},
              {"abacus-123-zoom", "fetch public relay.example:7000 123456789"}};
  for (const auto& row : rows) {
    events_.clear();
    auto [ctx, end] = base::Context::WithCancel(base::Context::Background());
    productRouteRequest request = Request();
    request.accessCode = B(row.code);
    // The owner ends the session at once; the route then closes it and returns.
    handed_status_ = base::Ok();
    auto on_session = request.onSession;
    request.onSession = [&, on_session](const auto& s) {
      end();
      return on_session(s);
    };
    ASSERT_EQ(Said(connectProductByAccessWith(ctx, request, seams_)), "ok") << row.code;
    EXPECT_EQ(events_, (std::vector<std::string>{"load online", "connect", row.fetch})) << row.code;
    ASSERT_TRUE(connect_);
    EXPECT_TRUE(connect_->ConnectionInfo.empty());
    ASSERT_TRUE(connect_->IDBootstrap);
    EXPECT_EQ(connect_->IDBootstrap->PublicID, 123456789u);
    EXPECT_EQ(connect_->RequestedGrantDigest,
              *cspsupervisor::EffectiveGrantDigest(kRequestedGrant));
    EXPECT_EQ(connect_->Timeout, std::chrono::seconds(180));
    EXPECT_EQ(connect_->Package.Passphrase, "fifteen chars..");
    EXPECT_TRUE(connect_->Package.CreateVault);
    EXPECT_FALSE(connect_->ValidateInvitation);
    ASSERT_TRUE(handed_);
    EXPECT_EQ(handed_->Identity().SessionID, "s-1");
    EXPECT_EQ(handed_->Identity().Endpoint, "companion:abc");
    EXPECT_EQ(handed_->Identity().Transport, "opaque_framed_relay_v2");
    EXPECT_FALSE(session_->Info()) << "the route closes its session when it ends";
  }
  productRouteRequest request = Request();
  request.computerID = "12345678";
  events_.clear();
  EXPECT_EQ(Said(connectProductByAccessWith(base::Context::Background(), request, seams_)),
            "Companion public ID rejected");
  EXPECT_EQ(events_, std::vector<std::string>{"load online"});
}

TEST_F(CompanionProductRoute, ByIDAFreshPackageGetsItsPrivateDataDirectoryAndDefaultStore) {
  const std::string fresh = dir_ / "fresh";
  ASSERT_EQ(mkdir(fresh.c_str(), 0700), 0);
  seams_.packageRoot = [fresh] { return fresh; };
  const std::string data = fresh + "/data";
  const std::string store = data + "/sessions";
  std::ostringstream out;
  productSessionCallback never = [](const auto&) { return base::Fail("no session expected"); };
  EXPECT_EQ(Said(connectCompanionByRegistryIDWith(base::Context::Background(), store, "123456789",
                                                  B("temporary-code"), out, never, seams_)),
            "Companion product admission: product package payload rejected");
  for (const std::string& dir : {data, store}) {
    struct stat st {};
    ASSERT_EQ(lstat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  struct stat st {};
  EXPECT_EQ(lstat((store + "/" + std::string(kProductPassphraseFile)).c_str(), &st), 0);

  // A package root that is a link is not one the store is made below.
  const std::string linked = dir_ / "linked";
  ASSERT_EQ(symlink(fresh.c_str(), linked.c_str()), 0);
  seams_.packageRoot = [linked] { return linked; };
  EXPECT_EQ(
      Said(connectCompanionByRegistryIDWith(base::Context::Background(), linked + "/data/sessions",
                                            "123456789", B("temporary-code"), out, never, seams_)),
      "local TW Link package directory unavailable");
}

TEST_F(CompanionProductRoute, ByInvitationTheConnectionInfoIsFetchedBeforeTheConnection) {
  AdmitWith(TestLink());
  auto [ctx, end] = base::Context::WithCancel(base::Context::Background());
  productRouteRequest request = Request("relay.example:7000");
  request.onSession = [&](const auto&) {
    end();
    return base::Ok();
  };
  ASSERT_EQ(Said(connectProductByAccessWith(ctx, request, seams_)), "ok");
  EXPECT_EQ(events_, (std::vector<std::string>{"load online", "lookup relay.example:7000",
                                               "fetch relay.example:7000 123456789", "connect"}));
  EXPECT_EQ(passphrase_, "fifteen chars..");
  ASSERT_TRUE(connect_);
  EXPECT_EQ(connect_->ConnectionInfo, "copy text");
  EXPECT_FALSE(connect_->IDBootstrap);

  seams_.fetch = [](const base::Context&, const cspbootstrap::ClientConfig&,
                    bool) -> cspcarrier::Task<base::Result<std::string>> {
    co_return base::Fail("Companion bootstrap timed out");
  };
  EXPECT_EQ(Said(connectProductByAccessWith(base::Context::Background(), request, seams_)),
            "Companion invitation bootstrap: Companion bootstrap timed out");
  seams_.lookupInvitationRoute = [](const base::Context&, const csplinkruntime::LocalPackageConfig&,
                                    std::string_view, const cspproductrelease::Verified&)
      -> cspcarrier::Task<base::Result<csplinkruntime::ProductBootstrapRoute>> {
    co_return base::Fail(csplinkruntime::ErrInvitationBootstrapRoute);
  };
  EXPECT_EQ(Said(connectProductByAccessWith(base::Context::Background(), request, seams_)),
            "Companion invitation bootstrap route: Link invitation bootstrap route unavailable");
}

TEST_F(CompanionProductRoute, ASessionOnTheWrongTransportOrWithoutIdentityIsClosed) {
  AdmitWith(TestLink());
  seams_.loadAdmission = [](continuous::WallTime) -> base::Result<cspproductadmission::Admission> {
    return TestLink().admission;
  };
  const struct {
    const char* name;
    std::function<void(csplinkruntime::ProductSessionInfo&)> change;
    const char* relay;
    const char* lan;
  } rows[] = {
      {"relay transport", [](auto& i) { i.Transport = "opaque_framed_relay_v2"; }, nullptr,
       "LAN Companion product identity unavailable"},
      {"LAN transport", [](auto& i) { i.Transport = "direct_lan_v1"; },
       "direct Companion product identity unavailable", nullptr},
      {"Mobile transport", [](auto& i) { i.Transport = "opaque_via_mobile_v1"; },
       "direct Companion product identity unavailable",
       "LAN Companion product identity unavailable"},
      {"no session ID", [](auto& i) { i.SessionID.clear(); },
       "direct Companion product identity unavailable",
       "LAN Companion product identity unavailable"},
  };
  for (const auto& row : rows) {
    for (bool lan : {false, true}) {
      const char* want = lan ? row.lan : row.relay;
      if (want == nullptr) continue;
      info_ = {
          .SessionID = "s-1", .Endpoint = "companion:abc", .ExpiresAt = "2026-01-01T01:00:00Z"};
      row.change(info_);
      handed_ = nullptr;
      productRouteRequest request = Request(lan ? "lan.example" : "");
      const base::Status got =
          lan ? connectProductByLANWith(base::Context::Background(), request, seams_)
              : connectProductByAccessWith(base::Context::Background(), request, seams_);
      EXPECT_EQ(Said(got), want) << row.name << (lan ? " on the LAN" : " by ID");
      EXPECT_FALSE(handed_) << row.name;
      ASSERT_TRUE(session_);
      EXPECT_FALSE(session_->Info()) << row.name << ": the session stayed open";
    }
  }
  // Without an endpoint there is no application session to hand over.
  info_.Transport = "direct_lan_v1";
  info_.SessionID = "s-1";
  info_.Endpoint.clear();
  EXPECT_EQ(
      Said(connectProductByLANWith(base::Context::Background(), Request("lan.example"), seams_)),
      "authenticated Link application session required");
  EXPECT_EQ(events_.back(), "connect LAN lan.example:47641");
}

// A session held for the owner over a real application client after a login: when the Companion
// goes away first the session ends with its transport, and when the owner ended it first the
// transport's later end changes nothing.
TEST_F(CompanionProductRoute, AHeldSessionEndsWithItsApplicationClient) {
  for (bool owner_ends_first : {false, true}) {
    SCOPED_TRACE(owner_ends_first ? "owner first" : "Companion first");
    cspapplication::testing::LoggedInPair pair;
    ASSERT_TRUE(pair.ok()) << pair.failure();
    auto made = cspapplication::Client::NewClient(pair.TakeConnection(), pair.TakeChannel());
    ASSERT_TRUE(made) << made.error().Message();
    std::shared_ptr<cspapplication::Client> client = std::move(*made);
    ASSERT_TRUE(client->Start(base::Context::Background()));
    auto connected = std::make_shared<csplinkruntime::productConnectedSession>();
    connected->application = client;
    auto package = Open();
    ASSERT_TRUE(package) << package.error().Message();
    std::shared_ptr<ProductSession> session = ProductSession::New(
        {.connected = connected, .product = std::move(*package), .info = info_});

    std::promise<std::shared_ptr<twlink::linkApplicationSession>> handed;
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    std::future<base::Status> served = std::async(std::launch::async, [&, ctx = ctx] {
      return serveProductSession(
          ctx, session, csplinkruntime::kTransportFramedRelay, ErrRelayRouteIdentity,
          [&](const std::shared_ptr<twlink::linkApplicationSession>& application) {
            handed.set_value(application);
            return base::Ok();
          },
          seams_.clock);
    });
    std::shared_ptr<twlink::linkApplicationSession> application = handed.get_future().get();
    if (owner_ends_first) ASSERT_TRUE(EndAtOnce(application));
    pair.ShutdownCompanion();
    const bool ended = served.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!ended) cancel();
    ASSERT_TRUE(ended) << "the session outlived its transport";
    EXPECT_EQ(Said(served.get()), owner_ends_first
                                      ? "ok"
                                      : "authenticated transport ended: authenticated transport "
                                        "closed");
    EXPECT_FALSE(session->Info()) << "the session stayed open";
    EXPECT_TRUE(client->Done().Done());
  }
}

TEST_F(CompanionProductRoute, AFailingSessionCallbackClosesTheSessionAndIsReturnedUnchanged) {
  AdmitWith(TestLink());
  handed_status_ = base::Fail("a Tarnwick Link connection is already starting");
  EXPECT_EQ(Said(connectProductByAccessWith(base::Context::Background(), Request(), seams_)),
            "a Tarnwick Link connection is already starting");
  ASSERT_TRUE(handed_);
  EXPECT_FALSE(session_->Info());
}

// The command `connect`'s route: the store root's passphrase file is made and opens the vault,
// the route asks with its own name and comparison, without a recovery decision or an invitation
// check, and the owner's completed session end ends it.
TEST_F(CompanionProductRoute, ByRegistryIDTheStoreRootsPassphraseFileOpensTheVault) {
  AdmitWith(TestLink());
  // A package root without a vault yet, as on the first connect of a fresh package.
  const std::string fresh = dir_ / "fresh-package";
  std::filesystem::create_directory(fresh);
  seams_.packageRoot = [fresh] { return fresh; };
  seams_.connect = [this](const base::Context&, csplinkruntime::ProductConnectConfig config)
      -> base::Result<std::shared_ptr<ProductSession>> {
    events_.push_back("connect");
    connect_ = config;
    TW_RETURN_IF_ERROR(config.Compare({.CompanionPublicID = cspidentity::PublicID(123456789),
                                       .CompanionDisplayName = "Office PC",
                                       .SAS = "482 913"}));
    return Session();
  };
  const std::string store = dir_ / "store";
  std::ostringstream out;
  ASSERT_EQ(Said(connectCompanionByRegistryIDWith(base::Context::Background(), store, "123456789",
                                                  B("temporary-code"), out, EndAtOnce, seams_)),
            "ok");
  const std::string file = ReadText(std::filesystem::path(store) / kProductPassphraseFile);
  EXPECT_EQ(file.size(), 43u);
  ASSERT_TRUE(connect_);
  EXPECT_EQ(connect_->Package.Passphrase, file);
  EXPECT_EQ(connect_->AgentDisplayName, "Tarnwick Link");
  EXPECT_FALSE(connect_->ResolvePreparedRecovery);
  EXPECT_FALSE(connect_->ValidateInvitation);
  ASSERT_TRUE(connect_->IDBootstrap);
  EXPECT_EQ(connect_->IDBootstrap->PublicID, 123456789u);
  EXPECT_EQ(
      out.str(),
      "Authenticated Companion ID: 123 456 789\nOptional security comparison code: 482 913\n");
  EXPECT_FALSE(session_->Info()) << "the route closes its session when the owner ended it";

  // Beside a package that has a vault a store root without the file gets a file of its own: a
  // file is judged by itself, and the vault opens with it or says why not.
  events_.clear();
  connect_.reset();
  seams_.packageRoot = [this] { return root_; };
  const std::string other = dir_ / "other";
  EXPECT_EQ(Said(connectCompanionByRegistryIDWith(base::Context::Background(), other, "123456789",
                                                  B("temporary-code"), out, EndAtOnce, seams_)),
            "ok");
  const std::string made = ReadText(std::filesystem::path(other) / kProductPassphraseFile);
  EXPECT_EQ(made.size(), 43u);
  ASSERT_TRUE(connect_);
  EXPECT_EQ(connect_->Package.Passphrase, made);
  EXPECT_EQ(events_, (std::vector<std::string>{"load online", "connect"}));
}

// The peers' releases under the lab's artifact root, which the program's package admits.
cspbootstrap::Releases LabReleases() {
  cspbootstrap::Releases lab;
  const trust::TestKey root = trust::KeyFor(trust::kLabSeed, trust::kRootKey);
  lab.key =
      cspproductrelease::testing::ReleaseKey::FromSeed(base::ByteSpan(root.secret.data(), 32));
  return lab;
}

// The relay routes end to end up to the connection: the package, loaded online, is the admission
// under which the ConnectionInfo is fetched through tw-relay-serve from the test Companion waiting
// there, by invitation before the connection and by ID when the connection asks; a Mobile-style
// code reaches the Companion by its public locator.
TEST_F(CompanionProductRoute, TheRelayRoutesFetchTheCopyFromTheTestCompanion) {
  ASSERT_TRUE(testing::LabRegistryOnce()) << Said(testing::LabRegistryOnce());
  auto relay = relayserve::RelayProcess::Start();
  ASSERT_TRUE(relay) << Said(relay);
  const cspbootstrap::Releases lab = LabReleases();
  auto front = relayserve::RelayFront::Start(
      "127.0.0.1:0", (*relay)->host() + ":" + std::to_string((*relay)->port()),
      lab.Admission("tw-relay").Envelope());
  ASSERT_TRUE(front) << Said(front);
  const std::string address = (*front)->address();
  ASSERT_FALSE(address.empty());
  relay_host_ = address.substr(0, address.rfind(':'));
  relay_port_ = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));

  const std::filesystem::path package = dir_ / "package";
  std::filesystem::copy(TW_LINK_PACKAGE_DIR, package, std::filesystem::copy_options::recursive);
  const linkStart start{.path = (package / "TarnwickLink").string()};
  seams_.loadOnline = [&](const base::Context& ctx) {
    events_.push_back("load online");
    return loadOnlinePackagedLink(ctx, start);
  };
  // The real fetches, with the test Companion's cheap key stretching.
  seams_.fetch = [](const base::Context& ctx, const cspbootstrap::ClientConfig& config,
                    bool public_form) -> cspcarrier::Task<base::Result<std::string>> {
    cspbootstrap::ClientConfig cheap = config;
    cheap.Handshake.Argon2id = cspbootstrap::kCheap;
    co_return co_await (public_form ? cspbootstrap::FetchPublic(ctx, cheap)
                                    : cspbootstrap::Fetch(ctx, cheap));
  };

  const struct {
    const char* name;
    bool by_invitation;
    companionbootstrap::Mode mode;
    const std::string& code;
  } rows[] = {
      {"by invitation", true, companionbootstrap::Mode::kRelay, cspbootstrap::kTemporary},
      {"by ID", false, companionbootstrap::Mode::kRelay, cspbootstrap::kTemporary},
      {"by ID with a Mobile-style code", false, companionbootstrap::Mode::kPublic,
       cspbootstrap::kMobileCode},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    companionbootstrap::Options o;
    o.mode = row.mode;
    o.relay = address;
    o.computer_id = "123456789";
    o.password = row.code;
    o.argon2id = cspbootstrap::kCheap;
    o.product_release = lab.Text("tw-companion");
    o.admission = lab.Admission("tw-companion");
    auto companion = companionbootstrap::Companion::Start(std::move(o));
    ASSERT_TRUE(companion) << Said(companion);

    events_.clear();
    connect_.reset();
    fetched_.clear();
    productRouteRequest request = Request(row.by_invitation ? address : "");
    request.accessCode = B(row.code);
    request.onSession = EndAtOnce;
    ASSERT_EQ(Said(connectProductByAccessWith(base::Context::Background(), request, seams_)), "ok");
    ASSERT_TRUE(connect_);
    const std::string copy = row.by_invitation ? connect_->ConnectionInfo : fetched_;
    EXPECT_EQ(row.by_invitation ? fetched_ : connect_->ConnectionInfo, "");
    auto decoded = cspconnectioninfo::DecodeCopy(copy);
    ASSERT_TRUE(decoded) << Said(decoded);
    EXPECT_EQ(decoded->body.Companion.PublicID.Wire(), "123456789");
    std::vector<std::string> steps = {"load online", "connect"};
    if (row.by_invitation) steps.insert(steps.begin() + 1, "lookup " + address);
    EXPECT_EQ(events_, steps);
    EXPECT_EQ(Said((*companion)->WaitEnded()), "ok");
    EXPECT_EQ((*companion)->Replied(), 1u);
  }
}

// The LAN route end to end: the package that tw-package wrote proves the program to the test
// Companion's LAN product under the lab's release root, the Join, enrolment and Login run with
// the route's settings and the fixture's vault, and the owner's completed session end closes the
// session at the Companion too.
TEST_F(CompanionProductRoute, OnTheLANTheRouteReachesTheTestCompanion) {
  const std::filesystem::path package = dir_ / "package";
  std::filesystem::copy(TW_LINK_PACKAGE_DIR, package, std::filesystem::copy_options::recursive);
  const linkStart start{.path = (package / "TarnwickLink").string()};
  seams_.loadAdmission = [&](continuous::WallTime at) {
    return loadPackagedLinkAdmission(at, start);
  };
  seams_.loadRelease = [&](continuous::WallTime at) { return loadPackagedLinkRelease(at, start); };
  seams_.packageRoot = [this] { return root_; };
  auto still = std::make_shared<continuous::FakeClock>(7'000'000'000);
  seams_.connectLAN = [&](const base::Context& ctx,
                          csplinkruntime::ProductLANConnectConfig config) {
    events_.push_back("connect LAN");
    options_.stretch = cspvault::RememberedArgon2id();
    csplinkruntime::productLANSeams lan;
    lan.link.package = {
        .vault = &options_, .random = &random_, .continuous = clock_, .wall = &wall_};
    lan.handshake.Argon2id = cspbootstrap::kCheap;
    lan.handshake.Clocks.continuous = still;
    return csplinkruntime::connectProductLANWith(ctx, std::move(config), lan);
  };

  // The Companion's time in whole seconds; the bootstrap's clock stands still meanwhile.
  const uint64_t now_ms = continuous::UnixMSOrZero(continuous::SystemWallClock().Now());
  companionbootstrap::Options o;
  o.mode = companionbootstrap::Mode::kLan;
  o.computer_id = "123456789";
  o.password = cspbootstrap::kTemporary;
  o.argon2id = cspbootstrap::kCheap;
  o.product_release = LabReleases().Text("tw-companion");
  o.wall = std::make_shared<continuous::FakeWallClock>(
      *continuous::WallTimeOfMS(now_ms - now_ms % 1000));
  o.product = companionbootstrap::LanProduct{};
  auto companion = companionbootstrap::Companion::Start(std::move(o));
  ASSERT_TRUE(companion) << Said(companion);

  productRouteRequest request = Request(" " + (*companion)->Address());
  request.accessCode = B(cspbootstrap::kTemporary);
  request.passphrase = B(csplinkruntime::testing::kPassphrase);
  std::vector<csplinkruntime::ProductComparisonPrompt> prompts;
  request.compare = [&](const csplinkruntime::ProductComparisonPrompt& prompt) {
    prompts.push_back(prompt);
    return Displayed();
  };
  std::string discovered;
  request.onSession = [&](const std::shared_ptr<twlink::linkApplicationSession>& s) {
    handed_ = s;
    discovered = Said(s->DiscoveryJSON());
    return EndAtOnce(s);
  };
  ASSERT_EQ(Said(connectProductByLANWith(base::Context::Background(), request, seams_)), "ok");
  EXPECT_EQ(events_, std::vector<std::string>{"connect LAN"});
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].CompanionPublicID.Wire(), "123456789");
  ASSERT_TRUE(handed_);
  EXPECT_EQ(handed_->Identity().Transport, "direct_lan_v1");
  EXPECT_EQ(handed_->Identity().Endpoint, "companion:123456789");
  EXPECT_EQ(discovered, "ok");
  auto side = (*companion)->WaitApplicationEnded();
  ASSERT_TRUE(side) << Said(side);
  EXPECT_TRUE(side->application_started);
  ASSERT_TRUE(side->enrolled);
  EXPECT_EQ(Said(*side->enrolled), "ok");
}

}  // namespace
}  // namespace twlinkproducts
