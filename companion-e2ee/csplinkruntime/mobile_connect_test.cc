// Mobile routes by Computer ID and by invitation: the refusals before any package opens, and the
// Registry side against tw-registry-service on PostgreSQL 15 seeded with the lab deployment and
// two more security relays. A Mobile registers its binding and publishes its target route there
// as a Mobile does; the dial is the test's, so what the session protocol would be handed is seen
// as it is handed over.

#include "companion-e2ee/csplinkruntime/mobile_connect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/csplinkruntime/lab_postgres_fixture.h"
#include "companion-e2ee/csplinkruntime/lab_registry_fixture.h"
#include "companion-e2ee/cspproductrelease/test_claims.h"
#include "companion-e2ee/cspproductrelease/verify.h"
#include "testing/companion/registry/companion_registry.h"
#include "testing/trust/deployment.h"
#include "testing/trust/lab_deployment.h"

namespace csplinkruntime {
namespace {

using testing::LabRegistry;
using testing::Said;

const std::string kPassword = "correct horse battery";
inline const base::Error& ErrDialled = base::Sentinel("the test's dial was reached");

cspproductadmission::Admission AdmissionOf(std::string_view product) {
  namespace claims = cspproductrelease::testing;
  const auto key = claims::ReleaseKey::FromByte(0x42);
  auto verified = cspproductrelease::Verify(
      claims::SignBody(claims::NewBody(product, 1000, base::Bytes(32, 0x11), key), key),
      key.public_key);
  EXPECT_TRUE(verified) << Said(verified);
  return cspproductadmission::Admission{verified.value_or(cspproductrelease::Verified()),
                                        {key.public_key}};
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

  // Registers `kind` under `id` with a key of its own and publishes its route through the
  // deployment's relay; the binding.
  cspidentity::Binding Publish(std::string_view kind, uint32_t id) {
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
          base::Context::Background(), client, *binding, key.secret, d.channel, d.relay_endpoint));
      EXPECT_TRUE(published) << Said(published);
    }
    EXPECT_TRUE((*opened)->Close());
    return *binding;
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

  base::Result<std::unique_ptr<linkruntime::Session>> ByID(uint32_t id) {
    return connectMobileByIDWith(base::Context::Background(), Config(), cspidentity::PublicID(id),
                                 base::AsBytes(kPassword), AdmissionOf("tw-link"), Seams());
  }
  base::Result<std::unique_ptr<linkruntime::Session>> ByInvitation(
      std::string_view carrier, const mobileInvitationValidator& validator = {}) {
    return connectMobileByInvitationWith(base::Context::Background(), Config(),
                                         cspidentity::PublicID(234567891), carrier, validator,
                                         base::AsBytes(kPassword), AdmissionOf("tw-link"), Seams());
  }

  inline static std::string skip_;
  std::vector<Dialled> dialled_;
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

}  // namespace
}  // namespace csplinkruntime
