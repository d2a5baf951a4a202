#ifndef COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_RECONCILIATION_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_RECONCILIATION_H_

// The reconciliation of interrupted enrolments over a product relay channel: a Join in mode
// "RECONCILE_PREPARED" with the same comparison and Registry-confirmed offer as a normal Join,
// then the prepared reconciliation exchange over its transport, which settles the prepared records
// in the agent vault. It leaves no session: the caller finishes the attempt and starts over with
// fresh connection information.

#include "base/result.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/cspjoinflow/client.h"
#include "companion-e2ee/csplinkruntime/product_connection_attempt.h"
#include "companion-e2ee/csplinkruntime/product_join.h"

namespace csplinkruntime {

inline const base::Error& ErrReconciliationConfiguration =
    base::Sentinel("portable Link prepared reconciliation configuration rejected");
inline const base::Error& ErrReconciliationAgentKey =
    base::Sentinel("portable Link prepared reconciliation Agent key unavailable");
inline const base::Error& ErrReconciliationClient =
    base::Sentinel("portable Link prepared reconciliation client rejected");
inline const base::Error& ErrReconciliationConfirmationExpired =
    base::Sentinel("portable Link reconciliation local confirmation expired");
inline const base::Error& ErrReconciliationOfferAuthority =
    base::Sentinel("portable Link reconciliation Offer authority unavailable");
inline const base::Error& ErrAuthenticatedReconciliationCompanion =
    base::Sentinel("portable Link authenticated reconciliation Companion unavailable");

base::Result<cspidentity::Binding> productReconciliationCompanion(
    const cspidentity::Binding& agent, const cspidentity::Binding& expected,
    const cspjoinflow::EnrollmentContext& join);

// No error on success; the attempt is then the caller's to finish. A failure finishes it.
base::Status runProductPreparedReconciliation(const productRelayChannel& channel,
                                              const productJoinConfig& config);

}  // namespace csplinkruntime

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_RECONCILIATION_H_
