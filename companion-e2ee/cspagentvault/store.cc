/*
 * Keeps Agent login credentials in the vault and builds login clients from them.
 * loadClientExactMode loads a credential, checks it against the credential head for the same Agent
 * and Companion, and gives the client a commit store: this Store for the primary channel, or an
 * additionalChannelCommitStore for a further one. A commit to the Store comes back through
 * CommitAgentLogin, which rewrites the credential and, where one exists, its head in a single
 * transaction. The head holds an active, a pending and a retired graph, and a retired graph must
 * be collected through requireNextCredentialGeneration before another promotion can succeed. The
 * public entry points take mu_, while load and commitLocked rely on their caller holding it.
 */
#include "companion-e2ee/cspagentvault/store.h"

#include <chrono>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspagentvault/internal_fields.h"
#include "companion-e2ee/cspenroll/authorized_receipt.h"
#include "companion-e2ee/cspopaque/binding.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/unix_ms.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace cspagentvault {
namespace {

using detail::CredentialWiper;
using detail::Expect;
using detail::IdOfExact32;
using detail::PlainEqual;
using detail::Same;

using csploginflow::AgentCommit;
using csploginflow::RecoveryReference;

// All three parts must agree, so a receipt hash from another attempt at the same enrolment doesn't
// pass as the same recovery.
bool SameReference(const RecoveryReference& a, const RecoveryReference& b) {
  return Same(a.EnrollmentID, b.EnrollmentID) && Same(a.ClientCommitNonce, b.ClientCommitNonce) &&
         Same(a.ReceiptHash, b.ReceiptHash);
}

RecoveryReference ReferenceOf(const Credential& credential) {
  RecoveryReference r;
  r.EnrollmentID = IdOfExact32(credential.RecoveryEnrollmentID);
  r.ClientCommitNonce = IdOfExact32(credential.RecoveryCommitNonce);
  r.ReceiptHash = IdOfExact32(credential.RecoveryReceiptHash);
  return r;
}

// The bytes are wiped before clear(), which by itself only has to drop the size. The order
// matters: after clear() the span would be empty and nothing would be overwritten.
void Empty(cspwire::ByteString& field) {
  base::SecureBytes& bytes = field.Mutable();
  base::Wipe(base::MutableByteSpan(bytes.data(), bytes.size()));
  bytes.clear();
}

// Emptying first means that the old value is already wiped if assign has to move to a larger
// buffer. For the same reason value must not point into field itself, as it would be wiped before
// it was copied.
void Assign(cspwire::ByteString& field, base::ByteSpan value) {
  Empty(field);
  field.Mutable().assign(value.begin(), value.end());
}

uint64_t NowMS() { return continuous::UnixMSOrZero(continuous::SystemWallClock().Now()); }

}  // namespace

// Compares only what stays the same over the life of a credential. The channel slot is left out
// because a login commit may change it, and the graph must still be recognised afterwards.
bool graphMatches(const cspcredentialhead::Graph& graph, const Credential& credential) {
  return graph.Generation == credential.CredentialGeneration &&
         PlainEqual(graph.CredentialIdentifier, credential.CredentialIdentifier) &&
         PlainEqual(graph.LoginHandle, credential.LoginHandle) &&
         PlainEqual(graph.BindingRecordHash, credential.BindingRecordHash);
}

// Stricter than graphMatches: the enrolment, the attachment, the boot generation and the channel
// slot must agree too.
bool sameAgentGraph(const cspcredentialhead::Graph& a, const cspcredentialhead::Graph& b) {
  return a.Generation == b.Generation && PlainEqual(a.CredentialIdentifier, b.CredentialIdentifier) &&
         PlainEqual(a.LoginHandle, b.LoginHandle) && PlainEqual(a.EnrollmentID, b.EnrollmentID) &&
         PlainEqual(a.AttachmentID, b.AttachmentID) &&
         PlainEqual(a.BootGeneration, b.BootGeneration) &&
         PlainEqual(a.BindingRecordHash, b.BindingRecordHash) &&
         PlainEqual(a.ChannelSlotID, b.ChannelSlotID);
}

// The three hooks forward to the vault unless they are replaced. They hold the raw pointer, so the
// vault must outlive the Store.
Store::Store(cspvault::Store* vault) : vault_(vault) {
  commitPreparedDelete = [vault](const cspvault::Transaction& t) { return vault->Commit(t); };
  commitPreparedReconciliation = [vault](const cspvault::Transaction& t) {
    return vault->Commit(t);
  };
  collectPreparedGC = [vault](const std::vector<cspvault::TombstoneEligibility>& e, WallTime now) {
    return vault->CollectGarbage(e, now);
  };
}

// The Store has to be owned by a shared_ptr from the start, since loadClientExactMode calls
// shared_from_this to give clients a share in it.
base::Result<std::shared_ptr<Store>> Store::New(cspvault::Store* vault) {
  if (vault == nullptr) return base::Fail("agent Vault required");
  return std::shared_ptr<Store>(new Store(vault));
}

// Finds the record by an ID derived from the login handle. On success the caller receives the
// decoded secrets and is responsible for clearing them, which the methods here do with a
// CredentialWiper.
base::Result<Store::Loaded> Store::load(base::ByteSpan login_handle) {
  Loaded loaded;
  loaded.recordID = credentialRecordID(login_handle);
  const auto record = vault_->Get(loaded.recordID);
  if (!record) return base::Fail("Agent credential unavailable");
  if (!decodeCredential(record->Plaintext, &loaded.credential)) {
    return base::Fail("Agent credential rejected");
  }
  // The purpose is checked after decoding, so at this point the credential already holds secrets
  // and must be cleared before the refusal.
  if (record->AAD.Purpose != kCredentialPurpose) {
    clearCredential(&loaded.credential);
    return base::Fail("Agent credential purpose rejected");
  }
  return loaded;
}

// Stores a credential that needs no recovery. The State and UpdatedAtMS of the caller's object are
// set before the checks, so they stay changed even when the save is refused.
base::Status Store::SaveActive(Credential& credential, WallTime now) {
  std::lock_guard lock(mu_);
  credential.State = std::string(kStateActive);
  credential.UpdatedAtMS = continuous::UnixMSOrZero(now);
  // A default time is refused, and so is any recovery field that is still filled, because an
  // active credential must not point at an unfinished enrolment.
  if (now == WallTime{} || !validateCredential(credential) ||
      !credential.RecoveryEnrollmentID.empty() || !credential.RecoveryCommitNonce.empty() ||
      !credential.RecoveryReceiptHash.empty()) {
    return base::Fail("active Agent credential rejected");
  }
  const Id id = credentialRecordID(credential.LoginHandle);
  // An existing record is never replaced here. The lookup and the commit happen under the same
  // lock, so two saves through this Store can't both find the place free.
  if (vault_->Get(id)) return base::Fail("active Agent credential already exists");
  auto encoding = encodeCredential(credential);
  if (!encoding) return base::Fail(encoding.error());
  cspvault::Transaction transaction;
  transaction.Puts.push_back(cspvault::Put{id, std::string(kCredentialPurpose), kSchemaVersion,
                                           std::move(*encoding)});
  transaction.Timestamp = now;
  return vault_->Commit(transaction);
}

base::Result<std::unique_ptr<csploginflow::Client>> Store::LoadClient(const Id& login_handle) {
  return loadClientExactMode(login_handle, {}, {}, false, false);
}

base::Result<std::unique_ptr<csploginflow::Client>> Store::loadClientExact(
    const Id& login_handle, const cspidentity::Binding& agent,
    const cspidentity::Binding& companion, bool require_application_adoption) {
  return loadClientExactMode(login_handle, agent, companion, require_application_adoption, false);
}

base::Result<std::unique_ptr<csploginflow::Client>> Store::loadAdditionalChannelClientExact(
    const Id& login_handle, const cspidentity::Binding& agent,
    const cspidentity::Binding& companion) {
  return loadClientExactMode(login_handle, agent, companion, true, true);
}

base::Result<std::unique_ptr<csploginflow::Client>> Store::loadClientExactMode(
    const Id& login_handle, const cspidentity::Binding& expected_agent,
    const cspidentity::Binding& expected_companion, bool require_application_adoption,
    bool additional) {
  std::lock_guard lock(mu_);
  auto loaded = load(login_handle);
  if (!loaded) return base::Fail(loaded.error());
  Credential& credential = loaded->credential;
  // Declared after loaded and therefore destroyed before it, while the credential it refers to
  // still exists.
  CredentialWiper wiper(credential);

  cspidentity::Binding agent, companion;
  if (!cspwire::UnmarshalExact(credential.AgentBinding, agent) ||
      !cspwire::UnmarshalExact(credential.CompanionBinding, companion)) {
    return base::Fail("Agent identity binding rejected");
  }
  {
    // The head is looked up by the identities inside the credential itself, not by those the
    // caller expects.
    const HeadIdentity identity{agent.Realm.text(), base::Bytes(agent.Fingerprint.begin(), agent.Fingerprint.end()),
                                base::Bytes(companion.Fingerprint.begin(), companion.Fingerprint.end())};
    auto head = loadAgentCredentialHead(*vault_, identity);
    if (!head) return base::Fail("Agent credential is not current");
    // With a head present, only the active or the pending graph may log in. If the head has
    // generation 2 active and nothing pending, a credential of generation 1 matches neither and is
    // refused. Without a head this check doesn't apply.
    if (head->Exists && !graphMatches(head->Head.Active, credential) &&
        !graphMatches(head->Head.Pending, credential)) {
      return base::Fail("Agent credential is not current");
    }
  }
  // An expected binding is compared only if it validates. LoadClient passes default-constructed
  // ones, while the exact variants pass the bindings their caller demands.
  if ((expected_agent.Validate() && !expected_agent.Equal(agent)) ||
      (expected_companion.Validate() && !expected_companion.Equal(companion))) {
    return base::Fail("Agent credential identity binding rejected");
  }

  const bool pending = credential.RecoveryPending();
  std::shared_ptr<csploginflow::AgentCommitStore> commit_store;
  if (additional) {
    // A further channel hangs on a primary that has finished its login: it needs a full attachment
    // ID, a full slot ID, a generation above zero and no pending recovery.
    if (credential.AttachmentID.size() != 32 || credential.ChannelSlotID.size() != 32 ||
        credential.ChannelGeneration == 0 || pending) {
      return base::Fail("Agent additional channel primary unavailable");
    }
    // Records the primary as it is now. CommitAgentLogin of this object later compares the stored
    // credential with these values and refuses if the primary has changed in the meantime.
    auto extra = std::make_shared<additionalChannelCommitStore>();
    extra->store = shared_from_this();
    extra->loginHandle = login_handle;
    extra->attachment = IdOfExact32(credential.AttachmentID);
    extra->primarySlot = IdOfExact32(credential.ChannelSlotID);
    extra->primaryGeneration = credential.ChannelGeneration;
    extra->consent = IdOfExact32(credential.ConsentRecordHash);
    extra->grant = IdOfExact32(credential.RequestedGrant);
    commit_store = std::move(extra);
  } else {
    commit_store = shared_from_this();
  }

  // The values are copied into the config because the credential they come from is local to this
  // call.
  csploginflow::ClientConfig config;
  config.Agent = agent;
  config.Companion = companion;
  config.AgentPrivate.assign(credential.AgentPrivate.begin(), credential.AgentPrivate.end());
  config.Credential.assign(credential.OpaqueCredential.begin(), credential.OpaqueCredential.end());
  config.LoginHandle = IdOfExact32(credential.LoginHandle);
  config.RequestedGrant = IdOfExact32(credential.RequestedGrant);
  config.OpaqueBinding.ClientIdentity.assign(credential.OpaqueClientIdentity.begin(),
                                             credential.OpaqueClientIdentity.end());
  config.OpaqueBinding.ServerIdentity.assign(credential.OpaqueServerIdentity.begin(),
                                             credential.OpaqueServerIdentity.end());
  config.OpaqueBinding.Context.assign(credential.OpaqueContext.begin(),
                                      credential.OpaqueContext.end());
  config.OpaqueBinding.CredentialIdentifier.assign(credential.CredentialIdentifier.begin(),
                                                   credential.CredentialIdentifier.begin() + 32);
  config.CredentialGeneration = credential.CredentialGeneration;
  config.ServerSetupGeneration = credential.ServerSetupGeneration;
  config.BindingRecordHash = IdOfExact32(credential.BindingRecordHash);
  config.ConsentRecordHash = IdOfExact32(credential.ConsentRecordHash);
  config.ServerSetupID = IdOfExact32(credential.ServerSetupID);
  // A pending credential passes its recovery reference and no hints, as its attachment is settled
  // only by the commit. Otherwise the attachment is offered as a hint, and the slot only for the
  // primary, because a further channel must end up on a different slot.
  if (pending) config.Recovery = ReferenceOf(credential);
  if (!pending) config.AttachmentHint = IdOfExact32(credential.AttachmentID);
  if (!pending && !additional) config.ChannelSlotHint = IdOfExact32(credential.ChannelSlotID);
  config.Store = std::move(commit_store);
  config.RequireApplicationAdoption = require_application_adoption;
  return csploginflow::NewClient(config);
}

base::Status Store::CommitAgentLogin(const AgentCommit& commit) {
  std::lock_guard lock(mu_);
  return commitLocked(commit);
}

// Checks the commit against the stored credential, updates the decoded copy, and collects the
// record changes in one transaction that is committed at the very end. The caller must hold mu_,
// since the checks and the write belong together.
base::Status Store::commitLocked(const AgentCommit& commit) {
  if (base::AllZero(commit.LoginHandle)) return base::Fail("Agent login handle missing");
  auto loaded = load(commit.LoginHandle);
  if (!loaded) return base::Fail(loaded.error());
  Credential& credential = loaded->credential;
  CredentialWiper wiper(credential);
  const Id current_id = loaded->recordID;

  // load fills in only the ID and the decoded credential, so the record is read again for the
  // expectation that ties the write to this state.
  const auto current = vault_->Get(current_id);
  if (!current) return base::Fail("Agent credential CAS unavailable");

  if (!Same(credential.ConsentRecordHash, commit.ConsentRecordHash) ||
      !Same(credential.RequestedGrant, commit.EffectiveGrantDigest) ||
      commit.ChannelGeneration == 0) {
    return base::Fail("Agent login commit binding rejected");
  }

  // A pending recovery can end in two ways. Either the commit names the stored reference and
  // brings a receipt, which is verified, or it names the same reference as abandoned and brings
  // none. Any mixture is refused. Both ways continue with the same activation below.
  if (credential.RecoveryPending()) {
    const RecoveryReference reference = ReferenceOf(credential);
    if (commit.Recovery.Present() && SameReference(commit.Recovery, reference) &&
        commit.AbandonedRecovery.Absent() && !commit.AuthorizedReceipt.empty()) {
      TW_RETURN_IF_ERROR(verifyRecoveryReceipt(credential, commit));
    } else if (!(commit.Recovery.Absent() && commit.AbandonedRecovery.Present() &&
                 SameReference(commit.AbandonedRecovery, reference) &&
                 commit.AuthorizedReceipt.empty())) {
      return base::Fail("Agent recovery commit rejected");
    }
  } else if (!commit.Recovery.Absent() || !commit.AbandonedRecovery.Absent() ||
             !commit.AuthorizedReceipt.empty()) {
    return base::Fail("unexpected Agent recovery commit");
  }

  // Must be read before the recovery fields are emptied, because the prepared evidence is looked
  // up by this ID further down.
  const Id enrollment_id = IdOfExact32(credential.RecoveryEnrollmentID);

  credential.State = std::string(kStateActive);
  Empty(credential.RecoveryEnrollmentID);
  Empty(credential.RecoveryCommitNonce);
  Empty(credential.RecoveryReceiptHash);
  Empty(credential.AuthorizedReceipt);
  Assign(credential.AttachmentID, commit.AttachmentID);
  Assign(credential.ChannelSlotID, commit.ChannelSlotID);
  credential.ChannelGeneration = commit.ChannelGeneration;
  Assign(credential.LastTranscriptHash, commit.TranscriptHash);
  credential.UpdatedAtMS = NowMS();
  auto encoding = encodeCredential(credential);
  if (!encoding) return base::Fail(encoding.error());

  cspvault::Transaction transaction;
  const Id new_id = credentialRecordID(credential.LoginHandle);
  transaction.Puts.push_back(cspvault::Put{new_id, std::string(kCredentialPurpose), kSchemaVersion,
                                           std::move(*encoding)});
  transaction.Expectations.push_back(Expect(current_id, *current));
  // The new record is filed under the handle inside the credential. If that gives a different ID
  // from the one it was loaded by, the old record is deleted in the same transaction, and an
  // occupied new place is a collision.
  if (new_id != current_id) {
    if (vault_->Get(new_id)) return base::Fail("Agent active credential collision");
    transaction.Deletes.push_back(current_id);
  }

  if (!base::AllZero(enrollment_id)) {
    // Takes part in the same transaction, so that the prepared evidence is used up together with
    // the activation of the credential.
    TW_RETURN_IF_ERROR(consumeActivatedPreparedEvidenceLocked(&transaction, enrollment_id, credential));
  }

  auto identity = credentialHeadIdentity(credential);
  if (!identity) return base::Fail(identity.error());
  auto loaded_head = loadAgentCredentialHead(*vault_, *identity);
  if (!loaded_head) return base::Fail(loaded_head.error());

  if (loaded_head->Exists) {
    cspcredentialhead::Head& head = loaded_head->Head;
    // A match with the pending graph means this login activates a new credential. A match with the
    // active graph only refreshes the channel slot.
    const bool promoting = graphMatches(head.Pending, credential);
    if (!promoting && !graphMatches(head.Active, credential)) {
      return base::Fail("Agent credential head binding rejected");
    }
    // Promotion moves the active graph into Retired. If that place were still taken, the older
    // graph would be overwritten and its login handle, needed to collect its record, would be
    // lost.
    if (promoting && !cspcredentialhead::emptyGraph(head.Retired)) {
      return base::Fail("Agent retired credential collection required");
    }
    // A copy is needed, because head.Pending is reset before the graph is stored as active.
    // Example: with generation 1 active and generation 2 pending, a commit for generation 2 leaves
    // 2 active, 1 retired and nothing pending.
    cspcredentialhead::Graph active = promoting ? head.Pending : head.Active;
    active.ChannelSlotID = cspwire::ByteString(commit.ChannelSlotID);
    if (promoting) {
      // On a first activation there is no earlier credential, so nothing is deleted and Retired
      // stays empty.
      if (!cspcredentialhead::emptyGraph(head.Active)) {
        const Id old_id = credentialRecordID(head.Active.LoginHandle);
        const auto old = vault_->Get(old_id);
        if (!old || old->AAD.Purpose != kCredentialPurpose) {
          return base::Fail("Agent retired credential unavailable");
        }
        transaction.Deletes.push_back(old_id);
        transaction.Expectations.push_back(Expect(old_id, *old));
      }
      head.Retired = head.Active;
      head.Pending = cspcredentialhead::Graph{};
    }
    head.Active = std::move(active);
    auto head_bytes = cspcredentialhead::Encode(head);
    if (!head_bytes) return base::Fail("Agent activated credential head rejected");
    // The encoded head is moved into secure storage, and the plain buffer is wiped straight
    // afterwards.
    base::SecureBytes plaintext(head_bytes->begin(), head_bytes->end());
    base::Wipe(*head_bytes);
    transaction.Puts.push_back(cspvault::Put{loaded_head->RecordID, std::string(kHeadPurpose),
                                             kSchemaVersion, std::move(plaintext)});
    // The head carries its own expectation, so the transaction depends on both the credential and
    // the head being as they were read.
    transaction.Expectations.push_back(Expect(loaded_head->RecordID, loaded_head->Record));
  }
  if (beforeLoginCommitForTesting) beforeLoginCommitForTesting();
  return vault_->Commit(transaction);
}

// Makes room for a new credential and then checks its generation. The cleanup is committed before
// that check, so it remains in force even if the generation is refused.
base::Status Store::requireNextCredentialGeneration(WallTime now, base::ByteSpan client_identity,
                                                    base::ByteSpan server_identity,
                                                    uint64_t credential_generation) {
  auto identity = preparedHeadIdentity(client_identity, server_identity);
  if (!identity) return base::Fail(identity.error());
  auto loaded = loadAgentCredentialHead(*vault_, *identity);
  if (!loaded) return base::Fail(loaded.error());
  cspcredentialhead::Head& head = loaded->Head;
  if (!cspcredentialhead::emptyGraph(head.Retired)) {
    const cspvault::TombstoneEligibility eligibility{
        credentialRecordID(head.Retired.LoginHandle), std::string(kCredentialPurpose),
        WallTime(std::chrono::seconds(1))};
    // The collection comes before the head update. If the update fails, the stored head still
    // names the retired graph, and the next call can try again; the other way round, the handle
    // would be forgotten with its record uncollected.
    if (!vault_->CollectGarbage({eligibility}, now)) {
      return base::Fail("Agent retired credential collection failed");
    }
    head.Retired = cspcredentialhead::Graph{};
    auto head_bytes = cspcredentialhead::Encode(head);
    if (!head_bytes) return base::Fail(head_bytes.error());
    cspvault::Transaction transaction;
    transaction.Puts.push_back(cspvault::Put{loaded->RecordID, std::string(kHeadPurpose),
                                             kSchemaVersion,
                                             base::SecureBytes(head_bytes->begin(), head_bytes->end())});
    transaction.Expectations.push_back(Expect(loaded->RecordID, loaded->Record));
    transaction.Timestamp = now;
    if (!vault_->Commit(transaction)) {
      return base::Fail("Agent retired credential head update failed");
    }
  }
  auto next = cspcredentialhead::NextGeneration(head);
  // The number must be exactly the next one for this head; a repeated generation and a skipped one
  // are both refused.
  if (!next || *next != credential_generation) {
    return base::Fail("Agent credential generation rejected");
  }
  return base::Ok();
}

// Confirms a login on a further channel without writing anything to the vault. The commit is first
// held against the values recorded when the client was built: same attachment, a slot other than
// the primary's, channel generation 1 and no recovery data.
base::Status additionalChannelCommitStore::CommitAgentLogin(const AgentCommit& commit) {
  if (store == nullptr || !Same(commit.LoginHandle, loginHandle) ||
      !Same(commit.AttachmentID, attachment) || base::AllZero(commit.ChannelSlotID) ||
      Same(commit.ChannelSlotID, primarySlot) || commit.ChannelGeneration != 1 ||
      !Same(commit.ConsentRecordHash, consent) || !Same(commit.EffectiveGrantDigest, grant) ||
      !commit.Recovery.Absent() || !commit.AbandonedRecovery.Absent() ||
      !commit.AuthorizedReceipt.empty()) {
    return base::Fail("Agent additional channel commit rejected");
  }
  // The primary is read again under the Store's lock, since it may have been replaced or logged in
  // again after the client was built. A changed slot or channel generation is enough to refuse.
  std::lock_guard lock(store->mu_);
  auto loaded = store->load(loginHandle);
  if (!loaded) return base::Fail("Agent additional channel primary unavailable");
  const Credential& primary = loaded->credential;
  CredentialWiper wiper(loaded->credential);
  if (!Same(primary.AttachmentID, attachment) || !Same(primary.ChannelSlotID, primarySlot) ||
      primary.ChannelGeneration != primaryGeneration || primary.RecoveryPending() ||
      !Same(primary.ConsentRecordHash, consent) || !Same(primary.RequestedGrant, grant)) {
    return base::Fail("Agent additional channel primary changed");
  }
  return base::Ok();
}

// Proves that a recovery receipt belongs to this credential. The key that verifies it comes from
// the stored Companion binding, never from the commit, and the signed body is then compared field
// by field.
base::Status verifyRecoveryReceipt(const Credential& credential, const AgentCommit& commit) {
  cspidentity::Binding companion;
  if (!cspwire::UnmarshalExact(credential.CompanionBinding, companion) || !companion.Validate()) {
    return base::Fail("Agent recovery Companion identity rejected");
  }
  const auto verified =
      cspenroll::VerifyAuthorizedReceipt(commit.AuthorizedReceipt, companion.IdentityKey);
  // A receipt that doesn't verify and one that belongs to another credential give the same error.
  const base::Error rejected("Agent recovery receipt binding rejected");
  if (!verified) return base::Fail(rejected);
  const cspenroll::AuthorizedReceiptBody& body = verified->Body;
  const bool matches =
      credential.RecoveryReceiptHash.size() == 32 &&
      Same(verified->Hash, credential.RecoveryReceiptHash) &&
      Same(body.EnrollmentID, credential.RecoveryEnrollmentID) &&
      Same(body.ClientCommitNonce, credential.RecoveryCommitNonce) &&
      Same(body.LoginHandle, credential.LoginHandle) &&
      Same(body.CredentialIdentifier, credential.CredentialIdentifier) &&
      body.CredentialGeneration == credential.CredentialGeneration &&
      Same(body.BindingRecordHash, credential.BindingRecordHash) &&
      Same(body.ConsentRecordHash, credential.ConsentRecordHash) &&
      Same(body.EffectiveGrantDigest, credential.RequestedGrant) &&
      Same(body.AttachmentID, commit.AttachmentID) &&
      body.ServerSetupGeneration == credential.ServerSetupGeneration &&
      Same(body.ServerSetupID, credential.ServerSetupID) &&
      body.ValidateRouteSetProfile(credential.RouteSetSHA256, !credential.RouteSet.empty())
          .has_value();
  if (!matches) return base::Fail(rejected);
  return base::Ok();
}

// Derives the identity by which the head is found. Both bindings must decode, validate and share
// one realm, or there is no single realm to file the head under.
base::Result<HeadIdentity> credentialHeadIdentity(const Credential& credential) {
  cspidentity::Binding agent, companion;
  if (!cspwire::UnmarshalExact(credential.AgentBinding, agent) || !agent.Validate() ||
      !cspwire::UnmarshalExact(credential.CompanionBinding, companion) || !companion.Validate() ||
      agent.Realm != companion.Realm) {
    return base::Fail("Agent credential head identity rejected");
  }
  return HeadIdentity{agent.Realm.text(),
                      base::Bytes(agent.Fingerprint.begin(), agent.Fingerprint.end()),
                      base::Bytes(companion.Fingerprint.begin(), companion.Fingerprint.end())};
}

// Reaches the same kind of identity from the encoded OPAQUE identities, for use when only these
// are at hand. Both routes must give equal values for the same pair, or they would look up
// different heads.
base::Result<HeadIdentity> preparedHeadIdentity(base::ByteSpan client_identity,
                                                base::ByteSpan server_identity) {
  cspopaque::ClientIdentity client;
  cspopaque::ServerIdentity server;
  if (!cspwire::UnmarshalExact(client_identity, client) ||
      !cspwire::UnmarshalExact(server_identity, server) || client.Realm != server.Realm ||
      client.Fingerprint.size() != 32 || server.Fingerprint.size() != 32) {
    return base::Fail("Agent credential head identity rejected");
  }
  return HeadIdentity{client.Realm, base::Bytes(client.Fingerprint.begin(), client.Fingerprint.end()),
                      base::Bytes(server.Fingerprint.begin(), server.Fingerprint.end())};
}

base::Result<LoadedHead> loadAgentCredentialHead(const cspvault::Store& vault,
                                                 const HeadIdentity& identity) {
  LoadedHead loaded;
  loaded.RecordID = cspcredentialhead::RecordID("agent", identity.Realm, identity.AgentFingerprint,
                                                identity.CompanionFingerprint);
  auto record = vault.Get(loaded.RecordID);
  // When there is no record, the result is still a success: Exists stays false and the head comes
  // back with its identity filled in and empty graphs. Callers must look at Exists before they
  // rely on Record.
  if (!record) {
    loaded.Head.Domain = std::string(cspcredentialhead::kDomain);
    loaded.Head.Realm = identity.Realm;
    loaded.Head.AgentFingerprint = cspwire::ByteString(identity.AgentFingerprint);
    loaded.Head.CompanionFingerprint = cspwire::ByteString(identity.CompanionFingerprint);
    return loaded;
  }
  auto head = cspcredentialhead::Decode(record->Plaintext);
  // Decoding alone is not enough. The purpose, the schema version, the record ID and the identity
  // inside the head must all agree with what was asked for, so a head of another pair is refused
  // even if it is well formed.
  const bool ok = head && record->AAD.Purpose == kHeadPurpose &&
                  record->AAD.SchemaVersion == kSchemaVersion &&
                  Same(record->AAD.RecordID, loaded.RecordID) && head->Realm == identity.Realm &&
                  Same(head->AgentFingerprint, identity.AgentFingerprint) &&
                  Same(head->CompanionFingerprint, identity.CompanionFingerprint);
  if (!ok) {
    base::Wipe(base::MutableByteSpan(record->Plaintext.data(), record->Plaintext.size()));
    return base::Fail("Agent credential head rejected");
  }
  loaded.Exists = true;
  loaded.Head = std::move(*head);
  // The record is kept beside the decoded head, because callers need it for the expectation when
  // they write the head back.
  loaded.Record = std::move(*record);
  return loaded;
}

}  // namespace cspagentvault
