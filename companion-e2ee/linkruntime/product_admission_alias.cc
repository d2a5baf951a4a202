#include "companion-e2ee/linkruntime/product_admission_alias.h"

namespace linkruntime {

base::Result<cspproductadmission::Admission> NewProductAdmission(
    const std::vector<base::Bytes>& release_keys, const cspproductrelease::Verified& own_release) {
  if (own_release.Product() != "tw-link") return base::Fail(ErrAdmissionRole);
  if (own_release.Release() == 0 || release_keys.empty()) {
    return base::Fail(ErrAdmissionUnavailable);
  }
  for (const base::Bytes& key : release_keys) {
    if (key.size() != 32) return base::Fail(ErrManufacturerRoot);
  }
  return cspproductadmission::Admission{.local = own_release, .keys = release_keys};
}

}  // namespace linkruntime
