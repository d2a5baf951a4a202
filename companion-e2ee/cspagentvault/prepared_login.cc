// Prepared login: the other way to finish an enrolment whose Join is gone. The login client is
// built from the prepared records alone, and only the Companion's commit confirmation writes the
// credential, moves the head and deletes the prepared records, in one vault transaction.

#include "base/primitives/hash.h"
#include "companion-e2ee/cspagentvault/internal_fields.h"
#include "companion-e2ee/cspagentvault/store.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/unix_ms.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace cspagentvault {
namespace {

using detail::Array32Of;
using detail::CredentialWiper;
using detail::Same;
using detail::WipeField;

// Present and exactly `want`, compared in constant time.
bool Same32(base::ByteSpan field, const Id& want) { return Same(field, want); }

// A binding whose key and fingerprint are buffers of its own.
cspidentity::Binding DeepCopy(const cspidentity::Binding& binding) {
  // The two fields are rebuilt from their spans, so the result does not depend on how long the
  // source binding keeps its buffers.
  cspidentity::Binding out = binding;
  out.IdentityKey = cspwire::ByteString(binding.IdentityKey.span());
  out.Fingerprint = cspwire::ByteString(binding.Fingerprint.span());
  return out;
}

// Clears the consent on every way out of a scope, early returns included. It holds only a
// reference, so the consent must be declared before the wiper and thus be destroyed after it.
class ConsentWiper {
 public:
  explicit ConsentWiper(cspenroll::EnrollmentConsent& consent) : consent_(consent) {}
  ~ConsentWiper() { clearPreparedRecoveryConsent(&consent_); }
  ConsentWiper(const ConsentWiper&) = delete;
  ConsentWiper& operator=(const ConsentWiper&) = delete;

 private:
  cspenroll::EnrollmentConsent& consent_;
};

// The bytes are overwritten before clear(), which alone would set the size to zero and leave the
// key and the credential in the buffer. The other fields of the config stay as they are.
void WipeConfig(csploginflow::ClientConfig& config) {
  base::Wipe(base::MutableByteSpan(config.AgentPrivate.data(), config.AgentPrivate.size()));
  config.AgentPrivate.clear();
  base::Wipe(base::MutableByteSpan(config.Credential.data(), config.Credential.size()));
  config.Credential.clear();
}

}  // namespace

// Ties the caller's key and bindings to the stored binding record: kinds, a common realm, public
// identifiers, display names and fingerprints must all agree. It runs when a client is loaded and
// again at commit, and every mismatch gives the same error, so a caller cannot tell which check
// failed.
base::Status validatePreparedIdentities(base::ByteSpan agent_private,
                                        const cspenroll::OpaqueBindingRecord& record,
                                        const cspidentity::Binding& agent,
                                        const cspidentity::Binding& companion) {
  // The order matters: && stops at the first false term, so subspan(32) is reached only for a
  // 64-byte key. The last 32 of those bytes must equal the agent's identity key. An empty key
  // fails at the size check, which is what ends a commit store after its first attempt.
  const bool ok =
      agent.Validate() && companion.Validate() && agent.Kind == cspidentity::kKindAgent &&
      companion.Kind == cspidentity::kKindCompanion && agent.Realm == companion.Realm &&
      agent_private.size() == 64 && agent.IdentityKey.size() == 32 &&
      base::ConstantTimeEqual(agent_private.subspan(32), agent.IdentityKey) &&
      record.Realm == agent.Realm && record.AgentPublicID == agent.PublicID &&
      record.CompanionPublicID == companion.PublicID &&
      record.AgentDisplayName == agent.DisplayName &&
      record.CompanionDisplayName == companion.DisplayName &&
      Same(record.AgentFingerprint, agent.Fingerprint) &&
      Same(record.CompanionFingerprint, companion.Fingerprint);
  if (!ok) return base::Fail("Agent prepared identity binding rejected");
  return base::Ok();
}

// Copies into the credential what the enrolment already fixed. The channel, attachment, transcript
// and recovery fields depend on how the enrolment is finished, so the caller must set them before
// validating the credential.
base::Status fillPreparedCredential(const PreparedGraph& graph, const cspidentity::Binding& agent,
                                    base::ByteSpan agent_private,
                                    const cspidentity::Binding& companion, WallTime now,
                                    Credential& credential) {
  const PreparedRequest& request = graph.request;
  const PreparedUpload& upload = graph.upload;
  const cspenroll::OpaqueBindingRecord& record = graph.record;
  // Both encodings are made before any field is written, so a failure here leaves the credential
  // as the caller passed it.
  TW_ASSIGN_OR_RETURN(base::Bytes agent_bytes, cspwire::MarshalExact(agent));
  TW_ASSIGN_OR_RETURN(base::Bytes companion_bytes, cspwire::MarshalExact(companion));
  credential.Domain = std::string(kCredentialDomain);
  credential.State = std::string(kStateActive);
  credential.AgentBinding = agent_bytes;
  credential.CompanionBinding = companion_bytes;
  credential.AgentPrivate = cspwire::ByteString(agent_private);
  credential.OpaqueCredential = request.OpaqueCredential;
  credential.LoginHandle = record.LoginHandle;
  credential.RequestedGrant = record.EffectiveGrantDigest;
  credential.OpaqueClientIdentity = request.ClientIdentity;
  credential.OpaqueServerIdentity = request.ServerIdentity;
  credential.OpaqueContext = request.Context;
  credential.CredentialIdentifier = request.CredentialIdentifier;
  credential.CredentialGeneration = request.CredentialGeneration;
  credential.BindingRecordHash = upload.BindingRecordHash;
  credential.ConsentRecordHash = record.ConsentRecordHash;
  credential.ServerSetupGeneration = record.ServerSetupGeneration;
  credential.ServerSetupID = record.ServerSetupID;
  credential.UpdatedAtMS = continuous::UnixMSOrZero(now);
  credential.RouteSet = upload.RouteSet;
  credential.RouteSetSHA256 = upload.RouteSetSHA256;
  return base::Ok();
}

// Accepts null as nothing to do. The fields are listed by hand, so a byte field added to the
// consent is wiped only if it is added to this list too.
void clearPreparedRecoveryConsent(cspenroll::EnrollmentConsent* c) {
  if (c == nullptr) return;
  for (cspwire::ByteString* field :
       {&c->TranscriptHash, &c->OfferID, &c->EnrollmentID, &c->CredentialIdentifier,
        &c->ConsentRecordHash, &c->EffectiveGrantDigest, &c->BootGeneration, &c->ClientIdentity,
        &c->ServerIdentity, &c->Context, &c->LoginHandle, &c->ServerSetupID, &c->RouteSet,
        &c->RouteSetSHA256}) {
    WipeField(*field);
  }
}

// Checks the stored route set against the consent and against what the authority prepares for
// `now`, and only then builds the client through LoadPreparedClient. The continuation gets both
// the client and the routes just prepared, not the stored route set bytes.
base::Result<LoginContinuation> Store::PrepareRecoveredLoginContinuation(
    const Id& enrollment_id, const cspidentity::Binding& agent, base::ByteSpan agent_private,
    const cspidentity::Binding& companion, csppostjoin::AgentRouteSetAuthority* authority,
    WallTime now) {
  const base::Error rejected("Agent prepared login continuation rejected");
  const base::Error route_set_rejected("Agent prepared login RouteSet rejected");
  // An all-zero identifier, a missing authority or an unset time is refused before the vault is
  // read.
  if (base::AllZero(enrollment_id) || authority == nullptr || now == WallTime{}) {
    return base::Fail(rejected);
  }
  bool live = false;
  base::Result<PreparedGraph> graph = base::Fail(rejected);
  {
    // The live sets and the graph are read under one lock, so both answers describe the same
    // moment. The lock ends with this block and is not held while the authority works.
    std::lock_guard lock(mu_);
    live = livePreparedRequests.contains(enrollment_id) ||
           livePreparedUploads.contains(enrollment_id);
    graph = loadPreparedGraph(enrollment_id);
  }
  // An enrolment that is still in either live set is refused even if its records load, with the
  // same error as records that do not load.
  if (!graph || live) return base::Fail(route_set_rejected);
  const PreparedUpload& upload = graph->upload;

  // A prepared login exists only for post-Join enrolments: the route set it carries must be the
  // consent's, and still current.
  cspenroll::EnrollmentConsent consent;
  // The wiper is in place before decoding, so a consent that was only partly filled when decoding
  // failed is cleared as well.
  ConsentWiper consent_wiper(consent);
  if (!cspwire::UnmarshalExact(graph->request.EnrollmentConsent, consent) ||
      !consent.ValidateRouteSetProfile(true) || !Same(consent.RouteSet, upload.RouteSet) ||
      !Same(consent.RouteSetSHA256, upload.RouteSetSHA256)) {
    return base::Fail(route_set_rejected);
  }
  // The stored consent is not enough by itself: the authority has to prepare the route set again
  // for the current time, and a result with no routes counts as a refusal.
  auto routes = authority->PrepareCurrent(consent, agent, companion, now);
  if (!routes || !routes->present()) return base::Fail(route_set_rejected);
  base::Bytes bytes = routes->Bytes();
  const csppostjoin::Digest digest = routes->Digest();
  // The prepared bytes and digest must both equal the stored ones, and the digest must be the
  // SHA-256 of the bytes. The outcome is kept in a variable so that the bytes are wiped before
  // either way out.
  const bool same_routes = Same(bytes, upload.RouteSet) && Same(digest, upload.RouteSetSHA256) &&
                           Same(primitives::Sha256(bytes), digest);
  base::Wipe(bytes);
  if (!same_routes) return base::Fail(route_set_rejected);

  // LoadPreparedClient takes mu_ again and loads the graph afresh, so the client is built from the
  // records as they stand at this point. A success that holds a null client is refused separately
  // below, before it can be moved into the continuation.
  auto client = LoadPreparedClient(enrollment_id, agent, agent_private, companion);
  if (!client) return base::Fail("Agent prepared login rejected");
  if (*client == nullptr) return base::Fail(rejected);
  return newPreparedClientContinuation(std::move(*client), *routes);
}

// Needs no Join state: the identities and the private key come from the caller, and everything
// else comes from the stored graph. Nothing is written here; the client gets a commit store that
// writes to the vault when the login commits.
base::Result<std::unique_ptr<csploginflow::Client>> Store::LoadPreparedClient(
    const Id& enrollment_id, const cspidentity::Binding& agent, base::ByteSpan agent_private,
    const cspidentity::Binding& companion) {
  const base::Error rejected("Agent prepared login rejected");
  base::Result<PreparedGraph> graph = base::Fail(rejected);
  {
    std::lock_guard lock(mu_);
    graph = loadPreparedGraph(enrollment_id);
  }
  if (!graph || !validatePreparedIdentities(agent_private, graph->record, agent, companion)) {
    return base::Fail(rejected);
  }
  const PreparedRequest& request = graph->request;
  const cspenroll::OpaqueBindingRecord& record = graph->record;

  // The commit store keeps this Store alive for as long as the client may commit, which requires
  // that the Store itself is owned by a shared_ptr. It also takes its own copy of the private key.
  auto commit_store = std::make_shared<preparedLoginCommitStore>(
      shared_from_this(), enrollment_id, agent, agent_private, companion);

  csploginflow::ClientConfig config;
  config.Agent = DeepCopy(agent);
  config.Companion = DeepCopy(companion);
  config.AgentPrivate.assign(agent_private.begin(), agent_private.end());
  config.Credential.assign(request.OpaqueCredential.begin(), request.OpaqueCredential.end());
  config.LoginHandle = Array32Of(record.LoginHandle);
  config.RequestedGrant = Array32Of(record.EffectiveGrantDigest);
  config.OpaqueBinding.ClientIdentity = base::ToBytes(request.ClientIdentity);
  config.OpaqueBinding.ServerIdentity = base::ToBytes(request.ServerIdentity);
  config.OpaqueBinding.Context = base::ToBytes(request.Context);
  // At most the first 32 bytes are taken, and never more than there are: an identifier of 64 bytes
  // gives 32, one of 20 bytes gives 20. Without the minimum, first(32) on a shorter span would be
  // out of range.
  config.OpaqueBinding.CredentialIdentifier = base::ToBytes(request.CredentialIdentifier.span().first(
      std::min<size_t>(32, request.CredentialIdentifier.size())));
  config.CredentialGeneration = request.CredentialGeneration;
  config.BindingRecordHash = Array32Of(graph->upload.BindingRecordHash);
  config.ConsentRecordHash = Array32Of(record.ConsentRecordHash);
  config.ServerSetupGeneration = record.ServerSetupGeneration;
  config.ServerSetupID = Array32Of(record.ServerSetupID);
  config.Store = commit_store;
  auto client = csploginflow::NewClient(config);
  // Wiping comes before the result is checked, so the key and credential in the config are gone on
  // success and on failure alike.
  WipeConfig(config);
  if (!client) {
    // No login will use this commit store, so its copy of the private key is wiped at once.
    commit_store->CloseAgentCommitStore();
    return base::Fail(client.error());
  }
  return client;
}

// Everything is loaded and checked again under the lock, because the vault may have changed since
// the client was built. Each check comes before the single Commit at the end, so a refusal leaves
// the vault and the live sets as they were.
base::Status Store::commitPreparedLogin(base::ByteSpan agent_private, WallTime now,
                                        const Id& enrollment_id,
                                        const cspidentity::Binding& agent,
                                        const cspidentity::Binding& companion,
                                        const csploginflow::AgentCommit& commit) {
  std::lock_guard lock(mu_);
  const base::Error rejected("Agent prepared login commit rejected");
  auto graph = loadPreparedGraph(enrollment_id);
  if (!graph) return base::Fail(rejected);
  const PreparedRequest& request = graph->request;
  const PreparedUpload& upload = graph->upload;
  const cspenroll::OpaqueBindingRecord& record = graph->record;
  // The commit must carry no recovery data and no authorized receipt, must have a nonzero channel
  // generation, and must name the login handle, consent and grant of the stored record. This keeps
  // a login of another credential from using up these prepared records.
  if (!validatePreparedIdentities(agent_private, record, agent, companion) || now == WallTime{} ||
      !commit.Recovery.Absent() || !commit.AuthorizedReceipt.empty() ||
      !Same32(record.LoginHandle, commit.LoginHandle) || commit.ChannelGeneration == 0 ||
      !Same32(record.ConsentRecordHash, commit.ConsentRecordHash) ||
      !Same32(record.EffectiveGrantDigest, commit.EffectiveGrantDigest)) {
    return base::Fail(rejected);
  }

  Credential credential;
  // Declared before the credential is filled, so the private key copied into it is cleared on each
  // early return too.
  CredentialWiper wiper(credential);
  TW_RETURN_IF_ERROR(fillPreparedCredential(*graph, agent, agent_private, companion, now,
                                            credential));
  // The recovery fields are written as present but empty, which marks a credential with nothing
  // left to recover.
  credential.RecoveryEnrollmentID = cspwire::ByteString::Empty();
  credential.RecoveryCommitNonce = cspwire::ByteString::Empty();
  credential.RecoveryReceiptHash = cspwire::ByteString::Empty();
  credential.AuthorizedReceipt = cspwire::ByteString::Empty();
  credential.AttachmentID = cspwire::ByteString(commit.AttachmentID);
  credential.ChannelSlotID = cspwire::ByteString(commit.ChannelSlotID);
  credential.ChannelGeneration = commit.ChannelGeneration;
  credential.LastTranscriptHash = cspwire::ByteString(commit.TranscriptHash);
  if (!validateCredential(credential)) return base::Fail("Agent prepared login credential rejected");

  const Id credential_id = credentialRecordID(credential.LoginHandle);
  // The record identifier comes from the login handle. If a record already exists there, the
  // commit stops instead of replacing it.
  if (vault_->Get(credential_id)) return base::Fail("Agent active credential collision");

  auto identity = preparedHeadIdentity(request.ClientIdentity, request.ServerIdentity);
  if (!identity) return base::Fail(identity.error());
  auto head = loadAgentCredentialHead(*vault_, *identity);
  if (!head) return base::Fail(head.error());
  // A head with a pending graph has no next generation: an enrolment that was activated is
  // finished by its own login, not here.
  auto next = cspcredentialhead::NextGeneration(head->Head);
  // If the head's next generation is 5, a request of generation 5 passes, while 4 or 6 is refused.
  // Retired must be empty because the old active graph is about to take its place, and an entry
  // there would be lost.
  if (!next || *next != request.CredentialGeneration ||
      !cspcredentialhead::emptyGraph(head->Head.Retired)) {
    return base::Fail("Agent prepared credential generation rejected");
  }
  cspcredentialhead::Head& h = head->Head;
  // Retired has to take the old active graph before Active is reset. With no earlier credential,
  // it simply receives an empty graph.
  h.Retired = h.Active;
  h.Pending = cspcredentialhead::Graph{};
  h.Active = cspcredentialhead::Graph{};
  h.Active.Generation = request.CredentialGeneration;
  h.Active.CredentialIdentifier = request.CredentialIdentifier;
  h.Active.LoginHandle = record.LoginHandle;
  h.Active.EnrollmentID = request.EnrollmentID;
  h.Active.AttachmentID = cspwire::ByteString(commit.AttachmentID);
  h.Active.ChannelSlotID = cspwire::ByteString(commit.ChannelSlotID);
  h.Active.BootGeneration = record.BootGeneration;
  h.Active.BindingRecordHash = upload.BindingRecordHash;
  auto head_bytes = cspcredentialhead::Encode(h);
  if (!head_bytes) return base::Fail("Agent prepared credential head rejected");
  // The encoded head moves into a SecureBytes buffer, and the ordinary buffer it came from is
  // wiped.
  base::SecureBytes head_plaintext(head_bytes->begin(), head_bytes->end());
  base::Wipe(*head_bytes);

  TW_ASSIGN_OR_RETURN(base::SecureBytes encoded, encodeCredential(credential));
  // New credential, new head and all deletions go into one transaction, so the head cannot name a
  // credential that was not stored, nor can prepared records outlive the credential made from
  // them.
  cspvault::Transaction transaction;
  transaction.Puts.push_back(cspvault::Put{credential_id, std::string(kCredentialPurpose),
                                           kSchemaVersion, std::move(encoded)});
  transaction.Puts.push_back(cspvault::Put{head->RecordID, std::string(kHeadPurpose),
                                           kSchemaVersion, std::move(head_plaintext)});
  transaction.Deletes.push_back(preparedRequestID(enrollment_id));
  transaction.Deletes.push_back(preparedUploadID(enrollment_id));
  if (head->Exists) {
    // The expectation carries the generation and digest of the head read above, which ties the new
    // head to the state it was computed from.
    transaction.Expectations.push_back(cspvault::Expectation{
        head->RecordID, true, head->Record.AAD.RecordGeneration, head->Record.Digest});
    if (!cspcredentialhead::emptyGraph(h.Retired)) {
      const Id retired_id = credentialRecordID(h.Retired.LoginHandle);
      // The replaced credential is read for its generation and digest, which its expectation
      // needs, and to confirm that the record is a credential before it is deleted. Its plaintext
      // is not used and is wiped on both paths.
      auto retired = vault_->Get(retired_id);
      if (!retired || retired->AAD.Purpose != kCredentialPurpose) {
        if (retired) base::Wipe(base::MutableByteSpan(retired->Plaintext.data(), retired->Plaintext.size()));
        return base::Fail("Agent retired credential unavailable");
      }
      transaction.Deletes.push_back(retired_id);
      transaction.Expectations.push_back(cspvault::Expectation{
          retired_id, true, retired->AAD.RecordGeneration, retired->Digest});
      base::Wipe(base::MutableByteSpan(retired->Plaintext.data(), retired->Plaintext.size()));
    }
  } else {
    // For a first credential, the transaction expects that no head record exists, so a head
    // written in the meantime is not overwritten.
    transaction.Expectations.push_back(cspvault::Expectation{head->RecordID, false, 0, {}});
  }
  transaction.Timestamp = now;
  TW_RETURN_IF_ERROR(vault_->Commit(transaction));
  // The live entries go only after the commit succeeded. A failed commit returns earlier and
  // leaves them together with the prepared records.
  livePreparedRequests.erase(enrollment_id);
  livePreparedUploads.erase(enrollment_id);
  return base::Ok();
}

// Takes its own copies of the key and of both bindings, since the login may commit long after the
// caller's buffers are gone.
preparedLoginCommitStore::preparedLoginCommitStore(std::shared_ptr<Store> store_,
                                                   const Id& enrollment_id,
                                                   const cspidentity::Binding& agent_,
                                                   base::ByteSpan agent_private,
                                                   const cspidentity::Binding& companion_)
    : store(std::move(store_)),
      enrollmentID(enrollment_id),
      agent(DeepCopy(agent_)),
      agentPrivate(agent_private.begin(), agent_private.end()),
      companion(DeepCopy(companion_)) {}

preparedLoginCommitStore::~preparedLoginCommitStore() { CloseAgentCommitStore(); }

void preparedLoginCommitStore::clearSecretLocked() {
  base::Wipe(base::MutableByteSpan(agentPrivate.data(), agentPrivate.size()));
  agentPrivate.clear();
}

// The login's commit arrives here, is dated with the system clock and goes on to the Store. This
// object's mu is taken first and the Store's mu_ inside it, so code holding mu_ must not call in
// here. The key is wiped whether the commit succeeded or not.
base::Status preparedLoginCommitStore::CommitAgentLogin(const csploginflow::AgentCommit& commit) {
  std::lock_guard lock(mu);
  if (store == nullptr) return base::Fail("Agent prepared login commit rejected");
  const WallTime now = continuous::SystemWallClock().Now();
  base::Status result =
      store->commitPreparedLogin(agentPrivate, now, enrollmentID, agent, companion, commit);
  // One attempt: the empty key fails every later identity check.
  clearSecretLocked();
  return result;
}

// May be called more than once, as the destructor also does. It waits for a running commit, since
// both take mu. The Store pointer stays set, so a commit after closing still reaches the Store and
// fails there on the empty key.
void preparedLoginCommitStore::CloseAgentCommitStore() {
  std::lock_guard lock(mu);
  clearSecretLocked();
}

}  // namespace cspagentvault
