#ifndef COMPANION_E2EE_CSPPRODUCTRELEASE_PRODUCT_H_
#define COMPANION_E2EE_CSPPRODUCTRELEASE_PRODUCT_H_

#include <string_view>

namespace cspproductrelease {

// The products of the system. No other identifier is accepted in a claim, a requirement or an
// admission.
inline constexpr std::string_view kProductLink = "tw-link";
inline constexpr std::string_view kProductRelay = "tw-relay";
inline constexpr std::string_view kProductMobile = "tw-mobile";
inline constexpr std::string_view kProductDesktop = "tw-desktop";
inline constexpr std::string_view kProductCompanion = "tw-companion";

bool IsProduct(std::string_view product);

}  // namespace cspproductrelease

#endif  // COMPANION_E2EE_CSPPRODUCTRELEASE_PRODUCT_H_
