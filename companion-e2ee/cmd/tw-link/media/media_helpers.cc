/*
 * Turns helper names into verified paths and prepares a receiver start from them. A lookup checks
 * its names against a fixed list; the refresh behind it then loads the release anew, rebuilds its
 * file table from the manifest and compares the executable's digest with the one pinned at
 * creation. prepareMediaReceiverStart resolves four helpers in one such pass and copies the viewer
 * into a temporary bundle. Its guard later repeats that lookup and takes the stored paths and the
 * bundle as the reference, so a start must be prepared before it can be guarded.
 */
#include "companion-e2ee/cmd/tw-link/media/media_helpers.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "base/primitives/hash.h"
#include "base/unique_fd.h"
#include "companion-e2ee/cmd/tw-link/media/media_file_digest.h"
#include "companion-e2ee/cspapplication/media_signal.h"
#include "companion-e2ee/csplinkruntime/packaged_release.h"
#include "companion-e2ee/csplinkruntime/product_session.h"
#include "companion-e2ee/cspproductpackage/manifest.h"
#include "companion-e2ee/cspproductpackage/package.h"

extern char** environ;

namespace twlink {
namespace {

namespace fs = std::filesystem;

// The names that packagedMediaResolverAt lets through. A manifest may list further files, but
// those are reached through the refresh's own methods, not through the lookup.
constexpr std::string_view kHelperNames[] = {kStreamReceiver, kNativeView, kStreamControl,
                                             kStreamWebdav, kWebdavMount};
// What a receiver start needs, in this order: the receiver, the two mount programs, the viewer.
constexpr std::string_view kReceiverHelpers[] = {kStreamReceiver, kStreamWebdav, kWebdavMount,
                                                 kNativeView};

base::Error Rejected() { return cspapplication::ErrMediaSignaling; }

mediaDigest DigestOf(base::ByteSpan bytes) { return primitives::Sha256(bytes); }

// Writes `bytes` into a new file at `path` with `mode`, all of it or nothing usable.
bool WriteNew(const fs::path& path, base::ByteSpan bytes, mode_t mode) {
  // O_EXCL makes the open fail when anything already stands at the path, so no existing file is
  // overwritten.
  base::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return false;
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing counts as a failure; otherwise the loop could repeat without
    // progress.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  // Closing by hand shows an error that the system reports only at close, which a destructor would
  // swallow. Release gives up the descriptor first, so it is not closed twice.
  return ::close(fd.Release()) == 0;
}

}  // namespace

base::Result<std::shared_ptr<const mediaPackageRefresh>>
mediaPackageRefresh::newMediaPackageRefresh(const base::Context& ctx, fs::path manifest,
                                            fs::path executable, mediaReleaseLoad load) {
  if (ctx.Done() || !load) return base::Fail(Rejected());
  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<mediaPackageRefresh> refresh(new mediaPackageRefresh());
  refresh->manifest_ = std::move(manifest);
  refresh->executable_ = std::move(executable);
  refresh->load_ = std::move(load);
  TW_ASSIGN_OR_RETURN(verifiedPackage package, refresh->Load(ctx));
  // The table is keyed by bare file name, so the executable is found by its last path component.
  // Its digest in this first load becomes the pinned one; an executable that the manifest does not
  // list leaves nothing to pin, and creation fails.
  auto self = package.files.find(refresh->executable_.filename().native());
  if (self == package.files.end()) return base::Fail(Rejected());
  refresh->mainDigest_ = self->second.digest;
  return std::shared_ptr<const mediaPackageRefresh>(std::move(refresh));
}

base::Result<mediaPackageRefresh::verifiedPackage> mediaPackageRefresh::Load(
    const base::Context& ctx) const {
  if (ctx.Done()) return base::Fail(Rejected());
  base::Result<cspproductrelease::Verified> release = load_();
  if (!release) return base::Fail(Rejected());
  // The manifest the load checked every file against.
  base::Result<cspproductpackage::Manifest> manifest = cspproductpackage::ReadClaimedManifest(
      manifest_, *release, cspapplication::ErrMediaSignaling, cspapplication::ErrMediaSignaling,
      &cspapplication::ErrMediaSignaling);
  if (!manifest) return base::Fail(Rejected());
  // Moved only now, because reading the manifest above still needs the release.
  verifiedPackage package{.release = std::move(*release)};
  // Each entry is validated together with the one before it, null for the first. The pointer stays
  // valid because the manifest's list does not change during the loop.
  const cspproductpackage::ManifestFile* previous = nullptr;
  for (const cspproductpackage::ManifestFile& entry : manifest->Files) {
    std::optional<base::SecretArray<32>> digest = cspproductpackage::decodeDigest(entry.SHA256);
    if (!cspproductpackage::validEntry(entry, previous) || !digest) return base::Fail(Rejected());
    previous = &entry;
    declaredFile& file = package.files[entry.Name];
    file.entry = entry;
    std::copy_n(digest->data(), file.digest.size(), file.digest.begin());
  }
  return package;
}

base::Result<mediaPackageRefresh::verifiedPackage> mediaPackageRefresh::Verify(
    const base::Context& ctx, std::span<const std::string_view> names) const {
  TW_ASSIGN_OR_RETURN(verifiedPackage package, Load(ctx));
  // Two manifest digests are compared here, no file bytes: the load has matched those already. A
  // newer release that lists a changed executable therefore loads without error and is still
  // refused at this point.
  auto self = package.files.find(executable_.filename().native());
  if (self == package.files.end() || !base::ConstantTimeEqual(self->second.digest, mainDigest_)) {
    return base::Fail(Rejected());
  }
  // One bad name refuses the whole request. With no names the loop does nothing, and only the
  // executable has been checked.
  for (std::string_view name : names) {
    if (!cspproductpackage::validFileName(name) || !package.files.contains(name)) {
      return base::Fail(Rejected());
    }
  }
  return package;
}

base::Result<cspproductrelease::Verified> mediaPackageRefresh::verified(
    const base::Context& ctx) const {
  TW_ASSIGN_OR_RETURN(verifiedPackage package, Verify(ctx, executable_.filename().native()));
  // A member of a local object is not moved implicitly on return, so the move is spelled out.
  return std::move(package.release);
}

base::Result<fs::path> mediaPackageRefresh::resolve(const base::Context& ctx,
                                                    std::string_view name) const {
  TW_RETURN_IF_ERROR(Verify(ctx, name));
  // The path is as fresh as the load just made and no fresher; whoever uses it later has to look
  // it up again, as mediaReceiverStart::guard does.
  return executable_.parent_path() / name;
}

base::Result<std::vector<fs::path>> mediaPackageRefresh::resolve(
    const base::Context& ctx, std::span<const std::string_view> names) const {
  TW_RETURN_IF_ERROR(Verify(ctx, names));
  std::vector<fs::path> paths;
  paths.reserve(names.size());
  for (std::string_view name : names) paths.push_back(executable_.parent_path() / name);
  return paths;
}

base::Result<std::vector<fs::path>> packagedMediaLookup::operator()(
    const base::Context& ctx, std::span<const std::string_view> names) const {
  // A default-constructed lookup holds no callback. It refuses here, where calling the empty
  // std::function would throw.
  if (!resolve_) return base::Fail(Rejected());
  return resolve_(ctx, names);
}

base::Result<fs::path> packagedMediaLookup::operator()(const base::Context& ctx,
                                                       std::string_view name) const {
  TW_ASSIGN_OR_RETURN(std::vector<fs::path> paths,
                      (*this)(ctx, std::span<const std::string_view>(&name, 1)));
  // The public constructor accepts any callback, so the number of paths is checked before the
  // first is taken.
  if (paths.size() != 1) return base::Fail(Rejected());
  return std::move(paths.front());
}

base::Result<base::Bytes> mediaPackageRefresh::read(const base::Context& ctx, std::string_view name,
                                                    mediaDigest* digest) const {
  // Verify has refused a name that is not in the table, so the find below cannot come back empty.
  TW_ASSIGN_OR_RETURN(verifiedPackage package, Verify(ctx, name));
  // The load hashed the file on disk; these bytes are what is used, so they are hashed too.
  base::Result<base::Bytes> bytes = cspproductpackage::ReadDeclaredPayload(
      ctx, executable_.parent_path() / name, package.files.find(name)->second.entry,
      cspproductpackage::kMaxPayloadSize, digest);
  if (!bytes) return base::Fail(Rejected());
  return bytes;
}

base::Status mediaPackageRefresh::unchanged(const base::Context& ctx, std::string_view name,
                                            const mediaDigest& digest) const {
  TW_ASSIGN_OR_RETURN(verifiedPackage package, Verify(ctx, name));
  // The manifest's digest stands for the file on disk, since the load has just matched the two. A
  // package signed again with other bytes passes Verify and is refused by this comparison.
  if (!base::ConstantTimeEqual(package.files.find(name)->second.digest, digest)) {
    return base::Fail(Rejected());
  }
  return base::Ok();
}

base::Result<packagedMediaLookup> packagedMediaResolverAt(
    const base::Context& ctx, std::string_view executable_report, const fs::path& start_directory,
    std::function<
        base::Result<cspproductrelease::Verified>(const csplinkruntime::PackagedReleasePaths&)>
        load,
    std::shared_ptr<const mediaPackageRefresh>* made) {
  // An empty report would count as relative and lead to the start directory itself, so it is
  // refused first.
  if (ctx.Done() || !load || executable_report.empty()) return base::Fail(Rejected());
  fs::path reported(executable_report);
  if (reported.is_relative()) {
    std::string_view relative = executable_report;
    // With a start directory of "/opt/a", both "./link" and "link" become "/opt/a/link".
    if (relative.starts_with("./")) relative.remove_prefix(2);
    reported = start_directory / relative;
  }
  std::error_code ec;
  // Resolves every symbolic link and fails if the file does not exist. A link in another directory
  // thus leads to the package beside the real program, not to files beside the link.
  const fs::path executable = fs::canonical(reported, ec);
  if (ec) return base::Fail(Rejected());
  const csplinkruntime::PackagedReleasePaths paths{
      .manifest = executable.parent_path() / "TW_PRODUCT_MANIFEST.json",
      .release = executable.parent_path() / "TW_PRODUCT_RELEASE.cbor",
      .executable = executable};
  // The refresh calls the loader on every later lookup, long after this function has returned, so
  // the lambda holds its own copies of `load` and `paths`. Creation already loads once, and a
  // package that does not verify yields no resolver.
  TW_ASSIGN_OR_RETURN(std::shared_ptr<const mediaPackageRefresh> refresh,
                      mediaPackageRefresh::newMediaPackageRefresh(
                          ctx, paths.manifest, executable, [load, paths] { return load(paths); }));
  if (made != nullptr) *made = refresh;
  // The callback shares ownership of the refresh, so copies of the lookup keep it alive and all
  // compare with the same pinned digest.
  return packagedMediaLookup(
      [refresh](const base::Context& ctx,
                std::span<const std::string_view> names) -> base::Result<std::vector<fs::path>> {
        // Names are checked before the refresh is asked, so an unknown one is refused without the
        // cost of a load.
        for (std::string_view name : names) {
          if (std::find(std::begin(kHelperNames), std::end(kHelperNames), name) ==
              std::end(kHelperNames)) {
            return base::Fail(Rejected());
          }
        }
        return refresh->resolve(ctx, names);
      });
}

base::Result<packagedMediaLookup> packagedMediaResolver(
    const base::Context& ctx, csplinkruntime::ProductSession* session,
    std::shared_ptr<const mediaPackageRefresh>* refresh) {
  if (session == nullptr) return base::Fail(Rejected());
  std::error_code ec;
  // Linux appends " (deleted)" to this link's target once the program's file has been removed;
  // canonical then normally finds no such file and the resolver is refused.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Fail(Rejected());
  // The session is captured as a plain pointer and used at every later load, so it must outlive
  // the lookup and the refresh handed out with it.
  return packagedMediaResolverAt(
      ctx, self.string(), fs::current_path(ec),
      [session](const csplinkruntime::PackagedReleasePaths& paths) {
        return session->LoadOwnedPackagedRelease(paths);
      },
      refresh);
}

std::vector<std::string> productMediaEnvironment(std::span<const std::string> parent) {
  std::vector<std::string> kept;
  for (const std::string& entry : parent) {
    // Without a "=" the search gives npos and the whole entry is the name, so "Tw_x" is dropped.
    // "TW=1" has a name of two characters and stays.
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    // The length is tested first, which keeps the three index reads in range. The casts are needed
    // because toupper is undefined for negative char values.
    const bool tw = name.size() >= 3 && std::toupper(static_cast<unsigned char>(name[0])) == 'T' &&
                    std::toupper(static_cast<unsigned char>(name[1])) == 'W' && name[2] == '_';
    if (!tw) kept.push_back(entry);
  }
  return kept;
}

std::vector<std::string> productMediaEnvironment() {
  std::vector<std::string> parent;
  // The strings are copied, so later changes to the environment do not reach the result. No other
  // thread may change the environment during the walk.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    parent.emplace_back(*entry);
  }
  return productMediaEnvironment(parent);
}

// CFBundleExecutable has to match the file name that prepareNativeMediaBundle creates in the MacOS
// directory. The length of this text also serves as the read limit in matches.
const std::string_view kNativeMediaInfoPlist =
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
    "</dict></plist>\n";

base::Result<std::unique_ptr<nativeMediaBundle>> nativeMediaBundle::prepareNativeMediaBundle(
    const fs::path& viewer, uint64_t max_viewer) {
  const base::Error unavailable("native media payload unavailable", Rejected());
  struct stat st;
  // lstat does not follow a link, so a symbolic link to a good viewer is not a regular file here
  // and is refused. With a bound of 4096, sizes 1 to 4096 pass.
  if (::lstat(viewer.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<uint64_t>(st.st_size) > max_viewer) {
    return base::Fail(unavailable);
  }
  base::UniqueFd fd(::open(viewer.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  base::Bytes bytes(static_cast<size_t>(st.st_size));
  size_t filled = 0;
  // Reads just the size seen by lstat. A file that shrank ends early and fails below; one that
  // grew is caught by the final matches, which reads one byte beyond the size it finds.
  while (fd.valid() && filled < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<size_t>(n);
  }
  if (!fd.valid() || filled != bytes.size()) return base::Fail(unavailable);

  std::error_code ec;
  std::string pattern =
      (fs::temp_directory_path(ec) / (std::string(kNativeMediaPrefix) + "XXXXXX")).string();
  // mkdtemp replaces the six X characters in place, so `pattern` holds the real name afterwards.
  // It creates the directory with mode 0700.
  if (ec || ::mkdtemp(pattern.data()) == nullptr) {
    return base::Fail(base::Error("native media owner unavailable", Rejected()));
  }
  std::unique_ptr<nativeMediaBundle> bundle(new nativeMediaBundle());
  // From here on the bundle owns the directory: each early return below destroys the bundle, and
  // its destructor removes what has been created so far.
  bundle->root_ = pattern;
  bundle->max_viewer_ = max_viewer;
  bundle->digest_ = DigestOf(bytes);
  const fs::path macos = bundle->root_ / "TW Stream.app" / "Contents" / "MacOS";
  // mkdir creates one level at a time, so the order is outermost first: the .app directory,
  // Contents, MacOS.
  for (const fs::path& dir : {macos.parent_path().parent_path(), macos.parent_path(), macos}) {
    if (::mkdir(dir.c_str(), 0700) != 0) {
      base::Wipe(bytes);
      return base::Fail(base::Error("native media bundle unavailable", Rejected()));
    }
  }
  bundle->executable_ = macos / "tw-native-view";
  // The check must come last. It reads back both new files and the source viewer, so a source that
  // changed after it was read is refused too.
  const bool written =
      WriteNew(bundle->executable_, bytes, 0700) &&
      WriteNew(macos.parent_path() / "Info.plist", base::AsBytes(kNativeMediaInfoPlist), 0600) &&
      bundle->matches(viewer);
  base::Wipe(bytes);
  if (!written) {
    return base::Fail(base::Error("native media bundle differs from verified payload", Rejected()));
  }
  return bundle;
}

bool nativeMediaBundle::matches(const fs::path& path) const {
  for (const fs::path& file : {executable_, path}) {
    // An empty optional is unequal to every digest, so a file that is gone, linked or too large
    // counts as a mismatch.
    if (digestRegularFile(file, max_viewer_) != digest_) return false;
  }
  const fs::path plist = executable_.parent_path().parent_path() / "Info.plist";
  // The limit is the exact length of the text, so a single appended byte already gives no digest.
  std::optional<mediaFileDigest> written = digestRegularFile(plist, kNativeMediaInfoPlist.size());
  return written == DigestOf(base::AsBytes(kNativeMediaInfoPlist));
}

void nativeMediaBundle::close() {
  // Allows an explicit close followed by the destructor's. Removal errors go into `ec` and are
  // dropped, so a failed removal does not throw out of the destructor.
  std::call_once(removed_, [this] {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  });
}

base::Result<mediaReceiverStart> prepareMediaReceiverStart(const base::Context& ctx,
                                                           const packagedMediaLookup& lookup,
                                                           uint64_t max_viewer) {
  mediaReceiverStart start;
  TW_ASSIGN_OR_RETURN(std::vector<fs::path> paths, lookup(ctx, kReceiverHelpers));
  if (paths.size() != std::size(kReceiverHelpers)) return base::Fail(Rejected());
  start.receiver = std::move(paths[0]);
  // Positions follow kReceiverHelpers: 0 is the receiver, 1 and 2 the mount programs, 3 the
  // viewer. A change to that array must be carried through here and in guard.
  for (size_t i = 1; i < 3; ++i) {
    if (paths[i].parent_path() != start.receiver.parent_path()) return base::Fail(Rejected());
    start.mounts[std::string(kReceiverHelpers[i])] = std::move(paths[i]);
  }
  start.viewer = std::move(paths[3]);
  base::Result<std::unique_ptr<nativeMediaBundle>> bundle =
      nativeMediaBundle::prepareNativeMediaBundle(start.viewer, max_viewer);
  if (!bundle) return base::Fail(Rejected());
  start.bundle = std::move(*bundle);
  start.arguments = {"-private-worker", "-native-view", start.bundle->executable().string()};
  start.environment = productMediaEnvironment();
  return start;
}

base::Status mediaReceiverStart::guard(const base::Context& ctx,
                                       const packagedMediaLookup& lookup) const {
  base::Result<std::vector<fs::path>> again = lookup(ctx, kReceiverHelpers);
  // The lookup itself verifies the files; comparing the paths also refuses a lookup that answers
  // from another directory.
  if (!again || again->size() != std::size(kReceiverHelpers) || (*again)[0] != receiver) {
    return base::Fail(Rejected());
  }
  for (size_t i = 1; i < 3; ++i) {
    auto mount = mounts.find(std::string(kReceiverHelpers[i]));
    if (mount == mounts.end() || (*again)[i] != mount->second) return base::Fail(Rejected());
  }
  // The null test has to precede the call. A bundle that was closed already fails in matches,
  // because its files are gone.
  if ((*again)[3] != viewer || bundle == nullptr || !bundle->matches(viewer)) {
    return base::Fail(Rejected());
  }
  return {};
}

}  // namespace twlink
