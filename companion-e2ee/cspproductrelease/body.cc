/*
 * Checks a release claim body in three stages, each with its own error: the single fields, the
 * list of partner requirements, and the size of the exact encoding. The first stage that fails
 * decides the error.
 */
#include "companion-e2ee/cspproductrelease/body.h"

#include "companion-e2ee/cspproductrelease/errors.h"
#include "companion-e2ee/cspproductrelease/product.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspproductrelease {
namespace {

// Zero is refused, so a release number left at its default never passes.
bool ValidRelease(uint64_t release) { return release >= 1 && release <= kMaxRelease; }

}  // namespace

base::Status validateBody(const Body& body) {
  if (body.Domain != kClaimDomain || body.Version != kClaimVersion || !IsProduct(body.Product) ||
      !ValidRelease(body.Release) || body.ArtifactManifestSHA256.size() != kDigestSize ||
      body.SigningKeyID.size() != kDigestSize || body.RequiresMinimum.size() > kMaxRequirements ||
      !(body.ManagedBy.empty() || body.ManagedBy == kManagedByDesktop)) {
    return base::Fail(ErrBodyRejected);
  }
  // In a tw-mobile body, tw-link then tw-relay passes; the reverse order, or tw-link twice, fails.
  const Requirement* previous = nullptr;
  for (const Requirement& requirement : body.RequiresMinimum) {
    // Strictly ascending byte order also keeps a product from being named twice.
    if (!IsProduct(requirement.Product) || requirement.Product == body.Product ||
        !ValidRelease(requirement.MinimumRelease) ||
        (previous != nullptr && !(previous->Product < requirement.Product))) {
      return base::Fail(ErrRequirementsRejected);
    }
    previous = &requirement;
  }
  // The encoding is made only to be measured and is then dropped.
  auto encoded = cspwire::MarshalExact(body);
  if (!encoded || encoded->empty() || encoded->size() > kMaxBodySize) {
    return base::Fail(ErrBodyEncodingRejected);
  }
  return base::Ok();
}

}  // namespace cspproductrelease
