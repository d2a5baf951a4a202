// Mobile routes by Computer ID and by invitation: the refusals before any package opens, and the
// Registry side against tw-registry-service on PostgreSQL 15 seeded with the lab deployment and
// two more security relays. A Mobile registers its binding and publishes its target route there
// as a Mobile does. Where the dial is the test's, what the session protocol would be handed is
// seen as it is handed over; where it is the session protocol's own, it reaches the test Mobile
// waiting at tw-relay-serve behind the lab's relay front, a security relay of the suite's own.

#include "companion-e2ee/csplinkruntime/mobile_connect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/host_port.h"
#include "companion-e2ee/cspbootstrap/test_values.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/csplinkruntime/lab_postgres_fixture.h"
#include "companion-e2ee/csplinkruntime/lab_registry_fixture.h"
#include "testing/companion/registry/companion_registry.h"
#include "testing/linkendpoint/endpoint.h"
#include "testing/postgres/registry_seed.h"
#include "testing/relayserve/relay_front.h"
#include "testing/relayserve/relay_peer.h"
#include "testing/trust/deployment.h"
#include "testing/trust/lab_deployment.h"

namespace csplinkruntime {
namespace {

using testing::LabRegistry;
using testing::Said;

const std::string kPassword = "correct horse battery";
inline const base::Error& ErrDialled = base::Sentinel("the test's dial was reached");

// The link program, the Mobile and the relay under one manufacturer's key, each admitting the
// others.
const cspbootstrap::Releases kReleases;

cspproductadmission::Admission AdmissionOf(std::string_view product) {
  return kReleases.Admission(product);
}

TEST(MobileConnectTest, RefusalsComeBeforeAnyPackageDirectory) {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("tw-mobile-refusal-" + std::to_string(getpid()));
  std::filesystem::create_directories(root);
  ASSERT_EQ(chmod(root.c_str(), 0700), 0);
  const LocalPackageConfig config{.Root = root.string(), .Passphrase = "fifteen-letters!"};
  const cspproductadmission::Admission link = AdmissionOf("tw-link");
  auto [ended, end] = base::Context::WithCancel(base::Context::Background());
  end();
  const std::string seven(7, 'p'), longest(1024, 'p'), too_long(1025, 'p');
  struct Row {
    const char* name;
    base::Context ctx;
    uint32_t id;
    std::string password;
    cspproductadmission::Admission admission;
    std::string carrier;
  };
  const base::Context live = base::Context::Background();
  const std::vector<Row> rows = {
      {"eight digits", live, 99999999, kPassword, link, "127.0.0.1:7442"},
      {"ten digits", live, 1000000000, kPassword, link, "127.0.0.1:7442"},
      {"7-byte password", live, 123456789, seven, link, "127.0.0.1:7442"},
      {"1025-byte password", live, 123456789, too_long, link, "127.0.0.1:7442"},
      {"a Mobile's admission", live, 123456789, kPassword, AdmissionOf("tw-mobile"),
       "127.0.0.1:7442"},
      {"no admission", live, 123456789, kPassword, {}, "127.0.0.1:7442"},
      {"an ended context", ended, 123456789, kPassword, link, "127.0.0.1:7442"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const base::ByteSpan password = base::AsBytes(row.password);
    EXPECT_EQ(Said(ConnectMobileByID(row.ctx, config, cspidentity::PublicID(row.id), password,
                                     row.admission)),
              ErrMobileIDConfiguration.Message());
    EXPECT_EQ(Said(ConnectMobileByInvitation(row.ctx, config, cspidentity::PublicID(row.id),
                                             row.carrier, {}, password, row.admission)),
              ErrMobileInvitationConfiguration.Message());
  }
  for (const char* carrier : {"127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1", "127.0.0.1:", ":7442",
                              "127.0.0.1:x", "::1:7442"}) {
    SCOPED_TRACE(carrier);
    EXPECT_EQ(Said(ConnectMobileByInvitation(live, config, cspidentity::PublicID(123456789),
                                             carrier, {}, base::AsBytes(kPassword), link)),
              ErrMobileInvitationConfiguration.Message());
  }
  // The longest password passes the check and reaches the package, which this root cannot open
  // without a feature gate.
  EXPECT_NE(Said(ConnectMobileByID(live, config, cspidentity::PublicID(123456789),
                                   base::AsBytes(longest), link)),
            ErrMobileIDConfiguration.Message());
  EXPECT_FALSE(std::filesystem::exists(root / "data"));
  std::filesystem::remove_all(root);
}

// What the test's dial saw, and the session time as it was after the call.
struct Dialled {
  mobileSessionDial dial;
  bool clockRead = false;
};

class MobileRouteTest : public testing::LinkRegistryTime {
 protected:
  static void SetUpTestSuite() {
    PackageFixture::SetUpTestSuite();
    if (lab_ == nullptr && skip_.empty()) StopAtExit(lab_ = LabRegistry::Start(OnPostgres));
    if (lab_ != nullptr && relay_ == nullptr) StartSuiteRelay();
  }
  // tw-relay-serve answers relay v1 with a plain "OK", which a dial that presents a product
  // admission refuses; the lab's front before it adds the relay's release as a product relay
  // does. The front's address becomes one more security relay of the lab's channel: the service
  // reads its nodes from the database on every request.
  static void StartSuiteRelay() {
    auto relay = relayserve::RelayProcess::Start();
    ASSERT_TRUE(relay) << Said(relay);
    relay_ = relay->release();
    // Both stay for the program, as its Registry does, and end before it: the relay first, whose
    // end ends the front's forwarding.
    std::atexit([] {
      delete std::exchange(relay_, nullptr);
      delete std::exchange(front_, nullptr);
    });
    auto front = relayserve::RelayFront::Start(
        "127.0.0.1:0", relay_->host() + ":" + std::to_string(relay_->port()),
        kReleases.Admission("tw-relay").Envelope());
    ASSERT_TRUE(front) << Said(front);
    front_ = front->release();
    auto address = base::SplitHostPort(front_->address());
    ASSERT_TRUE(address) << front_->address();
    const trust::Deployment& d = lab_->lab.deployment;
    suite_relay_ = testing::ExtraRelay(d, "suite relay", [&](auto& e) { e.Port = address->port; });
    postgresserver::PostgresServer* server = cspregistryv2::testing::SharedPostgres(&skip_);
    ASSERT_NE(server, nullptr) << skip_;
    ASSERT_TRUE(
        postgresseed::SeedSecurityNode(server->conninfo(), "suite-relay", suite_relay_, d.channel));
  }
  static bool OnPostgres(LabRegistry& lab, std::vector<std::string>& argv) {
    return testing::OnSeededPostgres(lab, argv, &skip_, testing::SeedExtraRelays);
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    LinkRegistryTime::SetUp();
    // The operations open the package themselves.
    ASSERT_TRUE(package_->Close());
    package_.reset();
  }

  // Registers `kind` under `id` with a key of its own and publishes its route through `relay`, the
  // deployment's relay unless given; the binding.
  cspidentity::Binding Publish(std::string_view kind, uint32_t id,
                               const cspconnectioninfo::FixedServiceEndpoint* relay = nullptr) {
    const trust::Deployment& d = lab_->lab.deployment;
    const trust::TestKey key = trust::KeyFor(trust::kLabSeed, std::string(kind) + " route");
    auto binding = cspidentity::NewBinding(
        d.companion.Realm, kind, cspidentity::PublicID(id), "Test Mobile", key.public_key, 1,
        std::chrono::system_clock::time_point(std::chrono::milliseconds(d.now_ms - trust::kDayMS)));
    EXPECT_TRUE(binding) << Said(binding);
    if (!binding) return {};
    auto opened = openLocalPackageWith(Config(), PackageSeams());
    EXPECT_TRUE(opened) << Said(opened);
    if (!opened) return {};
    productLinkRuntime runtime{
        .package = opened->get(), .role = std::string(kLinkRole), .texts = &lab_->view};
    auto discovered = testing::Run(runtime.authenticatedDiscovery(base::Context::Background()));
    EXPECT_TRUE(discovered) << Said(discovered);
    if (discovered) {
      const cspregistryv2::Client& client = *discovered->discovery->client().client();
      auto registered = testing::Run(companionregistry::RegisterCompanion(
          base::Context::Background(), client, *binding, key.secret));
      EXPECT_TRUE(registered) << Said(registered);
      auto published = testing::Run(companionregistry::PublishTargetRoute(
          base::Context::Background(), client, *binding, key.secret, d.channel,
          relay != nullptr ? *relay : d.relay_endpoint));
      EXPECT_TRUE(published) << Said(published);
    }
    EXPECT_TRUE((*opened)->Close());
    return *binding;
  }

  // The test Mobile of kReached waiting at the suite's relay with the key `fingerprint` names, its
  // release and its admission of the relay; it answers every native request with the same result
  // and keeps what it was asked.
  std::unique_ptr<linkendpoint::Endpoint> StartMobile(const std::string& fingerprint) {
    linkendpoint::Config config;
    config.relay = front_->address();
    config.computer_id = std::to_string(kReached);
    config.endpoint_type = cspidentity::kKindMobile;
    config.endpoint_id = fingerprint;
    config.offer_version = 2;
    config.categories = {"mobile.status", "session"};
    config.product_release = kReleases.Text("tw-mobile");
    config.admission = kReleases.Admission("tw-mobile");
    config.password = kPassword;
    config.argon2id = cspbootstrap::kCheap;
    config.answer = [this](const std::string&, const std::string&, const std::string& message) {
      std::lock_guard lock(asked_mu_);
      asked_.push_back(message);
      return linkendpoint::Answer{
          "result", R"({"type":"result","payload":{"ok":true,"result":{"known":false}}})"};
    };
    auto started = linkendpoint::Endpoint::Start(std::move(config));
    EXPECT_TRUE(started) << Said(started);
    return started ? std::move(*started) : nullptr;
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(asked_mu_);
    return asked_;
  }

  localPackageSeams PackageSeams() {
    return {.vault = &options_,
            .random = &random_,
            .continuous = continuous::SystemClock(),
            .wall = &wall_};
  }
  mobileConnectSeams Seams() {
    return {.texts = &lab_->view,
            .package = PackageSeams(),
            .connect = [this](const base::Context&, const mobileSessionDial& dial, base::ByteSpan,
                              const cspproductadmission::Admission& admission)
                -> base::Result<std::unique_ptr<linkruntime::Session>> {
              EXPECT_EQ(admission.LocalProduct(), "tw-link");
              dialled_.push_back(
                  {.dial = dial,
                   .clockRead = dial.clock && dial.clock->Now() != continuous::WallTime()});
              return base::Fail(ErrDialled);
            }};
  }

  // The same seams with the session protocol's own dial, stretching the password as cheaply as the
  // test Mobile does.
  mobileConnectSeams RealDial() {
    linkruntime::ConnectEnvironment environment;
    environment.handshake.Argon2id = cspbootstrap::kCheap;
    mobileConnectSeams seams = Seams();
    seams.connect = defaultMobileSessionConnect(environment);
    return seams;
  }

  base::Result<std::unique_ptr<linkruntime::Session>> ByID(uint32_t id) {
    return ByID(id, Seams());
  }
  base::Result<std::unique_ptr<linkruntime::Session>> ByID(uint32_t id,
                                                           const mobileConnectSeams& seams) {
    return connectMobileByIDWith(base::Context::Background(), Config(), cspidentity::PublicID(id),
                                 base::AsBytes(kPassword), AdmissionOf("tw-link"), seams);
  }
  base::Result<std::unique_ptr<linkruntime::Session>> ByInvitation(
      std::string_view carrier, const mobileInvitationValidator& validator = {}) {
    return ByInvitation(234567891, carrier, validator, Seams());
  }
  base::Result<std::unique_ptr<linkruntime::Session>> ByInvitation(
      uint32_t id, std::string_view carrier, const mobileInvitationValidator& validator,
      const mobileConnectSeams& seams) {
    return connectMobileByInvitationWith(base::Context::Background(), Config(),
                                         cspidentity::PublicID(id), carrier, validator,
                                         base::AsBytes(kPassword), AdmissionOf("tw-link"), seams);
  }

  // The Mobile that the real dials reach.
  static constexpr uint32_t kReached = 567891234;
  inline static std::string skip_;
  inline static relayserve::RelayProcess* relay_ = nullptr;
  inline static relayserve::RelayFront* front_ = nullptr;
  inline static cspconnectioninfo::FixedServiceEndpoint suite_relay_;
  std::vector<Dialled> dialled_;
  std::mutex asked_mu_;
  std::vector<std::string> asked_;
};

TEST_F(MobileRouteTest, ByIDTheRoutesRelayAndFingerprintAreDialledOnTheSessionTime) {
  const cspidentity::Binding mobile = Publish(cspidentity::kKindMobile, 234567891);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(Said(ByID(234567891)), ErrDialled.Message());
  ASSERT_EQ(dialled_.size(), 1u);
  const mobileSessionDial& dial = dialled_[0].dial;
  EXPECT_EQ(dial.relay, "127.0.0.1:7442");
  EXPECT_EQ(dial.computerID, "234567891");
  EXPECT_EQ(dial.fingerprint, mobile.FingerprintText());
  EXPECT_FALSE(dial.carrier) << "a plain relay is dialled at its address";
  EXPECT_TRUE(dialled_[0].clockRead) << "the session time reads Registry time";
  // A failed dial closes the session time it was given.
  ASSERT_TRUE(dial.clock);
  EXPECT_EQ(dial.clock->Now(), continuous::WallTime());
}

TEST_F(MobileRouteTest, ByIDARouteOfAnotherKindOrNoRouteIsRefusedWithoutADial) {
  Publish(cspidentity::kKindCompanion, 345678912);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(Said(ByID(345678912)), ErrMobileTargetBinding.Message());
  auto unknown = ByID(456789123);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), cspregistryv2::ErrTargetRouteUnavailable)) << Said(unknown);
  EXPECT_TRUE(dialled_.empty());
}

TEST_F(MobileRouteTest, ByInvitationTheCarrierMustBeTheNodesExactAddress) {
  const struct {
    const char* carrier;
    std::string want;
    bool wss;
  } rows[] = {
      {"127.0.0.1:7442", ErrDialled.Message(), false},
      {"[::1]:7443", ErrDialled.Message(), true},
      {"relay.example.net:07444", ErrMobileInvitationCarrier.Message(), false},
      {"[::1]:07443", ErrMobileInvitationCarrier.Message(), false},
      // The Registry's own refusal passes unchanged.
      {"Relay.Example.net:7444", "Registry Security node address unavailable", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.carrier);
    dialled_.clear();
    EXPECT_EQ(Said(ByInvitation(row.carrier)), row.want);
    if (row.want != ErrDialled.Message()) {
      EXPECT_TRUE(dialled_.empty());
      continue;
    }
    ASSERT_EQ(dialled_.size(), 1u);
    EXPECT_EQ(dialled_[0].dial.relay, row.carrier);
    EXPECT_EQ(dialled_[0].dial.computerID, "234567891");
    EXPECT_EQ(dialled_[0].dial.fingerprint, "") << "no fingerprint is asked of the offer";
    EXPECT_EQ(dialled_[0].dial.carrier.has_value(), row.wss);
    EXPECT_TRUE(dialled_[0].clockRead);
  }
}

TEST_F(MobileRouteTest, TheInvitationIsJudgedAtRegistryTimeAndAgainOnTheSessionTime) {
  const base::Error expired = base::Fail("invitation expired").error();
  int calls = 0;
  auto refuse_after = [&](int accepted) {
    return [&, accepted](continuous::WallTime at) -> base::Status {
      EXPECT_NE(at, continuous::WallTime());
      return ++calls > accepted ? base::Fail(expired) : base::Ok();
    };
  };
  for (int accepted : {0, 1}) {
    SCOPED_TRACE(accepted);
    calls = 0;
    EXPECT_EQ(Said(ByInvitation("127.0.0.1:7442", refuse_after(accepted))), "invitation expired");
    EXPECT_EQ(calls, accepted + 1);
  }
  EXPECT_TRUE(dialled_.empty());
  calls = 0;
  EXPECT_EQ(Said(ByInvitation("127.0.0.1:7442", refuse_after(2))), ErrDialled.Message());
  EXPECT_EQ(calls, 2);
}

// The real dials in a suite of their own, which CTest runs in a process of its own with a Registry
// of its own: the service answers only so many requests a minute from one address without a
// registered identity, and the suite above spends many of them.
class MobileRouteDialTest : public MobileRouteTest {};

// The session protocol's own dial with the program's "tw-link" admission, through the relay front
// to the test Mobile: by ID its offer must carry the fingerprint of the route's target, by
// invitation none is asked of it. A live session carries a Mobile operation that the Mobile
// answers, and its close ends the Mobile's side of the relay connection.
TEST_F(MobileRouteDialTest, TheSessionProtocolsDialReachesTheTestMobile) {
  ASSERT_NE(front_, nullptr) << "the suite's relay did not start";
  const std::string route_key =
      Publish(cspidentity::kKindMobile, kReached, &suite_relay_).FingerprintText();
  ASSERT_FALSE(HasFailure());
  const std::string other_key = lab_->lab.deployment.companion.FingerprintText();
  const struct {
    const char* name;
    bool by_invitation;
    const std::string& key;
    std::string want;  // empty: a live session
  } rows[] = {
      {"by ID", false, route_key, ""},
      {"by ID, another key", false, other_key, linkruntime::ErrBindingMismatch.Message()},
      {"by invitation", true, route_key, ""},
      {"by invitation, another key", true, other_key, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<linkendpoint::Endpoint> mobile = StartMobile(row.key);
    ASSERT_TRUE(mobile);
    auto session = row.by_invitation ? ByInvitation(kReached, front_->address(), {}, RealDial())
                                     : ByID(kReached, RealDial());
    // A row that fails ends the test: a Mobile that no dial reached still holds its registration,
    // which the next row's Mobile would find taken.
    if (!row.want.empty()) {
      ASSERT_EQ(Said(session), row.want);
      // The refusal closed the controller's side, and with it the Mobile's.
      ASSERT_EQ(Said(mobile->WaitEnded()), "EOF");
      continue;
    }
    ASSERT_TRUE(session) << Said(session);
    auto code = mobile->WaitComparisonCode();
    ASSERT_TRUE(code) << Said(code);
    EXPECT_EQ((*session)->ComparisonCode(), *code);
    EXPECT_EQ((*session)->Descriptor().endpoint_type, "mobile");
    EXPECT_EQ((*session)->Descriptor().computer_id, std::to_string(kReached));
    const size_t asked = Asked().size();
    const linkapi::Result status = (*session)->Service().Call(
        base::Context::Background(),
        {.request_id = "status-1", .operation = "mobile_companion_status", .arguments = {"{}"}});
    EXPECT_EQ(status.state, "completed") << linkapi::WriteResult(status);
    EXPECT_EQ(status.result.text, R"({"known":false})");
    ASSERT_EQ(Asked().size(), asked + 1);
    EXPECT_THAT(Asked().back(), ::testing::HasSubstr(R"("operation":"mobile_companion_status")"));
    EXPECT_EQ(Said((*session)->Err()), "ok") << "nothing failed on the relay connection";
    (*session)->Close();
    EXPECT_TRUE((*session)->Done().Done());
    ASSERT_EQ(Said(mobile->WaitEnded()), "EOF");
  }
}

}  // namespace
}  // namespace csplinkruntime
