// The interrupted enrolments as the agent asks the Companion about them: one candidate per
// complete prepared pair, checked against its own records and against the post-Join RouteSet its
// consent carried, the list in the one canonical order. The vault is only read here; the apply
// builds each candidate again under the same mutex to prove that nothing moved meanwhile.

#include <algorithm>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspagentvault/internal_fields.h"
#include "companion-e2ee/cspagentvault/store.h"
#include "companion-e2ee/csppostjoin/historical_evidence.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspagentvault {
namespace {

using detail::Same;
using detail::WipeField;
using detail::WipeRecord;

// Everything one candidate is built from, wiped on every way out.
struct CandidateSources {
  // Deleting the copy constructor also suppresses the implicit default one, so it has to be asked
  // for. Copies are barred because each would hold another set of plaintext.
  CandidateSources() = default;
  CandidateSources(const CandidateSources&) = delete;
  CandidateSources& operator=(const CandidateSources&) = delete;
  // Runs on every return of the function that owns the object, including those where only the
  // first record was loaded. The evidence is tested first because it is built last and may be
  // absent.
  ~CandidateSources() {
    WipeRecord(request_record);
    WipeRecord(upload_record);
    clearPreparedRequest(&request);
    clearPreparedUpload(&upload);
    clearPreparedRecoveryConsent(&consent);
    if (evidence) {
      base::Wipe(evidence->EnrollmentContext);
      base::Wipe(evidence->PreparedBindingContext);
    }
  }

  std::optional<cspvault::LoadedRecord> request_record, upload_record;
  PreparedRequest request;
  PreparedUpload upload;
  cspenroll::OpaqueBindingRecord record;
  cspenroll::EnrollmentConsent consent;
  std::optional<csppostjoin::BuiltHistoricalRouteEvidence> evidence;
};

// The elements are cleared but stay in the vector, so the test hook called afterwards can look at
// the cleared candidates.
void ClearAll(std::vector<cspreconcile::Candidate>& candidates) {
  for (cspreconcile::Candidate& candidate : candidates) clearReconciliationCandidate(&candidate);
}

}  // namespace

// Shows that the request, upload, binding record and consent all speak of one enrolment. The
// result is a single error for any mismatch and does not tell which field differed. The caller
// decodes and validates the parts first.
base::Status validatePreparedEvidenceBindings(const PreparedRequest& request,
                                              const PreparedUpload& upload,
                                              const cspenroll::OpaqueBindingRecord& record,
                                              const cspenroll::EnrollmentConsent& consent,
                                              const Id& enrollment_id) {
  // Every comparison runs, whatever an earlier one found.
  bool ok = request.EnrollmentID.size() == 32 && Same(request.EnrollmentID, enrollment_id);
  ok = record.EnrollmentID.size() == 32 && Same(record.EnrollmentID, enrollment_id) && ok;
  ok = consent.EnrollmentID.size() == 32 && Same(consent.EnrollmentID, enrollment_id) && ok;
  ok = request.CredentialGeneration == record.CredentialGeneration &&
       request.CredentialGeneration == consent.CredentialGeneration && ok;
  ok = Same(request.CredentialIdentifier, record.CredentialIdentifier) &&
       Same(request.CredentialIdentifier, consent.CredentialIdentifier) && ok;
  ok = Same(request.OfferID, record.OfferID) && Same(request.OfferID, consent.OfferID) && ok;
  ok = Same(request.TranscriptHash, record.TranscriptHash) &&
       Same(request.TranscriptHash, consent.TranscriptHash) && ok;
  ok = Same(request.ClientCommitNonce, record.ClientCommitNonce) && ok;
  // The RouteSet hash must agree in three places, while the full bytes are compared only between
  // upload and consent. The caller later hashes the upload's bytes itself, which ties the hash to
  // the content.
  ok = Same(upload.RouteSetSHA256, consent.RouteSetSHA256) &&
       Same(upload.RouteSetSHA256, record.RouteSetSHA256) && ok;
  ok = Same(upload.RouteSet, consent.RouteSet) && ok;
  if (!ok) return base::Fail("prepared reconciliation graph mismatch");
  return base::Ok();
}

// Wipes the byte fields and leaves the two generation numbers as they are; a null pointer is
// accepted and does nothing. A new byte field in the candidate has to be added to this list, or
// its contents outlive the clearing.
void clearReconciliationCandidate(cspreconcile::Candidate* c) {
  if (c == nullptr) return;
  for (cspwire::ByteString* field : {&c->EnrollmentID,
                                     &c->CredentialIdentifier,
                                     &c->LoginHandle,
                                     &c->OfferID,
                                     &c->EnrollmentTranscriptHash,
                                     &c->AttachmentID,
                                     &c->BootGeneration,
                                     &c->ServerSetupID,
                                     &c->ClientCommitNonce,
                                     &c->ConsentRecordHash,
                                     &c->EffectiveGrantDigest,
                                     &c->RegistrationRequestHash,
                                     &c->ResponseHash,
                                     &c->RegistrationRecordHash,
                                     &c->BindingRecordHash,
                                     &c->UploadHash,
                                     &c->PreparedRequestSHA256,
                                     &c->PreparedUploadSHA256,
                                     &c->EnrollmentContext,
                                     &c->PreparedBindingContext,
                                     &c->RouteSet}) {
    WipeField(*field);
  }
}

// Holds the mutex from the first check to the sort, so the whole list describes one state of the
// store. It is all or nothing: one bad pair makes the call fail and clears the candidates already
// built.
base::Result<std::vector<cspreconcile::Candidate>> Store::PreparedReconciliationCandidates(
    const cspidentity::Binding& agent, const cspidentity::Binding& companion) {
  std::lock_guard lock(mu_);
  const base::Error rejected("Agent prepared reconciliation inventory rejected");
  // The order of the two arguments matters: the first has to be an agent and the second a
  // Companion, both of the same realm.
  if (!agent.Validate() || !companion.Validate() || agent.Kind != cspidentity::kKindAgent ||
      companion.Kind != cspidentity::kKindCompanion || !(agent.Realm == companion.Realm)) {
    return base::Fail(rejected);
  }
  // A Join whose records are still live in this process has not been consumed yet.
  if (!livePreparedRequests.empty() || !livePreparedUploads.empty()) return base::Fail(rejected);
  auto inventory = preparedInventoryLocked();
  // A request without its upload blocks the whole list and is not skipped. A vault with no
  // complete pair is an error too, so a caller never receives an empty list as success.
  if (!inventory || !inventory->requestOnly.empty() || inventory->completePairs.empty() ||
      inventory->completePairs.size() > cspreconcile::kMaxCandidates) {
    return base::Fail(rejected);
  }

  std::vector<cspreconcile::Candidate> candidates;
  // With the capacity reserved, adding a candidate does not move the earlier ones to new storage.
  candidates.reserve(inventory->completePairs.size());
  for (const Id& enrollment_id : inventory->completePairs) {
    auto candidate = preparedReconciliationCandidateLocked(enrollment_id, agent, companion);
    if (!candidate) {
      // The list is cleared before the hook runs and before the return. The error passed on is the
      // one for the failing pair, not the general rejection used above.
      ClearAll(candidates);
      if (candidatesClearedForTesting) candidatesClearedForTesting(candidates);
      return base::Fail(candidate.error());
    }
    candidates.push_back(std::move(*candidate));
  }
  // The vault's own order is not relied on. The request's candidates, the evidence and the
  // outcomes are matched by position, so a list that cannot be ordered is refused.
  if (!cspreconcile::SortCandidatesCanonical(candidates)) {
    ClearAll(candidates);
    if (candidatesClearedForTesting) candidatesClearedForTesting(candidates);
    return base::Fail("Agent prepared reconciliation inventory ordering rejected");
  }
  return candidates;
}

// Must be called with the mutex held. It loads both records, decodes and cross-checks them,
// derives the route evidence from the consent, and only then fills the candidate, so nothing
// partly checked is returned.
base::Result<cspreconcile::Candidate> Store::preparedReconciliationCandidateLocked(
    const Id& enrollment_id, const cspidentity::Binding& agent,
    const cspidentity::Binding& companion) {
  CandidateSources s;
  s.request_record = vault_->Get(preparedRequestID(enrollment_id));
  // A record under the right id but with another purpose is treated as if it were not there.
  if (!s.request_record || s.request_record->AAD.Purpose != kPreparedRequestPurpose) {
    return base::Fail("Agent prepared request evidence unavailable");
  }
  s.upload_record = vault_->Get(preparedUploadID(enrollment_id));
  if (!s.upload_record || s.upload_record->AAD.Purpose != kPreparedUploadPurpose) {
    return base::Fail("Agent prepared upload evidence unavailable");
  }
  // These are references into the loaded records and not copies, so they last as long as `s`. The
  // same bytes are decoded here and hashed further down.
  const base::SecureBytes& request_bytes = s.request_record->Plaintext;
  const base::SecureBytes& upload_bytes = s.upload_record->Plaintext;
  // The order counts: the upload is validated against both the raw and the decoded request, and
  // its binding record is decoded only after that has passed.
  if (!decodePreparedRequest(request_bytes, &s.request) ||
      !cspwire::UnmarshalExact(upload_bytes, s.upload) ||
      !validatePreparedUpload(request_bytes, s.request, s.upload) ||
      !cspwire::UnmarshalExact(s.upload.BindingRecord, s.record) ||
      !cspwire::UnmarshalExact(s.request.EnrollmentConsent, s.consent)) {
    return base::Fail("Agent prepared reconciliation graph rejected");
  }
  if (!validatePreparedEvidenceBindings(s.request, s.upload, s.record, s.consent, enrollment_id)) {
    return base::Fail("Agent prepared reconciliation binding rejected");
  }

  const base::Error evidence_rejected("Agent historical RouteSet evidence rejected");
  auto evidence = csppostjoin::BuildHistoricalRouteEvidence(s.consent, agent, companion);
  if (!evidence) return base::Fail(evidence_rejected);
  s.evidence = std::move(*evidence);
  const csppostjoin::HistoricalRouteEvidence& proof = s.evidence->Evidence;
  // The upload's RouteSet is hashed afresh and compared with the evidence, so the stored hash is
  // not taken on its word. An all-zero attachment id counts as none.
  if (!Same(primitives::Sha256(s.upload.RouteSet), proof.RouteSetSHA256) ||
      base::AllZero(proof.AttachmentID)) {
    return base::Fail(evidence_rejected);
  }

  cspreconcile::Candidate c;
  // Fields held by several sources can be taken from any of them, because the binding check above
  // has already found them equal. The attachment id is in none of the records and comes from the
  // evidence.
  c.EnrollmentID = s.request.EnrollmentID.span();
  c.CredentialGeneration = s.request.CredentialGeneration;
  c.CredentialIdentifier = s.request.CredentialIdentifier.span();
  c.LoginHandle = s.record.LoginHandle.span();
  c.OfferID = s.request.OfferID.span();
  c.EnrollmentTranscriptHash = s.request.TranscriptHash.span();
  c.AttachmentID = base::ByteSpan(proof.AttachmentID);
  c.BootGeneration = s.record.BootGeneration.span();
  c.ServerSetupGeneration = s.record.ServerSetupGeneration;
  c.ServerSetupID = s.record.ServerSetupID.span();
  c.ClientCommitNonce = s.record.ClientCommitNonce.span();
  c.ConsentRecordHash = s.record.ConsentRecordHash.span();
  c.EffectiveGrantDigest = s.record.EffectiveGrantDigest.span();
  c.RegistrationRequestHash = s.request.RequestHash.span();
  c.ResponseHash = s.upload.ResponseHash.span();
  c.RegistrationRecordHash = s.upload.RegistrationRecordHash.span();
  c.BindingRecordHash = s.upload.BindingRecordHash.span();
  c.UploadHash = s.upload.UploadHash.span();
  // The hashes cover the stored plaintext and not a new encoding. A change in a field the
  // candidate does not carry, such as the upload's creation time, therefore still changes the
  // candidate.
  c.PreparedRequestSHA256 = base::ByteSpan(primitives::Sha256(request_bytes));
  c.PreparedUploadSHA256 = base::ByteSpan(primitives::Sha256(upload_bytes));
  c.EnrollmentContext = base::ByteSpan(s.evidence->EnrollmentContext);
  c.PreparedBindingContext = base::ByteSpan(s.evidence->PreparedBindingContext);
  c.RouteSet = s.upload.RouteSet.span();
  // The digest itself is dropped; the call serves to check that the candidate can be digested. The
  // candidate is not part of `s`, whose destructor would not reach it, so it is cleared here by
  // hand.
  if (!cspreconcile::CandidateDigest(c)) {
    clearReconciliationCandidate(&c);
    return base::Fail("Agent prepared reconciliation candidate rejected");
  }
  return c;
}

}  // namespace cspagentvault
