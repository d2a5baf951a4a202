/*
 * Answers questions about a claim from the body stored in it. The partner check first makes sure
 * both claims are usable, then looks up the minimum for the partner's product and compares
 * releases, so a failure carries either a plain sentinel or a filled PartnerError.
 */
#include "companion-e2ee/cspproductrelease/verified.h"

#include <algorithm>

#include "companion-e2ee/cspproductrelease/errors.h"
#include "companion-e2ee/cspproductrelease/partner_error.h"
#include "companion-e2ee/cspproductrelease/product.h"

namespace cspproductrelease {

std::array<uint8_t, kDigestSize> Verified::ArtifactManifestSHA256() const {
  std::array<uint8_t, kDigestSize> digest{};
  // The empty claim has no digest bytes; it yields all zeros instead of a short copy.
  if (body_.ArtifactManifestSHA256.size() == kDigestSize) {
    std::copy(body_.ArtifactManifestSHA256.begin(), body_.ArtifactManifestSHA256.end(),
              digest.begin());
  }
  return digest;
}

std::optional<uint64_t> Verified::MinimumFor(std::string_view product) const {
  for (const Requirement& requirement : body_.RequiresMinimum) {
    if (requirement.Product == product) return requirement.MinimumRelease;
  }
  return std::nullopt;
}

base::Status Verified::RequirePartner(const Verified& partner) const {
  // The empty claim stops here, since its release is 0. No PartnerError is built, because no
  // requirement has been consulted yet.
  if (!IsProduct(body_.Product) || !IsProduct(partner.body_.Product) ||
      body_.Product == partner.body_.Product || body_.Release == 0 || partner.body_.Release == 0) {
    return base::Fail(ErrPartnerReleaseUnavailable);
  }
  PartnerError failure;
  failure.LocalProduct = body_.Product;
  failure.RemoteProduct = partner.body_.Product;
  failure.Actual = partner.body_.Release;
  std::optional<uint64_t> minimum = MinimumFor(partner.body_.Product);
  if (!minimum) {
    failure.Missing = true;
    return base::Fail(failure.ToError());
  }
  if (partner.body_.Release >= *minimum) return base::Ok();
  failure.Minimum = *minimum;
  return base::Fail(failure.ToError());
}

}  // namespace cspproductrelease
