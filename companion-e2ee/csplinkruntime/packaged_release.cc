/*
 * Verifies the packaged release with release keys drawn from a trust profile at a certain time.
 * That time is either one instant of a wall clock or a pair of Registry bounds, read once before
 * the package is loaded and once after. Both routes end in loadPackageWithKeys, which wipes the
 * keys it is given, so a caller that still needs them must hold a copy. ProductSession picks the
 * route from its product's time source and loads after releasing its lock.
 */
#include "companion-e2ee/csplinkruntime/packaged_release.h"

#include <mutex>
#include <shared_mutex>
#include <tuple>
#include <utility>

#include "companion-e2ee/cspcarrier/run_blocking.h"
#include "companion-e2ee/cspconnectioninfo/artifact_trust_profile.h"
#include "companion-e2ee/csplinkruntime/embedded_material.h"
#include "companion-e2ee/csplinkruntime/product_session.h"
#include "companion-e2ee/cspproductpackage/package.h"
#include "streaming-worker/continuous/io_deadline.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace csplinkruntime {
namespace {

// A usable time: not the zero time and not before the epoch.
bool usableTime(continuous::WallTime t) {
  return t != continuous::WallTime() && t >= continuous::WallTime();
}

base::Result<std::vector<base::Bytes>> keysAt(const cspconnectioninfo::VerifiedArtifactProfile& p,
                                              continuous::WallTime at) {
  const std::optional<uint64_t> ms = continuous::UsableUnixMS(at);
  if (!ms) return base::Fail(ErrPackageRootInterval);
  TW_ASSIGN_OR_RETURN(auto roots, p.ReleasePublicKeysAt(*ms));
  std::vector<base::Bytes> keys;
  keys.reserve(roots.size());
  for (auto& root : roots) {
    // Each root is copied for the caller and its source wiped at once, which leaves the caller's
    // copy as the one to wipe later.
    keys.emplace_back(root.begin(), root.end());
    base::Wipe(root.data(), root.size());
  }
  return keys;
}

}  // namespace

void wipeKeys(std::vector<base::Bytes>& keys) {
  for (base::Bytes& key : keys) base::Wipe(key);
}

// Keys must be available at both ends of the interval. With bounds of 1000 and 4000 ms the profile
// is asked at 1000 and at 4000, and a failure at either fails the call. The keys returned are
// those of the lower end.
base::Result<std::vector<base::Bytes>> releaseKeysAtInterval(base::ByteSpan profile,
                                                             continuous::WallTime lower,
                                                             continuous::WallTime upper) {
  // Equal bounds are accepted and stand for a single instant; only reversed or unset ones, or ones
  // before the epoch, are refused.
  if (lower == continuous::WallTime() || upper == continuous::WallTime() ||
      lower < continuous::WallTime() || upper < lower) {
    return base::Fail(ErrPackageRootInterval);
  }
  TW_ASSIGN_OR_RETURN(auto parsed, cspconnectioninfo::ParseArtifactTrustProfile(profile));
  TW_ASSIGN_OR_RETURN(std::vector<base::Bytes> keys, keysAt(parsed, lower));
  auto at_upper = keysAt(parsed, upper);
  if (!at_upper) {
    wipeKeys(keys);
    return base::Fail(at_upper.error());
  }
  wipeKeys(*at_upper);
  return keys;
}

// `keys` is used up: its contents are wiped whether or not the package verifies.
base::Result<cspproductrelease::Verified> loadPackageWithKeys(const PackagedReleasePaths& paths,
                                                              std::vector<base::Bytes>& keys) {
  // The check is the package's own, not the caller's: a caller that goes away mid-read does not
  // leave a half-verified package behind.
  auto verified =
      cspproductpackage::LoadContext(base::Context::Background(), paths.manifest, paths.release,
                                     paths.executable, kPackagedProduct, keys);
  wipeKeys(keys);
  return verified;
}

base::Result<OnlinePackagedRelease> loadPackagedReleaseAtOwner(base::ByteSpan profile,
                                                               const packageTimeBounds& bounds,
                                                               const PackagedReleasePaths& paths) {
  if (!bounds) return base::Fail(ErrPackageTimeOwner);
  TW_ASSIGN_OR_RETURN(registryTimeBounds::Bounds first, bounds());
  TW_ASSIGN_OR_RETURN(std::vector<base::Bytes> keys,
                      releaseKeysAtInterval(profile, first.lower, first.upper));
  // LoadContext is handed a copy, which it wipes; the keys of the first reading are the result.
  std::vector<base::Bytes> used = keys;
  auto verified = loadPackageWithKeys(paths, used);
  if (!verified) {
    wipeKeys(keys);
    return base::Fail(verified.error());
  }
  // Loading takes time, so the bounds are read afresh. A release is refused if the profile no
  // longer yields keys at the time the load has ended. The second set only proves this and is
  // wiped.
  auto second = bounds();
  if (!second) {
    wipeKeys(keys);
    return base::Fail(second.error());
  }
  auto again = releaseKeysAtInterval(profile, second->lower, second->upper);
  if (!again) {
    wipeKeys(keys);
    return base::Fail(again.error());
  }
  wipeKeys(*again);
  // The keys pass to the caller unwiped, and wiping them is then the caller's task.
  return OnlinePackagedRelease{std::move(*verified), std::move(keys)};
}

base::Result<OnlinePackagedRelease> loadPackagedProductReleaseAtReference(
    const cspregistryv2::PublicTimeClient& time, const PackagedReleasePaths& paths) {
  TW_ASSIGN_OR_RETURN(base::Bytes profile, loadEmbeddedLinkProfile());
  // Does not refresh the client, so its bounds must already be obtainable. Capturing `time` by
  // reference is enough, as the function is called only before this call returns.
  return loadPackagedReleaseAtOwner(
      profile,
      [&time]() -> base::Result<registryTimeBounds::Bounds> {
        TW_ASSIGN_OR_RETURN(cspregistryv2::TimeBounds b, time.Bounds());
        return registryTimeBounds::Bounds{b.lower, b.upper};
      },
      paths);
}

base::Result<OnlinePackagedRelease> LoadOnlinePackagedProductRelease(
    const base::Context& ctx, const PackagedReleasePaths& paths) {
  // An already cancelled caller gets its own error, before a time client is made.
  if (ctx.Done()) return base::Fail(ErrOnlinePackageCancelled);
  TW_ASSIGN_OR_RETURN(std::unique_ptr<cspregistryv2::PublicTimeClient> time,
                      NewLinkRegistryTimeClient());
  // The bound and the caller's cancellation cover the refresh alone; the load afterwards runs on a
  // background context.
  auto [bounded, cancel] =
      continuous::WithTimeout(*continuous::SystemClock(), ctx, kOnlinePackageRefreshBound);
  const base::Status refreshed = cspcarrier::RunBlocking(time->Refresh(bounded));
  // Comes before the result is looked at, so the timeout is released on failure as well.
  cancel();
  if (!refreshed) return base::Fail(refreshed.error());
  return loadPackagedProductReleaseAtReference(*time, paths);
}

base::Result<std::vector<base::Bytes>> PackagedReleasePublicKeys(continuous::WallTime at) {
  if (!usableTime(at)) return base::Fail(ErrPackageReleaseClock);
  auto profile = loadEmbeddedLinkProfile();
  // A profile that cannot be loaded and one that cannot be parsed give the same error, while
  // errors from keysAt pass through unchanged.
  if (!profile) return base::Fail(ErrPackageTrust);
  auto parsed = cspconnectioninfo::ParseArtifactTrustProfile(*profile);
  if (!parsed) return base::Fail(ErrPackageTrust);
  return keysAt(*parsed, at);
}

base::Result<cspproductrelease::Verified> LoadPackagedProductRelease(
    const PackagedReleasePaths& paths, continuous::WallTime at) {
  // Tested here although PackagedReleasePublicKeys tests it again: the next check turns each of
  // that function's errors into ErrPackageReleaseRoots, which would hide a bad clock.
  if (!usableTime(at)) return base::Fail(ErrPackageReleaseClock);
  auto keys = PackagedReleasePublicKeys(at);
  if (!keys) return base::Fail(ErrPackageReleaseRoots);
  return loadPackageWithKeys(paths, *keys);
}

packageTimeSource choosePackageTimeSource(bool registry_bound, bool discovery_present) {
  // The two flags must agree. Bound with discovery gives the Registry, neither gives the local
  // clock, and a mismatch gives none, so a bound package without discovery does not fall back to
  // local time.
  if (registry_bound != discovery_present) return packageTimeSource::none;
  return registry_bound ? packageTimeSource::registry : packageTimeSource::localClock;
}

base::Result<cspproductrelease::Verified> loadPackagedReleaseFromPackageTime(
    std::shared_ptr<const registryTimeBounds> discovery, bool registry_bound,
    continuous::WallClock& wall, const PackagedReleasePaths& paths) {
  switch (choosePackageTimeSource(registry_bound, discovery != nullptr)) {
    case packageTimeSource::localClock:
      return LoadPackagedProductRelease(paths, wall.Now());
    case packageTimeSource::registry: {
      TW_ASSIGN_OR_RETURN(base::Bytes profile, loadEmbeddedLinkProfile());
      TW_ASSIGN_OR_RETURN(
          OnlinePackagedRelease loaded,
          loadPackagedReleaseAtOwner(
              profile, [&discovery] { return discovery->RegistryTimeBounds(); }, paths));
      // This route returns the release alone, so the keys end here.
      wipeKeys(loaded.keys);
      return std::move(loaded.release);
    }
    case packageTimeSource::none:
      break;
  }
  return base::Fail(ErrPackageRegistryTime);
}

base::Result<cspproductrelease::Verified> ProductSession::loadOwnedPackagedReleaseWith(
    continuous::WallClock& wall, const PackagedReleasePaths& paths) {
  std::shared_ptr<const registryTimeBounds> discovery;
  bool bound = false;
  {
    // Close takes the package away under the write lock, so the package's time fields are
    // copied while this lock keeps it; that lock is a leaf, held for the copy alone.
    std::shared_lock lock(mu_);
    if (closed_ || product_ == nullptr) return base::Fail(ErrPackageTimeOwner);
    std::tie(discovery, bound) = product_->registryTimeSource();
  }
  // Runs without the lock, so Close need not wait for the files to be read. The shared pointer
  // keeps the time source alive even if the product goes away meanwhile.
  return loadPackagedReleaseFromPackageTime(std::move(discovery), bound, wall, paths);
}

base::Result<cspproductrelease::Verified> ProductSession::LoadOwnedPackagedRelease(
    const PackagedReleasePaths& paths) {
  // The system clock is read only when the product is not bound to the Registry and has no
  // discovery.
  return loadOwnedPackagedReleaseWith(continuous::SystemWallClock(), paths);
}

}  // namespace csplinkruntime
