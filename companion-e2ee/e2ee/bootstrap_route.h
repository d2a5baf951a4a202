#ifndef COMPANION_E2EE_E2EE_BOOTSTRAP_ROUTE_H_
#define COMPANION_E2EE_E2EE_BOOTSTRAP_ROUTE_H_

// The route handle of a temporary Companion bootstrap, derived from the generated temporary
// password, so that controller and Companion meet at the relay without a Registry lookup.

#include <string>
#include <string_view>

#include "base/result.h"

namespace e2ee {

inline const base::Error& ErrBootstrapPassword =
    base::Sentinel("generated temporary bootstrap password required");

// 64 lowercase hexadecimal digits: itself a valid route handle.
base::Result<std::string> TemporaryBootstrapRoute(std::string_view realm,
                                                  std::string_view computer_id,
                                                  std::string_view password);

}  // namespace e2ee

#endif  // COMPANION_E2EE_E2EE_BOOTSTRAP_ROUTE_H_
