#ifndef COMPANION_E2EE_CMD_TW_LINK_MEDIA_MEDIA_HELPERS_H_
#define COMPANION_E2EE_CMD_TW_LINK_MEDIA_MEDIA_HELPERS_H_

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cspproductpackage/manifest.h"
#include "companion-e2ee/cspproductrelease/verify.h"

namespace csplinkruntime {
class ProductSession;
struct PackagedReleasePaths;
}  // namespace csplinkruntime

// The programs of a session's media, taken only from the product package beside the link
// program's own real executable and verified again on every single lookup, the environment every
// media child gets, and the temporary application bundle through which the stream receiver runs
// the native viewer. Every refusal reaches callers as the shared media refusal.
namespace twlink {

inline constexpr std::string_view kStreamReceiver = "tw-stream-receiver";
inline constexpr std::string_view kNativeView = "tw-native-view";
inline constexpr std::string_view kStreamControl = "tw-stream-control";
inline constexpr std::string_view kStreamWebdav = "tw-stream-webdav";
inline constexpr std::string_view kWebdavMount = "tw-webdav-mount";
inline constexpr std::string_view kNativeMediaPrefix = "tw-native-media-owner-";
inline constexpr uint64_t kMaxNativeViewer = uint64_t{64} << 20;

using mediaDigest = std::array<uint8_t, 32>;
// Loads the program's own signed release and verifies the whole package with it: the claim, the
// manifest it binds and the size and SHA-256 of every file the manifest lists, as
// cspproductpackage::LoadContext does. The refresh relies on that and hashes no file again.
using mediaReleaseLoad = std::function<base::Result<cspproductrelease::Verified>()>;

// What one opening of a media helper verifies against: the manifest, the running executable and
// its digest when the refresh was made, and the loader of the program's own signed release.
// Immutable after creation; used from several tasks at once.
//
// Every call loads the release afresh, which reads and hashes every packaged file once; the
// paths and digests it answers with are taken from the manifest that this load verified, so no
// file is hashed twice for one answer.
class mediaPackageRefresh {
 public:
  static base::Result<std::shared_ptr<const mediaPackageRefresh>> newMediaPackageRefresh(
      const base::Context& ctx, std::filesystem::path manifest, std::filesystem::path executable,
      mediaReleaseLoad load);

  // The release loaded afresh, with the running executable still the one of the refresh.
  base::Result<cspproductrelease::Verified> verified(const base::Context& ctx) const;
  base::Result<std::filesystem::path> resolve(const base::Context& ctx,
                                              std::string_view name) const;
  // The paths of `names`, in their order, all under one load.
  base::Result<std::vector<std::filesystem::path>> resolve(
      const base::Context& ctx, std::span<const std::string_view> names) const;
  // The bytes as read and checked against the manifest, with their SHA-256 in `digest` when one
  // is given. The caller wipes the bytes when done.
  base::Result<base::Bytes> read(const base::Context& ctx, std::string_view name,
                                 mediaDigest* digest = nullptr) const;
  // Refuses unless `name` is still packaged with the SHA-256 `digest`, verified afresh.
  base::Status unchanged(const base::Context& ctx, std::string_view name,
                         const mediaDigest& digest) const;

  const std::filesystem::path& executable() const { return executable_; }

 private:
  struct declaredFile {
    cspproductpackage::ManifestFile entry;
    mediaDigest digest{};
  };
  // The release and, by name, the files of the manifest it binds, each just verified by the load.
  struct verifiedPackage {
    cspproductrelease::Verified release;
    std::map<std::string, declaredFile, std::less<>> files;
  };

  mediaPackageRefresh() = default;
  base::Result<verifiedPackage> Load(const base::Context& ctx) const;
  // Load, with the running executable still the one of the refresh and `names` among the files.
  base::Result<verifiedPackage> Verify(const base::Context& ctx,
                                       std::span<const std::string_view> names) const;
  base::Result<verifiedPackage> Verify(const base::Context& ctx, std::string_view name) const {
    return Verify(ctx, std::span<const std::string_view>(&name, 1));
  }

  std::filesystem::path manifest_;
  std::filesystem::path executable_;
  mediaDigest mainDigest_{};
  mediaReleaseLoad load_;
};

// Names to verified absolute paths; only the five media helpers are names. One lookup of several
// names verifies the package once for all of them: a stream start needs four helpers, and each
// verification hashes every packaged file.
class packagedMediaLookup {
 public:
  using Resolve = std::function<base::Result<std::vector<std::filesystem::path>>(
      const base::Context&, std::span<const std::string_view>)>;

  packagedMediaLookup() = default;
  explicit packagedMediaLookup(Resolve resolve) : resolve_(std::move(resolve)) {}

  // The paths of `names`, in their order, under one verification.
  base::Result<std::vector<std::filesystem::path>> operator()(
      const base::Context& ctx, std::span<const std::string_view> names) const;
  base::Result<std::filesystem::path> operator()(const base::Context& ctx,
                                                 std::string_view name) const;
  explicit operator bool() const { return static_cast<bool>(resolve_); }

 private:
  Resolve resolve_;
};

// The package around `executable_report` (the executable's path as the system reports it; a
// relative one is taken from `start_directory`) with the release loaded by `load`.
base::Result<packagedMediaLookup> packagedMediaResolverAt(
    const base::Context& ctx, std::string_view executable_report,
    const std::filesystem::path& start_directory,
    std::function<
        base::Result<cspproductrelease::Verified>(const csplinkruntime::PackagedReleasePaths&)>
        load,
    std::shared_ptr<const mediaPackageRefresh>* refresh = nullptr);
// The running program's package, its release loaded by the product session.
base::Result<packagedMediaLookup> packagedMediaResolver(
    const base::Context& ctx, csplinkruntime::ProductSession* session,
    std::shared_ptr<const mediaPackageRefresh>* refresh = nullptr);

// The complete environment of every media child: `parent` without the entries whose upper-cased
// names begin with "TW_", in order.
std::vector<std::string> productMediaEnvironment(std::span<const std::string> parent);
std::vector<std::string> productMediaEnvironment();

// The built-in Info.plist of the viewer's application bundle, written and compared byte for byte.
extern const std::string_view kNativeMediaInfoPlist;

// The viewer's temporary application bundle: "TW Stream.app/Contents/MacOS/tw-native-view" with
// its Info.plist, in a private directory that lives until the receiver is released.
class nativeMediaBundle {
 public:
  // Copies the viewer at `viewer` (a regular file of 1 to `max_viewer` bytes) into a new bundle.
  static base::Result<std::unique_ptr<nativeMediaBundle>> prepareNativeMediaBundle(
      const std::filesystem::path& viewer, uint64_t max_viewer = kMaxNativeViewer);
  ~nativeMediaBundle() { close(); }
  nativeMediaBundle(const nativeMediaBundle&) = delete;
  nativeMediaBundle& operator=(const nativeMediaBundle&) = delete;

  // Whether the bundle's copy and `path` both still hold the verified bytes and the Info.plist
  // reads back unchanged.
  bool matches(const std::filesystem::path& path) const;
  // Removes the bundle, once.
  void close();

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& executable() const { return executable_; }

 private:
  nativeMediaBundle() = default;
  std::filesystem::path root_;
  std::filesystem::path executable_;
  mediaDigest digest_{};
  uint64_t max_viewer_ = kMaxNativeViewer;
  std::once_flag removed_;
};

// What starting the stream receiver needs from the package, before any channel exists: the
// receiver, the two mount programs beside it and the viewer's bundle, with the guard that the
// receiver runs before each stream's worker start.
struct mediaReceiverStart {
  std::filesystem::path receiver;
  std::map<std::string, std::filesystem::path> mounts;  // name to path
  std::filesystem::path viewer;
  std::unique_ptr<nativeMediaBundle> bundle;
  std::vector<std::string> arguments;    // "-private-worker", "-native-view", the bundle's viewer
  std::vector<std::string> environment;  // productMediaEnvironment()

  // Every path resolved again to the same place, and the bundle unchanged.
  base::Status guard(const base::Context& ctx, const packagedMediaLookup& lookup) const;
};
base::Result<mediaReceiverStart> prepareMediaReceiverStart(const base::Context& ctx,
                                                           const packagedMediaLookup& lookup,
                                                           uint64_t max_viewer = kMaxNativeViewer);

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_MEDIA_MEDIA_HELPERS_H_
