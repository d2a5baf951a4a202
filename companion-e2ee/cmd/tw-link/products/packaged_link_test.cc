// The link program's package loaders on copies of the package that tw-package writes beside the
// built TarnwickLink: where the files are found from the start path, the local and the Registry
// clock, the admission built from the release, and what a changed package gives. The online
// loader reaches tw-registry-service on the lab deployment's fixed Registry port that the
// embedded texts name.

#include "companion-e2ee/cmd/tw-link/products/packaged_link.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>

#include "companion-e2ee/cmd/tw-link/products/product_routes.h"
#include "companion-e2ee/cmd/tw-link/products/products_test_text.h"
#include "companion-e2ee/cspproductpackage/manifest.h"
#include "companion-e2ee/cspproductrelease/test_claims.h"
#include "companion-e2ee/cspproductrelease/verify.h"
#include "companion-e2ee/linkapi/records.h"
#include "streaming-worker/continuous/wall_clock.h"
#include "testing/nativestream/child_process.h"
#include "testing/trust/deployment.h"

namespace twlinkproducts {
namespace {

using testing::ReadText;
using testing::Said;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The temporary stream closes at the end of the statement, so the text is in the file before the
// next step reads it.
void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

continuous::WallTime Now() { return continuous::SystemWallClock().Now(); }

// The public half of the root key derived from the fixed lab seed. The admission tests expect it
// as the one key in the list.
base::Bytes LabRootKey() {
  const trust::TestKey root = trust::KeyFor(trust::kLabSeed, trust::kRootKey);
  return base::Bytes(root.public_key.begin(), root.public_key.end());
}

using csplinkruntime::testing::LabPortRegistry;

// Each test gets its own copy of the built package in a temporary directory, so it can damage
// files without touching the build output or another test.
class PackagedLinkRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    package_ = fs::path(dir_.path()) / "package";
    fs::copy(TW_LINK_PACKAGE_DIR, package_, fs::copy_options::recursive);
  }

  linkStart Direct() const { return {.path = (package_ / "TarnwickLink").string()}; }

  // Inverts the lowest bit of one byte, for example 0x41 to 0x40, so the content changes and the
  // length does not. The second seek is needed because get() has moved the position on, and
  // because a file stream needs a seek between reading and writing.
  void FlipByte(const fs::path& path, std::streamoff at) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(at);
    const char c = static_cast<char>(f.get());
    f.seekp(at);
    f.put(static_cast<char>(c ^ 0x01));
  }

  static const base::Result<LabPortRegistry*>& Registry() { return testing::LabRegistryOnce(); }

  nativestream::TempDir dir_;
  fs::path package_;
};

// Four ways to start the program have to give one executable. The last row joins
// "package/TarnwickLink" to the temporary directory and so reaches the same file as the absolute
// path.
TEST_F(PackagedLinkRelease, ThePackageIsFoundBesideTheResolvedExecutable) {
  // A link in another directory whose own directory holds a manifest that does not verify: only
  // the files beside the link's target are read.
  const fs::path elsewhere = fs::path(dir_.path()) / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_symlink(package_ / "TarnwickLink", elsewhere / "TarnwickLink");
  // If the loader looked beside the link instead of its target, this manifest would make the
  // second row fail.
  WriteText(elsewhere / cspproductpackage::kManifestFileName, "{}");
  fs::copy_file(package_ / cspproductpackage::kReleaseFileName,
                elsewhere / cspproductpackage::kReleaseFileName);

  const struct {
    const char* name;
    linkStart start;
  } starts[] = {
      {"absolute", Direct()},
      {"a link in another directory", {.path = (elsewhere / "TarnwickLink").string()}},
      {"./ in the start directory", {.path = "./TarnwickLink", .directory = package_}},
      {"relative to the start directory",
       {.path = "package/TarnwickLink", .directory = dir_.path()}},
  };
  for (const auto& row : starts) {
    auto executable = locatePackagedExecutable(row.start);
    ASSERT_TRUE(executable) << row.name << ": " << Said(executable);
    // The expected path is made canonical too, since the temporary directory may itself be reached
    // through a link.
    EXPECT_EQ(*executable, fs::canonical(package_ / "TarnwickLink")) << row.name;
    auto release = loadPackagedLinkRelease(Now(), row.start);
    ASSERT_TRUE(release) << row.name << ": " << Said(release);
    EXPECT_EQ(release->Product(), "tw-link") << row.name;
  }
}

// All three loaders have to return the very error of locatePackagedExecutable, which shows that
// they resolve the start before doing anything else. A path that cannot be formed gives the
// location error, and one that is formed but does not resolve gives the executable error.
TEST_F(PackagedLinkRelease, AStartThatCannotBeResolvedFailsBeforeAnyFileIsRead) {
  // The link's target is its own name, relative to its directory, so following it never ends and
  // canonical() reports an error.
  fs::create_symlink("loop", package_ / "loop");
  const struct {
    const char* name;
    linkStart start;
    const char* error;
  } rows[] = {
      {"empty", {.path = ""}, "TW Link package location unavailable"},
      {"relative without a start directory",
       {.path = "./TarnwickLink"},
       "TW Link package location unavailable"},
      {"only ./", {.path = "./", .directory = package_}, "TW Link package location unavailable"},
      {"missing",
       {.path = (package_ / "absent").string()},
       "TW Link package executable unavailable"},
      {"a link loop",
       {.path = (package_ / "loop").string()},
       "TW Link package executable unavailable"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(Said(locatePackagedExecutable(row.start)), row.error) << row.name;
    EXPECT_EQ(Said(loadPackagedLinkRelease(Now(), row.start)), row.error) << row.name;
    EXPECT_EQ(Said(loadPackagedLinkAdmission(Now(), row.start)), row.error) << row.name;
    // No Registry is started for this test: the online loader fails on the path before it needs
    // one.
    EXPECT_EQ(Said(loadOnlinePackagedLink(base::Context::Background(), row.start)), row.error)
        << row.name;
  }
}

// The same unchanged package passes or fails by the given time alone.
TEST_F(PackagedLinkRelease, OfflineTheLocalTimeDecides) {
  auto admission = loadPackagedLinkAdmission(Now(), Direct());
  ASSERT_TRUE(admission) << Said(admission);
  EXPECT_EQ(admission->LocalProduct(), "tw-link");
  EXPECT_EQ(admission->keys, std::vector<base::Bytes>{LabRootKey()});

  // Both loaders give the same text for this time because the admission loader verifies the
  // release before it asks for the keys.
  const continuous::WallTime outside = *linkapi::ParseTime("2000-01-01T00:00:00Z");
  EXPECT_EQ(Said(loadPackagedLinkRelease(outside, Direct())),
            "Link package release roots rejected");
  EXPECT_EQ(Said(loadPackagedLinkAdmission(outside, Direct())),
            "Link package release roots rejected");
  // A default WallTime is refused as a missing clock, with its own error, and not treated as a
  // very early date.
  EXPECT_EQ(Said(loadPackagedLinkAdmission(continuous::WallTime(), Direct())),
            "Link package release clock unavailable");
}

TEST_F(PackagedLinkRelease, OnlineTheRegistryTimeDecides) {
  ASSERT_TRUE(Registry()) << Said(Registry());
  auto online = loadOnlinePackagedLink(base::Context::Background(), Direct());
  ASSERT_TRUE(online) << Said(online);
  EXPECT_EQ(online->release.Product(), "tw-link");
  EXPECT_EQ(online->admission.LocalProduct(), "tw-link");
  EXPECT_EQ(online->admission.keys, std::vector<base::Bytes>{LabRootKey()});
  // Equal envelopes show that the admission was built from the same release that is returned
  // beside it.
  EXPECT_EQ(online->admission.local.EnvelopeBytes(), online->release.EnvelopeBytes());

  // The context is cancelled before the call, so the package is good and the cancellation alone
  // causes the failure.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(Said(loadOnlinePackagedLink(ctx, Direct())), "online package admission cancelled");
}

// The release verifies under its own key, so the refusal comes from its product, "tw-mobile", and
// not from a bad signature.
TEST_F(PackagedLinkRelease, AReleaseOfAnotherProductIsNoLinkAdmission) {
  const auto key = cspproductrelease::testing::ReleaseKey::FromByte(7);
  const base::Bytes digest(32, 0x11);
  auto verified = cspproductrelease::Verify(
      cspproductrelease::testing::SignBody(
          cspproductrelease::testing::NewBody("tw-mobile", 3, digest, key), key),
      key.public_key);
  ASSERT_TRUE(verified) << Said(verified);
  std::vector<base::Bytes> keys{key.public_key};
  EXPECT_EQ(Said(admitPackagedRelease(keys, *verified)), "Link product admission role rejected");
  // The keys are wiped although the admission failed. The list keeps its one entry of 32 bytes,
  // now all zero.
  EXPECT_EQ(keys, std::vector<base::Bytes>{base::Bytes(32, 0)});
}

// Every change has to stop both offline loaders and all three routes with the same cause.
TEST_F(PackagedLinkRelease, AChangedPackageIsRejectedBeforeAnyRouteConnects) {
  const struct {
    const char* name;
    std::function<void()> change;
    const char* error;
  } rows[] = {
      {"a byte of the executable", [&] { FlipByte(package_ / "TarnwickLink", 4096); },
       "product package payload rejected"},
      {"a byte of the claim",
       [&] {
         // The offset is half the file size, for example 500 in a file of 1000 bytes, so it lies
         // inside the claim whatever its length.
         const fs::path claim = package_ / cspproductpackage::kReleaseFileName;
         FlipByte(claim, static_cast<std::streamoff>(fs::file_size(claim) / 2));
       },
       "product package release rejected"},
      {"a blank added to the manifest",
       [&] {
         const fs::path manifest = package_ / cspproductpackage::kManifestFileName;
         // The old text is read in full before WriteText truncates the file. One trailing blank is
         // enough for rejection, so the manifest has to match to the byte.
         WriteText(manifest, ReadText(manifest) + " ");
       },
       "product package release rejected"},
  };
  // Each route loads this package and words the failure as its own, before anything is sent.
  ASSERT_TRUE(Registry()) << Said(Registry());
  // The default seams are kept except for the loaders, which are pointed at this test's package,
  // and the two connect steps, which are replaced by stubs.
  productRouteSeams seams = defaultProductRouteSeams();
  seams.loadOnline = [&](const base::Context& ctx) {
    return loadOnlinePackagedLink(ctx, Direct());
  };
  seams.loadAdmission = [&](continuous::WallTime at) {
    return loadPackagedLinkAdmission(at, Direct());
  };
  seams.loadRelease = [&](continuous::WallTime at) {
    return loadPackagedLinkRelease(at, Direct());
  };
  // Set by either stub. A stub also fails with "connected", so a route that got that far would
  // show up in its error text as well as in this flag.
  bool connected = false;
  seams.connect = [&](const base::Context&, csplinkruntime::ProductConnectConfig)
      -> base::Result<std::shared_ptr<csplinkruntime::ProductSession>> {
    connected = true;
    return base::Fail("connected");
  };
  seams.connectLAN = [&](const base::Context&, csplinkruntime::ProductLANConnectConfig)
      -> base::Result<std::shared_ptr<csplinkruntime::ProductSession>> {
    connected = true;
    return base::Fail("connected");
  };
  // The base request has no address, which makes it the connection by ID; the copies below add an
  // address for the other routes.
  const productRouteRequest request{
      .computerID = "123456789",
      .accessCode = base::Bytes{'c', 'o', 'd', 'e'},
      .passphrase = base::Bytes(15, 'p'),
      .agentDisplayName = "Tarnwick Link",
      .compare = [](const csplinkruntime::ProductComparisonPrompt&)
          -> base::Result<cspjoinruntime::CodeReview> { return cspjoinruntime::CodeReview{}; },
      .onSession = [](const auto&) { return base::Ok(); }};
  for (const auto& row : rows) {
    // The package is removed and copied afresh so that each row carries only its own change.
    // Without the removal, the copy would fail on files that already exist.
    fs::remove_all(package_);
    fs::copy(TW_LINK_PACKAGE_DIR, package_, fs::copy_options::recursive);
    row.change();
    EXPECT_EQ(Said(loadPackagedLinkRelease(Now(), Direct())), row.error) << row.name;
    EXPECT_EQ(Said(loadPackagedLinkAdmission(Now(), Direct())), row.error) << row.name;
    // For the first row this gives "Companion product admission: product package payload
    // rejected".
    const std::string worded = std::string("Companion product admission: ") + row.error;
    productRouteRequest by_invitation = request;
    by_invitation.address = "relay.example:7000";
    productRouteRequest on_lan = request;
    on_lan.address = "lan.example";
    EXPECT_EQ(Said(connectProductByAccessWith(base::Context::Background(), request, seams)), worded)
        << row.name << " by ID";
    EXPECT_EQ(Said(connectProductByAccessWith(base::Context::Background(), by_invitation, seams)),
              worded)
        << row.name << " by invitation";
    EXPECT_EQ(Said(connectProductByLANWith(base::Context::Background(), on_lan, seams)), worded)
        << row.name << " on the LAN";
  }
  // Checked once after the loop, it covers all nine route calls, three for each of three changes.
  EXPECT_FALSE(connected);
}

}  // namespace
}  // namespace twlinkproducts
