#ifndef COMPANION_E2EE_CSPLINKRUNTIME_LAB_REGISTRY_FIXTURE_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_LAB_REGISTRY_FIXTURE_H_

// tw-registry-service started once per test program on a reserved loopback port from the files
// tw-lab-deployment wrote, and a package on the system clocks whose authenticated discovery
// reaches it. The service answers each exchange after about a quarter of a second by design, so
// tests on it keep their exchanges few.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "companion-e2ee/csplinkruntime/identity_fixture.h"
#include "companion-e2ee/csplinkruntime/package_fixture.h"
#include "companion-e2ee/csplinkruntime/registry_time.h"
#include "companion-e2ee/cspvault/remembered_stretch.h"
#include "streaming-worker/continuous/unix_ms.h"
#include "streaming-worker/continuous/wall_clock.h"
#include "testing/companion/registry/companion_registry.h"
#include "testing/nativestream/child_process.h"
#include "testing/nativestream/reserved_port.h"
#include "testing/trust/lab_deployment.h"

extern char** environ;

namespace csplinkruntime::testing {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using nativestream::ReservedPort;

// The lab deployment and its Registry, shared by every test of the program. The deployment is
// made valid from a minute ago rather than from the day's start, so that its Companion's
// connection information (five minutes long) is still current while the program runs; the same
// deployment is made in the program too, for the Companion's side and the verified trust.
struct LabRegistry {
  // Readies the service's storage for the lab and adds its options; false when it cannot. By
  // default the service keeps its whole state in a file in memory.
  using Storage = std::function<bool(LabRegistry& lab, std::vector<std::string>& argv)>;

  nativestream::TempDir dir;
  nativestream::TempDir state{nativestream::TempDir::MemoryBase()};
  std::string texts[6];
  embeddedTexts view;
  std::string realm;
  uint16_t port = 0;
  trust::LabDeployment lab;
  std::unique_ptr<nativestream::ChildProcess> service;

  // `relay_port` is where the deployment's relay listens on loopback: the lab's fixed one unless a
  // program starts its own relay.
  static LabRegistry* Start(const Storage& storage = {}, uint16_t relay_port = 7442) {
    auto lab = std::make_unique<LabRegistry>();
    ReservedPort reserved;
    if (reserved.port() == 0) return nullptr;
    lab->port = reserved.port();
    const uint64_t now_ms = continuous::UnixMSOrZero(continuous::SystemWallClock().Now()) - 60000;
    lab->lab = trust::MakeLabDeployment(now_ms, reserved.port(), relay_port);
    const std::string out = lab->dir.path() + "/lab";
    const std::string make = std::string(TW_LAB_DEPLOYMENT_EXECUTABLE) + " -out " + out +
                             " -registry-port " + std::to_string(reserved.port()) +
                             " -relay-port " + std::to_string(relay_port) + " -now-ms " +
                             std::to_string(now_ms);
    if (std::system(make.c_str()) != 0) return nullptr;
    const char* names[6] = {trust::kLabProfileFile,      trust::kLabBuildIDFile,
                            trust::kLabChannelFile,      trust::kLabManifestFile,
                            trust::kLabBundleUpdateFile, trust::kLabEndpointFile};
    for (int i = 0; i < 6; ++i) lab->texts[i] = ReadFile(out + "/" + names[i]);
    lab->view = {lab->texts[0], lab->texts[1], lab->texts[2],
                 lab->texts[3], lab->texts[4], lab->texts[5]};
    lab->realm = ReadFile(out + "/" + trust::kLabRealmFile);
    nativestream::ChildOptions child;
    child.argv = {TW_REGISTRY_SERVICE_EXECUTABLE,
                  "-listen",
                  "127.0.0.1:" + std::to_string(reserved.port()),
                  "-audience",
                  ReadFile(out + "/" + trust::kLabAudienceFile),
                  "-signing-key",
                  out + "/" + trust::kLabRegistryKeyFile};
    if (!storage) {
      child.argv.insert(child.argv.end(),
                        {"-state", lab->state.path() + "/state.cbor", "-accept-realm", lab->realm});
    } else if (!storage(*lab, child.argv)) {
      return nullptr;
    }
    for (char** e = environ; *e != nullptr; ++e) child.env.emplace_back(*e);
    auto started = nativestream::ChildProcess::Start(child);
    if (!started) return nullptr;
    lab->service = std::move(*started);
    if (!lab->service->WaitForStdout(
            [](const std::string& s) { return s.find('\n') != std::string::npos; },
            std::chrono::seconds(60)) ||
        lab->service->Stdout().rfind("listening on 127.0.0.1:", 0) != 0) {
      return nullptr;
    }
    return lab.release();
  }
};

class LinkRegistryTime : public PackageFixture {
 protected:
  static void SetUpTestSuite() {
    PackageFixture::SetUpTestSuite();
    if (lab_ == nullptr) StopAtExit(lab_ = LabRegistry::Start());
  }
  // The service would outlive the program: it is stopped when the program ends, before what was
  // made for it earlier (a database) is stopped.
  static void StopAtExit(LabRegistry* started) {
    if (started != nullptr) std::atexit([] { delete std::exchange(lab_, nullptr); });
  }
  void SetUp() override {
    ASSERT_NE(lab_, nullptr) << "the lab Registry did not start";
    PackageFixture::SetUp();
    // The Registry signs its own time as it passes: the device is where that time is, and its
    // continuous clock runs.
    wall_.Set(continuous::SystemWallClock().Now());
    options_.stretch = cspvault::RememberedArgon2id();
    auto opened = openLocalPackageWith(Config(), {.vault = &options_,
                                                  .random = &random_,
                                                  .continuous = continuous::SystemClock(),
                                                  .wall = &wall_});
    ASSERT_TRUE(opened) << Said(opened);
    package_ = std::move(*opened);
  }
  void TearDown() override {
    if (package_) EXPECT_TRUE(package_->Close());
  }
  base::Result<authenticatedRegistry> Discover() {
    productLinkRuntime runtime{
        .package = package_.get(), .role = std::string(kLinkRole), .texts = &lab_->view};
    return testing::Run(runtime.authenticatedDiscovery(base::Context::Background()));
  }

  // The lab Companion registers its binding through `client`, once for the program: the service
  // keeps it, and a second registration of the same binding is refused.
  base::Status RegisterLabCompanion(const cspregistryv2::Client& client) {
    if (companion_registered_) return base::Ok();
    const cspidentity::Binding& binding = lab_->lab.deployment.companion;
    const trust::TestKey key = trust::KeyFor(trust::kLabSeed, trust::kCompanionKey);
    auto registered = testing::Run(companionregistry::RegisterCompanion(
        base::Context::Background(), client, binding, key.secret));
    if (!registered) return base::Fail(registered.error());
    if (!registered->Equal(binding)) return base::Fail("the service registered another binding");
    companion_registered_ = true;
    return base::Ok();
  }

  inline static LabRegistry* lab_ = nullptr;
  inline static bool companion_registered_ = false;
  std::unique_ptr<LocalPackage> package_;
};

}  // namespace csplinkruntime::testing

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_LAB_REGISTRY_FIXTURE_H_
