/*
 * Supplies the pieces from which Store::ApplyPreparedReconciliation builds its transaction. A
 * committed outcome is first matched with its candidate, then turned into a credential for the
 * vault and a graph for the head. Once the head has been closed, the audit builder hashes the
 * encodings from before and after; its bytes become a record, while its id and digest are archived
 * in the head.
 */
#ifndef COMPANION_E2EE_CSPAGENTVAULT_RECONCILIATION_H_
#define COMPANION_E2EE_CSPAGENTVAULT_RECONCILIATION_H_

// What applying a prepared reconciliation writes besides the head: the credential of the
// enrolment the Companion committed, and the audit record that ties the request, the response
// and the local head before and after together.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspagentvault/credential.h"
#include "companion-e2ee/cspagentvault/prepared_records.h"
#include "companion-e2ee/cspcredentialhead/head.h"
#include "companion-e2ee/cspenroll/opaque_binding_record.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/cspreconcile/candidate.h"
#include "companion-e2ee/cspreconcile/response.h"
#include "companion-e2ee/cspvault/store.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace cspagentvault {

inline constexpr std::string_view kReconciliationAuditDomain =
    "TW Agent prepared reconciliation audit v1";
// Combined with the request digest to form the record id, so a second audit of the same request
// lands on the same id and is refused as a collision.
inline constexpr std::string_view kReconciliationAuditLabel =
    "TW Agent prepared reconciliation audit id v1";
inline constexpr std::string_view kReconciliationAuditPurpose = "audit_log";

struct agentPreparedReconciliationAuditOutcome {
  cspwire::ByteString CandidateSHA256;
  std::string State;

  using T = agentPreparedReconciliationAuditOutcome;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "CandidateSHA256", &T::CandidateSHA256),
      cspwire::Field(2, "State", &T::State),
  };
};

struct agentPreparedReconciliationAudit {
  std::string Domain;
  cspwire::ByteString RequestSHA256;
  cspwire::ByteString ResponseSHA256;
  cspwire::ByteString LocalHeadBeforeSHA256;
  // Hash of the head after closing but before the audit is archived in it. The head that is
  // finally stored also holds this audit's digest, so its hash differs from this one.
  cspwire::ByteString LocalHeadAfterSHA256;
  cspwire::ByteString RemoteHeadAfterSHA256;
  uint64_t ClosedThrough = 0;
  cspwire::List<agentPreparedReconciliationAuditOutcome> Outcomes;
  uint64_t CommittedAtMS = 0;

  using T = agentPreparedReconciliationAudit;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "RequestSHA256", &T::RequestSHA256),
      cspwire::Field(3, "ResponseSHA256", &T::ResponseSHA256),
      cspwire::Field(4, "LocalHeadBeforeSHA256", &T::LocalHeadBeforeSHA256),
      cspwire::Field(5, "LocalHeadAfterSHA256", &T::LocalHeadAfterSHA256),
      cspwire::Field(6, "RemoteHeadAfterSHA256", &T::RemoteHeadAfterSHA256),
      cspwire::Field(7, "ClosedThrough", &T::ClosedThrough),
      cspwire::Field(8, "Outcomes", &T::Outcomes),
      cspwire::Field(9, "CommittedAtMS", &T::CommittedAtMS),
  };
};

struct ReconciledCredential {
  Credential credential;
  // The head's new active graph.
  cspcredentialhead::Graph graph;
};

struct ReconciliationAudit {
  base::SecureBytes bytes;
  Id recordID{};
  // SHA-256 of `bytes` exactly as stored, which lets the head's archive entry identify the
  // record's content.
  Id digest{};
};

// The committed graph names the candidate's enrolment, credential and binding.
bool activeOutcomeMatchesCandidate(const cspreconcile::ActiveGraph& graph,
                                   const cspreconcile::Candidate& candidate);
// Does not compare its inputs with each other, so the caller matches `active` with the candidate
// first. On failure the partly built credential is cleared.
base::Result<ReconciledCredential> buildReconciledCredential(
    base::ByteSpan agent_private, cspvault::WallTime now, const PreparedRequest& request,
    const PreparedUpload& upload, const cspenroll::OpaqueBindingRecord& record,
    const cspreconcile::ActiveGraph& active, const cspidentity::Binding& agent,
    const cspidentity::Binding& companion);
// Fails on a request digest that is not 32 bytes or is all zero, on an empty response, head or
// outcome list, and on a zero generation or time.
base::Result<ReconciliationAudit> makeAgentPreparedReconciliationAudit(
    base::ByteSpan response, base::ByteSpan head_before, base::ByteSpan head_after,
    base::ByteSpan remote_head, uint64_t closed_through,
    std::span<const cspreconcile::Outcome> outcomes, base::ByteSpan request_sha256,
    cspvault::WallTime now);

}  // namespace cspagentvault

#endif  // COMPANION_E2EE_CSPAGENTVAULT_RECONCILIATION_H_
