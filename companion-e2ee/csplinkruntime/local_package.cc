/*
 * Opens, runs and closes the package that owns the vault, the stores built on it, the run
 * directory and the Registry clocks. Opening proceeds in a fixed order and undoes itself on
 * failure. Work is then admitted by beginOperation, which counts each use under operationMu_, and
 * Close refuses new work, cancels and waits for what was admitted, and only then drops the stores
 * and closes the vault. Registry time starts as a coarse clock anchored at opening and moves to an
 * authenticated source once bindRegistryTime succeeds. Where both mutexes are needed, operationMu_
 * is taken before registryTimeMu_.
 */
#include "companion-e2ee/csplinkruntime/local_package.h"

#include <sys/stat.h>

#include <cerrno>

#include "companion-e2ee/cspagentvault/store.h"
#include "companion-e2ee/cspfeature/gate.h"
#include "companion-e2ee/csplinkruntime/connection_attempt_store.h"
#include "companion-e2ee/csplinkruntime/package_directories.h"
#include "companion-e2ee/csplinkruntime/registry_time.h"
#include "companion-e2ee/cspregistrytrust/authority/store.h"
#include "companion-e2ee/cspvault/store.h"
#include "companion-e2ee/internal/ownerfile/errno_detail.h"
#include "streaming-worker/continuous/unix_ms.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace csplinkruntime {
namespace {

const base::Error& ErrConfiguration =
    base::Sentinel("portable local Link package configuration rejected");
const base::Error& ErrClockRejected = base::Sentinel("portable local Link clock rejected");
const base::Error& ErrVaultMissing = base::Sentinel("portable local Link Vault does not exist");
const base::Error& ErrProcessIdentity =
    base::Sentinel("portable local Link process identity unavailable");
const base::Error& ErrClockUnavailable = base::Sentinel("portable local Link clock unavailable");
// Covers a closing package, a poisoned one and a caller that was already cancelled, so callers
// cannot tell these apart by the error.
const base::Error& ErrOperationUnavailable = base::Sentinel("portable Link operation unavailable");

// One of the package's Registry clocks as a wall clock, for the trust store that judges and
// stamps at the package's Registry time. The package owns that store, so it outlives the clock.
class packageRegistryClock final : public continuous::WallClock {
 public:
  using Reading = continuous::WallTime (LocalPackage::*)();
  packageRegistryClock(LocalPackage* package, Reading reading)
      : package_(package), reading_(reading) {}
  // Calls back into the package, where both readings lock registryTimeMu_. Code that holds that
  // mutex must therefore not use a trust store built on this clock.
  continuous::WallTime Now() override { return (package_->*reading_)(); }

 private:
  LocalPackage* const package_;
  const Reading reading_;
};

}  // namespace

// The open steps in order; whatever was opened so far is released on the first failure.
struct packageOpener {
  static base::Result<std::unique_ptr<LocalPackage>> Open(const LocalPackageConfig& config,
                                                          const localPackageSeams& seams);
};

LocalPackage::LocalPackage() = default;

LocalPackage::~LocalPackage() {
  (void)Close();
  // Stopped before it is let go: a callback that holds it now is refused, and what it started
  // before is joined while the package still stands.
  if (watchers_) (void)watchers_->Stop(base::JobRunner::kStopBound);
  // Callbacks reach the runner through weak references, so once the last strong one is gone their
  // lock yields null and startOperationWatcher refuses.
  watchers_.reset();
}

// Takes a weak reference to the runner and touches no other package state, so a callback that
// arrives late gets an error instead of reaching into a package that is being destroyed.
base::Status LocalPackage::startOperationWatcher(const std::weak_ptr<base::JobRunner>& watchers,
                                                 std::function<void()> work) {
  std::shared_ptr<base::JobRunner> runner = watchers.lock();
  if (runner == nullptr || !work) return base::Fail(ErrOperationUnavailable);
  // The runner's context is not passed on, so the work does not learn from it that the runner is
  // stopping and has to end through some signal of its own.
  return runner->Start([work = std::move(work)](const base::Context&) { work(); });
}

base::Result<std::unique_ptr<LocalPackage>> OpenLocalPackage(const LocalPackageConfig& config) {
  // Empty seams select the system clocks, the system random source and default vault options.
  return openLocalPackageWith(config, {});
}

base::Result<std::unique_ptr<LocalPackage>> openLocalPackageWith(const LocalPackageConfig& config,
                                                                 const localPackageSeams& seams) {
  return packageOpener::Open(config, seams);
}

base::Result<std::unique_ptr<LocalPackage>> packageOpener::Open(const LocalPackageConfig& config,
                                                                const localPackageSeams& seams) {
  // Checked before anything touches the disk, so a refused configuration leaves no directories
  // behind.
  if (config.Gate == nullptr || !config.Gate->OpensLocalPackage() || config.Root.empty() ||
      config.Passphrase.empty()) {
    return base::Fail(ErrConfiguration);
  }
  auto root = securePackageRoot(config.Root);
  if (!root) return base::Fail(root.error());
  const std::string data = *root + "/data";
  const std::string run = *root + "/run";
  if (auto ok = ensurePrivateDirectory(data); !ok) return base::Fail(ok.error());
  if (auto ok = ensurePrivateDirectory(run); !ok) return base::Fail(ok.error());

  continuous::WallClock* wall_clock = seams.wall ? seams.wall : &continuous::SystemWallClock();
  continuous::WallClock& wall = *wall_clock;
  // This reading is used for the check below and as the creation time of a new vault. The coarse
  // Registry clock takes its own reading later, from the wall clock and not from config.Now.
  const continuous::WallTime startup = config.Now ? config.Now() : wall.Now();
  if (startup == continuous::WallTime() || continuous::UnixMS(startup) < 0) {
    return base::Fail(ErrClockRejected);
  }

  const std::string vault_dir = data + "/vault";
  const cspvault::storeOptions options = seams.vault ? *seams.vault : cspvault::storeOptions{};
  auto io = std::make_shared<cspvault::pathVaultRootIO>(vault_dir);
  base::Result<std::unique_ptr<cspvault::Store>> vault = base::Fail(ErrVaultMissing);
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link at this path counts as present and
  // goes to the open branch, not to creation.
  if (lstat(vault_dir.c_str(), &st) != 0) {
    // Only ENOENT means that there is no vault. An error such as EACCES stops here, so an
    // unreadable path is never mistaken for an empty one.
    if (errno != ENOENT) return base::Fail(ownerfile::ErrnoError("lstat", vault_dir, errno));
    if (!config.CreateVault) return base::Fail(ErrVaultMissing);
    vault = cspvault::createWithRootIO(vault_dir, io, config.Passphrase, startup,
                                       config.WeakComparands, options);
  } else {
    vault =
        cspvault::openWithRootIO(vault_dir, io, config.Passphrase, config.WeakComparands, options);
  }
  if (!vault) return base::Fail(vault.error());

  std::unique_ptr<LocalPackage> p(new LocalPackage());
  p->root_ = *root;
  p->vault_ = std::move(*vault);
  // From here on the package's destructor closes the vault (and later removes the run
  // directory) on every way out; Close has not run yet, so it does the work once.
  auto fail = [&](const base::Error& err) -> base::Result<std::unique_ptr<LocalPackage>> {
    if (p->operationCancel_) p->operationCancel_();
    (void)p->Close();
    return base::Fail(err);
  };

  // The stores are handed a plain pointer to the vault, so they have to be dropped before it, as
  // closeOnce does.
  auto agent = cspagentvault::Store::New(p->vault_.get());
  if (!agent) return fail(agent.error());
  p->agentStore_ = *agent;

  p->continuous_ = seams.continuous;
  if (p->continuous_ == nullptr) {
    auto clock = continuous::NewSystemClock();
    if (!clock) return fail(clock.error());
    p->continuous_ = *clock;
  }
  // The seam's wall clock outlives the package; the store only borrows it.
  auto bootstrap = cspregistrytrust::Store::newWithClocks(
      p->vault_.get(),
      cspregistrytrust::storeClocks{p->continuous_, continuous::BorrowedWallClock(*wall_clock)});
  if (!bootstrap) return fail(bootstrap.error());
  p->bootstrapTrustStore_ = std::make_unique<cspregistrytrust::Store>(*bootstrap);

  base::RandomSource& random = seams.random ? *seams.random : base::SystemRandom();
  Id boot{};
  // A failed draw and an all-zero value are both refused, before the connection store is given the
  // value.
  if (!random.Fill(boot) || !nonZero(boot)) return fail(ErrProcessIdentity);
  auto store = newConnectionAttemptStore(p->vault_.get(), seams.random, boot);
  if (!store) return fail(store.error());
  p->connectionStore_ = std::move(*store);

  auto anchor = p->continuous_->Now();
  if (!anchor || *anchor < 0) return fail(ErrClockUnavailable);
  // Anchor and last reading start out equal. registryNow measures elapsed time from the first and
  // uses the second to notice a clock that runs backwards.
  p->coarseAnchor_ = *anchor;
  p->coarseLast_ = *anchor;
  // A WallTime is UTC and carries no monotonic reading.
  p->coarseEpoch_ = wall.Now();

  // Both stores recover with the same timestamp, and before the package is handed to the caller,
  // so no new operation can be mistaken for one left by an earlier process.
  if (auto recovered = p->agentStore_->RecoverAfterProcessRestart(p->coarseEpoch_); !recovered) {
    return fail(recovered.error());
  }
  if (auto recovered = p->connectionStore_->recoverAfterProcessRestart(p->coarseEpoch_);
      !recovered) {
    return fail(recovered.error());
  }
  // Old run directories are cleared before this process makes its own, so the cleanup cannot meet
  // the new one.
  if (auto cleaned = cleanupStaleRuns(run); !cleaned) return fail(cleaned.error());
  auto run_root = createRunRoot(run, random);
  if (!run_root) return fail(run_root.error());
  // Set only after the directory exists. Close takes an empty value to mean that there is nothing
  // to remove.
  p->run_root_ = *run_root;

  // Admission requires a context that can end, so this cancellable context has to be in place
  // before beginOperation or bindRegistryTime can succeed.
  std::tie(p->operationContext_, p->operationCancel_) =
      base::Context::WithCancel(base::Context::Background());
  p->renewal_ = std::make_unique<base::JobRunner>(base::Context::Background());
  p->watchers_ = std::make_shared<base::JobRunner>(base::Context::Background());
  // The request clock reads the lower bound of Registry time and the other clock the upper bound.
  // Both hold the raw package pointer, which stays valid when the unique_ptr is moved to the
  // caller because the object itself does not move.
  auto trust = p->bootstrapTrustStore_->WithTimeBounds(
      std::make_shared<packageRegistryClock>(p.get(), &LocalPackage::registryRequestNow),
      std::make_shared<packageRegistryClock>(p.get(), &LocalPackage::registryNow));
  if (!trust) return fail(trust.error());
  p->trustStore_ = std::make_unique<cspregistrytrust::Store>(*trust);
  return p;
}

base::Status LocalPackage::Close() {
  // Concurrent callers wait for the first one and all get its result. Code that holds an admitted
  // operation must release it before calling this, since closeOnce waits for the use count to
  // reach zero.
  std::call_once(once_, [this] { err_ = closeOnce(); });
  return err_;
}

base::Status LocalPackage::closeOnce() {
  {
    // Admission tests this flag and raises the count under the same mutex, so after this block the
    // count can only fall.
    std::lock_guard lock(operationMu_);
    operationClosing_ = true;
    if (operationCancel_) operationCancel_();
  }
  // Without any lock: a release takes none, so every admitted operation can end.
  for (int64_t uses = operationUses_.load(); uses != 0; uses = operationUses_.load()) {
    // Sleeps only while the count still equals the value just read. The loop is needed because a
    // wake or a changed value, say from 3 to 2, does not mean that the count is zero.
    operationUses_.wait(uses);
  }
  // Every renewal job has released its use; this joins their threads.
  renewal_.reset();
  std::vector<base::Error> failures;
  {
    // Read after the drain, so an error recorded by one of the last operations is included.
    std::lock_guard lock(operationMu_);
    if (operationErr_) failures.push_back(*operationErr_);
  }
  connectionStore_.reset();
  agentStore_.reset();
  trustStore_.reset();
  bootstrapTrustStore_.reset();
  if (vault_ != nullptr) {
    if (auto closed = vault_->Close(); !closed) failures.push_back(closed.error());
  }
  if (!run_root_.empty()) {
    // Attempted even when closing the vault failed. Failures are gathered and joined, so one does
    // not hide another.
    if (auto removed = removeRunRoot(root_ + "/run", run_root_); !removed) {
      failures.push_back(removed.error());
    }
  }
  if (failures.empty()) return {};
  return base::Fail(base::Join(std::move(failures)));
}

// Binds the package to one Registry endpoint and starts the renewal of its time. The first
// successful call fixes the endpoint for the life of the package. A later call with the same
// endpoint swaps in the new source and ends the previous renewal, and a different endpoint is
// refused.
base::Status LocalPackage::bindRegistryTime(std::shared_ptr<const registryTimeBounds> discovery,
                                            base::ByteSpan endpoint) {
  // The equal length is what lets the comparison and the copy below work on the fixed-size
  // endpoint field.
  if (discovery == nullptr || endpoint.size() != registryEndpoint_.size()) {
    return base::Fail(ErrLinkTimeUnavailable);
  }
  // Only a client that holds a fresh authenticated time is bound.
  if (auto bounds = discovery->RegistryTimeBounds(); !bounds) return base::Fail(bounds.error());
  // Held until the renewal is counted and started, so Close either sees that use and waits for it,
  // or has already set the closing flag and the binding is refused.
  std::lock_guard operation(operationMu_);
  if (operationClosing_ || operationErr_ || !operationContext_.CanEnd() ||
      operationContext_.Done() || renewal_ == nullptr) {
    return base::Fail(ErrLinkTimeOwnerClosed);
  }
  std::unique_lock lock(registryTimeMu_);
  if (registryBound_ && !base::ConstantTimeEqual(registryEndpoint_, endpoint)) {
    return base::Fail(ErrLinkTimeEndpointChanged);
  }
  if (registryRenewCancel_) registryRenewCancel_();
  // A child of the package's operation context, so the renewal ends on a rebinding as well as on
  // close or poisoning.
  auto [renew, cancel] = base::Context::WithCancel(operationContext_);
  registryRenewCancel_ = cancel;
  registryDiscovery_ = discovery;
  registryBound_ = true;
  std::copy(endpoint.begin(), endpoint.end(), registryEndpoint_.begin());
  // Counted before the start, because the job may run and subtract its use before Start even
  // returns.
  operationUses_.fetch_add(1);
  // The captured shared pointer keeps this source alive for the whole loop, even after a rebinding
  // has replaced registryDiscovery_.
  auto started = renewal_->Start(renew, [this, discovery](const base::Context& ctx) {
    renewRegistryTime(ctx, *discovery);
    if (operationUses_.fetch_sub(1) == 1) operationUses_.notify_all();
  });
  if (!started) {
    // The binding stands; only its renewal is missing, and the client's interval ages out.
    if (operationUses_.fetch_sub(1) == 1) operationUses_.notify_all();
  }
  return base::Ok();
}

std::pair<std::shared_ptr<const registryTimeBounds>, bool> LocalPackage::registryTimeSource() {
  // One lock covers both values, so the pair never mixes the state before a binding with the state
  // after it.
  std::shared_lock lock(registryTimeMu_);
  return {registryDiscovery_, registryBound_};
}

void LocalPackage::renewRegistryTime(const base::Context& ctx,
                                     const registryTimeBounds& discovery) {
  runRefreshLoop(ctx, *continuous_, kRegistryRenewInterval, kRegistryRenewRetry,
                 [&discovery](const base::Context& c) { return discovery.RefreshRegistryTime(c); });
}

base::Result<cspregistrytrust::Store> LocalPackage::exchangeTrustStore(
    std::shared_ptr<continuous::WallClock> now) const {
  if (bootstrapTrustStore_ == nullptr) {
    return base::Fail(cspregistrytrust::ErrOwnerTimeSourceUnavailable);
  }
  // The caller's clock serves as both bounds. The result derives from the bootstrap store, so it
  // works without a bound Registry endpoint.
  return bootstrapTrustStore_->WithTimeBounds(now, now);
}

// Gives the latest time it can be at the Registry: the upper bound once a source is bound, and
// before that the coarse clock. A zero WallTime means that no time is available, and callers must
// not take it for a date.
continuous::WallTime LocalPackage::registryNow() {
  std::unique_lock lock(registryTimeMu_);
  if (registryDiscovery_ != nullptr) {
    auto discovery = registryDiscovery_;
    // The source is called without the lock. The local shared pointer keeps it alive if a
    // rebinding replaces it meanwhile.
    lock.unlock();
    auto bounds = discovery->RegistryTimeBounds();
    return bounds ? bounds->upper : continuous::WallTime();
  }
  if (registryBound_ || coarseInvalid_ || coarseEpoch_ == continuous::WallTime()) {
    return continuous::WallTime();
  }
  auto reading = continuous_->Now();
  if (!reading || *reading < coarseLast_ || *reading < coarseAnchor_) {
    // This is permanent: after one failed or backward reading the coarse clock stays unavailable,
    // even if later readings look right.
    coarseInvalid_ = true;
    return continuous::WallTime();
  }
  coarseLast_ = *reading;
  // With an anchor of 5 s and an epoch of 12:00:00, a reading of 8 s gives 12:00:03. Later changes
  // to the system's wall clock have no effect on this.
  return coarseEpoch_ + std::chrono::nanoseconds(*reading - coarseAnchor_);
}

// Gives the earliest time it can be at the Registry, and unlike registryNow has no coarse
// fallback. For bounds of 10:00:00 to 10:00:04 this returns 10:00:00, where registryNow returns
// 10:00:04.
continuous::WallTime LocalPackage::registryRequestNow() {
  std::shared_ptr<const registryTimeBounds> discovery;
  bool bound = false;
  {
    std::shared_lock lock(registryTimeMu_);
    discovery = registryDiscovery_;
    bound = registryBound_;
  }
  if (!bound || discovery == nullptr) return continuous::WallTime();
  auto bounds = discovery->RegistryTimeBounds();
  if (!bounds || bounds->lower == continuous::WallTime() || bounds->upper < bounds->lower) {
    return continuous::WallTime();
  }
  return bounds->lower;
}

// Admits one operation and returns its context with a release function. Each success must be
// matched by a release, since Close waits until all of them have been called.
base::Result<packageOperation> LocalPackage::beginOperation(const base::Context& caller) {
  // What one admitted operation shares with its release function.
  struct admitted {
    std::atomic<bool> released{false};
    base::Subscription hook;
    base::CancelFunc cancel;
  };
  auto state = std::make_shared<admitted>();
  base::Context ctx;
  {
    std::lock_guard lock(operationMu_);
    if (operationClosing_ || operationErr_ || !operationContext_.CanEnd() ||
        operationContext_.Done()) {
      return base::Fail(ErrOperationUnavailable);
    }
    std::tie(ctx, state->cancel) = base::Context::WithCancel(caller);
    // Links the operation to the package as well as to its caller, so whichever ends first cancels
    // it.
    state->hook = operationContext_.OnDone([cancel = state->cancel] { cancel(); });
    operationUses_.fetch_add(1);
  }
  std::function<void()> release = [this, state] {
    // Makes a repeated release harmless. Without the flag a second call would lower the count
    // again and let Close go ahead while another operation is still running.
    if (state->released.exchange(true)) return;
    state->hook.Reset();
    state->cancel();
    if (operationUses_.fetch_sub(1) == 1) operationUses_.notify_all();
  };
  // Tested after admission, so the use has to be given back through the normal release.
  if (caller.Done()) {
    release();
    return base::Fail(ErrOperationUnavailable);
  }
  return packageOperation{std::move(ctx), std::move(release)};
}

// Shuts the package to further work after a failure, without waiting for running operations. The
// first error is kept and later ones are dropped, and closeOnce reports it. Must not be called
// with operationMu_ held.
void LocalPackage::poisonOperations(const base::Error& err) {
  std::lock_guard lock(operationMu_);
  if (!operationErr_) operationErr_ = err;
  operationClosing_ = true;
  if (operationCancel_) operationCancel_();
}

// The caller must hold operationMu_, and the answer holds for the package's own state only as long
// as it does.
bool LocalPackage::operationOpenLocked(const base::Context& ctx) const {
  return !operationClosing_ && !operationErr_ && operationContext_.CanEnd() &&
         !operationContext_.Done() && !ctx.Done();
}

bool LocalPackage::operationOpen(const base::Context& ctx) {
  // Spares the lock for a caller that has already ended. operationOpenLocked tests the context
  // again, since it may end while this waits for the mutex.
  if (ctx.Done()) return false;
  std::lock_guard lock(operationMu_);
  return operationOpenLocked(ctx);
}

}  // namespace csplinkruntime
