#ifndef COMPANION_E2EE_CSPLINKRUNTIME_CONNECTION_ATTEMPT_STORE_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_CONNECTION_ATTEMPT_STORE_H_

// The record of every connection the link program starts from a copied connection information:
// taken in before the Registry is asked, promoted once the Registry confirmed the Companion,
// finished as connected or failed and kept for 395 days, so that one connection information
// leads to at most one attempt and no route handle is used twice. Whatever an earlier process
// left open is closed out when the package is opened again.
//
// The namespace is read whole for every operation and written in one vault transaction guarded
// by expectations on all 34 records, so a change by anyone else in between fails the commit with
// the vault's expectation conflict and nothing is written.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/cspconnectioninfo/connection_snapshot.h"
#include "companion-e2ee/csplinkruntime/connection_records.h"
#include "companion-e2ee/cspvault/store.h"
#include "streaming-worker/continuous/clock.h"

namespace cspconnectioninfo {
class VerifiedConnection;
class VerifiedTrust;
}  // namespace cspconnectioninfo
namespace cspidentity {
struct Binding;
}

namespace csplinkruntime {

inline const base::Error& ErrIntakeRevisionExhausted =
    base::Sentinel("Link connection intake revision exhausted");
inline const base::Error& ErrAttemptRevisionExhausted =
    base::Sentinel("Link connection attempt revision exhausted");

// What a connection flow holds for one attempt between operations; passed by value.
struct connectionIntakeHandle {
  Id connectionInfoID{};
  Id attemptID{};
  Id processBootID{};
  int64_t effectiveContinuousDeadline = 0;
  bool operator==(const connectionIntakeHandle&) const = default;
};

// The whole namespace as one committed state of the vault.
struct connectionStateSnapshot {
  std::map<Id, cspvault::LoadedRecord> records;
  connectionIntakeSet intakes;
  std::vector<connectionAttemptRecord> attempts;
  uint64_t attemptRevision = 0;
  bool intakeExists = false;
  bool attemptsExist = false;
};

using connectionProjection = cspconnectioninfo::PersistenceSnapshot;

base::Result<connectionIntakeHandle> intakeHandle(const Id& connection_info_id,
                                                  const Id& attempt_id, const Id& process_boot_id,
                                                  uint64_t deadline);
bool attemptMatchesProjection(const connectionAttemptRecord& attempt,
                              const connectionProjection& projection);
// Finished at `t` (within 1 to kMaxTerminalMS), retained for 395 days from then.
void makeTerminal(connectionAttemptRecord& attempt, std::string_view state, uint64_t t);

class connectionAttemptStore {
 public:
  connectionAttemptStore(const connectionAttemptStore&) = delete;
  connectionAttemptStore& operator=(const connectionAttemptStore&) = delete;

  // Reading and writing the namespace; the caller holds mu.
  base::Result<connectionStateSnapshot> load() const;
  // The checks and decoding of load over what the vault returned; no I/O.
  base::Result<connectionStateSnapshot> decodeNamespace(
      cspvault::CoherentSelectedSnapshot selected) const;
  base::Result<base::SecureBytes> encodeIntakeSet(const connectionIntakeSet& set) const;
  // The index first, then chunks 0 to 31.
  base::Result<std::vector<cspvault::Put>> encodeAttemptGraph(
      const std::vector<connectionAttemptRecord>& attempts, uint64_t revision) const;
  std::vector<cspvault::Expectation> expectations(
      const std::map<Id, cspvault::LoadedRecord>& records) const;
  Id intakeRecordID() const;
  Id attemptIndexRecordID() const;
  std::vector<Id> allRecordIDs() const;

  // Expiry and restart recovery.
  void collectExpired(connectionStateSnapshot& snapshot, uint64_t now_ms, int64_t continuous_now);
  base::Result<size_t> recoverAfterProcessRestart(continuous::WallTime now);

  // The life of one attempt.
  base::Result<connectionIntakeHandle> beginIntake(
      const cspconnectioninfo::VerifiedConnection& connection, continuous::WallTime now,
      int64_t continuous_now, const cspconnectioninfo::VerifiedTrust& trust);
  base::Result<connectionIntakeHandle> beginProjectedIntake(continuous::WallTime now,
                                                            int64_t continuous_now,
                                                            const connectionProjection& projection);
  base::Status requireCurrent(continuous::WallTime now, int64_t continuous_now,
                              const connectionIntakeHandle& handle);
  base::Status promoteIntake(const cspconnectioninfo::VerifiedConnection& connection,
                             continuous::WallTime now, int64_t continuous_now,
                             const connectionIntakeHandle& handle,
                             const cspconnectioninfo::VerifiedTrust& trust,
                             const cspidentity::Binding& companion);
  base::Status promoteProjectedIntake(continuous::WallTime now, int64_t continuous_now,
                                      const connectionIntakeHandle& handle,
                                      const connectionProjection& projection);
  base::Status failIntake(continuous::WallTime now, const connectionIntakeHandle& handle);
  // Tests only: the next failIntake writes nothing and fails with `err`, as when the vault
  // refuses its commit.
  void failNextIntakeFailForTesting(base::Error err);
  base::Status finishAttempt(bool connected, continuous::WallTime now, int64_t continuous_now,
                             const connectionIntakeHandle& handle);

  const Id& processBootID() const { return processBootID_; }

  // Serialises every operation of this store, its vault read and commit included.
  mutable std::mutex mu;

 private:
  friend base::Result<std::unique_ptr<connectionAttemptStore>> newConnectionAttemptStore(
      cspvault::Store* vault, base::RandomSource* random, const Id& process_boot_id);
  connectionAttemptStore() = default;

  // The freshness check of an attempt ID against a deadline, raising its high-water mark.
  bool freshLocked(const Id& attempt_id, int64_t deadline, int64_t continuous_now);
  // One commit of `puts` guarded by the snapshot's 34 expectations.
  base::Status commitLocked(const connectionStateSnapshot& snapshot,
                            std::vector<cspvault::Put> puts, continuous::WallTime stamp);
  base::Result<cspvault::Put> intakeSetPut(const connectionIntakeSet& set) const;
  base::Status writeIntakesLocked(connectionStateSnapshot& snapshot, continuous::WallTime stamp,
                                  const base::Error& exhausted);
  base::Status writeAttemptsLocked(connectionStateSnapshot& snapshot, continuous::WallTime stamp);
  // encodeAttemptGraph, after retiring as few finished attempts as the graph's capacity needs
  // (retireOneFinishedAttempt) from `attempts`; once none may go, the capacity error stands.
  base::Result<std::vector<cspvault::Put>> encodeAttemptGraphWithRoom(
      std::vector<connectionAttemptRecord>& attempts, uint64_t revision) const;
  base::Result<uint64_t> drawAttemptIDLocked(const connectionStateSnapshot& snapshot, Id& out);

  cspvault::Store* vault_ = nullptr;
  Id packageID_{};
  Id processBootID_{};
  base::RandomSource* random_ = nullptr;
  std::map<Id, int64_t> continuousHighWater_;
  std::optional<base::Error> intakeFailFault_;
};

// Removes from `attempts` the finished attempt that finished first among those that nothing needs
// any more: a connection information lives minutes, so once its expiry lies more than the
// rollback allowance before the latest time the namespace records, it can only be presented again
// under a wall clock that the next package open refuses as set back (restart recovery), and the
// record's refusal of its replay and of its route handle guards nothing. The record holding that
// latest time always stays, and so does every active attempt. False when none may go.
bool retireOneFinishedAttempt(std::vector<connectionAttemptRecord>& attempts);

// Built once by the package opener after the vault is open; `random` may be null for the
// system's secure source. The vault stays the package's.
base::Result<std::unique_ptr<connectionAttemptStore>> newConnectionAttemptStore(
    cspvault::Store* vault, base::RandomSource* random, const Id& process_boot_id);

}  // namespace csplinkruntime

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_CONNECTION_ATTEMPT_STORE_H_
