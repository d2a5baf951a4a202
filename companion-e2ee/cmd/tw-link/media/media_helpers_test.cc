// The media helpers found and verified in a signed test package, the children's environment and
// the viewer's application bundle.
#include "companion-e2ee/cmd/tw-link/media/media_helpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "base/primitives/hash.h"
#include "companion-e2ee/cmd/tw-link/media/explorer_archive.h"
#include "companion-e2ee/cmd/tw-link/media/media_file_digest.h"
#include "companion-e2ee/cspapplication/media_signal.h"
#include "companion-e2ee/csplinkruntime/packaged_release.h"
#include "companion-e2ee/cspproductpackage/package.h"
#include "companion-e2ee/cspproductpackage/test_package.h"
#include "testing/nativestream/child_process.h"
#include "testing/scale/scale.h"
#include "testing/trust/deployment.h"
#include "testing/trust/lab_deployment.h"

namespace twlink {
namespace {

namespace fs = std::filesystem;
using cspproductpackage::testing::TestPackage;

// The five media helpers, followed by two files that belong to the package but that the lookup
// must refuse.
const std::vector<std::string> kHelpers = {
    "tw-stream-receiver", "tw-native-view",       "tw-stream-control", "tw-stream-webdav",
    "tw-webdav-mount",    "tw-file-explorer.zip", "TWFileService"};

// Names of the viewer bundles now in the temporary directory. Tests compare the list before and
// after to show that nothing is left behind; it is sorted because directory iteration has no fixed
// order. Another process making bundles at the same time would disturb the comparison.
std::vector<std::string> OwnerDirectories() {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(kNativeMediaPrefix)) found.push_back(name);
  }
  std::sort(found.begin(), found.end());
  return found;
}

class MediaHelperResolver : public ::testing::Test {
 protected:
  void SetUp() override { Package(kHelpers); }

  // The link program and `names` (each a small script), listed and signed.
  void Package(const std::vector<std::string>& names) {
    TestPackage::Fill(package_);
    std::vector<std::string> listed = {std::string(TestPackage::kExecutable)};
    for (const std::string& name : names) {
      // Files already in place keep their contents. The explorer archive is one: a test expects 22
      // bytes, while the script text for that name would have 33.
      if (!fs::exists(package_.Path(name))) package_.WriteFile(name, "#!/bin/sh\n# " + name + "\n");
      listed.push_back(name);
    }
    Sign(listed);
  }
  // Takes the names by value, since it sorts them. Tests call it again with `listed_` after
  // changing a file, so that the manifest lists the new bytes.
  void Sign(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    std::vector<cspproductpackage::ManifestFile> files;
    for (const std::string& name : names) files.push_back(package_.EntryFor(name));
    // The number rises with each signing, starting at 1, so a package signed again carries a newer
    // release than the one before.
    package_.WriteManifestAndRelease("tw-link", files, ++release_);
    listed_ = names;
  }

  base::Result<packagedMediaLookup> Resolver(std::string_view report, const fs::path& start = "/") {
    // The loader captures the fixture to count its calls, so no lookup may outlive the test.
    // Making the resolver already counts one load.
    return packagedMediaResolverAt(
        base::Context::Background(), report, start,
        [this, keys = package_.Keys()](const csplinkruntime::PackagedReleasePaths& paths) {
          ++loads_;
          return cspproductpackage::LoadContext(base::Context::Background(), paths.manifest,
                                                paths.release, paths.executable, "tw-link", keys);
        },
        &refresh_);
  }
  // Every call makes a new refresh and replaces `refresh_`. A failure is reported by EXPECT,
  // because ASSERT cannot be used in a function that returns a value; the empty lookup returned
  // then refuses every name.
  packagedMediaLookup Lookup() {
    base::Result<packagedMediaLookup> lookup = Resolver(package_.ExecutablePath().string());
    EXPECT_TRUE(lookup) << lookup.error().Message();
    return lookup ? *lookup : packagedMediaLookup();
  }

  TestPackage package_;
  uint64_t release_ = 0;
  std::vector<std::string> listed_;
  std::shared_ptr<const mediaPackageRefresh> refresh_;
  int loads_ = 0;  // loads of the release, each of which hashes every packaged file
};

TEST_F(MediaHelperResolver, OnlyTheFiveHelpersAreFoundAndEachLookupVerifiesAgain) {
  packagedMediaLookup lookup = Lookup();
  const base::Context ctx = base::Context::Background();
  for (std::string_view name :
       {kStreamReceiver, kNativeView, kStreamControl, kStreamWebdav, kWebdavMount}) {
    base::Result<fs::path> path = lookup(ctx, name);
    ASSERT_TRUE(path) << name << ": " << path.error().Message();
    EXPECT_EQ(*path, fs::canonical(package_.Path(name)));
  }
  // Declared in the manifest, but no media helper; among helpers, it refuses the whole lookup.
  for (std::string_view name : {"TWFileService", "tw-file-explorer.zip", "TarnwickLink", ""}) {
    base::Result<fs::path> refused = lookup(ctx, name);
    ASSERT_FALSE(refused) << name;
    EXPECT_TRUE(base::Is(refused.error(), cspapplication::ErrMediaSignaling));
    // A valid helper beside the refused name shows that the list is taken whole or not at all.
    const std::string_view names[] = {kStreamReceiver, name};
    EXPECT_FALSE(lookup(ctx, names)) << name;
  }
  mediaDigest digest{};
  // The archive is read through the refresh, which accepts any file of the manifest; the list of
  // five names applies to the lookup alone.
  base::Result<base::Bytes> archive = refresh_->read(ctx, "tw-file-explorer.zip", &digest);
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->size(), 22u);
  EXPECT_EQ(digest, primitives::Sha256(*archive));
  EXPECT_TRUE(refresh_->unchanged(ctx, "tw-file-explorer.zip", digest));
  EXPECT_FALSE(refresh_->unchanged(ctx, "tw-file-explorer.zip", mediaDigest{}));
  // Changed on disk, and then signed again: the package verifies, but with other bytes.
  package_.WriteFile("tw-file-explorer.zip", "another archive");
  // The bytes on disk no longer fit the signed manifest, so the load itself fails before any
  // digest is compared.
  EXPECT_FALSE(refresh_->unchanged(ctx, "tw-file-explorer.zip", digest));
  EXPECT_FALSE(refresh_->read(ctx, "tw-file-explorer.zip"));
  Sign(listed_);
  // Now the load succeeds and the comparison refuses, because `digest` belongs to the earlier
  // archive. The read below has no earlier digest to hold to and takes the new bytes.
  EXPECT_FALSE(refresh_->unchanged(ctx, "tw-file-explorer.zip", digest));
  EXPECT_TRUE(refresh_->read(ctx, "tw-file-explorer.zip"));

  // A helper changed on disk, and then the link program itself, even under a release that lists
  // the new bytes: the running program is no longer the one the refresh was made for.
  package_.WriteFile("tw-stream-control", "changed");
  EXPECT_FALSE(lookup(ctx, kStreamControl));
  Sign(listed_);
  // A helper may change under a new release, since only the executable's digest is pinned at
  // creation.
  EXPECT_TRUE(lookup(ctx, kStreamControl));
  package_.WriteFile(TestPackage::kExecutable, "#!/bin/sh\necho another link\n");
  Sign(listed_);
  EXPECT_FALSE(lookup(ctx, kStreamReceiver));
  EXPECT_TRUE(Lookup()(ctx, kStreamReceiver));  // a new refresh takes the new program
}

TEST_F(MediaHelperResolver, ThePackageIsTheRealExecutablesDirectory) {
  const base::Context ctx = base::Context::Background();
  // The leading "./" is dropped and the rest joined to the package directory, which stands in for
  // the working directory of a program started by a relative path.
  base::Result<packagedMediaLookup> relative =
      Resolver("./" + std::string(TestPackage::kExecutable), package_.directory());
  ASSERT_TRUE(relative) << relative.error().Message();
  EXPECT_TRUE((*relative)(ctx, kStreamReceiver));

  // The link lies one level above the package, so a resolver that did not follow it would look for
  // the manifest in the wrong directory.
  const fs::path elsewhere =
      package_.directory().parent_path() / (package_.directory().filename().string() + "-link");
  fs::create_symlink(package_.ExecutablePath(), elsewhere);
  base::Result<packagedMediaLookup> linked = Resolver(elsewhere.string());
  // The link can go before the lookup is used, because the refresh holds the canonical path and
  // not the one reported.
  fs::remove(elsewhere);
  ASSERT_TRUE(linked);
  // A refused lookup becomes an empty path here, which fails the comparison without touching a
  // missing value.
  EXPECT_EQ((*linked)(ctx, kNativeView).value_or(""),
            fs::canonical(package_.Path("tw-native-view")));

  // The empty report is refused by an explicit test, the missing file because canonical cannot
  // resolve it.
  EXPECT_FALSE(Resolver(""));
  EXPECT_FALSE(Resolver(package_.Path("missing").string()));
}

TEST(MediaEnvironment, TwEntriesNeverReachAChild) {
  // The entries sit on both sides of the rule: "TW=1" is too short and "TWX=2" has no underscore
  // in third place, so both stay; "TW_=" has a name of just the prefix and goes, as does "Tw_x",
  // which has no "=". An empty name, as in "=odd", stays.
  const std::vector<std::string> parent = {
      "TW=1", "tw_Lab_Token=secret", "PATH=/bin", "TW_=", "TWX=2",
      "Tw_x", "TW_LAB_TOKEN=s",      "HOME=/h",   "=odd"};
  EXPECT_EQ(productMediaEnvironment(parent),
            (std::vector<std::string>{"TW=1", "PATH=/bin", "TWX=2", "HOME=/h", "=odd"}));
  // A parent with nothing but such entries gives an empty environment, not an error.
  EXPECT_TRUE(productMediaEnvironment(std::vector<std::string>{"TW_A=1"}).empty());
}

// Gives the bundle tests a suite name of their own on top of the same signed package.
class NativeMediaBundle : public MediaHelperResolver {};

TEST_F(NativeMediaBundle, TheViewerRunsFromAPrivateBundleWithTheBuiltInInfoPlist) {
  const std::vector<std::string> before = OwnerDirectories();
  const fs::path viewer = package_.Path("tw-native-view");
  auto bundle = nativeMediaBundle::prepareNativeMediaBundle(viewer);
  ASSERT_TRUE(bundle) << bundle.error().Message();
  const fs::path root = (*bundle)->root();
  EXPECT_TRUE(root.filename().string().starts_with("tw-native-media-owner-"));
  EXPECT_EQ((*bundle)->executable(), root / "TW Stream.app/Contents/MacOS/tw-native-view");
  struct Mode {
    fs::path path;
    mode_t mode;
  };
  // These modes hold owner bits only, so a usual umask such as 022 takes nothing away and the
  // values can be compared exactly.
  for (const Mode& m :
       {Mode{root, 0700}, Mode{root / "TW Stream.app", 0700},
        Mode{root / "TW Stream.app/Contents", 0700},
        Mode{root / "TW Stream.app/Contents/MacOS", 0700}, Mode{(*bundle)->executable(), 0700},
        Mode{root / "TW Stream.app/Contents/Info.plist", 0600}}) {
    struct stat st;
    ASSERT_EQ(::lstat(m.path.c_str(), &st), 0) << m.path;
    // The mask keeps the set-user, set-group and sticky bits as well, so an unexpected one of
    // those would also fail.
    EXPECT_EQ(st.st_mode & 07777, m.mode) << m.path;
  }
  std::ifstream in(root / "TW Stream.app/Contents/Info.plist", std::ios::binary);
  const std::string plist{std::istreambuf_iterator<char>(in), {}};
  // The text is written out in full instead of using kNativeMediaInfoPlist, so a change to the
  // constant has to be repeated here on purpose.
  EXPECT_EQ(plist,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\"><dict>\n"
            "<key>CFBundleIdentifier</key><string>invalid.tarnwick.link.stream-viewer</string>\n"
            "<key>CFBundleName</key><string>TW Stream</string>\n"
            "<key>CFBundleDisplayName</key><string>TW Stream</string>\n"
            "<key>CFBundleExecutable</key><string>tw-native-view</string>\n"
            "<key>CFBundlePackageType</key><string>APPL</string>\n"
            "<key>CFBundleVersion</key><string>1</string>\n"
            "<key>NSHighResolutionCapable</key><true/>\n"
            "</dict></plist>\n");
  // Must run before the close, since it reads the files again. The second close, and later the
  // destructor's, find the work done and do nothing.
  EXPECT_TRUE((*bundle)->matches(viewer));
  (*bundle)->close();
  (*bundle)->close();
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(OwnerDirectories(), before);
}

// The viewer bound: at 64 MiB with the real bounds, else at a lowered one that the same code
// takes as its limit.
TEST_F(NativeMediaBundle, TheViewerIsOneToTheBoundBytesAndARegularFile) {
  const uint64_t bound = scale::RealBounds() ? kMaxNativeViewer : 4096;
  const std::vector<std::string> before = OwnerDirectories();
  struct Case {
    std::string contents;
    bool accepted;
  };
  // With the lowered bound this means 4096 bytes accepted, 4097 refused and 0 refused, so both
  // ends of the range are covered.
  for (const Case& c : {Case{std::string(bound, 'v'), true},
                        Case{std::string(bound + 1, 'v'), false}, Case{"", false}}) {
    // This file is never listed or signed: preparing a bundle looks at the path it is given and
    // does not consult the package.
    package_.WriteFile("viewer", c.contents);
    // The bundle is destroyed at the end of each round, which removes its directory; the
    // comparison at the end of the test relies on that.
    auto bundle = nativeMediaBundle::prepareNativeMediaBundle(package_.Path("viewer"), bound);
    EXPECT_EQ(bundle.has_value(), c.accepted) << c.contents.size();
  }
  // The target is a good viewer, so the refusal comes from the link alone. The directory after it
  // is refused for not being a regular file.
  fs::create_symlink(package_.Path("tw-native-view"), package_.Path("linked"));
  EXPECT_FALSE(nativeMediaBundle::prepareNativeMediaBundle(package_.Path("linked")));
  EXPECT_FALSE(nativeMediaBundle::prepareNativeMediaBundle(package_.directory()));
  EXPECT_EQ(OwnerDirectories(), before);
}

TEST_F(NativeMediaBundle, TheReceiverStartsWithTheBundlesViewerAndAGuard) {
  const base::Context ctx = base::Context::Background();
  const std::vector<std::string> before = OwnerDirectories();
  packagedMediaLookup lookup = Lookup();
  // The start and each guard verify the package once for all four helpers.
  const int loads = loads_;
  base::Result<mediaReceiverStart> start = prepareMediaReceiverStart(ctx, lookup);
  ASSERT_TRUE(start) << start.error().Message();
  // Four helpers, one load: asking for them one by one would have added four.
  EXPECT_EQ(loads_, loads + 1);
  ASSERT_EQ(start->arguments.size(), 3u);
  EXPECT_EQ(start->arguments[0], "-private-worker");
  EXPECT_EQ(start->arguments[1], "-native-view");
  const fs::path viewer = start->arguments[2];
  EXPECT_TRUE(viewer.is_absolute());
  // Four steps up from the program: MacOS, Contents, the .app directory and then the bundle's
  // root, whose name carries the prefix.
  EXPECT_TRUE(viewer.parent_path()
                  .parent_path()
                  .parent_path()
                  .parent_path()
                  .filename()
                  .string()
                  .starts_with("tw-native-media-owner-"));
  // The expected ending has 29 characters: 14 for "/TW Stream.app", 9 for "/Contents" and 6 for
  // "/MacOS".
  EXPECT_EQ(viewer.parent_path().string().substr(viewer.parent_path().string().size() - 29),
            "/TW Stream.app/Contents/MacOS");
  EXPECT_EQ(start->environment, productMediaEnvironment());
  EXPECT_TRUE(start->guard(ctx, lookup));
  EXPECT_EQ(loads_, loads + 2);

  // The copy, the Info.plist and the running link program each make the next start refuse.
  const fs::path plist = viewer.parent_path().parent_path() / "Info.plist";
  // The packaged viewer holds the same bytes as the bundle's copy, so it can serve to restore the
  // copy further down.
  std::string kept = package_.ReadFile("tw-native-view");
  ::chmod(plist.c_str(), 0600);
  // One added space exceeds the read limit of the Info.plist check, so that file yields no digest
  // at all.
  std::ofstream(plist, std::ios::app) << " ";
  EXPECT_FALSE(start->guard(ctx, lookup));
  // Writing the old text back is enough for the guard to pass again: it compares contents, not
  // times or file identity.
  std::ofstream(plist, std::ios::trunc) << kNativeMediaInfoPlist;
  EXPECT_TRUE(start->guard(ctx, lookup));
  // The packaged viewer is untouched here, so the refusal comes from the bundle's copy alone.
  std::ofstream(viewer, std::ios::app) << "x";
  EXPECT_FALSE(start->guard(ctx, lookup));
  std::ofstream(viewer, std::ios::trunc) << kept;
  EXPECT_TRUE(start->guard(ctx, lookup));
  package_.WriteFile(TestPackage::kExecutable, "#!/bin/sh\necho replaced\n");
  Sign(listed_);
  // The package is validly signed again, but the lookup still has the earlier executable pinned
  // and refuses. Nothing restores the program, so this case has to come last.
  EXPECT_FALSE(start->guard(ctx, lookup));

  // Closed while `start` still exists; otherwise its directory would be there until the end of the
  // test and the lists would differ.
  start->bundle->close();
  EXPECT_EQ(OwnerDirectories(), before);
}

TEST_F(NativeMediaBundle, NoMountHelperNoReceiver) {
  const std::vector<std::string> before = OwnerDirectories();
  // SetUp has already written all the helpers, so the mount program is still on disk. It is just
  // no longer in the signed list, and that is enough to refuse the start.
  Package({"tw-stream-receiver", "tw-native-view", "tw-stream-webdav"});
  base::Result<mediaReceiverStart> start =
      prepareMediaReceiverStart(base::Context::Background(), Lookup());
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().Message(), "media signaling rejected");
  // The lookup comes before the bundle is made, so a refusal at that point creates no directory.
  EXPECT_EQ(OwnerDirectories(), before);
}

// The resolver of a package that the lab's packaging tool signed with the lab's root key. With
// `once`, the package is verified by the first load only and later loads give the same release:
// every load of the build's package hashes half a gigabyte of sanitized programs.
base::Result<packagedMediaLookup> LabResolver(const fs::path& executable,
                                              std::shared_ptr<const mediaPackageRefresh>* refresh,
                                              bool once = false) {
  const auto key = trust::KeyFor(trust::kLabSeed, trust::kRootKey).public_key;
  const std::vector<base::Bytes> keys = {base::Bytes(key.begin(), key.end())};
  // std::function copies its callable, and the lambda cannot change its own captures. The shared
  // pointer gives all copies the same slot for the loaded release.
  auto loaded = std::make_shared<std::optional<cspproductrelease::Verified>>();
  return packagedMediaResolverAt(
      base::Context::Background(), executable.string(), "/",
      [keys, once, loaded](const csplinkruntime::PackagedReleasePaths& paths)
          -> base::Result<cspproductrelease::Verified> {
        // `loaded` points to an optional, hence the two dereferences. The slot is filled on every
        // successful load but read back only with `once`.
        if (once && loaded->has_value()) return **loaded;
        TW_ASSIGN_OR_RETURN(*loaded, cspproductpackage::LoadContext(
                                         base::Context::Background(), paths.manifest, paths.release,
                                         paths.executable, "tw-link", keys));
        return **loaded;
      },
      refresh);
}

// The lab's packaging tool carries every helper under its payload name and the explorer as its
// bundle's one program, and the resolver takes them from there under the lab's root key.
TEST(MediaHelperPackage, TwPackageCarriesTheHelpers) {
  nativestream::TempDir dir;
  const fs::path built = fs::path(dir.path()) / "built";
  const fs::path out = fs::path(dir.path()) / "package";
  fs::create_directory(built);
  std::vector<std::string> argv = {TW_PACKAGE_EXECUTABLE, "-out", out.string()};
  for (const std::string name :
       {"TarnwickLink", "tw-stream-receiver", "tw-native-view", "tw-stream-control",
        "tw-stream-webdav", "tw-webdav-mount", "explorer"}) {
    std::ofstream(built / name) << "#!/bin/sh\n# " << name << "\n";
    // Two programs have option names of their own; for the others the "tw-" is cut off, so
    // "tw-stream-receiver" is passed as "-stream-receiver".
    const std::string option = name == "TarnwickLink" ? "executable"
                               : name == "explorer"   ? "file-explorer"
                                                      : name.substr(3);
    argv.insert(argv.end(), {"-" + option, (built / name).string()});
  }
  auto packaging = nativestream::ChildProcess::Start({.argv = argv});
  ASSERT_TRUE(packaging);
  // The package is complete only after the tool has ended, so its exit status is awaited before
  // anything is looked up; on failure its error output is shown.
  ASSERT_EQ((*packaging)->Wait(std::chrono::seconds(60)), 0) << (*packaging)->Stderr();

  const base::Context ctx = base::Context::Background();
  std::shared_ptr<const mediaPackageRefresh> refresh;
  base::Result<packagedMediaLookup> lookup = LabResolver(out / "TarnwickLink", &refresh);
  ASSERT_TRUE(lookup) << lookup.error().Message();
  for (std::string_view name :
       {kStreamReceiver, kNativeView, kStreamControl, kStreamWebdav, kWebdavMount}) {
    EXPECT_EQ((*lookup)(ctx, name).value_or(""), fs::canonical(out / name)) << name;
  }
  base::Result<base::Bytes> archive = refresh->read(ctx, "tw-file-explorer.zip");
  ASSERT_TRUE(archive) << archive.error().Message();
  // Unpacking the bytes just read checks that the tool's archive is one that the explorer code
  // accepts, with a single program in it.
  base::Result<explorerBundle> bundle = unpackExplorerBundle(ctx, *archive);
  ASSERT_TRUE(bundle) << bundle.error().Message();
  EXPECT_EQ(bundle->digests.size(), 1u);
  struct stat st;
  ASSERT_EQ(::stat((fs::path(bundle->directory) / kExplorerExecutable).c_str(), &st), 0);
  // The owner must be able to run the unpacked explorer, and nobody else gets any access.
  EXPECT_EQ(st.st_mode & 0777, 0700);
  bundle->Remove();
}

// The build's media package: each helper under its payload name is the program the build made, and
// the resolver finds and verifies it there; the archive holds the built explorer as its bundle's
// one program.
TEST(MediaHelperPackage, TheBuiltLinkPackageCarriesTheBuiltHelpers) {
  const fs::path package = TW_LINK_MEDIA_PACKAGE_DIR;
  const base::Context ctx = base::Context::Background();
  std::shared_ptr<const mediaPackageRefresh> refresh;
  base::Result<packagedMediaLookup> lookup =
      LabResolver(package / "TarnwickLink", &refresh, /*once=*/true);
  ASSERT_TRUE(lookup) << lookup.error().Message();
  // The limit of 4 GiB only has to exceed the largest program; the digest function needs some
  // bound.
  auto digest = [](const fs::path& path) { return digestRegularFile(path, uint64_t{1} << 32); };
  struct Built {
    std::string_view name;
    fs::path program;
  };
  for (const Built& helper :
       {Built{kStreamReceiver, TW_FAKE_PEER_PATH}, Built{kNativeView, TW_BUILT_NATIVE_VIEW},
        Built{kStreamControl, TW_CONTROL_PATH}, Built{kStreamWebdav, TW_BUILT_STREAM_WEBDAV},
        Built{kWebdavMount, TW_BUILT_WEBDAV_MOUNT}}) {
    base::Result<fs::path> path = (*lookup)(ctx, helper.name);
    ASSERT_TRUE(path) << helper.name;
    EXPECT_EQ(*path, fs::canonical(package / helper.name));
    // The path alone would not show which program was packaged under the name, so the contents are
    // compared with the build's own output.
    EXPECT_EQ(digest(*path), digest(helper.program)) << helper.name;
  }
  mediaDigest archive_digest{};
  base::Result<base::Bytes> archive = refresh->read(ctx, "tw-file-explorer.zip", &archive_digest);
  ASSERT_TRUE(archive) << archive.error().Message();
  // With `once` this load hashes no files again, but the manifest is still read anew and its
  // digest compared with the one that the read returned.
  EXPECT_TRUE(refresh->unchanged(ctx, "tw-file-explorer.zip", archive_digest));
  base::Result<explorerBundle> bundle = unpackExplorerBundle(ctx, *archive);
  // The read leaves wiping to its caller. The bytes can go as soon as they are unpacked, because
  // the checks below use the unpacked files.
  base::Wipe(*archive);
  ASSERT_TRUE(bundle) << bundle.error().Message();
  EXPECT_EQ(bundle->digests.size(), 1u);
  EXPECT_EQ(digest(fs::path(bundle->directory) / kExplorerExecutable),
            digest(TW_BUILT_FILE_EXPLORER));
  bundle->Remove();
}

}  // namespace
}  // namespace twlink
