/*
 * Lets each test open its own copy of a package without creating a vault again. The suite setup
 * must finish first, because SetUp copies the tree it leaves behind; GoogleTest keeps that order.
 * Open hands out pointers to the fixture's options, random source and wall clock, so a test
 * controls an open package through those members.
 */
#ifndef COMPANION_E2EE_CSPLINKRUNTIME_PACKAGE_FIXTURE_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_PACKAGE_FIXTURE_H_

// A package root with a real vault, opened on fake clocks and a fake random source, for the
// package's tests.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "base/random.h"
#include "companion-e2ee/cspfeature/gate.h"
#include "companion-e2ee/csplinkruntime/local_package.h"
#include "companion-e2ee/cspvault/remembered_stretch.h"
#include "companion-e2ee/cspvault/store.h"
#include "companion-e2ee/cspvault/test_dir.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "streaming-worker/continuous/fake_wall_clock.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace csplinkruntime::testing {

// 2026-01-01T00:00:00Z, the time of the signed test deployment.
inline constexpr uint64_t kPackageNowMS = 1767225600000;
inline constexpr char kPassphrase[] = "correct horse battery staple";
// Configurations keep this object's address, so it needs to live as long as the program.
inline const cspfeature::Gate kGate{cspfeature::kLocalPackageMutations};

// A package root copied from one with a vault made once per program (one real Argon2id run),
// opened on fake clocks and a fake random source.
class PackageFixture : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    // Runs for each suite built on this fixture, but the pointer is shared, so only the first one
    // makes the vault.
    if (template_ != nullptr) return;
    template_ = new cspvault::testDir();
    LocalPackageConfig config = ConfigFor(template_->path());
    config.CreateVault = true;
    cspvault::storeOptions options;
    options.stretch = cspvault::RememberedArgon2id();
    base::FakeRandom random(4);
    continuous::FakeWallClock wall(*continuous::WallTimeOfMS(kPackageNowMS));
    // The options, random source and wall clock are passed by address. They are declared before
    // `package` and so are destroyed after it.
    auto package =
        openLocalPackageWith(config, {.vault = &options,
                                      .random = &random,
                                      .continuous = std::make_shared<continuous::FakeClock>(1),
                                      .wall = &wall});
    ASSERT_TRUE(package) << package.error().Message();
    // Closed before any test copies the tree, so the copy is not taken from an open package.
    ASSERT_TRUE((*package)->Close());
  }

  void SetUp() override {
    root_ = dir_ / "root";
    cspvault::CopyTree(template_->path(), root_);
    // Set explicitly, because securePackageRoot refuses a root that group or others can write to.
    ASSERT_EQ(chmod(root_.c_str(), 0700), 0);
  }

  static LocalPackageConfig ConfigFor(const std::string& root) {
    LocalPackageConfig config;
    config.Gate = &kGate;
    config.Root = root;
    config.Passphrase = kPassphrase;
    return config;
  }
  LocalPackageConfig Config() const { return ConfigFor(root_); }
  base::Result<std::unique_ptr<LocalPackage>> Open(const LocalPackageConfig& config) {
    // Same stretch as at creation. Opening again within a test reuses the same fakes, so time and
    // random state carry over.
    options_.stretch = cspvault::RememberedArgon2id();
    return openLocalPackageWith(
        config, {.vault = &options_, .random = &random_, .continuous = clock_, .wall = &wall_});
  }
  base::Result<std::unique_ptr<LocalPackage>> Open() { return Open(Config()); }
  std::string Run() const { return root_ + "/run"; }

  inline static cspvault::testDir* template_ = nullptr;
  cspvault::testDir dir_;
  std::string root_;
  cspvault::storeOptions options_;
  base::FakeRandom random_{5};
  std::shared_ptr<continuous::FakeClock> clock_ = std::make_shared<continuous::FakeClock>(1000);
  continuous::FakeWallClock wall_{*continuous::WallTimeOfMS(kPackageNowMS)};
};

}  // namespace csplinkruntime::testing

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_PACKAGE_FIXTURE_H_
