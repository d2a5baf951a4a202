#ifndef COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_LINK_ERRORS_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_LINK_ERRORS_H_

// What every product connection step shares: the one way a step's sentence keeps a time cause
// that the user must see, and the request identifiers of the Link application route.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/random.h"
#include "base/result.h"

namespace csplinkruntime {

inline const base::Error& ErrProductRequestIdentity =
    base::Sentinel("portable Link product request identity unavailable");

// `message` alone, unless `cause` is or wraps a Registry time-reference error or else a
// connection-information clock-validity error: then "message: that error's text", with that
// error still reachable through base::Is and base::As. Every other cause is hidden.
base::Error productE2ELinkError(std::string_view message, const base::Error& cause);

// 24 bytes of `random` (the system's secure source when null) as 32 characters of unpadded
// base64url; the bytes are wiped afterwards.
base::Result<std::string> productApplicationRequestID(base::RandomSource* random = nullptr);

}  // namespace csplinkruntime

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_LINK_ERRORS_H_
