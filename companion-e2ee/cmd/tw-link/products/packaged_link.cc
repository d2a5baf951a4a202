/*
 * Finds the package files from the path the program was started with, has the runtime verify them,
 * and builds the product admission from the verified release and its public keys. The overloads
 * without a start use the running process's own. A failure at any step is returned unchanged, and
 * the start path is resolved before a loader runs.
 */
#include "companion-e2ee/cmd/tw-link/products/packaged_link.h"

#include <unistd.h>

#include <system_error>
#include <utility>

#include "companion-e2ee/csplinkruntime/packaged_release.h"
#include "companion-e2ee/cspproductpackage/manifest.h"
#include "companion-e2ee/linkruntime/product_admission_alias.h"

namespace twlinkproducts {
namespace {

namespace fs = std::filesystem;

// The static is initialised once, so a later change of working directory has no effect here. A
// failed first lookup is kept as well: the result then stays empty for the life of the process.
std::optional<fs::path> startDirectory() {
  static const std::optional<fs::path> dir = []() -> std::optional<fs::path> {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec || cwd.empty()) return std::nullopt;
    return cwd;
  }();
  return dir;
}

// The directory is taken from the resolved path, so a link placed elsewhere still leads to the
// files beside its target.
base::Result<csplinkruntime::PackagedReleasePaths> packagePaths(const linkStart& start) {
  TW_ASSIGN_OR_RETURN(fs::path executable, locatePackagedExecutable(start));
  const fs::path dir = executable.parent_path();
  return csplinkruntime::PackagedReleasePaths{
      .manifest = dir / cspproductpackage::kManifestFileName,
      .release = dir / cspproductpackage::kReleaseFileName,
      .executable = std::move(executable)};
}

}  // namespace

linkStart currentLinkStart() { return {.path = "/proc/self/exe", .directory = startDirectory()}; }

base::Result<fs::path> locatePackagedExecutable(const linkStart& start) {
  if (start.path.empty()) return base::Fail(ErrPackageLocation);
  fs::path path(start.path);
  if (path.is_relative()) {
    // A relative start directory is refused because canonical() would complete it from the current
    // working directory, which may differ from the one at start.
    if (!start.directory || start.directory->empty() || start.directory->is_relative()) {
      return base::Fail(ErrPackageLocation);
    }
    std::string_view rest = start.path;
    // "./TarnwickLink" becomes "TarnwickLink", while "./" becomes empty and fails below; joined,
    // it would name the directory itself, and its parent would be taken for the package.
    if (rest.starts_with("./")) rest.remove_prefix(2);
    if (rest.empty()) return base::Fail(ErrPackageLocation);
    path = *start.directory / fs::path(rest);
  }
  std::error_code ec;
  // canonical() needs the target to exist, so a missing file or a link loop ends here.
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return base::Fail(ErrPackageExecutable);
  return resolved;
}

base::Result<cspproductadmission::Admission> admitPackagedRelease(
    std::vector<base::Bytes>& keys, const cspproductrelease::Verified& release) {
  // The result is held, not unwrapped, so that the keys are wiped on failure too.
  auto admission = linkruntime::NewProductAdmission(keys, release);
  csplinkruntime::wipeKeys(keys);
  return admission;
}

base::Result<onlinePackagedLink> loadOnlinePackagedLink(const base::Context& ctx) {
  return loadOnlinePackagedLink(ctx, currentLinkStart());
}

base::Result<onlinePackagedLink> loadOnlinePackagedLink(const base::Context& ctx,
                                                        const linkStart& start) {
  TW_ASSIGN_OR_RETURN(auto paths, packagePaths(start));
  TW_ASSIGN_OR_RETURN(csplinkruntime::OnlinePackagedRelease loaded,
                      csplinkruntime::LoadOnlinePackagedProductRelease(ctx, paths));
  // The admission reads the release, so it has to be built before the release is moved out below.
  TW_ASSIGN_OR_RETURN(auto admission, admitPackagedRelease(loaded.keys, loaded.release));
  return onlinePackagedLink{.release = std::move(loaded.release),
                            .admission = std::move(admission)};
}

base::Result<cspproductrelease::Verified> loadPackagedLinkRelease(continuous::WallTime at) {
  return loadPackagedLinkRelease(at, currentLinkStart());
}

base::Result<cspproductrelease::Verified> loadPackagedLinkRelease(continuous::WallTime at,
                                                                  const linkStart& start) {
  TW_ASSIGN_OR_RETURN(auto paths, packagePaths(start));
  return csplinkruntime::LoadPackagedProductRelease(paths, at);
}

base::Result<cspproductadmission::Admission> loadPackagedLinkAdmission(continuous::WallTime at) {
  return loadPackagedLinkAdmission(at, currentLinkStart());
}

base::Result<cspproductadmission::Admission> loadPackagedLinkAdmission(continuous::WallTime at,
                                                                       const linkStart& start) {
  // One `at` serves both calls, so release and keys are judged at the same moment; a release error
  // comes first.
  TW_ASSIGN_OR_RETURN(cspproductrelease::Verified release, loadPackagedLinkRelease(at, start));
  TW_ASSIGN_OR_RETURN(std::vector<base::Bytes> keys, csplinkruntime::PackagedReleasePublicKeys(at));
  return admitPackagedRelease(keys, release);
}

}  // namespace twlinkproducts
