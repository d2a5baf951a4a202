#ifndef COMPANION_E2EE_CSPREGISTRYTRUST_AUTHORITY_STORE_H_
#define COMPANION_E2EE_CSPREGISTRYTRUST_AUTHORITY_STORE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cspconnectioninfo/registry_bootstrap_trust.h"
#include "companion-e2ee/cspconnectioninfo/verified_producer_trust.h"
#include "companion-e2ee/cspconnectioninfo/verified_trust.h"
#include "companion-e2ee/cspregistrytrust/authority/authority_record.h"
#include "companion-e2ee/cspregistrytrust/registry_trust_bundle.h"
#include "companion-e2ee/cspvault/store.h"
#include "streaming-worker/continuous/clock.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace cspregistrytrust {

inline constexpr std::string_view kAuthorityProcessScope = "cspregistrytrust.authority.v2";
inline constexpr std::chrono::nanoseconds kMaxBoundedAttempt = std::chrono::seconds(10);

inline const base::Error& ErrTrustVaultRequired = base::Sentinel("Registry trust Vault required");
inline const base::Error& ErrTrustCoordinationUnavailable =
    base::Sentinel("Registry trust coordination unavailable");
inline const base::Error& ErrTrustContinuousClockUnavailable =
    base::Sentinel("Registry trust continuous clock unavailable");
inline const base::Error& errTrustResetRequired =
    base::Sentinel("Registry authority trust reset required");
inline const base::Error& ErrAuthorityCASConflict =
    base::Sentinel("Registry authority high-water CAS conflict");
inline const base::Error& ErrAuthorityCommitGateNotEvaluated =
    base::Sentinel("Registry authority commit gate not evaluated");
inline const base::Error& ErrCurrentAuthorityUnavailable =
    base::Sentinel("current Registry authority unavailable");
inline const base::Error& ErrAuthorityChanged =
    base::Sentinel("Registry authority changed during authorization");
inline const base::Error& ErrBoundedAttemptUnavailable =
    base::Sentinel("bounded Registry authority attempt unavailable");
inline const base::Error& ErrBoundedAttemptFailed =
    base::Sentinel("bounded Registry authority attempt failed");
inline const base::Error& ErrAuthorityChangedDuringBoundedAttempt =
    base::Sentinel("Registry authority changed during bounded attempt");
inline const base::Error& ErrBootstrapStoreUnavailable =
    base::Sentinel("Registry bootstrap store unavailable");
inline const base::Error& ErrBootstrapAuthorityRejected =
    base::Sentinel("Registry bootstrap authority rejected");
inline const base::Error& ErrProducerAuthorityRejected =
    base::Sentinel("verified producer Registry authority rejected");
inline const base::Error& ErrServerAuthorityUnavailable =
    base::Sentinel("Registry server authority unavailable");
inline const base::Error& ErrOwnerTimeSourceUnavailable =
    base::Sentinel("Registry owner time source unavailable");
// A thread that holds the coordination lock called the store again (from a with-current callback,
// a commit guard or a time source). The lock is not re-entrant, so this is refused at once instead
// of waiting for itself.
inline const base::Error& ErrAuthorityStoreReentered =
    base::Sentinel("Registry authority store re-entered under its coordination lock");

// Work done under the current authority, given the wall time at which it was judged current.
using AuthorityCallback = std::function<base::Status(continuous::WallTime)>;

// One evaluation of a view: the time it judged at, the bundle and the record it derived.
struct authorityReading {
  continuous::WallTime t{};
  RegistryTrustBundle bundle;
  authorityRecord record;
};
using authorityEvaluator = std::function<base::Result<authorityReading>()>;

// The one coordination lock of an open vault in this process, kept in the vault's process scope
// so that every store over that vault finds the same lock.
class authorityCoordinator final : public cspvault::ProcessScopeValue {
 public:
  std::mutex mu;
};

// What tests replace: the continuous clock of the freshness check, on which a bounded attempt
// also measures its context's deadline, and the wall clock (whose zero time means that no time
// is known).
struct storeClocks {
  std::shared_ptr<continuous::Clock> continuous;
  std::shared_ptr<continuous::WallClock> wall;
};

// The Registry authority kept in the portable vault: per audience the newest authority (root,
// manifest, bundle) accepted from verified trust, as a high-water mark that no later install may
// lower or swap, and the one place where work that relies on that authority is checked against
// it and serialised with installs. The local link package makes one per open vault; the Registry
// client, product connections and route-set authority act through it.
//
// A small copyable handle: copies, the time-bound copies included, share the vault and the
// coordination lock. The default value is an empty store whose every operation fails.
//
// Callbacks and wall clocks run under the coordination lock and must not call the store; a call
// from the thread that holds the lock fails with ErrAuthorityStoreReentered. A call that reaches
// the store from another thread while the first waits for it still deadlocks.
class Store {
 public:
  Store() = default;

  static base::Result<Store> New(cspvault::Store* vault);
  // New with other clocks; an unset one is the system's.
  static base::Result<Store> newWithClocks(cspvault::Store* vault, const storeClocks& clocks);

  // The connection-verified view: the authority a verified connection information names, acted
  // on only while that connection information is fresh.
  base::Result<RegistryTrustBundle> InstallVerified(cspconnectioninfo::VerifiedTrust trust) const;
  base::Status RequireCurrentVerified(const cspconnectioninfo::VerifiedTrust& trust) const;
  base::Status WithCurrentVerified(const cspconnectioninfo::VerifiedTrust& trust,
                                   const AuthorityCallback& fn) const;
  // WithCurrentVerified for one attempt that must end within 10 s by `ctx`'s deadline; the
  // authority is checked again after `fn` returns.
  base::Status WithCurrentVerifiedBoundedAttempt(const base::Context& ctx,
                                                 const cspconnectioninfo::VerifiedTrust& trust,
                                                 const AuthorityCallback& fn) const;

  // The media authority view: the same authority as the connection-verified view, without the
  // freshness check, so that it still answers once the connection information has aged.
  base::Status RequireCurrentRegistryAuthority(const cspconnectioninfo::VerifiedTrust& trust) const;

  // The bootstrap view: the Registry authority packaged with the program.
  base::Result<RegistryTrustBundle> InstallBootstrapVerified(
      cspconnectioninfo::VerifiedRegistryBootstrapTrust trust) const;
  base::Status RequireCurrentBootstrapVerified(
      const cspconnectioninfo::VerifiedRegistryBootstrapTrust& trust) const;

  // The producer view: the issuing Companion's own trust in the same Registry authority.
  base::Result<RegistryTrustBundle> InstallProducerVerified(
      const cspconnectioninfo::VerifiedProducerTrust& trust) const;
  base::Status RequireCurrentProducerVerified(
      const cspconnectioninfo::VerifiedProducerTrust& trust) const;
  base::Status WithCurrentProducerVerified(const cspconnectioninfo::VerifiedProducerTrust& trust,
                                           const AuthorityCallback& fn) const;

  // The canonical reading of the wall clock, or the zero time.
  continuous::WallTime TimeNow() const;
  // The time to stamp outgoing requests with: the request clock's, else TimeNow.
  continuous::WallTime RequestTime() const;
  // The clocks that TimeNow and RequestTime read, for what takes a WallClock and must judge at
  // the store's time; an empty store's read the zero time.
  std::shared_ptr<continuous::WallClock> WallClock() const;
  std::shared_ptr<continuous::WallClock> RequestClock() const;
  // A copy that judges and stamps at `source`.
  base::Result<Store> WithTimeSource(std::shared_ptr<continuous::WallClock> source) const;
  // A copy that stamps requests at `request` and judges validity at `wall`.
  base::Result<Store> WithTimeBounds(std::shared_ptr<continuous::WallClock> request,
                                     std::shared_ptr<continuous::WallClock> wall) const;

  // The procedures every view runs with its evaluator.
  base::Result<RegistryTrustBundle> installCurrent(const authorityEvaluator& evaluate) const;
  base::Status requireCurrent(const authorityEvaluator& evaluate) const;
  base::Status withCurrent(const authorityEvaluator& evaluate, const AuthorityCallback& fn) const;
  // withCurrent for one attempt bounded by `ctx`, re-checked after `fn` returns.
  base::Status withCurrentBoundedAttempt(const base::Context& ctx,
                                         const authorityEvaluator& evaluate,
                                         const AuthorityCallback& fn) const;
  base::Status commitCurrent(const std::optional<cspvault::LoadedRecord>& loaded,
                             const cspvault::Bytes32& id, uint64_t schema_version,
                             const base::Bytes& encoded, continuous::WallTime at,
                             const authorityEvaluator& evaluate, const authorityRecord& next) const;

  // The views as evaluators, each bound to a copy of this store and of its trust object.
  authorityEvaluator currentVerified(cspconnectioninfo::VerifiedTrust trust) const;
  authorityEvaluator currentRegistryAuthority(cspconnectioninfo::VerifiedTrust trust) const;
  authorityEvaluator currentBootstrapVerified(
      cspconnectioninfo::VerifiedRegistryBootstrapTrust trust) const;
  authorityEvaluator currentProducerVerified(cspconnectioninfo::VerifiedProducerTrust trust) const;

 private:
  bool complete() const {
    return coordinator_ != nullptr && vault_ != nullptr && wallClock_ != nullptr;
  }
  bool hasLegacyRecord() const;
  base::Status requireFresh(const cspconnectioninfo::VerifiedTrust& trust) const;
  // requireCurrent, and then `fn` under the same lock when one is given.
  base::Status checkCurrent(const authorityEvaluator& evaluate, const AuthorityCallback* fn) const;

  std::shared_ptr<authorityCoordinator> coordinator_;
  cspvault::Store* vault_ = nullptr;
  std::shared_ptr<continuous::Clock> continuous_;
  std::shared_ptr<continuous::WallClock> wallClock_;
  std::shared_ptr<continuous::WallClock> requestClock_;
};

}  // namespace cspregistrytrust

#endif  // COMPANION_E2EE_CSPREGISTRYTRUST_AUTHORITY_STORE_H_
