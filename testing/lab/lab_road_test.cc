// The road the lab shows, with the link program's side in process: a product connection by the
// Companion's Computer ID through tw-lab-servers (the copy text fetched over the relay with the
// Companion's temporary password, then the relay rendezvous, Join, enrolment and Login), a call
// the Companion answers, and a second connection with the package the first one left, which the
// Companion, waiting again, serves as well.

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/jsonrecord/record.h"
#include "companion-e2ee/cspbootstrap/bootstrap.h"
#include "companion-e2ee/csplinkruntime/package_fixture.h"
#include "companion-e2ee/csplinkruntime/product_connect.h"
#include "companion-e2ee/cspvault/remembered_stretch.h"
#include "streaming-worker/continuous/wall_clock.h"
#include "testing/companion/program/lab_release.h"
#include "testing/lab/lab_test_util.h"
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

class LabRoadTest : public csplinkruntime::testing::PackageFixture {
 protected:
  void SetUp() override {
    PackageFixture::SetUp();
    ASSERT_TRUE(lab_.MakeDeployment(lab_dir_.path()));
    const char* names[6] = {trust::kLabProfileFile,      trust::kLabBuildIDFile,
                            trust::kLabChannelFile,      trust::kLabManifestFile,
                            trust::kLabBundleUpdateFile, trust::kLabEndpointFile};
    for (int i = 0; i < 6; ++i) texts_[i] = ReadFile(lab_.deployment + "/" + names[i]);
    view_ = {texts_[0], texts_[1], texts_[2], texts_[3], texts_[4], texts_[5]};
    servers_ = lab_.StartServers();
    ASSERT_NE(servers_, nullptr);
    ASSERT_TRUE(servers_->WaitForStdout(
        [](const std::string& out) {
          return out.find("tw-lab-servers: ready") != std::string::npos;
        },
        kBound))
        << servers_->Stdout() << servers_->Stderr();
    password_ = ReadFile(lab_.PasswordFile());
    auto admission = labcompanion::LabAdmission("tw-link");
    ASSERT_TRUE(admission) << Said(admission);
    admission_ = *admission;
    // The package judges the Registry's signed time by the device's, whose continuous clock runs.
    wall_.Set(continuous::SystemWallClock().Now());
  }
  void TearDown() override {
    if (!servers_) return;
    servers_->CloseStdin();
    EXPECT_EQ(servers_->Wait(kBound), 0) << servers_->Stdout() << servers_->Stderr();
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
    c.Compare = [](const csplinkruntime::ProductComparisonPrompt&) {
      return base::Result<cspjoinruntime::CodeReview>(cspjoinruntime::CodeReview{
          "", std::string(cspjoinruntime::kDisplayedWithoutHumanComparison)});
    };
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

  // One connection and one call the Companion answers.
  void ConnectAndCall(const std::string& request_id) {
    auto session =
        csplinkruntime::connectProductWith(base::Context::Background(), Connect(), Seams());
    ASSERT_TRUE(session) << Said(session) << "\n" << servers_->Stdout();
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

  nativestream::TempDir lab_dir_;
  labtest::OwnPortsLab lab_;
  std::string texts_[6];
  csplinkruntime::embeddedTexts view_;
  std::unique_ptr<ChildProcess> servers_;
  std::string password_;
  cspproductadmission::Admission admission_;
};

TEST_F(LabRoadTest, TheCompanionServesOneConnectionAfterAnother) {
  ASSERT_NO_FATAL_FAILURE(ConnectAndCall("first-call"));
  ASSERT_TRUE(servers_->WaitForStdout(
      [](const std::string& out) {
        return out.find("tw-test-companion: session ended; waiting again") != std::string::npos;
      },
      kBound))
      << servers_->Stdout();
  ASSERT_NO_FATAL_FAILURE(ConnectAndCall("second-call"));
  const std::string out = servers_->Stdout();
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

}  // namespace
