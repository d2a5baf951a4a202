#ifndef COMPANION_E2EE_CSPPOSTJOIN_HISTORICAL_EVIDENCE_H_
#define COMPANION_E2EE_CSPPOSTJOIN_HISTORICAL_EVIDENCE_H_

// The post-Join context records of an enrolment whose outcome the agent does not know, rebuilt
// from the stored consent and the two bindings, with the proof that they, the consent's RouteSet
// and the bindings belong together. Historical on purpose: no clock is read, so a RouteSet whose
// routes expired long ago still describes the enrolment it was issued for.

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspenroll/enrollment_consent.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/csppostjoin/context_records.h"
#include "companion-e2ee/csppostjoin/record_rules.h"

namespace csppostjoin {

inline const base::Error& ErrHistoricalConsent =
    base::Sentinel("historical post-Join consent rejected");
inline const base::Error& ErrHistoricalRouteSet =
    base::Sentinel("historical post-Join RouteSet rejected");
inline const base::Error& ErrHistoricalIdentity =
    base::Sentinel("historical post-Join identity rejected");
inline const base::Error& ErrHistoricalContext =
    base::Sentinel("historical post-Join context rejected");
inline const base::Error& ErrHistoricalEvidence =
    base::Sentinel("historical post-Join evidence rejected");
inline const base::Error& ErrHistoricalIdentityBinding =
    base::Sentinel("historical post-Join identity binding rejected");
inline const base::Error& ErrHistoricalContextBinding =
    base::Sentinel("historical post-Join context binding rejected");

// A plain value, never encoded; the records are the caller's own copies.
struct HistoricalRouteEvidence {
  Digest RouteSetSHA256{};
  Digest AttachmentID{};
  csppostjoin::EnrollmentContext EnrollmentContext;
  csppostjoin::PreparedBindingContext PreparedBindingContext;
};

struct BuiltHistoricalRouteEvidence {
  base::Bytes EnrollmentContext;
  base::Bytes PreparedBindingContext;
  HistoricalRouteEvidence Evidence;
};

base::Result<BuiltHistoricalRouteEvidence> BuildHistoricalRouteEvidence(
    const cspenroll::EnrollmentConsent& consent, const cspidentity::Binding& agent,
    const cspidentity::Binding& companion);

base::Result<HistoricalRouteEvidence> VerifyHistoricalRouteEvidence(
    base::ByteSpan enrollment_context, base::ByteSpan prepared_binding_context,
    base::ByteSpan route_set, const cspidentity::Binding& agent,
    const cspidentity::Binding& companion);

// Deep copies: the records' byte strings own their storage, so a copy is one.
inline EnrollmentContext cloneEnrollmentContext(const EnrollmentContext& record) { return record; }
inline PreparedBindingContext clonePreparedBindingContext(const PreparedBindingContext& record) {
  return record;
}

}  // namespace csppostjoin

#endif  // COMPANION_E2EE_CSPPOSTJOIN_HISTORICAL_EVIDENCE_H_
