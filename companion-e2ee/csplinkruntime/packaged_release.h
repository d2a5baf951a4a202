#ifndef COMPANION_E2EE_CSPLINKRUNTIME_PACKAGED_RELEASE_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_PACKAGED_RELEASE_H_

// The link program's own packaged release, verified against the release roots of its embedded
// artifact profile that are valid at a trusted time: authenticated Registry time refreshed once
// from the embedded bootstrap (online), the time of a product session's package (see
// ProductSession::LoadOwnedPackagedRelease), or a given wall time. Only roots valid over the whole
// interval a time source vouches for are used, and the interval is read again after the package
// was read, so a time that left a root's validity meanwhile fails the load.
//
// Key lists handed to a caller are the caller's; every list used only inside is overwritten with
// zeros before the call returns.

#include <filesystem>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/csplinkruntime/local_package.h"
#include "companion-e2ee/cspproductrelease/verified.h"
#include "companion-e2ee/cspregistryv2/client/public_time_client.h"
#include "streaming-worker/continuous/clock.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace csplinkruntime {

inline const base::Error& ErrOnlinePackageCancelled =
    base::Sentinel("online package admission cancelled");
inline const base::Error& ErrPackageTimeOwner = base::Sentinel("package time owner unavailable");
inline const base::Error& ErrPackageRegistryTime =
    base::Sentinel("package Registry time unavailable");
inline const base::Error& ErrPackageRootInterval =
    base::Sentinel("authenticated package-root interval unavailable");
inline const base::Error& ErrPackageReleaseClock =
    base::Sentinel("Link package release clock unavailable");
inline const base::Error& ErrPackageReleaseRoots =
    base::Sentinel("Link package release roots rejected");
inline const base::Error& ErrPackageTrust =
    base::Sentinel("portable Link package trust unavailable");

inline constexpr std::string_view kPackagedProduct = "tw-link";
inline constexpr std::chrono::seconds kOnlinePackageRefreshBound{3};

// The three files of a package: the manifest and the release beside the resolved executable, and
// the executable itself.
struct PackagedReleasePaths {
  std::filesystem::path manifest;
  std::filesystem::path release;
  std::filesystem::path executable;
};

struct OnlinePackagedRelease {
  cspproductrelease::Verified release;
  std::vector<base::Bytes> keys;
};

base::Result<OnlinePackagedRelease> LoadOnlinePackagedProductRelease(
    const base::Context& ctx, const PackagedReleasePaths& paths);
base::Result<cspproductrelease::Verified> LoadPackagedProductRelease(
    const PackagedReleasePaths& paths, continuous::WallTime at);
base::Result<std::vector<base::Bytes>> PackagedReleasePublicKeys(continuous::WallTime at);

// An authenticated interval of wall time, read afresh at each call.
using packageTimeBounds = std::function<base::Result<registryTimeBounds::Bounds>()>;

// The roots of `profile` (exact artifact profile bytes) valid at both ends of the interval.
base::Result<std::vector<base::Bytes>> releaseKeysAtInterval(base::ByteSpan profile,
                                                             continuous::WallTime lower,
                                                             continuous::WallTime upper);
// The package checked under the roots valid over `bounds`' interval, read before and after.
base::Result<OnlinePackagedRelease> loadPackagedReleaseAtOwner(base::ByteSpan profile,
                                                               const packageTimeBounds& bounds,
                                                               const PackagedReleasePaths& paths);
base::Result<OnlinePackagedRelease> loadPackagedProductReleaseAtReference(
    const cspregistryv2::PublicTimeClient& time, const PackagedReleasePaths& paths);
// The package check under `keys`, which are overwritten with zeros before it returns.
base::Result<cspproductrelease::Verified> loadPackageWithKeys(const PackagedReleasePaths& paths,
                                                              std::vector<base::Bytes>& keys);

// The time source of a session's package: its bound Registry time, the local wall clock when the
// package never had one, and none for a half-bound package.
enum class packageTimeSource { localClock, registry, none };
packageTimeSource choosePackageTimeSource(bool registry_bound, bool discovery_present);

// The owned load on the package's time source, the local time taken from `wall`.
base::Result<cspproductrelease::Verified> loadPackagedReleaseFromPackageTime(
    std::shared_ptr<const registryTimeBounds> discovery, bool registry_bound,
    continuous::WallClock& wall, const PackagedReleasePaths& paths);

void wipeKeys(std::vector<base::Bytes>& keys);

}  // namespace csplinkruntime

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_PACKAGED_RELEASE_H_
