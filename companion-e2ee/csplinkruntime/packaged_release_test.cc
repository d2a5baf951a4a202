// The packaged release of the link program as tw-package writes it beside the built TarnwickLink,
// verified online against tw-registry-service on the lab deployment's fixed Registry port that the
// embedded texts name, at a session's package time, and at given wall times.

#include "companion-e2ee/csplinkruntime/packaged_release.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "companion-e2ee/cspconnectioninfo/artifact_trust_profile.h"
#include "companion-e2ee/csplinkruntime/embedded_material.h"
#include "companion-e2ee/csplinkruntime/fake_registry_time_bounds.h"
#include "companion-e2ee/csplinkruntime/lab_port_registry.h"
#include "companion-e2ee/csplinkruntime/package_fixture.h"
#include "companion-e2ee/csplinkruntime/product_session.h"
#include "companion-e2ee/cspproductpackage/manifest.h"
#include "streaming-worker/continuous/fake_wall_clock.h"
#include "streaming-worker/continuous/unix_ms.h"
#include "streaming-worker/continuous/wall_clock.h"
#include "testing/nativestream/child_process.h"
#include "testing/trust/deployment.h"
#include "testing/trust/lab_deployment.h"

namespace csplinkruntime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Said(const auto& r) { return r ? "ok" : r.error().Message(); }

continuous::WallTime Now() { return continuous::SystemWallClock().Now(); }

base::Bytes LabRootKey() {
  const trust::TestKey root = trust::KeyFor(trust::kLabSeed, trust::kRootKey);
  return base::Bytes(root.public_key.begin(), root.public_key.end());
}

bool AllZero(const std::vector<base::Bytes>& keys) {
  return std::all_of(keys.begin(), keys.end(), [](const base::Bytes& k) {
    return std::all_of(k.begin(), k.end(), [](uint8_t b) { return b == 0; });
  });
}

using testing::LabPortRegistry;

class PackagedReleaseTest : public testing::PackageFixture {
 protected:
  static void SetUpTestSuite() {
    testing::PackageFixture::SetUpTestSuite();
    if (service_ == nullptr) {
      auto started = LabPortRegistry::Start();
      if (!started) why_ = started.error().Message();
      service_ = started.value_or(nullptr);
      if (service_ != nullptr) std::atexit([] { delete std::exchange(service_, nullptr); });
    }
  }

  void SetUp() override {
    testing::PackageFixture::SetUp();
    package_ = fs::path(dir_.path()) / "package";
    fs::copy(TW_LINK_PACKAGE_DIR, package_, fs::copy_options::recursive);
  }

  PackagedReleasePaths Paths() const {
    return {.manifest = package_ / cspproductpackage::kManifestFileName,
            .release = package_ / cspproductpackage::kReleaseFileName,
            .executable = package_ / "TarnwickLink"};
  }

  void ChangeOneByte() {
    std::fstream f(package_ / "TarnwickLink", std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(4096);
    const char c = static_cast<char>(f.get());
    f.seekp(4096);
    f.put(static_cast<char>(c ^ 0x01));
  }

  // A product session on this test's package, with nothing connected.
  std::shared_ptr<ProductSession> Session(std::unique_ptr<LocalPackage> package) {
    return ProductSession::New(
        {.connected = std::make_shared<productConnectedSession>(), .product = std::move(package)});
  }

  inline static LabPortRegistry* service_ = nullptr;
  inline static std::string why_;
  fs::path package_;
};

TEST_F(PackagedReleaseTest, TheLabPackageVerifiesOnlineAndOneChangedByteIsRejected) {
  ASSERT_NE(service_, nullptr) << why_;
  auto loaded = LoadOnlinePackagedProductRelease(base::Context::Background(), Paths());
  ASSERT_TRUE(loaded) << Said(loaded);
  EXPECT_EQ(loaded->release.Product(), "tw-link");
  EXPECT_EQ(loaded->release.MinimumFor("tw-companion"), 1u);
  EXPECT_EQ(loaded->release.MinimumFor("tw-relay"), 1u);
  // The keys are the caller's: the lab root, intact.
  EXPECT_EQ(loaded->keys, std::vector<base::Bytes>{LabRootKey()});

  ChangeOneByte();
  EXPECT_EQ(Said(LoadOnlinePackagedProductRelease(base::Context::Background(), Paths())),
            "product package payload rejected");
}

TEST_F(PackagedReleaseTest, ACancelledContextIsRefusedBeforeAnyExchange) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(Said(LoadOnlinePackagedProductRelease(ctx, Paths())),
            "online package admission cancelled");
}

TEST_F(PackagedReleaseTest, TheWholeIntervalMustLieInsideEveryRootsValidity) {
  auto profile = loadEmbeddedLinkProfile();
  ASSERT_TRUE(profile) << Said(profile);
  auto parsed = cspconnectioninfo::ParseArtifactTrustProfile(*profile);
  ASSERT_TRUE(parsed);
  const uint64_t end_ms = parsed->decode()->Roots[0].NotAfterMS;
  const continuous::WallTime now = Now();
  const continuous::WallTime past_end = *continuous::WallTimeOfMS(end_ms + trust::kDayMS);
  const std::string past_end_error = Said(parsed->ReleasePublicKeysAt(end_ms + trust::kDayMS));
  ASSERT_NE(past_end_error, "ok");

  auto inside = releaseKeysAtInterval(*profile, now, now + 1s);
  ASSERT_TRUE(inside) << Said(inside);
  EXPECT_EQ(*inside, std::vector<base::Bytes>{LabRootKey()});
  EXPECT_EQ(Said(releaseKeysAtInterval(*profile, now, past_end)), past_end_error);

  struct Row {
    const char* name;
    continuous::WallTime lower, upper;
  };
  const Row refused[] = {
      {"zero lower", continuous::WallTime(), now},
      {"zero upper", now, continuous::WallTime()},
      {"before the epoch", continuous::WallTime(-1ms), now},
      {"upper before lower", now, now - 1ns},
  };
  for (const Row& row : refused) {
    EXPECT_EQ(Said(releaseKeysAtInterval(*profile, row.lower, row.upper)),
              "authenticated package-root interval unavailable")
        << row.name;
  }

  // A load at such an interval fails, and so does one whose source moves past the end while the
  // package is read.
  auto fixed = [&](continuous::WallTime lower, continuous::WallTime upper) {
    return [=]() -> base::Result<registryTimeBounds::Bounds> {
      return registryTimeBounds::Bounds{lower, upper};
    };
  };
  EXPECT_EQ(Said(loadPackagedReleaseAtOwner(*profile, fixed(now, past_end), Paths())),
            past_end_error);
  int readings = 0;
  auto moving = [&]() -> base::Result<registryTimeBounds::Bounds> {
    return ++readings == 1 ? registryTimeBounds::Bounds{now, now + 1s}
                           : registryTimeBounds::Bounds{now, past_end};
  };
  EXPECT_EQ(Said(loadPackagedReleaseAtOwner(*profile, moving, Paths())), past_end_error);
  EXPECT_EQ(readings, 2);
  auto held = loadPackagedReleaseAtOwner(*profile, fixed(now, now + 1s), Paths());
  ASSERT_TRUE(held) << Said(held);
  EXPECT_EQ(held->keys, std::vector<base::Bytes>{LabRootKey()});
  EXPECT_EQ(Said(loadPackagedReleaseAtOwner(*profile, nullptr, Paths())),
            "package time owner unavailable");
}

TEST_F(PackagedReleaseTest, AGivenTimeMustBeUsableAndTheKeysUsedAreWiped) {
  for (const continuous::WallTime at :
       {continuous::WallTime(), *linkapi::ParseTime("1969-12-31T23:59:59Z")}) {
    EXPECT_EQ(Said(LoadPackagedProductRelease(Paths(), at)),
              "Link package release clock unavailable");
    EXPECT_EQ(Said(PackagedReleasePublicKeys(at)), "Link package release clock unavailable");
  }
  EXPECT_EQ(Said(LoadPackagedProductRelease(Paths(), *linkapi::ParseTime("2000-01-01T00:00:00Z"))),
            "Link package release roots rejected");
  EXPECT_EQ(Said(LoadPackagedProductRelease(Paths(), Now())), "ok");
  auto keys = PackagedReleasePublicKeys(Now());
  ASSERT_TRUE(keys) << Said(keys);
  EXPECT_EQ(*keys, std::vector<base::Bytes>{LabRootKey()});

  // The list handed to the package check is zero afterwards, whether it verified or not.
  EXPECT_EQ(Said(loadPackageWithKeys(Paths(), *keys)), "ok");
  EXPECT_TRUE(AllZero(*keys));
  EXPECT_EQ(keys->size(), 1u);
  std::vector<base::Bytes> other{base::Bytes(32, 0x42)};
  EXPECT_EQ(Said(loadPackageWithKeys(Paths(), other)), "product package release rejected");
  EXPECT_TRUE(AllZero(other));
}

TEST_F(PackagedReleaseTest, ASessionVerifiesByItsPackageTime) {
  // Far from the roots' validity: only a load that ignores this clock verifies.
  continuous::FakeWallClock far_off(*linkapi::ParseTime("2000-01-01T00:00:00Z"));
  continuous::FakeWallClock local(Now());

  // A package that never bound Registry time verifies by the local clock.
  auto unbound_package = Open();
  ASSERT_TRUE(unbound_package) << Said(unbound_package);
  auto unbound = Session(std::move(*unbound_package));
  EXPECT_EQ(Said(unbound->loadOwnedPackagedReleaseWith(local, Paths())), "ok");
  EXPECT_EQ(Said(unbound->loadOwnedPackagedReleaseWith(far_off, Paths())),
            "Link package release roots rejected");
  EXPECT_EQ(Said(unbound->Close()), "ok");
  EXPECT_EQ(Said(unbound->loadOwnedPackagedReleaseWith(local, Paths())),
            "package time owner unavailable");

  // One that bound it verifies by the Registry's interval, the local clock far off.
  auto bound_package = Open();
  ASSERT_TRUE(bound_package) << Said(bound_package);
  auto registry = std::make_shared<FakeRegistryTimeBounds>();
  registry->Set(Now() - 1s, Now() + 1s);
  ASSERT_EQ(Said((*bound_package)->bindRegistryTime(registry, base::Bytes(32, 0x5a))), "ok");
  auto bound = Session(std::move(*bound_package));
  auto verified = bound->loadOwnedPackagedReleaseWith(far_off, Paths());
  ASSERT_TRUE(verified) << Said(verified);
  EXPECT_EQ(verified->Product(), "tw-link");
  // Its interval, not the clock, decides: an interval past the roots' end fails.
  registry->Set(Now(), *linkapi::ParseTime("2100-01-01T00:00:00Z"));
  EXPECT_NE(Said(bound->loadOwnedPackagedReleaseWith(local, Paths())), "ok");
  EXPECT_EQ(Said(bound->Close()), "ok");
}

TEST_F(PackagedReleaseTest, AHalfBoundPackageHasNoTime) {
  continuous::FakeWallClock local(Now());
  auto registry = std::make_shared<FakeRegistryTimeBounds>();
  registry->Set(Now() - 1s, Now() + 1s);
  EXPECT_EQ(Said(loadPackagedReleaseFromPackageTime(registry, false, local, Paths())),
            "package Registry time unavailable");
  EXPECT_EQ(Said(loadPackagedReleaseFromPackageTime(nullptr, true, local, Paths())),
            "package Registry time unavailable");
  EXPECT_EQ(Said(loadPackagedReleaseFromPackageTime(registry, true, local, Paths())), "ok");
  EXPECT_EQ(Said(loadPackagedReleaseFromPackageTime(nullptr, false, local, Paths())), "ok");
}

}  // namespace
}  // namespace csplinkruntime
