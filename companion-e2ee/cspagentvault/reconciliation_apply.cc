// Applying the Companion's signed answer to a prepared reconciliation: the committed enrolment
// becomes the active credential and retires (and deletes) the one it replaces, a pending graph
// that an earlier activation left is resolved, every candidate's prepared records go, the head
// is closed through the Companion's generation and an audit record is written, all in one vault
// transaction whose expectations cover every record the decision was read from.

#include <algorithm>
#include <numeric>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspagentvault/internal_fields.h"
#include "companion-e2ee/cspagentvault/store.h"
#include "companion-e2ee/cspreconcile/request.h"
#include "companion-e2ee/cspvault/root_io.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspagentvault {
namespace {

using detail::CredentialWiper;
using detail::Expect;
using detail::Same;
using detail::WipeRecord;

using cspreconcile::Candidate;

// The record at `id` if it is live with `purpose`; its plaintext is wiped at once, since only
// its generation and digest guard the commit.
std::optional<cspvault::Expectation> Guard(const cspvault::Store& vault, const Id& id,
                                           std::string_view purpose) {
  auto record = vault.Get(id);
  std::optional<cspvault::Expectation> out;
  // The expectation is taken while the record is intact, hence before the wipe. An absent record
  // and one with another purpose both give nullopt, which the callers treat as a reason to stop.
  if (record && record->AAD.Purpose == purpose) out = Expect(id, *record);
  WipeRecord(record);
  return out;
}

// One re-derived candidate with what guards the deletion of its prepared records.
struct Settled {
  // The destructor would suppress the implicit moves, so they are declared; that in turn rules out
  // copies. Each Settled can therefore be reordered but not duplicated, and an early return clears
  // the candidates it holds.
  Settled() = default;
  Settled(Settled&&) = default;
  Settled& operator=(Settled&&) = default;
  ~Settled() { clearReconciliationCandidate(&candidate); }

  Candidate candidate;
  PreparedGraph graph;
  // These serve twice: as expectations of the commit, and through their RecordID as the ids to
  // delete.
  cspvault::Expectation request, upload;
};

}  // namespace

bool activeOutcomeMatchesCandidate(const cspreconcile::ActiveGraph& graph,
                                   const Candidate& candidate) {
  // The active graph's ChannelSlotID takes no part in the match; buildReconciledCredential copies
  // it into the head's graph as the Companion gave it.
  return graph.Generation == candidate.CredentialGeneration &&
         Same(graph.CredentialIdentifier, candidate.CredentialIdentifier) &&
         Same(graph.LoginHandle, candidate.LoginHandle) &&
         Same(graph.EnrollmentID, candidate.EnrollmentID) &&
         Same(graph.AttachmentID, candidate.AttachmentID) &&
         Same(graph.BootGeneration, candidate.BootGeneration) &&
         Same(graph.BindingRecordHash, candidate.BindingRecordHash);
}

base::Result<ReconciledCredential> buildReconciledCredential(
    base::ByteSpan agent_private, WallTime now, const PreparedRequest& request,
    const PreparedUpload& upload, const cspenroll::OpaqueBindingRecord& record,
    const cspreconcile::ActiveGraph& active, const cspidentity::Binding& agent,
    const cspidentity::Binding& companion) {
  TW_ASSIGN_OR_RETURN(base::Bytes agent_bytes, cspwire::MarshalExact(agent));
  TW_ASSIGN_OR_RETURN(base::Bytes companion_bytes, cspwire::MarshalExact(companion));
  ReconciledCredential out;
  // The values come from the agent's own prepared records wherever they have them. From the
  // Companion's answer the credential takes the AttachmentID alone, which the caller has already
  // matched with the candidate.
  Credential& c = out.credential;
  c.Domain = std::string(kCredentialDomain);
  c.State = std::string(kStateActive);
  c.AgentBinding = agent_bytes;
  c.AgentPrivate = cspwire::ByteString(agent_private);
  c.CompanionBinding = companion_bytes;
  c.OpaqueCredential = request.OpaqueCredential.span();
  c.LoginHandle = record.LoginHandle.span();
  c.RequestedGrant = record.EffectiveGrantDigest.span();
  c.OpaqueClientIdentity = request.ClientIdentity.span();
  c.OpaqueServerIdentity = request.ServerIdentity.span();
  c.OpaqueContext = request.Context.span();
  c.CredentialIdentifier = request.CredentialIdentifier.span();
  c.CredentialGeneration = request.CredentialGeneration;
  c.BindingRecordHash = upload.BindingRecordHash.span();
  c.ConsentRecordHash = record.ConsentRecordHash.span();
  c.ServerSetupGeneration = record.ServerSetupGeneration;
  c.ServerSetupID = record.ServerSetupID.span();
  // The recovery fields stay empty because this credential is active from the start. A pending one
  // carries its enrolment id and commit nonce there, as the check in ApplyPreparedReconciliation
  // shows. The channel fields start empty, at generation 0.
  c.RecoveryEnrollmentID = cspwire::ByteString::Empty();
  c.RecoveryCommitNonce = cspwire::ByteString::Empty();
  c.RecoveryReceiptHash = cspwire::ByteString::Empty();
  c.AttachmentID = active.AttachmentID.span();
  c.ChannelSlotID = cspwire::ByteString::Empty();
  c.ChannelGeneration = 0;
  c.LastTranscriptHash = cspwire::ByteString::Empty();
  c.AuthorizedReceipt = cspwire::ByteString::Empty();
  c.UpdatedAtMS = continuous::UnixMSOrZero(now);
  c.RouteSet = upload.RouteSet.span();
  c.RouteSetSHA256 = upload.RouteSetSHA256.span();
  // Wiped before validation, so the success and the refusal below both leave these buffers
  // cleared.
  base::Wipe(agent_bytes);
  base::Wipe(companion_bytes);
  // The credential already holds the agent's private key, so a refused one is cleared before the
  // error goes back.
  if (!validateCredential(c)) {
    clearCredential(&c);
    return base::Fail("Agent reconciled credential rejected");
  }
  // The graph repeats the credential's generation, identifiers and binding hash from the same
  // sources, so that head and record agree. The slot is the exception: the graph has it, the
  // credential leaves it empty.
  cspcredentialhead::Graph& g = out.graph;
  g.Generation = request.CredentialGeneration;
  g.CredentialIdentifier = request.CredentialIdentifier.span();
  g.LoginHandle = record.LoginHandle.span();
  g.EnrollmentID = request.EnrollmentID.span();
  g.AttachmentID = active.AttachmentID.span();
  g.BootGeneration = record.BootGeneration.span();
  g.BindingRecordHash = upload.BindingRecordHash.span();
  g.ChannelSlotID = active.ChannelSlotID.span();
  return out;
}

base::Result<ReconciliationAudit> makeAgentPreparedReconciliationAudit(
    base::ByteSpan response, base::ByteSpan head_before, base::ByteSpan head_after,
    base::ByteSpan remote_head, uint64_t closed_through,
    std::span<const cspreconcile::Outcome> outcomes, base::ByteSpan request_sha256, WallTime now) {
  if (request_sha256.size() != 32 || base::AllZero(request_sha256) || response.empty() ||
      head_before.empty() || head_after.empty() || remote_head.empty() || closed_through == 0 ||
      now == WallTime{} || outcomes.empty()) {
    return base::Fail("Agent reconciliation audit rejected");
  }
  agentPreparedReconciliationAudit audit;
  audit.Domain = std::string(kReconciliationAuditDomain);
  audit.RequestSHA256 = request_sha256;
  audit.ResponseSHA256 = base::ByteSpan(primitives::Sha256(response));
  audit.LocalHeadBeforeSHA256 = base::ByteSpan(primitives::Sha256(head_before));
  audit.LocalHeadAfterSHA256 = base::ByteSpan(primitives::Sha256(head_after));
  audit.RemoteHeadAfterSHA256 = base::ByteSpan(primitives::Sha256(remote_head));
  audit.ClosedThrough = closed_through;
  audit.Outcomes = cspwire::List<agentPreparedReconciliationAuditOutcome>::Empty();
  // Outcomes keep the order of the response, and each is recorded by its candidate's digest and
  // final state.
  for (const cspreconcile::Outcome& outcome : outcomes) {
    audit.Outcomes.push_back({outcome.CandidateDigest, outcome.State});
  }
  audit.CommittedAtMS = continuous::UnixMSOrZero(now);
  ReconciliationAudit out;
  TW_RETURN_IF_ERROR(cspwire::MarshalExactTo(audit, out.bytes));
  // The id depends on the request alone, not on the response or the time. Two answers to one
  // request would thus compete for one audit record.
  out.recordID = recordID(kReconciliationAuditLabel, {request_sha256});
  out.digest = primitives::Sha256(out.bytes);
  return out;
}

base::Status Store::commitAgentPreparedReconciliation(const cspvault::Transaction& transaction) {
  // The commit goes through a replaceable callable. When none is set the reconciliation is
  // refused, with nothing written.
  if (!commitPreparedReconciliation) {
    return base::Fail("Agent prepared reconciliation commit unavailable");
  }
  // A definite refusal wrote nothing and says why; the vault's undecided error stays what it is.
  return commitPreparedReconciliation(transaction);
}

base::Result<cspreconcile::ResponseBody> Store::ApplyPreparedReconciliation(
    base::ByteSpan response, const cspreconcile::RequestBody& request,
    base::ByteSpan request_sha256, const cspidentity::Binding& agent, base::ByteSpan agent_private,
    const cspidentity::Binding& companion, WallTime now) {
  // A response that fails verification and identities that do not fit it give the same error.
  const base::Error response_rejected("Agent prepared reconciliation response rejected");
  auto verified =
      cspreconcile::VerifyResponse(response, now, companion.IdentityKey, request, request_sha256);
  if (!verified) return base::Fail(response_rejected);
  cspreconcile::ResponseBody& body = *verified;
  // The 64-byte private key carries its public key in bytes 32 to 63, which must equal the agent's
  // identity key. The size test has to precede subspan(32). The request must also name both
  // fingerprints, so an answer meant for another agent or Companion stops here.
  if (!agent.Validate() || !companion.Validate() || agent.Kind != cspidentity::kKindAgent ||
      companion.Kind != cspidentity::kKindCompanion || !(agent.Realm == companion.Realm) ||
      agent_private.size() != 64 || agent.IdentityKey.size() != 32 ||
      !Same(agent_private.subspan(32), agent.IdentityKey) ||
      !Same(request.AgentFingerprint, agent.Fingerprint) ||
      !Same(request.CompanionFingerprint, companion.Fingerprint)) {
    return base::Fail(response_rejected);
  }

  // Held until the method returns, so the store's other operations that take mu_ cannot change the
  // prepared records between these reads and the commit.
  std::lock_guard lock(mu_);
  // A live enrolment could still gain an upload or be read by its Join. ConsumeJoin or
  // RecoverAfterProcessRestart has to empty both sets first.
  if (!livePreparedRequests.empty() || !livePreparedUploads.empty()) {
    return base::Fail("Agent prepared reconciliation requires consumed Joins");
  }
  auto inventory = preparedInventoryLocked();
  // The vault must hold exactly as many complete pairs as the request listed, and no lone request.
  // If the request named two candidates and a third pair has been saved since, the answer does not
  // cover it and is refused.
  if (!inventory || !inventory->requestOnly.empty() ||
      inventory->completePairs.size() != request.Candidates.size()) {
    return base::Fail("Agent prepared reconciliation inventory changed");
  }

  std::vector<Settled> derived;
  derived.reserve(inventory->completePairs.size());
  for (const Id& enrollment_id : inventory->completePairs) {
    Settled s;
    // The candidate is derived again from the vault instead of being taken from the request, so
    // that the comparison further down can notice records that changed after the request was made.
    TW_ASSIGN_OR_RETURN(s.candidate,
                        preparedReconciliationCandidateLocked(enrollment_id, agent, companion));
    auto graph = loadPreparedGraph(enrollment_id);
    if (!graph || !validatePreparedIdentities(agent_private, graph->record, agent, companion)) {
      return base::Fail("Agent prepared reconciliation graph changed");
    }
    s.graph = std::move(*graph);
    // Both guards are needed: each pair is deleted by this transaction, and the commit must rest
    // on the same two records that were read here.
    auto request_guard = Guard(*vault_, preparedRequestID(enrollment_id), kPreparedRequestPurpose);
    auto upload_guard = Guard(*vault_, preparedUploadID(enrollment_id), kPreparedUploadPurpose);
    if (!request_guard || !upload_guard) {
      return base::Fail("Agent prepared reconciliation CAS unavailable");
    }
    s.request = *request_guard;
    s.upload = *upload_guard;
    derived.push_back(std::move(s));
  }
  // The inventory lists enrolments by id; the request and its outcomes are in canonical order.
  const base::Error evidence_changed("Agent prepared reconciliation evidence changed");
  std::vector<cspreconcile::CandidateReference> references;
  for (const Settled& s : derived) {
    auto reference = cspreconcile::candidateReference(s.candidate);
    if (!reference) return base::Fail(evidence_changed);
    references.push_back(std::move(*reference));
  }
  // Indices are sorted, not the candidates, because the sort key lives in the parallel
  // `references` list. If the inventory gives C, A, B and canonical order is A, B, C, then `order`
  // is 1, 2, 0 and settled[0] is taken from derived[1].
  std::vector<size_t> order(derived.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return cspreconcile::compareCandidateReferences(references[a], references[b]) < 0;
  });
  std::vector<Settled> settled;
  settled.reserve(derived.size());
  for (size_t i : order) settled.push_back(std::move(derived[i]));
  {
    // The validator takes a plain candidate list, so copies are made; they are cleared before the
    // result is acted on. The loop over the outcomes pairs body.Outcomes[i] with settled[i], which
    // is right only in this order.
    std::vector<Candidate> list;
    for (const Settled& s : settled) list.push_back(s.candidate);
    const bool same = cspreconcile::ValidateCandidateBatch(list, request).has_value();
    for (Candidate& c : list) clearReconciliationCandidate(&c);
    if (!same) return base::Fail(evidence_changed);
  }

  TW_ASSIGN_OR_RETURN(
      LoadedHead local,
      loadAgentCredentialHead(*vault_,
                              HeadIdentity{agent.Realm.text(), base::ToBytes(agent.Fingerprint),
                                           base::ToBytes(companion.Fingerprint)}));
  // A reference, so the edits below change local.Head. The guard for the head is built from
  // local.Record, the record as it was loaded.
  cspcredentialhead::Head& head = local.Head;
  const base::Error proof_rejected("Agent prepared reconciliation head proof rejected");
  auto remote = cspcredentialhead::Decode(body.HeadAfter.Head);
  // The Companion's head must close the same generation as the response body and belong to the
  // same realm and the same two parties.
  if (!remote || remote->ClosedThroughGeneration != body.ClosedThrough ||
      remote->Realm != agent.Realm.text() || !Same(remote->AgentFingerprint, agent.Fingerprint) ||
      !Same(remote->CompanionFingerprint, companion.Fingerprint)) {
    return base::Fail(proof_rejected);
  }
  auto local_high = head.GenerationHighWater();
  auto remote_high = remote->GenerationHighWater();
  // The Companion may be level or ahead, never behind. A local high water of 5 against a remote 4
  // is refused, while 5 against 5 passes.
  if (!local_high || !remote_high || *local_high > *remote_high) {
    return base::Fail("Agent credential head is ahead of reconciliation authority");
  }
  // With local active generation 3, a remote 2 is refused, a remote 3 must be the very same graph,
  // and a remote 4 passes this check. Generation 0 on both sides means neither has an active
  // credential, so there is nothing to compare.
  if (remote->Active.Generation < head.Active.Generation ||
      (remote->Active.Generation == head.Active.Generation && head.Active.Generation != 0 &&
       !sameAgentGraph(remote->Active, head.Active))) {
    return base::Fail("Agent active credential conflicts with reconciliation authority");
  }
  // Encoded before the first edit, since the audit needs the hash of the head as it was loaded.
  TW_ASSIGN_OR_RETURN(base::Bytes head_before, cspcredentialhead::Encode(head));

  cspvault::Transaction transaction;
  std::vector<cspvault::Expectation> expectations;
  // A missing head is guarded too: the expectation then states that no record exists at this id,
  // so a head created in the meantime is not overwritten.
  expectations.push_back(local.Exists ? Expect(local.RecordID, local.Record)
                                      : cspvault::Expectation{local.RecordID, false, 0, {}});
  ReconciledCredential reconciled;
  // Set up while the credential is still empty, so that each later return, including the success
  // path, clears the private key it receives.
  CredentialWiper reconciled_wiper(reconciled.credential);
  bool committed = false;
  for (size_t i = 0; i < body.Outcomes.size(); ++i) {
    const cspreconcile::Outcome& outcome = body.Outcomes[i];
    Settled& s = settled[i];
    if (outcome.State == cspreconcile::kStateActiveCommitted) {
      // At most one outcome may be committed, since the head has a single active graph. The
      // outcome must carry that graph, and it has to match the candidate at the same position.
      if (committed || !outcome.Active ||
          !activeOutcomeMatchesCandidate(*outcome.Active, s.candidate)) {
        return base::Fail("Agent active reconciliation outcome rejected");
      }
      TW_ASSIGN_OR_RETURN(
          reconciled, buildReconciledCredential(agent_private, now, s.graph.request, s.graph.upload,
                                                s.graph.record, *outcome.Active, agent, companion));
      committed = true;
    } else if (outcome.State != cspreconcile::kStatePendingCleared &&
               outcome.State != cspreconcile::kStateNotApplied) {
      return base::Fail("Agent reconciliation outcome rejected");
    }
    // Reached for all three accepted states: whether the enrolment was committed, cleared or not
    // applied, its prepared pair is finished with.
    transaction.Deletes.push_back(s.request.RecordID);
    transaction.Deletes.push_back(s.upload.RecordID);
    expectations.push_back(s.request);
    expectations.push_back(s.upload);
  }

  std::optional<Id> pending_record;
  // A pending graph must belong to one of the candidates being settled, because the response says
  // nothing about others. `owner` points into `settled`, which is not resized after this.
  if (head.Pending.Generation != 0) {
    const cspcredentialhead::Graph& p = head.Pending;
    const Settled* owner = nullptr;
    for (const Settled& s : settled) {
      const Candidate& c = s.candidate;
      if (c.CredentialGeneration == p.Generation &&
          Same(c.CredentialIdentifier, p.CredentialIdentifier) &&
          Same(c.LoginHandle, p.LoginHandle) && Same(c.EnrollmentID, p.EnrollmentID) &&
          Same(c.BindingRecordHash, p.BindingRecordHash)) {
        owner = &s;
        break;
      }
    }
    if (owner == nullptr) return base::Fail("foreign Agent pending graph blocks reconciliation");
    auto loaded = load(p.LoginHandle);
    if (!loaded) return base::Fail("Agent pending reconciliation credential unavailable");
    {
      Credential& pc = loaded->credential;
      CredentialWiper wiper(pc);
      const Candidate& c = owner->candidate;
      // The graph match above leaves out the attachment and the commit nonce, so they are checked
      // here on the stored credential, together with its agreement with the prepared records. The
      // inner scope clears the loaded credential before the method goes on.
      const bool same = pc.CredentialGeneration == p.Generation &&
                        Same(pc.CredentialIdentifier, p.CredentialIdentifier) &&
                        Same(pc.LoginHandle, p.LoginHandle) &&
                        Same(pc.BindingRecordHash, p.BindingRecordHash) &&
                        Same(pc.RecoveryEnrollmentID, c.EnrollmentID) &&
                        Same(pc.AttachmentID, c.AttachmentID) &&
                        Same(pc.RecoveryCommitNonce, owner->graph.request.ClientCommitNonce) &&
                        activatedCredentialMatchesPrepared(
                            pc, owner->graph.request, owner->graph.upload, owner->graph.record);
      if (!same) return base::Fail("Agent pending reconciliation credential changed");
    }
    const Id id = credentialRecordID(p.LoginHandle);
    auto guard = Guard(*vault_, id, kCredentialPurpose);
    if (!guard) return base::Fail("Agent pending reconciliation CAS unavailable");
    expectations.push_back(*guard);
    // A put at the same id already replaces the pending record, so a delete is queued only when
    // the new credential goes elsewhere or nothing was committed. If login handle H was pending
    // and H is committed, there is just the put.
    const bool replaced =
        committed && Same(reconciled.credential.LoginHandle, owner->candidate.LoginHandle);
    if (!replaced) transaction.Deletes.push_back(id);
    pending_record = id;
    // The pending graph is dropped whichever outcome its owner had: it either becomes active below
    // or is abandoned.
    head.Pending = cspcredentialhead::Graph{};
  }

  if (committed) {
    const cspcredentialhead::Graph& n = reconciled.graph;
    const bool active_is_n = sameAgentGraph(head.Active, n);
    // The head can hold one retired graph. If that place is taken, replacing the active credential
    // would lose it, so the earlier one must be collected first.
    if (!cspcredentialhead::emptyGraph(head.Retired) && !active_is_n) {
      return base::Fail("Agent retired credential requires bounded collection");
    }
    // A different graph has to have a higher generation than the active one. With 3 active, a
    // committed 4 replaces it, while a committed 3 with other contents is refused.
    if (head.Active.Generation >= n.Generation && !active_is_n) {
      return base::Fail("Agent active graph conflicts with reconciliation");
    }
    if (head.Active.Generation != 0 && !active_is_n) {
      // The retired graph names a deleted record: the next enrolment's generation check collects
      // its tombstone, and the replaced private key leaves the vault with it.
      const Id predecessor = credentialRecordID(head.Active.LoginHandle);
      auto guard = Guard(*vault_, predecessor, kCredentialPurpose);
      if (!guard) return base::Fail("Agent predecessor credential unavailable");
      transaction.Deletes.push_back(predecessor);
      expectations.push_back(*guard);
      // Has to happen before head.Active is overwritten further down, or the predecessor's graph
      // would be lost.
      head.Retired = head.Active;
    }
    const Id id = credentialRecordID(reconciled.credential.LoginHandle);
    {
      auto existing = vault_->Get(id);
      const bool occupied = existing.has_value();
      WipeRecord(existing);
      // An occupied id is accepted only when it is the pending record resolved above, which this
      // put replaces and whose expectation is already queued.
      if (occupied && (!pending_record || *pending_record != id)) {
        return base::Fail("Agent reconciled credential collision");
      }
    }
    TW_ASSIGN_OR_RETURN(base::SecureBytes encoded, encodeCredential(reconciled.credential));
    transaction.Puts.push_back(
        cspvault::Put{id, std::string(kCredentialPurpose), kSchemaVersion, std::move(encoded)});
    head.Active = n;
  } else if (head.Active.Generation < remote->Active.Generation) {
    return base::Fail("Agent cannot reconstruct newer active reconciliation graph");
  }

  // The closed generation only moves forward; when the local head is already there, it is left
  // alone.
  if (head.ClosedThroughGeneration < body.ClosedThrough) {
    TW_RETURN_IF_ERROR(head.CloseThrough(body.ClosedThrough));
  }
  // This encoding must precede ArchiveAudit. The audit contains the head's hash and the head then
  // receives the audit's digest, so neither could be computed first if the audit covered the final
  // head.
  TW_ASSIGN_OR_RETURN(base::Bytes head_after, cspcredentialhead::Encode(head));
  TW_ASSIGN_OR_RETURN(
      ReconciliationAudit audit,
      makeAgentPreparedReconciliationAudit(
          response, head_before, head_after, body.HeadAfter.Head, body.ClosedThrough,
          std::span<const cspreconcile::Outcome>(body.Outcomes.begin(), body.Outcomes.end()),
          request_sha256, now));
  {
    auto existing = vault_->Get(audit.recordID);
    const bool occupied = existing.has_value();
    WipeRecord(existing);
    // An audit under this id means that the same request was applied before, so a repeated answer
    // ends here with no write.
    if (occupied) return base::Fail("Agent reconciliation audit collision");
  }
  TW_RETURN_IF_ERROR(head.ArchiveAudit(body.ClosedThrough, audit.recordID, audit.digest));
  // Encoded a second time to include the archive entry; this version, not head_after, is the one
  // stored.
  TW_ASSIGN_OR_RETURN(base::Bytes head_final, cspcredentialhead::Encode(head));
  transaction.Puts.push_back(
      cspvault::Put{local.RecordID, std::string(kHeadPurpose), kSchemaVersion,
                    base::SecureBytes(head_final.begin(), head_final.end())});
  transaction.Puts.push_back(cspvault::Put{audit.recordID, std::string(kReconciliationAuditPurpose),
                                           kSchemaVersion, std::move(audit.bytes)});
  transaction.Expectations = std::move(expectations);
  transaction.Timestamp = now;
  // The audit has kept hashes of the first two encodings, and the transaction has its own copy of
  // the third, so the buffers are no longer needed.
  base::Wipe(head_before);
  base::Wipe(head_after);
  base::Wipe(head_final);
  // Runs when the transaction is complete but not yet committed, so a test can act between the
  // reads and the commit.
  if (beforeReconciliationCommitForTesting) beforeReconciliationCommitForTesting();
  TW_RETURN_IF_ERROR(commitAgentPreparedReconciliation(transaction));
  // `body` is a reference into `verified`, so the explicit move is what avoids a copy. The caller
  // receives it only after the commit succeeded.
  return std::move(body);
}

}  // namespace cspagentvault
