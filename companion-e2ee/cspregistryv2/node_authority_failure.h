#ifndef COMPANION_E2EE_CSPREGISTRYV2_NODE_AUTHORITY_FAILURE_H_
#define COMPANION_E2EE_CSPREGISTRYV2_NODE_AUTHORITY_FAILURE_H_

#include <string>

#include "base/error.h"

namespace cspregistryv2 {

// The step of a relay node admission that failed. The relay server that admits relay v2
// registrations looks for it (base::As) to name the step in its refusal.
struct nodeAuthorityFailure : base::ErrorDetail {
  explicit nodeAuthorityFailure(std::string stage) : stage(std::move(stage)) {}
  std::string stage;
};

// An error with the text of `cause` that wraps it (base::Is sees the cause) and carries `stage`.
base::Error NewNodeAuthorityFailure(std::string stage, const base::Error& cause);

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_NODE_AUTHORITY_FAILURE_H_
