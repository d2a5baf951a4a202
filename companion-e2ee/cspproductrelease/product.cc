/*
 * Accepts exact matches only, so a different case, a prefix or an empty name fails.
 */
#include "companion-e2ee/cspproductrelease/product.h"

namespace cspproductrelease {

bool IsProduct(std::string_view product) {
  return product == kProductLink || product == kProductRelay || product == kProductMobile ||
         product == kProductDesktop || product == kProductCompanion;
}

}  // namespace cspproductrelease
