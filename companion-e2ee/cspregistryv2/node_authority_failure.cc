/*
 * Keeps the cause's own message text and attaches the stage as a shared, immutable detail beside
 * it.
 */
#include "companion-e2ee/cspregistryv2/node_authority_failure.h"

#include <memory>

namespace cspregistryv2 {

base::Error NewNodeAuthorityFailure(std::string stage, const base::Error& cause) {
  return base::Error(cause.Message(), cause,
                     std::make_shared<const nodeAuthorityFailure>(std::move(stage)));
}

}  // namespace cspregistryv2
