#ifndef COMPANION_E2EE_CSPVAULT_STORE_H_
#define COMPANION_E2EE_CSPVAULT_STORE_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/cspvault/errors.h"
#include "companion-e2ee/cspvault/formats.h"
#include "companion-e2ee/cspvault/keys.h"
#include "companion-e2ee/cspvault/root_io.h"
#include "streaming-worker/continuous/clock.h"

namespace cspvault {

// Wall times of commits and collections. The default-constructed value is the zero time, which
// means "now" where a time may be left out.
using WallTime = continuous::WallTime;

// One decrypted live record. Every copy the store hands out is a deep copy.
struct LoadedRecord {
  RecordAAD AAD;
  base::SecureBytes Plaintext;
  Bytes32 Digest{};
};

// All live records of one purpose and schema version.
struct RecordClass {
  std::string Purpose;
  uint64_t SchemaVersion = 0;
  auto operator<=>(const RecordClass&) const = default;
};

struct Put {
  Bytes32 RecordID{};
  std::string Purpose;
  uint64_t SchemaVersion = 0;
  base::SecureBytes Plaintext;
};

// A precondition on the state before a transaction: the record is live with exactly this
// generation and digest, or (with `Exists` clear, zero generation and zero digest) not live.
struct Expectation {
  Bytes32 RecordID{};
  bool Exists = false;
  uint64_t RecordGeneration = 0;
  Bytes32 CommittedDigest{};
};

struct Transaction {
  std::vector<Put> Puts;
  std::vector<Bytes32> Deletes;
  std::vector<Expectation> Expectations;
  WallTime Timestamp{};
};

struct CoherentSelectedSnapshot {
  std::map<Bytes32, LoadedRecord> Records;
  ManifestPlaintext Manifest;
};

// A caller's permission to forget one tombstone once `RetentionDeadline` has come.
struct TombstoneEligibility {
  Bytes32 RecordID{};
  std::string Purpose;
  WallTime RetentionDeadline{};
};

// A per-process singleton kept on an open store under a name. Values that also derive from
// processScopeCloser are told to close when the store closes.
class ProcessScopeValue {
 public:
  virtual ~ProcessScopeValue() = default;
};
class processScopeCloser : public virtual ProcessScopeValue {
 public:
  virtual void CloseProcessScope() = 0;
};

using SelectionFilter =
    std::function<base::Result<bool>(const Bytes32& record_id, const LoadedRecord& record)>;
using ProcessScopeFactory = std::function<std::shared_ptr<ProcessScopeValue>()>;

// What tests change about a store: the stretch of the passphrase (the real Argon2id, run once and
// remembered), the random source and the monotonic clock of commit deadlines.
struct storeOptions {
  PassphraseStretch stretch = Argon2idStretch;
  base::RandomSource* random = nullptr;
  std::shared_ptr<continuous::Clock> monotonicNow;
};

class Store;

// Create and Open over any root I/O.
base::Result<std::unique_ptr<Store>> createWithRootIO(const std::string& root,
                                                      std::shared_ptr<vaultRootIO> root_io,
                                                      std::string_view passphrase, WallTime now,
                                                      const std::vector<std::string>& weak,
                                                      const storeOptions& options = {});
base::Result<std::unique_ptr<Store>> openWithRootIO(const std::string& root,
                                                    std::shared_ptr<vaultRootIO> root_io,
                                                    std::string_view passphrase,
                                                    const std::vector<std::string>& weak,
                                                    const storeOptions& options = {});

// The open portable vault: every live record held decrypted in memory, changed only by
// transactions that take effect completely or not at all and survive a crash in one of those two
// states. One per vault directory, shared by pointer between threads; it holds the directory lock
// until Close.
class Store {
 public:
  // Creates a vault in an empty or missing directory. The zero `now` means the current time.
  static base::Result<std::unique_ptr<Store>> Create(const std::string& root,
                                                     std::string_view passphrase, WallTime now,
                                                     const std::vector<std::string>& weak);
  static base::Result<std::unique_ptr<Store>> Open(const std::string& root,
                                                   std::string_view passphrase,
                                                   const std::vector<std::string>& weak);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Deep copies; zero values once the store is closed or blocked.
  cspvault::Header Header() const;
  ManifestPlaintext Manifest() const;

  base::Status Commit(const Transaction& transaction);
  // With a deadline of `within` (1 ns to 5 s) that starts before waiting for the lock.
  base::Status CommitWithin(const Transaction& transaction, std::chrono::nanoseconds within);
  // `guard` runs once under the lock, after every file is published and just before the head is
  // replaced; when it answers false nothing of the transaction stays.
  base::Status CommitGuarded(const Transaction& transaction, const std::function<bool()>& guard);

  // The live record, or nothing when it is not live or the store is closed or blocked.
  std::optional<LoadedRecord> Get(base::ByteSpan record_id) const;
  base::Result<std::map<Bytes32, LoadedRecord>> GetMany(const std::vector<Bytes32>& ids) const;
  // The requested records and those members of the classes that the filter accepts, all from one
  // committed state. The filter runs under the read lock and must not call back into the store.
  base::Result<CoherentSelectedSnapshot> GetManySelected(const std::vector<Bytes32>& ids,
                                                         const std::vector<RecordClass>& classes,
                                                         const SelectionFilter& filter) const;
  // The factory runs under the store's locks and must not call back into the store.
  base::Result<std::shared_ptr<ProcessScopeValue>> ProcessScope(std::string_view name,
                                                                const ProcessScopeFactory& factory);
  base::Status CollectGarbage(const std::vector<TombstoneEligibility>& eligibilities, WallTime now);
  // Wipes the keys and records and releases the directory lock; a second call does nothing.
  base::Status Close();

 private:
  friend base::Result<std::unique_ptr<Store>> createWithRootIO(const std::string&,
                                                               std::shared_ptr<vaultRootIO>,
                                                               std::string_view, WallTime,
                                                               const std::vector<std::string>&,
                                                               const storeOptions&);
  friend base::Result<std::unique_ptr<Store>> openWithRootIO(const std::string&,
                                                             std::shared_ptr<vaultRootIO>,
                                                             std::string_view,
                                                             const std::vector<std::string>&,
                                                             const storeOptions&);
  Store() = default;
  static std::unique_ptr<Store> assemble(const std::string& root,
                                         std::shared_ptr<vaultRootIO> root_io,
                                         const cspvault::Header& header, std::unique_ptr<Keys> keys,
                                         ManifestPlaintext manifest, const Bytes32& manifest_digest,
                                         const Bytes32& head_digest,
                                         std::map<Bytes32, LoadedRecord> records,
                                         std::unique_ptr<closer> lock, const storeOptions& options);

  bool closedLocked() const { return keys_ == nullptr || lock_ == nullptr; }
  base::RandomSource& random() const;
  base::Result<int64_t> trustedMonotonicNow() const;
  bool commitDeadlineAlive(const std::optional<int64_t>& deadline) const;
  base::Status commitLockedBefore(const Transaction& transaction,
                                  const std::optional<int64_t>& deadline,
                                  const std::function<bool()>* guard);
  base::Status removeUnreferencedFilesLocked(const std::string& current_manifest_name);
  void rebuildRecordClassesLocked();
  // `pattern` around a failed publication's error; an unknown outcome blocks the store.
  base::Error publicationFailureLocked(std::string_view pattern, const base::Error& cause);

  mutable std::shared_mutex mu_;
  std::mutex processMu_;
  std::map<std::string, std::shared_ptr<ProcessScopeValue>, std::less<>> processScopes_;
  std::string root_;
  std::shared_ptr<vaultRootIO> rootIO_;
  cspvault::Header header_;
  std::unique_ptr<Keys> keys_;
  ManifestPlaintext manifest_;
  Bytes32 manifestDigest_{};
  Bytes32 headDigest_{};
  std::map<Bytes32, LoadedRecord> records_;
  std::map<RecordClass, std::set<Bytes32>> recordClasses_;
  bool commitBlocked_ = false;
  std::unique_ptr<closer> lock_;
  std::shared_ptr<continuous::Clock> monotonicNow_;
  base::RandomSource* random_ = nullptr;
};

}  // namespace cspvault

#endif  // COMPANION_E2EE_CSPVAULT_STORE_H_
