// Keeping the prepared records bounded and consistent: the capacity, the inventory with its
// recovery candidates, deletion and tombstone collection in rounds, and the removal of an
// activated enrolment's records inside its credential's first login commit.

#include <algorithm>

#include "companion-e2ee/cspagentvault/internal_fields.h"
#include "companion-e2ee/cspagentvault/store.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspagentvault {
namespace {

using detail::Array32Of;
using detail::Expect;
using detail::PlainEqual;

// Prepared tombstones may be forgotten at once.
const WallTime kPreparedRetention = WallTime(std::chrono::seconds(1));

// Keeps collection away from the tombstones of other kinds of record, to which the short retention
// above does not apply.
bool IsPrepared(std::string_view purpose) {
  return purpose == kPreparedRequestPurpose || purpose == kPreparedUploadPurpose;
}

}  // namespace

// True when the credential came out of exactly this enrolment. The record argument has to be the
// one decoded from the upload, since it is not checked against it here. The field names differ in
// one place: the credential's RequestedGrant must equal the record's EffectiveGrantDigest. The
// OPAQUE secret is compared with the request and the binding hash with the upload, so a credential
// has to agree with all three sources.
bool activatedCredentialMatchesPrepared(const Credential& credential,
                                        const PreparedRequest& request,
                                        const PreparedUpload& upload,
                                        const cspenroll::OpaqueBindingRecord& record) {
  return credential.CredentialGeneration == record.CredentialGeneration &&
         PlainEqual(credential.LoginHandle, record.LoginHandle) &&
         PlainEqual(credential.CredentialIdentifier, record.CredentialIdentifier) &&
         PlainEqual(credential.ConsentRecordHash, record.ConsentRecordHash) &&
         PlainEqual(credential.RequestedGrant, record.EffectiveGrantDigest) &&
         PlainEqual(credential.BindingRecordHash, upload.BindingRecordHash) &&
         PlainEqual(credential.OpaqueCredential, request.OpaqueCredential);
}

// Called with the mutex held, before a new request is written. Only requests count, since an
// upload belongs to a request already counted. With a capacity of 16, 15 stored requests pass and
// the new one becomes the sixteenth; with 16 stored it is refused.
base::Status Store::requirePreparedCapacityLocked(WallTime now) {
  // Runs before the manifest is read, so the count is taken from the state after collection. The
  // tombstones are gone even if the request is then refused.
  TW_RETURN_IF_ERROR(collectPreparedTombstonesLocked(now));
  const cspvault::ManifestPlaintext manifest = vault_->Manifest();
  const size_t requests = std::count_if(
      manifest.Entries.begin(), manifest.Entries.end(),
      [](const cspvault::ManifestEntry& e) { return e.Purpose == kPreparedRequestPurpose; });
  if (requests >= kPreparedCapacity) {
    return base::Fail("Agent prepared recovery candidate limit reached");
  }
  return base::Ok();
}

// Sorts the stored requests into pairs and requests alone, and fails as a whole on the first
// inconsistent record, so a caller never gets a partial list. The two lists hold different ids:
// completePairs has enrolment ids, requestOnly has the record ids of the requests.
base::Result<PreparedInventory> Store::preparedInventoryLocked() {
  const cspvault::ManifestPlaintext manifest = vault_->Manifest();
  std::set<Id> present_uploads, expected_uploads;
  for (const cspvault::ManifestEntry& entry : manifest.Entries) {
    // Applies to entries of every purpose, and comes before the conversions to a 32-byte id in
    // both loops.
    if (entry.RecordID.size() != 32) return base::Fail("Agent prepared manifest record rejected");
    if (entry.Purpose == kPreparedUploadPurpose) present_uploads.insert(Array32Of(entry.RecordID));
  }
  PreparedInventory inventory;
  for (const cspvault::ManifestEntry& entry : manifest.Entries) {
    if (entry.Purpose != kPreparedRequestPurpose) continue;
    const Id request_id = Array32Of(entry.RecordID);
    PreparedGraph graph;
    {
      auto record = vault_->Get(request_id);
      // The id is derived again from the enrolment inside the record. A valid request of enrolment
      // A stored under the id belonging to B therefore fails here.
      const bool ok = record && record->AAD.Purpose == kPreparedRequestPurpose &&
                      decodePreparedRequest(record->Plaintext, &graph.request) &&
                      preparedRequestID(graph.request.EnrollmentID) == request_id;
      if (!ok) return base::Fail("Agent prepared request graph rejected");
      const Id upload_id = preparedUploadID(graph.request.EnrollmentID);
      // Noted before the lookup, so the orphan check below knows every upload that some request
      // accounts for.
      expected_uploads.insert(upload_id);
      auto upload = vault_->Get(upload_id);
      if (!upload) {
        inventory.requestOnly.push_back(request_id);
        continue;
      }
      // The upload is checked against the request's stored bytes, not a new encoding, because its
      // hash was taken over them. A request changed afterwards, even by a millisecond in its
      // creation time, breaks the pair.
      if (upload->AAD.Purpose != kPreparedUploadPurpose ||
          !cspwire::UnmarshalExact(upload->Plaintext, graph.upload) ||
          !validatePreparedUpload(record->Plaintext, graph.request, graph.upload)) {
        return base::Fail("Agent prepared upload graph rejected");
      }
      inventory.completePairs.push_back(Array32Of(graph.request.EnrollmentID));
    }
  }
  // The loop above starts from requests and would never notice an upload whose request is gone.
  for (const Id& upload : present_uploads) {
    if (!expected_uploads.contains(upload)) {
      return base::Fail("orphan Agent prepared upload rejected");
    }
  }
  // Makes the result independent of the order of entries in the manifest.
  std::sort(inventory.completePairs.begin(), inventory.completePairs.end());
  std::sort(inventory.requestOnly.begin(), inventory.requestOnly.end());
  return inventory;
}

// Meant for after a restart, once recovery has deleted the requests that stand alone: a live claim
// or a leftover lone request refuses the whole list.
base::Result<std::vector<Id>> Store::PreparedRecoveryCandidates() {
  std::lock_guard lock(mu_);
  if (!livePreparedRequests.empty() || !livePreparedUploads.empty()) {
    return base::Fail("Agent prepared recovery inventory requires consumed Joins");
  }
  auto inventory = preparedInventoryLocked();
  // The inventory's own message is replaced here by a general one, so the inconsistent record has
  // to be looked for through preparedInventoryLocked. Exactly kPreparedCapacity pairs are still
  // accepted.
  if (!inventory || !inventory->requestOnly.empty() ||
      inventory->completePairs.size() > kPreparedCapacity) {
    return base::Fail("Agent prepared recovery inventory rejected");
  }
  return std::vector<Id>(inventory->completePairs);
}

// Works in rounds of a commit and a collection, not as one atomic step. With a batch of 64, 130
// deletions run as 64, 64 and 2. A failure ends the call with the earlier rounds already done, and
// an empty list commits nothing.
base::Status Store::deletePreparedRecordsLocked(
    const std::vector<preparedRecordDeletion>& deletions, WallTime now) {
  for (size_t start = 0; start < deletions.size(); start += kPreparedBatch) {
    const size_t end = std::min(deletions.size(), start + kPreparedBatch);
    cspvault::Transaction transaction;
    std::vector<cspvault::TombstoneEligibility> eligibilities;
    for (size_t i = start; i < end; ++i) {
      transaction.Deletes.push_back(deletions[i].recordID);
      eligibilities.push_back({deletions[i].recordID, deletions[i].purpose, kPreparedRetention});
    }
    transaction.Timestamp = now;
    // The commit has to come first, as it creates the tombstones that the collection then removes.
    // Collecting in each round keeps them from piling up over a long list.
    TW_RETURN_IF_ERROR(commitPreparedDelete(transaction));
    TW_RETURN_IF_ERROR(collectPreparedGC(eligibilities, now));
  }
  return base::Ok();
}

base::Status Store::collectPreparedTombstonesLocked(WallTime now) {
  while (true) {
    // Read afresh in each round, because the collection below changes the manifest. The loop ends
    // when a round finds no prepared tombstone.
    const cspvault::ManifestPlaintext manifest = vault_->Manifest();
    std::vector<cspvault::TombstoneEligibility> eligibilities;
    for (const cspvault::Tombstone& tombstone : manifest.Tombstones) {
      if (!IsPrepared(tombstone.Purpose)) continue;
      eligibilities.push_back(
          {Array32Of(tombstone.RecordID), tombstone.Purpose, kPreparedRetention});
      // A full batch is enough for this round; the rest are found by the next one.
      if (eligibilities.size() == kPreparedBatch) break;
    }
    if (eligibilities.empty()) return base::Ok();
    TW_RETURN_IF_ERROR(vault_->CollectGarbage(eligibilities, now));
  }
}

// Adds the removal of both records to a transaction that the caller commits, so they disappear
// together with whatever else it writes. Nothing is added until all checks have passed, so a
// failure leaves the transaction as it was.
base::Status Store::consumeActivatedPreparedEvidenceLocked(cspvault::Transaction* transaction,
                                                           const Id& enrollment_id,
                                                           const Credential& credential) {
  const Id request_id = preparedRequestID(enrollment_id);
  const Id upload_id = preparedUploadID(enrollment_id);
  const auto request = vault_->Get(request_id);
  const auto upload = vault_->Get(upload_id);
  // With neither record there is nothing to remove, and this counts as success even for a null
  // transaction. One record without the other is an error.
  if (!request && !upload) return base::Ok();
  if (!request || !upload || transaction == nullptr) {
    return base::Fail("Agent activated recovery evidence incomplete");
  }
  auto graph = loadPreparedGraph(enrollment_id);
  if (!graph || !activatedCredentialMatchesPrepared(credential, graph->request, graph->upload,
                                                    graph->record)) {
    return base::Fail("Agent activated recovery evidence changed");
  }
  // The expectations tie the commit to the records as read above, so the deletes do not hit a
  // record that has changed in between.
  transaction->Expectations.push_back(Expect(request_id, *request));
  transaction->Expectations.push_back(Expect(upload_id, *upload));
  transaction->Deletes.push_back(request_id);
  transaction->Deletes.push_back(upload_id);
  return base::Ok();
}

}  // namespace cspagentvault
