/*
 * Turns the details of a failed partner check into text and into an error value that carries them.
 */
#include "companion-e2ee/cspproductrelease/partner_error.h"

#include <memory>

namespace cspproductrelease {

std::string PartnerError::Error() const {
  if (Missing) return LocalProduct + " does not support partner " + RemoteProduct;
  return LocalProduct + " requires " + RemoteProduct + " release " + std::to_string(Minimum) +
         " or newer; received " + std::to_string(Actual);
}

base::Error PartnerError::ToError() const {
  // The detail is a shared copy, so the error stays valid after this object is gone.
  return base::Error(Error(), std::make_shared<const PartnerError>(*this));
}

std::string PartnerErrorText(const PartnerError* error) {
  if (error == nullptr) return "product partner release rejected";
  return error->Error();
}

}  // namespace cspproductrelease
