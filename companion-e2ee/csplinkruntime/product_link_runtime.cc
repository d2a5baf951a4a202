#include "companion-e2ee/csplinkruntime/product_link_runtime.h"

#include <string>

#include "companion-e2ee/cspconnectioninfo/artifact_trust_profile.h"
#include "companion-e2ee/csplinkruntime/embedded_material.h"

namespace csplinkruntime {

base::Result<openedProductLink> openProductLink(const LocalPackageConfig& config,
                                                const cspproductrelease::Verified& release) {
  return openProductLinkWith(config, release, {});
}

base::Result<openedProductLink> openProductLinkWith(const LocalPackageConfig& config,
                                                    const cspproductrelease::Verified& release,
                                                    const productLinkSeams& seams) {
  base::Result<base::Bytes> profile = seams.texts != nullptr
                                          ? loadEmbeddedLinkProfileFrom(*seams.texts)
                                          : loadEmbeddedLinkProfile();
  if (!profile) return base::Fail(ErrLinkPackageTrust);
  if (release.Product() != kLinkRole || release.Release() == 0) {
    return base::Fail(ErrLinkPackageRelease);
  }
  TW_ASSIGN_OR_RETURN(std::unique_ptr<LocalPackage> package,
                      openLocalPackageWith(config, seams.package));
  openedProductLink opened{.package = std::move(package)};
  opened.runtime.package = opened.package.get();
  opened.runtime.profile = std::move(*profile);
  opened.runtime.release = release;
  opened.runtime.role = std::string(kLinkRole);
  opened.runtime.texts = seams.texts;
  return opened;
}

base::Result<openedProductLink> openProductMobile(const LocalPackageConfig& config,
                                                  base::ByteSpan profile,
                                                  const cspproductrelease::Verified& release) {
  base::Result<cspconnectioninfo::VerifiedArtifactProfile> parsed =
      cspconnectioninfo::ParseArtifactTrustProfile(profile);
  if (release.Product() != kMobileRole || release.Release() == 0 || !parsed || !parsed->decode() ||
      parsed->ProductRole() != kMobileRole) {
    return base::Fail(ErrMobileControllerTrust);
  }
  TW_ASSIGN_OR_RETURN(std::unique_ptr<LocalPackage> package, OpenLocalPackage(config));
  openedProductLink opened{.package = std::move(package)};
  opened.runtime.package = opened.package.get();
  opened.runtime.profile = base::Bytes(profile.begin(), profile.end());
  opened.runtime.release = release;
  opened.runtime.role = std::string(kMobileRole);
  return opened;
}

}  // namespace csplinkruntime
