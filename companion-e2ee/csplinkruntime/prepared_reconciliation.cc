#include "companion-e2ee/csplinkruntime/prepared_reconciliation.h"

#include "base/encoding.h"
#include "companion-e2ee/cspagentvault/store.h"

namespace csplinkruntime {
namespace {

const base::Error& ErrReconcileUnavailable =
    base::Sentinel("portable Link prepared reconciliation unavailable");
const base::Error& ErrReconcileInventory =
    base::Sentinel("portable Link prepared reconciliation inventory rejected");
const base::Error& ErrReconcileNoDecision =
    base::Sentinel("portable Link prepared reconciliation requires an explicit local decision");
const base::Error& ErrReconcileCandidate =
    base::Sentinel("portable Link prepared reconciliation candidate rejected");
const base::Error& ErrReconcileRetained =
    base::Sentinel("portable Link prepared reconciliation batch retained");

}  // namespace

base::Result<bool> resolvePreparedReconciliationDecision(
    const std::vector<std::array<uint8_t, 32>>& candidates,
    const ProductPreparedRecoveryDecision& decide) {
  if (candidates.empty()) return false;
  if (!decide) return base::Fail(ErrReconcileNoDecision);
  ProductPreparedRecoveryPrompt prompt;
  for (const auto& id : candidates) {
    if (base::AllZero(id)) return base::Fail(ErrReconcileCandidate);
    prompt.EnrollmentIDs.push_back(base::HexEncode(id));
  }
  TW_ASSIGN_OR_RETURN(bool reconcile, decide(prompt));
  // Declining keeps the batch and stops the connection: it must not go on past waiting records.
  if (!reconcile) return base::Fail(ErrReconcileRetained);
  return true;
}

base::Result<bool> LocalPackage::confirmPreparedReconciliation(
    const ProductPreparedRecoveryDecision& decide) {
  if (agentStore_ == nullptr) return base::Fail(ErrReconcileUnavailable);
  auto candidates = agentStore_->PreparedRecoveryCandidates();
  if (!candidates) return base::Fail(ErrReconcileInventory);
  return resolvePreparedReconciliationDecision(*candidates, decide);
}

}  // namespace csplinkruntime
