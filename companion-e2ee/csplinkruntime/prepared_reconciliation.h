#ifndef COMPANION_E2EE_CSPLINKRUNTIME_PREPARED_RECONCILIATION_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_PREPARED_RECONCILIATION_H_

#include <array>
#include <cstdint>
#include <vector>

#include "companion-e2ee/csplinkruntime/local_package.h"

namespace csplinkruntime {

// Asks `decide` once about the interrupted enrolments `candidates`, in their order: true when the
// person chose to reconcile them now, false (without asking) when there are none.
base::Result<bool> resolvePreparedReconciliationDecision(
    const std::vector<std::array<uint8_t, 32>>& candidates,
    const ProductPreparedRecoveryDecision& decide);

}  // namespace csplinkruntime

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_PREPARED_RECONCILIATION_H_
