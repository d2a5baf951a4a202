/*
 * Builds what one update check needs and runs that check. Both loaders go through loadContext,
 * which verifies the packaged release, takes the release keys for the same moment, and then makes
 * the settings directory, so a package that fails verification ends the load before that directory
 * is touched. The resulting linkUpdateContext can be moved but not copied and owns its keys:
 * close, the destructor and a move assignment zero them, so check has to run before close.
 */
#include "companion-e2ee/cmd/tw-link/update/update_context.h"

#include <sys/stat.h>

#include <filesystem>
#include <utility>

#include "companion-e2ee/cmd/tw-link/files/link_settings.h"
#include "companion-e2ee/cmd/tw-link/files/private_file.h"
#include "companion-e2ee/cmd/tw-link/products/packaged_link.h"
#include "companion-e2ee/csplinkruntime/packaged_release.h"

namespace twlink {
namespace {

namespace fs = std::filesystem;

// The settings file's directory, made owner-only when it is missing.
base::Result<std::string> updateDirectory(std::string_view store) {
  const std::string dir = fs::path(settingsPathForStore(store)).parent_path().string();
  struct stat st {};
  // The stat comes after the directories are made, so a path that exists but is not a directory is
  // refused too. All three failures give the same error.
  if (!makeDirectories(dir) || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Fail(ErrUpdateDirectory);
  }
  return dir;
}

// The release of the package that `start` names, verified at `now`, with the keys valid then.
base::Result<linkUpdateContext> loadContext(const twlinkproducts::linkStart& start,
                                            std::string_view store, continuous::WallTime now) {
  TW_ASSIGN_OR_RETURN(cspproductrelease::Verified release,
                      twlinkproducts::loadPackagedLinkRelease(now, start));
  auto keys = csplinkruntime::PackagedReleasePublicKeys(now);
  if (!keys) return base::Fail(keys.error());
  auto dir = updateDirectory(store);
  if (!dir) {
    // No context owns the keys yet, so no destructor would wipe them on this path.
    csplinkruntime::wipeKeys(*keys);
    return base::Fail(dir.error());
  }
  return linkUpdateContext(std::move(release), std::move(*keys),
                           (fs::path(*dir) / kUpdatePolicyFile).string());
}

}  // namespace

updateEndpoint defaultUpdateEndpoint() {
  return {.url = "https://" TW_LINK_UPDATE_POLICY_HOST + std::string(kUpdatePolicyPath),
          .bound = kUpdateRequestBound,
          .clock = continuous::SystemClock(),
          .wall = &continuous::SystemWallClock()};
}

linkUpdateContext::linkUpdateContext(cspproductrelease::Verified release,
                                     std::vector<base::Bytes> keys, std::string store_path)
    : release_(std::move(release)), keys_(std::move(keys)), store_{std::move(store_path)} {}

linkUpdateContext& linkUpdateContext::operator=(linkUpdateContext&& other) noexcept {
  if (this != &other) {
    // The old key bytes are zeroed while keys_ still holds them, since the move below gives up
    // that memory. Without the self check, assigning a context to itself would wipe the keys it is
    // meant to keep.
    close();
    release_ = std::move(other.release_);
    keys_ = std::move(other.keys_);
    store_ = std::move(other.store_);
  }
  return *this;
}

cspupdatepolicy::CheckResult linkUpdateContext::check(const base::Context& ctx,
                                                      const updateEndpoint& endpoint) const {
  auto client = cspupdatepolicy::NewHTTPSClient(endpoint.clock, endpoint.wall, endpoint.bound);
  return cspupdatepolicy::Check(ctx, client.get(), endpoint.url, store_, keys_,
                                csplinkruntime::kPackagedProduct, release_.Release());
}

void linkUpdateContext::close() { csplinkruntime::wipeKeys(keys_); }

base::Result<linkUpdateContext> loadLinkUpdateContext(std::string_view store,
                                                      continuous::WallTime now) {
  return loadContext(twlinkproducts::currentLinkStart(), store, now);
}

base::Result<linkUpdateContext> loadLinkUpdateContextFor(std::string_view executable,
                                                         std::string_view store,
                                                         continuous::WallTime now) {
  return loadContext({.path = std::string(executable)}, store, now);
}

}  // namespace twlink
