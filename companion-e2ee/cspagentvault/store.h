#ifndef COMPANION_E2EE_CSPAGENTVAULT_STORE_H_
#define COMPANION_E2EE_CSPAGENTVAULT_STORE_H_

// The agent credential vault of one open local link package: the stored credentials from which
// login clients are built, the login commit that rewrites a credential and moves its head in one
// vault transaction, the head rules of a new enrolment, and the prepared records of enrolments
// with their retention and their activation into a credential.

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "companion-e2ee/cspagentvault/credential.h"
#include "companion-e2ee/cspagentvault/login_continuation.h"
#include "companion-e2ee/cspagentvault/prepared_records.h"
#include "companion-e2ee/cspagentvault/reconciliation.h"
#include "companion-e2ee/cspcredentialhead/head.h"
#include "companion-e2ee/cspenroll/enrollment_consent.h"
#include "companion-e2ee/cspenroll/opaque_binding_record.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/csploginflow/client.h"
#include "companion-e2ee/csppostjoin/agent_route_set_authority.h"
#include "companion-e2ee/csppostjoin/prepared_route_set.h"
#include "companion-e2ee/cspreconcile/candidate.h"
#include "companion-e2ee/cspvault/store.h"

namespace cspagentvault {

using WallTime = cspvault::WallTime;

// Realm and the two fingerprints that name one credential head.
struct HeadIdentity {
  std::string Realm;
  base::Bytes AgentFingerprint;
  base::Bytes CompanionFingerprint;
};

// A prepared request and upload that belong together, with the binding record the upload carries.
// Wiped when it goes.
struct PreparedGraph {
  PreparedGraph() = default;
  PreparedGraph(PreparedGraph&&) = default;
  PreparedGraph& operator=(PreparedGraph&&) = default;
  ~PreparedGraph() {
    clearPreparedRequest(&request);
    clearPreparedUpload(&upload);
  }
  PreparedRequest request;
  PreparedUpload upload;
  cspenroll::OpaqueBindingRecord record;
};

// The prepared records found in the vault, each list in ascending bytewise order.
struct PreparedInventory {
  // Enrolment ids of requests that have a valid upload.
  std::vector<Id> completePairs;
  // Record ids of requests without an upload.
  std::vector<Id> requestOnly;
};

struct Activation {
  Id ReceiptHash{};
  LoginContinuation Continuation;
};

struct LoadedHead {
  bool Exists = false;
  cspcredentialhead::Head Head;
  Id RecordID{};
  // Its generation and digest make the expectation of a head update; the plaintext is wiped
  // with the value.
  cspvault::LoadedRecord Record;
};

class Store : public csploginflow::AgentCommitStore, public std::enable_shared_from_this<Store> {
 public:
  // The vault is the caller's and must outlive the store.
  static base::Result<std::shared_ptr<Store>> New(cspvault::Store* vault);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A complete credential without recovery, with no head. Nothing in the system calls it.
  base::Status SaveActive(Credential& credential, WallTime now);
  // No identities expected, no application adoption. Nothing in the system calls it.
  base::Result<std::unique_ptr<csploginflow::Client>> LoadClient(const Id& login_handle);
  base::Result<std::unique_ptr<csploginflow::Client>> loadClientExact(
      const Id& login_handle, const cspidentity::Binding& agent,
      const cspidentity::Binding& companion, bool require_application_adoption);
  base::Result<std::unique_ptr<csploginflow::Client>> loadAdditionalChannelClientExact(
      const Id& login_handle, const cspidentity::Binding& agent,
      const cspidentity::Binding& companion);

  base::Status CommitAgentLogin(const csploginflow::AgentCommit& commit) override;

  // Prepared records of an enrolment. The digests are SHA-256 of the encoded records.
  base::Result<Id> SavePreparedRequest(const PreparedRequest& request, WallTime now);
  base::Result<Id> SavePreparedUpload(const Id& enrollment_id, const PreparedUpload& upload,
                                      WallTime now);
  // The request of an enrolment that is live in this process; the caller clears it.
  base::Result<PreparedRequest> LoadPreparedRequest(const Id& enrollment_id);
  // Nothing in the system calls these two.
  base::Result<base::SecureBytes> PreparedRequestBytes(const Id& enrollment_id);
  base::Result<base::SecureBytes> PreparedUploadBytes(const Id& enrollment_id);
  // Ends the Join's claim on its records: a request alone is deleted, a pair stays for recovery.
  base::Status ConsumeJoin(const Id& enrollment_id, WallTime now);
  // Once after the store is built: deletes requests without upload, forgets every live Join, and
  // returns how many requests it deleted.
  base::Result<size_t> RecoverAfterProcessRestart(WallTime now);
  // Enrolment ids that prepared reconciliation may settle; every Join must be consumed.
  base::Result<std::vector<Id>> PreparedRecoveryCandidates();

  // Activation of a live enrolment's prepared records by the Companion's authorised receipt: the
  // ACTIVE, recovery-pending credential and the head's pending graph in one commit.
  base::Result<Activation> ActivatePreparedForLogin(const Id& enrollment_id, base::ByteSpan receipt,
                                                    const cspidentity::Binding& agent,
                                                    base::ByteSpan agent_private,
                                                    const cspidentity::Binding& companion,
                                                    WallTime now);
  base::Result<Activation> ActivatePreparedForPostJoinLogin(
      const Id& enrollment_id, base::ByteSpan receipt, const cspidentity::Binding& agent,
      base::ByteSpan agent_private, const cspidentity::Binding& companion,
      const csppostjoin::PreparedRouteSet& route_set, WallTime now);
  // Without continuation. Nothing in the system calls it.
  base::Result<Id> ActivatePrepared(const Id& enrollment_id, base::ByteSpan receipt,
                                    const cspidentity::Binding& agent, base::ByteSpan agent_private,
                                    const cspidentity::Binding& companion, WallTime now);

  // Prepared login: a recoverable enrolment (both records stored, its Join no longer live) logs
  // in with its prepared records, and the credential is written only on the Companion's commit
  // confirmation. The continuation carries the enrolment's route set, proven current by
  // `authority`. Nothing in the system calls these two.
  base::Result<LoginContinuation> PrepareRecoveredLoginContinuation(
      const Id& enrollment_id, const cspidentity::Binding& agent, base::ByteSpan agent_private,
      const cspidentity::Binding& companion, csppostjoin::AgentRouteSetAuthority* authority,
      WallTime now);
  base::Result<std::unique_ptr<csploginflow::Client>> LoadPreparedClient(
      const Id& enrollment_id, const cspidentity::Binding& agent, base::ByteSpan agent_private,
      const cspidentity::Binding& companion);
  // The credential and head of a confirmed prepared login, the previous credential retired and
  // both prepared records deleted, in one transaction. Takes the mutex.
  base::Status commitPreparedLogin(base::ByteSpan agent_private, WallTime now,
                                   const Id& enrollment_id, const cspidentity::Binding& agent,
                                   const cspidentity::Binding& companion,
                                   const csploginflow::AgentCommit& commit);

  // Prepared reconciliation: every complete prepared pair as a candidate, checked against its
  // records and its consent's post-Join RouteSet, in canonical order. Takes the mutex; the caller
  // clears the list.
  base::Result<std::vector<cspreconcile::Candidate>> PreparedReconciliationCandidates(
      const cspidentity::Binding& agent, const cspidentity::Binding& companion);
  // Verifies the Companion's signed response to `request` and applies it in one guarded vault
  // transaction; the verified body on success. Takes the mutex once the response verified.
  base::Result<cspreconcile::ResponseBody> ApplyPreparedReconciliation(
      base::ByteSpan response, const cspreconcile::RequestBody& request,
      base::ByteSpan request_sha256, const cspidentity::Binding& agent,
      base::ByteSpan agent_private, const cspidentity::Binding& companion, WallTime now);
  base::Status commitAgentPreparedReconciliation(const cspvault::Transaction& transaction);
  // One enrolment's candidate, with the mutex held; nothing on failure.
  base::Result<cspreconcile::Candidate> preparedReconciliationCandidateLocked(
      const Id& enrollment_id, const cspidentity::Binding& agent,
      const cspidentity::Binding& companion);

  // With the mutex held.
  base::Result<std::pair<base::SecureBytes, PreparedRequest>> loadPreparedRequest(
      const Id& enrollment_id);
  base::Result<PreparedGraph> loadPreparedGraph(const Id& enrollment_id);
  base::Status requirePreparedCapacityLocked(WallTime now);
  base::Result<PreparedInventory> preparedInventoryLocked();
  base::Status deletePreparedRecordsLocked(const std::vector<preparedRecordDeletion>& deletions,
                                           WallTime now);
  base::Status collectPreparedTombstonesLocked(WallTime now);
  base::Status consumeActivatedPreparedEvidenceLocked(cspvault::Transaction* transaction,
                                                      const Id& enrollment_id,
                                                      const Credential& credential);

  // Before a new prepared request is written, with the mutex held: collects a retired
  // credential's tombstone, then accepts only the head's next generation.
  base::Status requireNextCredentialGeneration(WallTime now, base::ByteSpan client_identity,
                                               base::ByteSpan server_identity,
                                               uint64_t credential_generation);

  // The credential of a handle and its record id; the caller holds the mutex.
  struct Loaded {
    Credential credential;
    Id recordID{};
  };
  base::Result<Loaded> load(base::ByteSpan login_handle);

  std::mutex& mutex() { return mu_; }
  cspvault::Store& vault() { return *vault_; }

  // Tests only: runs after every read of a login commit and just before its vault commit, so a
  // test can play another writer there.
  std::function<void()> beforeLoginCommitForTesting;
  // Tests only: the same just before an activation's vault commit.
  std::function<void()> beforeActivationCommitForTesting;
  // Tests only: the same just before a reconciliation's vault commit.
  std::function<void()> beforeReconciliationCommitForTesting;
  // Tests only: sees the candidates built before a listing failed, once they are cleared.
  std::function<void(const std::vector<cspreconcile::Candidate>&)> candidatesClearedForTesting;

  // Bound to the vault's Commit and CollectGarbage by New; the package opener may bind them again.
  std::function<base::Status(const cspvault::Transaction&)> commitPreparedDelete;
  std::function<base::Status(const cspvault::Transaction&)> commitPreparedReconciliation;
  std::function<base::Status(const std::vector<cspvault::TombstoneEligibility>&, WallTime)>
      collectPreparedGC;

 private:
  friend class additionalChannelCommitStore;
  explicit Store(cspvault::Store* vault);

  base::Result<std::unique_ptr<csploginflow::Client>> loadClientExactMode(
      const Id& login_handle, const cspidentity::Binding& agent,
      const cspidentity::Binding& companion, bool require_application_adoption, bool additional);
  base::Status commitLocked(const csploginflow::AgentCommit& commit);
  base::Result<Activation> activatePreparedForLogin(const Id& enrollment_id, base::ByteSpan receipt,
                                                    const cspidentity::Binding& agent,
                                                    base::ByteSpan agent_private,
                                                    const cspidentity::Binding& companion,
                                                    const csppostjoin::PreparedRouteSet* route_set,
                                                    WallTime now);

  std::mutex mu_;
  cspvault::Store* vault_;
  std::set<Id> livePreparedRequests;
  std::set<Id> livePreparedUploads;
};

// Writes nothing: proves that the primary credential is still the one an additional channel was
// opened beside.
class additionalChannelCommitStore : public csploginflow::AgentCommitStore {
 public:
  base::Status CommitAgentLogin(const csploginflow::AgentCommit& commit) override;

  std::shared_ptr<Store> store;
  Id loginHandle{};
  Id attachment{};
  Id primarySlot{};
  uint64_t primaryGeneration = 0;
  Id consent{};
  Id grant{};
};

// The commit store of a prepared login's client: it holds a copy of the agent's key until its
// first commit attempt or its close, so it commits at most once. Lock order: its own mutex, then
// the store's.
class preparedLoginCommitStore : public csploginflow::AgentCommitStore,
                                 public csploginflow::AgentCommitStoreCloser {
 public:
  preparedLoginCommitStore(std::shared_ptr<Store> store, const Id& enrollment_id,
                           const cspidentity::Binding& agent, base::ByteSpan agent_private,
                           const cspidentity::Binding& companion);
  ~preparedLoginCommitStore() override;

  base::Status CommitAgentLogin(const csploginflow::AgentCommit& commit) override;
  void CloseAgentCommitStore() override;

 private:
  void clearSecretLocked();

  std::mutex mu;
  std::shared_ptr<Store> store;
  Id enrollmentID{};
  cspidentity::Binding agent;
  base::SecureBytes agentPrivate;
  cspidentity::Binding companion;
};

// The key belongs to the agent binding, and the binding record names both bindings.
base::Status validatePreparedIdentities(base::ByteSpan agent_private,
                                        const cspenroll::OpaqueBindingRecord& record,
                                        const cspidentity::Binding& agent,
                                        const cspidentity::Binding& companion);
// The fields of an active credential that the prepared graph and both bindings decide, and its
// update time; what the caller's receipt or login decides is the caller's to add.
base::Status fillPreparedCredential(const PreparedGraph& graph, const cspidentity::Binding& agent,
                                    base::ByteSpan agent_private,
                                    const cspidentity::Binding& companion, WallTime now,
                                    Credential& credential);
// Overwrites and empties the consent's byte fields; null does nothing.
void clearPreparedRecoveryConsent(cspenroll::EnrollmentConsent* consent);

base::Status verifyRecoveryReceipt(const Credential& credential,
                                   const csploginflow::AgentCommit& commit);
base::Result<HeadIdentity> credentialHeadIdentity(const Credential& credential);
base::Result<HeadIdentity> preparedHeadIdentity(base::ByteSpan client_identity,
                                                base::ByteSpan server_identity);
base::Result<LoadedHead> loadAgentCredentialHead(const cspvault::Store& vault,
                                                 const HeadIdentity& identity);
bool sameAgentGraph(const cspcredentialhead::Graph& a, const cspcredentialhead::Graph& b);
// The graph's generation, credential identifier, login handle and binding record hash are the
// credential's.
bool graphMatches(const cspcredentialhead::Graph& graph, const Credential& credential);
// The request, upload, binding record and consent of one enrolment name the same enrolment,
// generation, credential, offer, Join and RouteSet.
base::Status validatePreparedEvidenceBindings(const PreparedRequest& request,
                                              const PreparedUpload& upload,
                                              const cspenroll::OpaqueBindingRecord& record,
                                              const cspenroll::EnrollmentConsent& consent,
                                              const Id& enrollment_id);
// Overwrites and empties every byte field; null does nothing.
void clearReconciliationCandidate(cspreconcile::Candidate* candidate);

bool activatedCredentialMatchesPrepared(const Credential& credential,
                                        const PreparedRequest& request,
                                        const PreparedUpload& upload,
                                        const cspenroll::OpaqueBindingRecord& record);

}  // namespace cspagentvault

#endif  // COMPANION_E2EE_CSPAGENTVAULT_STORE_H_
