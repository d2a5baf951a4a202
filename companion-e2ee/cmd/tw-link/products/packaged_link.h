#ifndef COMPANION_E2EE_CMD_TW_LINK_PRODUCTS_PACKAGED_LINK_H_
#define COMPANION_E2EE_CMD_TW_LINK_PRODUCTS_PACKAGED_LINK_H_

// The link program's own package, loaded before it speaks to any Companion: the package files are
// read beside the executable once every symbolic link of its start path is resolved, the release
// is verified at a trusted time, and the product admission the peers see is built from it. The
// loaders read only and keep no state, so a package changed while the program runs is verified
// again on the next connection.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cspproductadmission/admission.h"
#include "companion-e2ee/cspproductrelease/verified.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace twlinkproducts {

inline const base::Error& ErrPackageLocation =
    base::Sentinel("TW Link package location unavailable");
inline const base::Error& ErrPackageExecutable =
    base::Sentinel("TW Link package executable unavailable");

// How the program was started: the path it was started with and the working directory at start
// (none when it was not recorded).
struct linkStart {
  std::string path;
  std::optional<std::filesystem::path> directory;
};

// This process's start: "/proc/self/exe", with the working directory recorded at the first call.
linkStart currentLinkStart();

// The resolved executable of `start`; its directory is the package directory.
base::Result<std::filesystem::path> locatePackagedExecutable(const linkStart& start);

struct onlinePackagedLink {
  cspproductrelease::Verified release;
  cspproductadmission::Admission admission;
};

// The release at authenticated Registry time, and the admission from the keys valid then.
base::Result<onlinePackagedLink> loadOnlinePackagedLink(const base::Context& ctx);
base::Result<onlinePackagedLink> loadOnlinePackagedLink(const base::Context& ctx,
                                                        const linkStart& start);

// The release at `at`, a local wall time.
base::Result<cspproductrelease::Verified> loadPackagedLinkRelease(continuous::WallTime at);
base::Result<cspproductrelease::Verified> loadPackagedLinkRelease(continuous::WallTime at,
                                                                  const linkStart& start);

// The admission from the release at `at` and the keys valid then.
base::Result<cspproductadmission::Admission> loadPackagedLinkAdmission(continuous::WallTime at);
base::Result<cspproductadmission::Admission> loadPackagedLinkAdmission(continuous::WallTime at,
                                                                       const linkStart& start);

// The admission of `release` under `keys`, which are overwritten with zeros before it returns.
base::Result<cspproductadmission::Admission> admitPackagedRelease(
    std::vector<base::Bytes>& keys, const cspproductrelease::Verified& release);

}  // namespace twlinkproducts

#endif  // COMPANION_E2EE_CMD_TW_LINK_PRODUCTS_PACKAGED_LINK_H_
