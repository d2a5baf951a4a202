// The link program's package loaders on copies of the package that tw-package writes beside the
// built TarnwickLink: where the files are found from the start path, the local and the Registry
// clock, the admission built from the release, and what a changed package gives. The online
// loader reaches tw-registry-service on the lab deployment's fixed Registry port that the
// embedded texts name.

#include "companion-e2ee/cmd/tw-link/packaged_link.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>

#include "companion-e2ee/cmd/tw-link/products_test_text.h"
#include "companion-e2ee/cspproductpackage/manifest.h"
#include "companion-e2ee/linkapi/records.h"
#include "companion-e2ee/cspproductrelease/test_claims.h"
#include "companion-e2ee/cspproductrelease/verify.h"
#include "streaming-worker/continuous/wall_clock.h"
#include "testing/nativestream/child_process.h"
#include "testing/trust/deployment.h"
#include "testing/trust/lab_deployment.h"

// The process environment that POSIX provides, copied below for the child process.
extern char** environ;

namespace twlinkproducts {
namespace {

using testing::ReadText;
using testing::Said;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Replaces the whole content, because the file is truncated on opening.
void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

continuous::WallTime Now() { return continuous::SystemWallClock().Now(); }

// Derives the lab's root public key from its seed, so the tests compare against a key computed
// apart from the package under test.
base::Bytes LabRootKey() {
  const trust::TestKey root = trust::KeyFor(trust::kLabSeed, trust::kRootKey);
  return base::Bytes(root.public_key.begin(), root.public_key.end());
}

// tw-registry-service on the lab's fixed port with the deployment of the day the build embeds,
// once for the program.
struct LabPortRegistry {
  // Declared before process, so the directory with the child's key and state files is destroyed
  // after the process object.
  nativestream::TempDir dir;
  std::unique_ptr<nativestream::ChildProcess> process;

  // Writes the deployment files, starts the service on them and waits until it listens. A failing
  // step returns null, and the unique_ptr then cleans up what was already made.
  static LabPortRegistry* Start() {
    auto lab = std::make_unique<LabPortRegistry>();
    const std::string out = lab->dir.path() + "/lab";
    if (std::system((std::string(TW_LAB_DEPLOYMENT_EXECUTABLE) + " -out " + out).c_str()) != 0) {
      return nullptr;
    }
    nativestream::ChildOptions child;
    child.argv = {TW_REGISTRY_SERVICE_EXECUTABLE, "-listen", "127.0.0.1:7441", "-audience",
                  ReadText(out + "/" + trust::kLabAudienceFile), "-signing-key",
                  out + "/" + trust::kLabRegistryKeyFile, "-state", lab->dir.path() + "/state.cbor",
                  "-accept-realm", ReadText(out + "/" + trust::kLabRealmFile)};
    // The child's environment is given as an explicit list, so the parent's variables are copied
    // one by one up to the terminating null.
    for (char** e = environ; *e != nullptr; ++e) child.env.emplace_back(*e);
    auto started = nativestream::ChildProcess::Start(child);
    if (!started) return nullptr;
    lab->process = std::move(*started);
    // Waits up to 60 seconds for a complete first line and then requires it to begin with the
    // expected address; rfind with position 0 is a prefix test. Without the wait, a test could
    // connect before the port is open.
    if (!lab->process->WaitForStdout(
            [](const std::string& s) { return s.find('\n') != std::string::npos; }, 60s) ||
        lab->process->Stdout().rfind("listening on 127.0.0.1:7441", 0) != 0) {
      return nullptr;
    }
    // Ownership passes to the caller as a plain pointer.
    return lab.release();
  }
};

// Gives each test its own writable copy of the built package, so that a test may damage files
// without affecting another or the build output.
class PackagedLinkRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    package_ = fs::path(dir_.path()) / "package";
    fs::copy(TW_LINK_PACKAGE_DIR, package_, fs::copy_options::recursive);
  }

  // The plain start: an absolute path to the copied executable, with no start directory.
  linkStart Direct() const { return {.path = (package_ / "TarnwickLink").string()}; }

  // Inverts the lowest bit of one byte, for example 0x41 to 0x40, so the content always differs
  // while the file's size stays the same. The offset must lie inside the file.
  void FlipByte(const fs::path& path, std::streamoff at) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(at);
    const char c = static_cast<char>(f.get());
    // Needed because get moved the position one byte on, and because a file stream requires a seek
    // between reading and writing.
    f.seekp(at);
    f.put(static_cast<char>(c ^ 0x01));
  }

  // Starts the service at the first call and shares it afterwards, as the fixed port allows only
  // one. A failed start leaves the pointer null, so the next call tries again. The exit handler
  // deletes the instance, which no fixture owns.
  static LabPortRegistry* Registry() {
    if (registry_ == nullptr) {
      registry_ = LabPortRegistry::Start();
      if (registry_ != nullptr) std::atexit([] { delete std::exchange(registry_, nullptr); });
    }
    return registry_;
  }

  inline static LabPortRegistry* registry_ = nullptr;
  nativestream::TempDir dir_;
  fs::path package_;
};

TEST_F(PackagedLinkRelease, ThePackageIsFoundBesideTheResolvedExecutable) {
  // A link in another directory whose own directory holds a manifest that does not verify: only
  // the files beside the link's target are read.
  const fs::path elsewhere = fs::path(dir_.path()) / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_symlink(package_ / "TarnwickLink", elsewhere / "TarnwickLink");
  WriteText(elsewhere / cspproductpackage::kManifestFileName, "{}");
  fs::copy_file(package_ / cspproductpackage::kReleaseFileName,
                elsewhere / cspproductpackage::kReleaseFileName);

  // Covers an absolute path, a symbolic link, and relative paths that resolve only against the
  // directory given with them.
  const struct {
    const char* name;
    linkStart start;
  } starts[] = {
      {"absolute", Direct()},
      {"a link in another directory", {.path = (elsewhere / "TarnwickLink").string()}},
      {"./ in the start directory", {.path = "./TarnwickLink", .directory = package_}},
      {"relative to the start directory", {.path = "package/TarnwickLink", .directory = dir_.path()}},
  };
  for (const auto& row : starts) {
    auto executable = locatePackagedExecutable(row.start);
    ASSERT_TRUE(executable) << row.name << ": " << Said(executable);
    // Compared in canonical form, since the temporary directory's own path may contain symbolic
    // links.
    EXPECT_EQ(*executable, fs::canonical(package_ / "TarnwickLink")) << row.name;
    auto release = loadPackagedLinkRelease(Now(), row.start);
    ASSERT_TRUE(release) << row.name << ": " << Said(release);
    EXPECT_EQ(release->Product(), "tw-link") << row.name;
  }
}

TEST_F(PackagedLinkRelease, AStartThatCannotBeResolvedFailsBeforeAnyFileIsRead) {
  // The link's target is its own name, so following it never reaches a file.
  fs::create_symlink("loop", package_ / "loop");
  const struct {
    const char* name;
    linkStart start;
    const char* error;
  } rows[] = {
      {"empty", {.path = ""}, "TW Link package location unavailable"},
      {"relative without a start directory", {.path = "./TarnwickLink"},
       "TW Link package location unavailable"},
      {"only ./", {.path = "./", .directory = package_}, "TW Link package location unavailable"},
      {"missing", {.path = (package_ / "absent").string()}, "TW Link package executable unavailable"},
      {"a link loop", {.path = (package_ / "loop").string()},
       "TW Link package executable unavailable"},
  };
  // The loaders must report the same error as the locator. The online loader needs no running
  // Registry here, because it fails before it would ask for the time. The first three rows yield
  // no usable path; the last two yield a path that leads to no file.
  for (const auto& row : rows) {
    EXPECT_EQ(Said(locatePackagedExecutable(row.start)), row.error) << row.name;
    EXPECT_EQ(Said(loadPackagedLinkRelease(Now(), row.start)), row.error) << row.name;
    EXPECT_EQ(Said(loadPackagedLinkAdmission(Now(), row.start)), row.error) << row.name;
    EXPECT_EQ(Said(loadOnlinePackagedLink(base::Context::Background(), row.start)), row.error)
        << row.name;
  }
}

TEST_F(PackagedLinkRelease, OfflineTheLocalTimeDecides) {
  auto admission = loadPackagedLinkAdmission(Now(), Direct());
  ASSERT_TRUE(admission) << Said(admission);
  EXPECT_EQ(admission->LocalProduct(), "tw-link");
  EXPECT_EQ(admission->keys, std::vector<base::Bytes>{LabRootKey()});

  // A date on which the release roots do not hold, though the package itself is unchanged; only
  // the time passed in differs from the accepted call above.
  const continuous::WallTime outside = *linkapi::ParseTime("2000-01-01T00:00:00Z");
  EXPECT_EQ(Said(loadPackagedLinkRelease(outside, Direct())), "Link package release roots rejected");
  EXPECT_EQ(Said(loadPackagedLinkAdmission(outside, Direct())),
            "Link package release roots rejected");
  // A default WallTime is refused as a missing clock, with an error distinct from that of a real
  // time outside the validity.
  EXPECT_EQ(Said(loadPackagedLinkAdmission(continuous::WallTime(), Direct())),
            "Link package release clock unavailable");
}

// Calls the loader without a time argument, so the time has to come from the service.
TEST_F(PackagedLinkRelease, OnlineTheRegistryTimeDecides) {
  ASSERT_NE(Registry(), nullptr) << "tw-registry-service did not start on the lab port";
  auto online = loadOnlinePackagedLink(base::Context::Background(), Direct());
  ASSERT_TRUE(online) << Said(online);
  EXPECT_EQ(online->release.Product(), "tw-link");
  EXPECT_EQ(online->admission.LocalProduct(), "tw-link");
  EXPECT_EQ(online->admission.keys, std::vector<base::Bytes>{LabRootKey()});
  // The admission must be built from the very release that is returned with it, down to the
  // envelope's bytes.
  EXPECT_EQ(online->admission.local.EnvelopeBytes(), online->release.EnvelopeBytes());

  // The context is cancelled before the call while the service is still up, so the error can come
  // only from the cancellation.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(Said(loadOnlinePackagedLink(ctx, Direct())), "online package admission cancelled");
}

// The claim is properly signed and passes Verify, so its product "tw-mobile" is what the admission
// refuses.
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
  // The vector still has its one entry, but the 32 bytes are now zero: the call clears the
  // caller's keys on rejection too.
  EXPECT_EQ(keys, std::vector<base::Bytes>{base::Bytes(32, 0)});
}

// Each row changes one file. A changed executable fails as payload, a changed claim or manifest as
// release, so the error tells which check caught it.
TEST_F(PackagedLinkRelease, AChangedPackageIsRejected) {
  const struct {
    const char* name;
    std::function<void()> change;
    const char* error;
  } rows[] = {
      {"a byte of the executable", [&] { FlipByte(package_ / "TarnwickLink", 4096); },
       "product package payload rejected"},
      {"a byte of the claim",
       [&] {
         const fs::path claim = package_ / cspproductpackage::kReleaseFileName;
         // Hits the middle of the file, whatever its size: byte 300 of a 600-byte claim.
         FlipByte(claim, static_cast<std::streamoff>(fs::file_size(claim) / 2));
       },
       "product package release rejected"},
      {"a blank added to the manifest",
       [&] {
         const fs::path manifest = package_ / cspproductpackage::kManifestFileName;
         // A trailing blank leaves the JSON's meaning alone, so this shows that the manifest's
         // exact bytes are checked and not just its values.
         WriteText(manifest, ReadText(manifest) + " ");
       },
       "product package release rejected"},
  };
  for (const auto& row : rows) {
    // Restores the package before each row, so that a row's error comes from its own change alone.
    // The old copy has to go first, because fs::copy without an overwrite option fails on existing
    // files.
    fs::remove_all(package_);
    fs::copy(TW_LINK_PACKAGE_DIR, package_, fs::copy_options::recursive);
    row.change();
    EXPECT_EQ(Said(loadPackagedLinkRelease(Now(), Direct())), row.error) << row.name;
    EXPECT_EQ(Said(loadPackagedLinkAdmission(Now(), Direct())), row.error) << row.name;
  }
}

}  // namespace
}  // namespace twlinkproducts
