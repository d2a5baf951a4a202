#ifndef COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_LINK_RUNTIME_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_LINK_RUNTIME_H_

// The two ways a product connection path opens its package: as the link program itself, with its
// embedded artifact trust profile, or as the controller inside a Mobile, with the Mobile's. Every
// check runs before the package is opened, so a refusal touches no package directory.

#include <memory>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/csplinkruntime/local_package.h"
#include "companion-e2ee/csplinkruntime/registry_time.h"
#include "companion-e2ee/cspproductrelease/verified.h"

namespace csplinkruntime {

inline const base::Error& ErrLinkPackageTrust =
    base::Sentinel("portable Link package trust unavailable");
inline const base::Error& ErrLinkPackageRelease =
    base::Sentinel("portable Link package release unavailable");
inline const base::Error& ErrMobileControllerTrust =
    base::Sentinel("portable Mobile controller product trust unavailable");

// The runtime and the package it runs on; whoever opened it closes the package or hands it on.
struct openedProductLink {
  std::unique_ptr<LocalPackage> package;
  productLinkRuntime runtime;
};

base::Result<openedProductLink> openProductLink(const LocalPackageConfig& config,
                                                const cspproductrelease::Verified& release);

// What a test replaces when it opens the link's runtime: the embedded texts (the build's when
// null) and the package's seams.
struct productLinkSeams {
  const embeddedTexts* texts = nullptr;
  localPackageSeams package;
};
base::Result<openedProductLink> openProductLinkWith(const LocalPackageConfig& config,
                                                    const cspproductrelease::Verified& release,
                                                    const productLinkSeams& seams);
base::Result<openedProductLink> openProductMobile(const LocalPackageConfig& config,
                                                  base::ByteSpan profile,
                                                  const cspproductrelease::Verified& release);

}  // namespace csplinkruntime

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_LINK_RUNTIME_H_
