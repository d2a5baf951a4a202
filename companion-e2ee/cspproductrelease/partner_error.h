#ifndef COMPANION_E2EE_CSPPRODUCTRELEASE_PARTNER_ERROR_H_
#define COMPANION_E2EE_CSPPRODUCTRELEASE_PARTNER_ERROR_H_

#include <cstdint>
#include <string>

#include "base/error.h"

namespace cspproductrelease {

// Why a partner check failed: the partner's release is below the local claim's minimum, or the
// local claim names no minimum for it at all. Carried as the detail of the error that
// `RequirePartner` returns, so callers find it with `base::As<PartnerError>`.
class PartnerError : public base::ErrorDetail {
 public:
  std::string LocalProduct;
  std::string RemoteProduct;
  uint64_t Minimum = 0;
  uint64_t Actual = 0;
  bool Missing = false;

  std::string Error() const;
  // An error value with this detail and its text.
  base::Error ToError() const;
};

// The text of a partner error, or of its absence (a null pointer, as `base::As` gives it).
std::string PartnerErrorText(const PartnerError* error);

}  // namespace cspproductrelease

#endif  // COMPANION_E2EE_CSPPRODUCTRELEASE_PARTNER_ERROR_H_
