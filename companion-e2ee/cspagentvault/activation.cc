// Activation of a live enrolment's prepared records once the Companion has authorised it: the
// receipt is checked against both records, both identities and the route set, then the new
// credential and the head's pending graph are written in one transaction.

#include "companion-e2ee/cspagentvault/internal_fields.h"
#include "companion-e2ee/cspagentvault/store.h"
#include "companion-e2ee/cspenroll/authorized_receipt.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspagentvault {
namespace {

using detail::Array32Of;
using detail::CredentialWiper;
using detail::Same;

cspwire::ByteString Empty() { return cspwire::ByteString::Empty(); }

// Compares the receipt with the agent's own stored records field by field, so that a receipt
// properly signed for another enrolment, offer or credential generation is still refused. The
// signature and the route set are not looked at here; activatePreparedForLogin checks them around
// this call.
bool ReceiptMatches(const cspenroll::AuthorizedReceiptBody& body, const Id& enrollment_id,
                    const PreparedGraph& g) {
  const PreparedRequest& r = g.request;
  const cspenroll::OpaqueBindingRecord& b = g.record;
  return body.EnrollmentID.size() == 32 && Same(body.EnrollmentID, enrollment_id) &&
         Same(body.TranscriptHash, r.TranscriptHash) && Same(body.OfferID, r.OfferID) &&
         Same(body.ClientCommitNonce, r.ClientCommitNonce) &&
         Same(body.LoginHandle, b.LoginHandle) &&
         Same(body.CredentialIdentifier, r.CredentialIdentifier) &&
         body.CredentialGeneration == r.CredentialGeneration &&
         Same(body.RegistrationRecordHash, g.upload.RegistrationRecordHash) &&
         Same(body.BindingRecordHash, g.upload.BindingRecordHash) &&
         Same(body.ConsentRecordHash, b.ConsentRecordHash) &&
         Same(body.EffectiveGrantDigest, b.EffectiveGrantDigest) &&
         body.ServerSetupGeneration == b.ServerSetupGeneration &&
         Same(body.ServerSetupID, b.ServerSetupID);
}

}  // namespace

// The form for an enrolment without a route set: the null passed on makes an upload that does
// carry one be refused.
base::Result<Activation> Store::ActivatePreparedForLogin(
    const Id& enrollment_id, base::ByteSpan receipt, const cspidentity::Binding& agent,
    base::ByteSpan agent_private, const cspidentity::Binding& companion, WallTime now) {
  return activatePreparedForLogin(enrollment_id, receipt, agent, agent_private, companion, nullptr,
                                  now);
}

base::Result<Activation> Store::ActivatePreparedForPostJoinLogin(
    const Id& enrollment_id, base::ByteSpan receipt, const cspidentity::Binding& agent,
    base::ByteSpan agent_private, const cspidentity::Binding& companion,
    const csppostjoin::PreparedRouteSet& route_set, WallTime now) {
  // Refused before the lock is taken or the vault read, since from here on a non-null pointer
  // means that a route set was given.
  if (!route_set.present()) return base::Fail("Agent post-Join RouteSet unavailable");
  return activatePreparedForLogin(enrollment_id, receipt, agent, agent_private, companion,
                                  &route_set, now);
}

// For callers that need only the receipt hash. The activation is already committed when the
// continuation is closed, so closing it gives up the immediate login and not the credential.
base::Result<Id> Store::ActivatePrepared(const Id& enrollment_id, base::ByteSpan receipt,
                                         const cspidentity::Binding& agent,
                                         base::ByteSpan agent_private,
                                         const cspidentity::Binding& companion, WallTime now) {
  auto activation =
      ActivatePreparedForLogin(enrollment_id, receipt, agent, agent_private, companion, now);
  if (!activation) return base::Fail(activation.error());
  activation->Continuation.Close();
  return activation->ReceiptHash;
}

// Every check comes before the commit, and the live sets are changed only after it. A refused or
// failed attempt therefore leaves the vault and the live enrolment as they were, and the caller
// can try again. The lock is held throughout, so the sets cannot change between the first check
// and the erasures.
base::Result<Activation> Store::activatePreparedForLogin(
    const Id& enrollment_id, base::ByteSpan receipt, const cspidentity::Binding& agent,
    base::ByteSpan agent_private, const cspidentity::Binding& companion,
    const csppostjoin::PreparedRouteSet* route_set, WallTime now) {
  std::lock_guard lock(mu_);
  // The vault records alone cannot answer this: they stay after activation until the first login,
  // so their presence does not tell a live enrolment from a used one.
  if (!livePreparedUploads.contains(enrollment_id)) {
    return base::Fail("Agent prepared upload belongs to a consumed Join");
  }
  auto loaded = loadPreparedRequest(enrollment_id);
  if (!loaded) return base::Fail(loaded.error());
  PreparedGraph graph;
  graph.request = std::move(loaded->second);
  {
    auto record = vault_->Get(preparedUploadID(enrollment_id));
    if (!record || record->AAD.Purpose != kPreparedUploadPurpose ||
        !cspwire::UnmarshalExact(record->Plaintext, graph.upload) ||
        !validatePreparedUpload(loaded->first, graph.request, graph.upload)) {
      return base::Fail("Agent prepared upload unavailable");
    }
  }
  const PreparedRequest& request = graph.request;
  const PreparedUpload& upload = graph.upload;

  // Must come before the receipt check. The caller supplies `companion`, and its key decides whose
  // signature is accepted below, so it has to agree with the stored binding record first.
  if (!cspwire::UnmarshalExact(upload.BindingRecord, graph.record) ||
      !validatePreparedIdentities(agent_private, graph.record, agent, companion)) {
    return base::Fail("Agent prepared identity binding rejected");
  }
  const cspenroll::OpaqueBindingRecord& binding_record = graph.record;

  // One message serves for a bad signature, a field that differs and a route set mismatch.
  const base::Error receipt_rejected("Agent authorized receipt binding rejected");
  auto verified = cspenroll::VerifyAuthorizedReceipt(receipt, companion.IdentityKey);
  if (!verified || !ReceiptMatches(verified->Body, enrollment_id, graph)) {
    return base::Fail(receipt_rejected);
  }
  const bool has_route_set = !upload.RouteSet.empty();
  // The stored upload, the signed receipt and the form of the call must agree on whether there is
  // a route set. With one in the upload and a null `route_set`, the last comparison is false
  // against true and the receipt is refused.
  if (!verified->Body.ValidateRouteSetProfile(upload.RouteSetSHA256, has_route_set) ||
      (route_set != nullptr) != has_route_set) {
    return base::Fail(receipt_rejected);
  }
  // Having a route set on both sides is not enough: it must be the very one prepared, by bytes and
  // by digest.
  if (route_set != nullptr && (!Same(upload.RouteSet, route_set->Bytes()) ||
                               !Same(upload.RouteSetSHA256, route_set->Digest()))) {
    return base::Fail(receipt_rejected);
  }

  Credential credential;
  // Set up before the credential is filled, so its destructor also runs on the early returns
  // below, including one after a partial fill.
  CredentialWiper wiper(credential);
  TW_RETURN_IF_ERROR(
      fillPreparedCredential(graph, agent, agent_private, companion, now, credential));
  // These fields mark the credential as pending and tie it to its enrolment and receipt; the first
  // login confirms them and clears that state.
  credential.RecoveryEnrollmentID = cspwire::ByteString(enrollment_id);
  credential.RecoveryCommitNonce = request.ClientCommitNonce;
  credential.RecoveryReceiptHash = cspwire::ByteString(verified->Hash);
  credential.AttachmentID = verified->Body.AttachmentID;
  // No login has happened yet, so there is no channel and no login transcript to record.
  credential.ChannelSlotID = Empty();
  credential.ChannelGeneration = 0;
  credential.LastTranscriptHash = Empty();
  credential.AuthorizedReceipt = cspwire::ByteString(receipt);
  // A default WallTime is taken as no time at all and refused, as it would otherwise become the
  // timestamp of the transaction.
  if (now == WallTime{} || !validateCredential(credential)) {
    return base::Fail("Agent activated credential rejected");
  }

  const Id credential_id = credentialRecordID(credential.LoginHandle);
  // The record ID comes from the login handle, so a record found here belongs to the same handle
  // and must not be overwritten.
  if (vault_->Get(credential_id)) return base::Fail("Agent active credential collision");

  auto identity = preparedHeadIdentity(request.ClientIdentity, request.ServerIdentity);
  if (!identity) return base::Fail(identity.error());
  auto head = loadAgentCredentialHead(*vault_, *identity);
  if (!head) return base::Fail(head.error());
  // The head decides which generation may come next: 1 when it is empty, 2 when generation 1 is
  // active. A request prepared for any other is refused.
  auto next = cspcredentialhead::NextGeneration(head->Head);
  if (!next || *next != request.CredentialGeneration) {
    return base::Fail("Agent pending credential generation rejected");
  }
  // A reference into the loaded head, so the encoding below picks up the change. Only Pending is
  // replaced; the active graph is written back as it was read, and the pending channel slot stays
  // empty until a login.
  cspcredentialhead::Graph& pending = head->Head.Pending;
  pending = cspcredentialhead::Graph{};
  pending.Generation = request.CredentialGeneration;
  pending.CredentialIdentifier = request.CredentialIdentifier;
  pending.LoginHandle = binding_record.LoginHandle;
  pending.EnrollmentID = request.EnrollmentID;
  pending.AttachmentID = verified->Body.AttachmentID;
  pending.BootGeneration = binding_record.BootGeneration;
  pending.BindingRecordHash = upload.BindingRecordHash;
  TW_ASSIGN_OR_RETURN(base::Bytes head_bytes, cspcredentialhead::Encode(head->Head));
  // The encoded head moves into wiping storage and the ordinary copy is cleared at once.
  base::SecureBytes head_plaintext(head_bytes.begin(), head_bytes.end());
  base::Wipe(head_bytes);

  // The commit must find the head as it was read above: absent, or at the same record generation
  // and digest. Otherwise a head written in between would be silently replaced.
  cspvault::Expectation head_expectation{head->RecordID, false, 0, {}};
  if (head->Exists) {
    head_expectation = {head->RecordID, true, head->Record.AAD.RecordGeneration,
                        head->Record.Digest};
  }

  // Made before the commit, so a failure here has written nothing; each later failure has to close
  // it. shared_from_this needs the Store to be owned by a shared_ptr.
  auto continuation = newLoginContinuation(shared_from_this(),
                                           route_set ? *route_set : csppostjoin::PreparedRouteSet(),
                                           Array32Of(binding_record.LoginHandle), agent, companion);
  if (!continuation) return base::Fail("Agent activated login continuation rejected");
  auto encoded = encodeCredential(credential);
  if (!encoded) {
    continuation->Close();
    return base::Fail(encoded.error());
  }

  // Credential and head go in together: a credential without its pending graph, or a graph naming
  // a missing credential, would leave the two records in disagreement.
  cspvault::Transaction transaction;
  transaction.Puts.push_back(cspvault::Put{credential_id, std::string(kCredentialPurpose),
                                           kSchemaVersion, std::move(*encoded)});
  transaction.Puts.push_back(cspvault::Put{head->RecordID, std::string(kHeadPurpose),
                                           kSchemaVersion, std::move(head_plaintext)});
  transaction.Expectations.push_back(head_expectation);
  transaction.Timestamp = now;
  // The last moment at which a test can change the head unseen: it has been read, and the
  // expectation built from it is not yet checked.
  if (beforeActivationCommitForTesting) beforeActivationCommitForTesting();
  if (auto committed = vault_->Commit(transaction); !committed) {
    continuation->Close();
    return base::Fail(committed.error());
  }
  // Only a committed activation uses up the enrolment. From here a second call is refused by the
  // check at the top.
  livePreparedRequests.erase(enrollment_id);
  livePreparedUploads.erase(enrollment_id);
  return Activation{verified->Hash, std::move(*continuation)};
}

}  // namespace cspagentvault
