// The store's operations on the prepared records of one enrolment: saving them as the enrolment
// proceeds, loading them while its Join is live, and ending that claim.

#include "base/primitives/hash.h"
#include "companion-e2ee/cspagentvault/internal_fields.h"
#include "companion-e2ee/cspagentvault/store.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspagentvault {
namespace {

using detail::IdOfExact32;
using detail::Same;
using detail::WipeRecord;

using detail::Clearing;
using RequestWiper = Clearing<PreparedRequest, clearPreparedRequest>;
using UploadWiper = Clearing<PreparedUpload, clearPreparedUpload>;

// Writes nothing when the record there is this process's own, byte for byte.
base::Result<Id> SaveOnce(cspvault::Store& vault, std::set<Id>& live, const Id& enrollment_id,
                          const Id& record_id, std::string_view purpose,
                          const base::SecureBytes& encoded, std::string_view collision) {
  // The digest is that of the bytes offered now. It is returned only when the stored bytes are
  // equal, so a repeated save gets the same digest as the first one.
  const Id digest = primitives::Sha256(encoded);
  auto existing = vault.Get(record_id);
  // The live set is what makes the record this process's own. After a restart the set no longer
  // holds the enrolment, so even identical bytes count as a collision. The comparison has to
  // finish before the wipe below destroys the stored plaintext.
  const bool same = existing && live.contains(enrollment_id) && existing->AAD.Purpose == purpose &&
                    Same(existing->Plaintext, encoded);
  WipeRecord(existing);
  if (!same) return base::Fail(std::string(collision));
  return digest;
}

}  // namespace

// Reads without checking the live set and without locking; the callers shown here already hold
// mu_. The encoded bytes come back beside the decoded request because validatePreparedUpload and
// encodePreparedUpload both take them.
base::Result<std::pair<base::SecureBytes, PreparedRequest>> Store::loadPreparedRequest(
    const Id& enrollment_id) {
  auto record = vault_->Get(preparedRequestID(enrollment_id));
  std::pair<base::SecureBytes, PreparedRequest> out;
  // The presence test comes first since the others dereference the record. The last one ties the
  // content to the key it was found under: a request for another enrolment stored at this id is
  // reported as unavailable.
  const bool ok = record && record->AAD.Purpose == kPreparedRequestPurpose &&
                  decodePreparedRequest(record->Plaintext, &out.second) &&
                  Same(out.second.EnrollmentID, enrollment_id);
  if (!ok) {
    clearPreparedRequest(&out.second);
    WipeRecord(record);
    return base::Fail("Agent prepared request unavailable");
  }
  out.first = std::move(record->Plaintext);
  return out;
}

// Succeeds only for a full pair. The upload is checked against the stored request bytes, and the
// binding record is decoded out of the upload only once that check has passed.
base::Result<PreparedGraph> Store::loadPreparedGraph(const Id& enrollment_id) {
  auto loaded = loadPreparedRequest(enrollment_id);
  if (!loaded) return base::Fail(loaded.error());
  PreparedGraph graph;
  graph.request = std::move(loaded->second);
  auto record = vault_->Get(preparedUploadID(enrollment_id));
  const bool ok = record && record->AAD.Purpose == kPreparedUploadPurpose &&
                  cspwire::UnmarshalExact(record->Plaintext, graph.upload) &&
                  validatePreparedUpload(loaded->first, graph.request, graph.upload) &&
                  cspwire::UnmarshalExact(graph.upload.BindingRecord, graph.record);
  WipeRecord(record);
  if (!ok) return base::Fail("Agent prepared upload unavailable");
  return graph;
}

base::Result<Id> Store::SavePreparedRequest(const PreparedRequest& given, WallTime now) {
  std::lock_guard lock(mu_);
  PreparedRequest request = given;
  // From here on each return, early or not, clears this working copy; the caller's own request is
  // left as it was.
  RequestWiper wiper(request);
  const uint64_t now_ms = continuous::UnixMSOrZero(now);
  // A zero creation time means "now". It is filled in before encoding, so the encoded request and
  // the time check below work from the same value.
  if (request.CreatedAtMS == 0) request.CreatedAtMS = now_ms;
  auto encoded = encodePreparedRequest(request);
  if (!encoded || now == WallTime{} || request.CreatedAtMS > now_ms) {
    return base::Fail("Agent prepared request rejected");
  }
  const Id enrollment_id = IdOfExact32(request.EnrollmentID);
  const Id id = preparedRequestID(enrollment_id);
  // A repeat is settled before the generation and capacity checks, so saving the same live request
  // again succeeds even when there is no room for a new one.
  if (vault_->Get(id)) {
    return SaveOnce(*vault_, livePreparedRequests, enrollment_id, id, kPreparedRequestPurpose,
                    *encoded, "Agent prepared request collision");
  }
  TW_RETURN_IF_ERROR(requireNextCredentialGeneration(
      now, request.ClientIdentity, request.ServerIdentity, request.CredentialGeneration));
  TW_RETURN_IF_ERROR(requirePreparedCapacityLocked(now));
  // The digest must be taken before the encoded bytes are moved into the transaction.
  const Id digest = primitives::Sha256(*encoded);
  cspvault::Transaction transaction;
  transaction.Puts.push_back(
      cspvault::Put{id, std::string(kPreparedRequestPurpose), kSchemaVersion, std::move(*encoded)});
  transaction.Timestamp = now;
  TW_RETURN_IF_ERROR(vault_->Commit(transaction));
  // The enrolment becomes live only after the commit. A failed commit returns above and leaves no
  // claim to a record that was not written.
  livePreparedRequests.insert(enrollment_id);
  return digest;
}

base::Result<Id> Store::SavePreparedUpload(const Id& enrollment_id, const PreparedUpload& given,
                                           WallTime now) {
  std::lock_guard lock(mu_);
  // An upload cannot be saved without its request: the request's bytes and creation time are
  // needed for the encoding and the checks below.
  auto loaded = loadPreparedRequest(enrollment_id);
  if (!loaded) return base::Fail(loaded.error());
  RequestWiper request_wiper(loaded->second);
  PreparedUpload upload = given;
  UploadWiper upload_wiper(upload);
  const uint64_t now_ms = continuous::UnixMSOrZero(now);
  if (upload.CreatedAtMS == 0) upload.CreatedAtMS = now_ms;
  auto encoded = encodePreparedUpload(loaded->first, loaded->second, upload);
  // The upload's time must lie between the request's and now, both included. With a request made
  // at 1000 and now at 5000, 999 and 5001 are rejected while 1000 and 5000 pass.
  if (!encoded || now == WallTime{} || upload.CreatedAtMS < loaded->second.CreatedAtMS ||
      upload.CreatedAtMS > now_ms) {
    return base::Fail("Agent prepared upload rejected");
  }
  const Id id = preparedUploadID(enrollment_id);
  if (vault_->Get(id)) {
    return SaveOnce(*vault_, livePreparedUploads, enrollment_id, id, kPreparedUploadPurpose,
                    *encoded, "Agent prepared upload collision");
  }
  const Id digest = primitives::Sha256(*encoded);
  cspvault::Transaction transaction;
  transaction.Puts.push_back(
      cspvault::Put{id, std::string(kPreparedUploadPurpose), kSchemaVersion, std::move(*encoded)});
  transaction.Timestamp = now;
  TW_RETURN_IF_ERROR(vault_->Commit(transaction));
  livePreparedUploads.insert(enrollment_id);
  return digest;
}

base::Result<PreparedRequest> Store::LoadPreparedRequest(const Id& enrollment_id) {
  std::lock_guard lock(mu_);
  // The record may still be in the vault after its Join was consumed, so its presence proves
  // nothing here; the live set decides.
  if (!livePreparedRequests.contains(enrollment_id)) {
    return base::Fail("Agent prepared request belongs to a consumed Join");
  }
  auto loaded = loadPreparedRequest(enrollment_id);
  if (!loaded) return base::Fail(loaded.error());
  // The first decoded copy served only for the checks. The caller gets one decoded anew from the
  // same bytes.
  clearPreparedRequest(&loaded->second);
  PreparedRequest fresh;
  if (!cspwire::UnmarshalExact(loaded->first, fresh)) {
    clearPreparedRequest(&fresh);
    return base::Fail("Agent prepared request rejected");
  }
  return fresh;
}

base::Result<base::SecureBytes> Store::PreparedRequestBytes(const Id& enrollment_id) {
  // LoadPreparedRequest takes mu_ itself and checks the live set, so this method does neither.
  auto request = LoadPreparedRequest(enrollment_id);
  if (!request) return base::Fail(request.error());
  base::SecureBytes out(request->RegistrationRequest.begin(), request->RegistrationRequest.end());
  clearPreparedRequest(&*request);
  return out;
}

base::Result<base::SecureBytes> Store::PreparedUploadBytes(const Id& enrollment_id) {
  std::lock_guard lock(mu_);
  if (!livePreparedUploads.contains(enrollment_id)) {
    return base::Fail("Agent prepared upload belongs to a consumed Join");
  }
  auto loaded = loadPreparedRequest(enrollment_id);
  if (!loaded) return base::Fail(loaded.error());
  RequestWiper request_wiper(loaded->second);
  auto record = vault_->Get(preparedUploadID(enrollment_id));
  if (!record || record->AAD.Purpose != kPreparedUploadPurpose) {
    WipeRecord(record);
    return base::Fail("Agent prepared upload unavailable");
  }
  PreparedUpload upload;
  UploadWiper upload_wiper(upload);
  const bool ok = cspwire::UnmarshalExact(record->Plaintext, upload) &&
                  validatePreparedUpload(loaded->first, loaded->second, upload);
  WipeRecord(record);
  if (!ok) return base::Fail("Agent prepared upload rejected");
  // The copy to return is built before the wipers run at scope exit, so clearing the decoded
  // upload does not touch it.
  return base::SecureBytes(upload.RegistrationUpload.begin(), upload.RegistrationUpload.end());
}

base::Status Store::ConsumeJoin(const Id& enrollment_id, WallTime now) {
  std::lock_guard lock(mu_);
  if (base::AllZero(enrollment_id) || now == WallTime{}) {
    return base::Fail("Agent consumed Join rejected");
  }
  // The claim ends before the vault is read. If a later step fails, the enrolment still stays
  // closed to the Load and Bytes methods.
  livePreparedRequests.erase(enrollment_id);
  livePreparedUploads.erase(enrollment_id);
  const Id request_id = preparedRequestID(enrollment_id);
  auto request = vault_->Get(request_id);
  const bool has_request = request.has_value();
  WipeRecord(request);
  // What remains depends on how far the enrolment got. With no request there is nothing to do, a
  // request alone is deleted, and a complete pair is kept for ApplyPreparedReconciliation,
  // provided it still loads as a valid graph.
  if (!has_request) return base::Ok();
  auto upload = vault_->Get(preparedUploadID(enrollment_id));
  const bool has_upload = upload.has_value();
  WipeRecord(upload);
  if (!has_upload) {
    return deletePreparedRecordsLocked(
        {preparedRecordDeletion{request_id, std::string(kPreparedRequestPurpose)}}, now);
  }
  auto graph = loadPreparedGraph(enrollment_id);
  if (!graph) return base::Fail(graph.error());
  return base::Ok();
}

base::Result<size_t> Store::RecoverAfterProcessRestart(WallTime now) {
  std::lock_guard lock(mu_);
  if (now == WallTime{}) return base::Fail("Agent restart recovery time required");
  TW_RETURN_IF_ERROR(collectPreparedTombstonesLocked(now));
  auto inventory = preparedInventoryLocked();
  if (!inventory || inventory->completePairs.size() > kPreparedCapacity) {
    return base::Fail("Agent prepared recovery inventory rejected");
  }
  std::vector<preparedRecordDeletion> deletions;
  // A request without an upload would block reconciliation, which accepts complete pairs only.
  // With three pairs and two lone requests, the two are deleted, the pairs stay and the result is
  // 2.
  for (const Id& id : inventory->requestOnly) {
    deletions.push_back({id, std::string(kPreparedRequestPurpose)});
  }
  if (!deletions.empty()) TW_RETURN_IF_ERROR(deletePreparedRecordsLocked(deletions, now));
  // The sets are emptied last, so a failed deletion returns with them unchanged. Afterwards the
  // remaining pairs are no longer live, as reconciliation requires.
  livePreparedRequests.clear();
  livePreparedUploads.clear();
  return deletions.size();
}

}  // namespace cspagentvault
