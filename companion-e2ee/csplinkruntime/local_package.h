#ifndef COMPANION_E2EE_CSPLINKRUNTIME_LOCAL_PACKAGE_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_LOCAL_PACKAGE_H_

// The local link package: the link program's own vault-backed state in the package root (the
// folder that holds the executable), opened by one connection flow for its run and closed at its
// end. It owns its vault, the three stores built on it (agent credentials, Registry trust,
// connection attempts) and this process's run directory; every unit of work on it is an admitted
// operation, and Close waits for all of them.
//
// Lock order: the operation lock before the Registry time lock. No package lock is held while
// an operation is released.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/job_runner.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/cspcarrier/connection.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "streaming-worker/continuous/clock.h"

namespace cspfeature {
struct Gate;
}
namespace cspvault {
class Store;
struct storeOptions;
}  // namespace cspvault
namespace cspagentvault {
class Store;
}
namespace cspregistrytrust {
class Store;
struct RegistryTrustBundle;
}  // namespace cspregistrytrust
namespace cspconnectioninfo {
class VerifiedTrust;
}
namespace continuous {
class WallClock;
}

namespace csplinkruntime {

class connectionAttemptStore;

struct LocalPackageConfig {
  // Only mode 2 opens a package.
  const cspfeature::Gate* Gate = nullptr;
  std::string Root;
  // Handed unchanged to the vault.
  std::string Passphrase;
  bool CreateVault = false;
  // Further passphrases the vault counts as trivial.
  std::vector<std::string> WeakComparands;
  // The start-up sanity check and the vault's creation time; the system wall clock when unset.
  std::function<continuous::WallTime()> Now;
};

// The authenticated time of a bound Registry discovery client, as far as the package reads it
// and keeps it fresh.
class registryTimeBounds {
 public:
  struct Bounds {
    continuous::WallTime lower;
    continuous::WallTime upper;
  };
  virtual ~registryTimeBounds() = default;
  virtual base::Result<Bounds> RegistryTimeBounds() const = 0;
  // One authenticated time exchange with the Registry.
  virtual cspcarrier::Task<base::Status> RefreshRegistryTime(const base::Context& ctx) const = 0;
};

// What the package expects of a stored agent identity; empty or zero members expect nothing. A
// new identity is made from the same values, with a random public ID when it is 0.
struct LocalIdentityConfig {
  cspidentity::Realm Realm;
  cspidentity::PublicID PublicID;
  std::string DisplayName;
  // The system's secure random source when unset.
  base::RandomSource* Random = nullptr;
  // The system wall clock when unset.
  std::function<continuous::WallTime()> Now;
};

// The agent's private key and binding. The key wipes itself when the value goes away.
struct agentIdentityKey {
  base::SecretArray<64> privateKey;
  cspidentity::Binding binding;
};

// The person's answer to "reconcile these interrupted enrolments now?", given the enrolment
// identifiers as 64 lower-case hexadecimal digits each.
struct ProductPreparedRecoveryPrompt {
  std::vector<std::string> EnrollmentIDs;
};
using ProductPreparedRecoveryDecision =
    std::function<base::Result<bool>(const ProductPreparedRecoveryPrompt&)>;

// One admitted package operation: its context ends when the package closes or is poisoned; the
// caller runs `release` exactly when the operation ends (again does nothing).
struct packageOperation {
  base::Context context;
  std::function<void()> release;
};

class LocalPackage {
 public:
  LocalPackage(const LocalPackage&) = delete;
  LocalPackage& operator=(const LocalPackage&) = delete;
  // Closes the package if Close was never called.
  ~LocalPackage();

  // The first call ends the package: every operation ended and released, the vault closed and
  // the run directory removed; every call returns that one result. The failures of those steps
  // (the first poisoning failure first) are joined into one error.
  base::Status Close();

  const std::string& Root() const { return root_; }
  const std::string& RunRoot() const { return run_root_; }

  // The latest time it can be by the Registry's account, or the coarse clock (wall time at open
  // plus continuous time since) while no Registry time is bound, or the zero time.
  continuous::WallTime registryNow();
  // The earliest time it can be by the Registry's account, or the zero time.
  continuous::WallTime registryRequestNow();
  // Switches both clocks to the client's authenticated time and keeps it fresh with a renewal
  // task, counted as an admitted operation, until the package closes or the binding is replaced.
  // Only the endpoint bound first may be bound again.
  base::Status bindRegistryTime(std::shared_ptr<const registryTimeBounds> discovery,
                                base::ByteSpan endpoint);
  // The bound Registry time and whether one was bound, read together.
  std::pair<std::shared_ptr<const registryTimeBounds>, bool> registryTimeSource();

  // Installs the Registry authority that a verified connection information carries.
  base::Result<cspregistrytrust::RegistryTrustBundle> InstallVerifiedRegistryAuthority(
      const cspconnectioninfo::VerifiedTrust& trust);

  // The one agent identity of this package, made on first use.
  base::Result<cspidentity::Binding> EnsureAgentIdentity(const LocalIdentityConfig& config);
  base::Result<cspidentity::Binding> AgentIdentity();
  base::Result<agentIdentityKey> agentIdentityMaterial();
  base::Result<agentIdentityKey> agentIdentityMaterialLocked();

  // True when the person chose to reconcile the interrupted enrolments now; false when there are
  // none. A refusal is an error, so no connection goes on while prepared enrolments wait.
  base::Result<bool> confirmPreparedReconciliation(const ProductPreparedRecoveryDecision& decide);

  // The operation gate.
  base::Result<packageOperation> beginOperation(const base::Context& caller);
  // Records the first failure that leaves the package's state in doubt and shuts admissions.
  void poisonOperations(const base::Error& err);
  bool operationOpen(const base::Context& ctx);
  // For holders of operationMu.
  bool operationOpenLocked(const base::Context& ctx) const;
  std::mutex& operationMutex() { return operationMu_; }
  // Admitted operations not yet released.
  int64_t operationsInFlight() const { return operationUses_.load(); }
  // The runner of the package's watchers of its operations' contexts: such a callback runs on
  // whichever thread ends the context, often under the operation lock, so what it starts
  // (finishing a connection attempt) must run elsewhere, on a thread of the package's. A callback
  // holds the runner weakly and not the package, since the context may end on another thread
  // while the package is being destroyed.
  std::weak_ptr<base::JobRunner> operationWatchers() const { return watchers_; }
  // Runs `work` there. Fails once the package is being destroyed; the destructor joins the work.
  static base::Status startOperationWatcher(const std::weak_ptr<base::JobRunner>& watchers,
                                            std::function<void()> work);

  // The stores of the package, shared by its operations; the package keeps ownership.
  connectionAttemptStore* connectionStore() const { return connectionStore_.get(); }
  const cspregistrytrust::Store* trustStore() const { return trustStore_.get(); }
  cspagentvault::Store* agentStore() const { return agentStore_.get(); }
  const std::shared_ptr<cspagentvault::Store>& agentStoreShared() const { return agentStore_; }
  cspvault::Store* vault() const { return vault_.get(); }
  continuous::Clock* continuousClock() const { return continuous_.get(); }
  const std::shared_ptr<continuous::Clock>& continuousClockShared() const { return continuous_; }
  // A copy of the bootstrap trust store that judges and stamps at `now`, for one Registry
  // exchange whose time the package's clocks do not yet hold.
  base::Result<cspregistrytrust::Store> exchangeTrustStore(
      std::shared_ptr<continuous::WallClock> now) const;

 private:
  friend struct packageOpener;
  LocalPackage();
  base::Status closeOnce();
  void renewRegistryTime(const base::Context& ctx, const registryTimeBounds& discovery);

  std::string root_;
  std::string run_root_;
  std::unique_ptr<cspvault::Store> vault_;
  std::shared_ptr<cspagentvault::Store> agentStore_;
  std::unique_ptr<cspregistrytrust::Store> trustStore_;
  std::unique_ptr<cspregistrytrust::Store> bootstrapTrustStore_;

  std::shared_mutex registryTimeMu_;
  std::shared_ptr<const registryTimeBounds> registryDiscovery_;
  bool registryBound_ = false;
  std::array<uint8_t, 32> registryEndpoint_{};
  std::function<void()> registryRenewCancel_;
  continuous::WallTime coarseEpoch_{};
  int64_t coarseAnchor_ = 0;
  int64_t coarseLast_ = 0;
  bool coarseInvalid_ = false;

  std::unique_ptr<connectionAttemptStore> connectionStore_;
  std::shared_ptr<continuous::Clock> continuous_;
  std::mutex identityMu_;
  // Runs the Registry time renewal; declared after what it uses, so it is joined first.
  std::unique_ptr<base::JobRunner> renewal_;

  base::Context operationContext_;
  base::CancelFunc operationCancel_;
  std::mutex operationMu_;
  std::atomic<int64_t> operationUses_{0};
  bool operationClosing_ = false;
  std::optional<base::Error> operationErr_;

  std::once_flag once_;
  base::Status err_;
  // Declared last, so it is joined before anything its work reaches goes away. Shared only so
  // that a callback that took it while the package goes finds it stopped, not freed.
  std::shared_ptr<base::JobRunner> watchers_;
};

base::Result<std::unique_ptr<LocalPackage>> OpenLocalPackage(const LocalPackageConfig& config);

// What tests replace, kept out of the configuration: the vault's passphrase stretch, the random
// source of boot identity, run names and attempt IDs, and the clocks. Unset members are the
// system's.
struct localPackageSeams {
  const cspvault::storeOptions* vault = nullptr;
  base::RandomSource* random = nullptr;
  std::shared_ptr<continuous::Clock> continuous;
  continuous::WallClock* wall = nullptr;
};

// The renewal schedule of a bound Registry time.
inline constexpr std::chrono::seconds kRegistryRenewInterval{300};
inline constexpr std::chrono::seconds kRegistryRenewRetry{60};
inline constexpr std::chrono::seconds kRegistryRefreshTimeout{3};
base::Result<std::unique_ptr<LocalPackage>> openLocalPackageWith(const LocalPackageConfig& config,
                                                                 const localPackageSeams& seams);

}  // namespace csplinkruntime

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_LOCAL_PACKAGE_H_
