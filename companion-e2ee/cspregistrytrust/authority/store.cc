/*
 * Keeps one authority record per audience in a vault, and checks installs and dependent work
 * against it under one lock per vault. Each operation is handed an evaluator and calls it more
 * than once: first to learn which authority is meant, then again just before acting, so that a
 * change or expiry in between is noticed. Installs run through installCurrent and, when something
 * must be written, commitCurrent, whose guard makes the last evaluation during the commit. Plain
 * checks, callbacks and bounded attempts all go through checkCurrent. A legacy record stops both
 * roads. Copies of a store share vault and lock and may differ in their clocks.
 */
#include "companion-e2ee/cspregistrytrust/authority/store.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "companion-e2ee/cspvault/errors.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/io_deadline.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace cspregistrytrust {
namespace {

// The coordination locks this thread holds. The lock itself is a plain mutex; this marker is what
// turns a callback that re-enters the store into an error instead of a thread waiting for itself.
std::vector<const authorityCoordinator*>& heldCoordinators() {
  // Being per thread, the list needs no lock, and a coordinator held by another thread does not
  // appear in it: that caller simply waits. It is a list because work under one vault's lock may
  // use a store over another vault.
  thread_local std::vector<const authorityCoordinator*> held;
  return held;
}

// Runs `body` holding the coordinator's lock, unless this thread already holds it.
template <typename F>
auto underCoordination(authorityCoordinator& coordinator, F&& body) -> decltype(body()) {
  std::vector<const authorityCoordinator*>& held = heldCoordinators();
  // This must come before the lock is taken, since locking a std::mutex twice on one thread is
  // undefined behaviour.
  if (std::find(held.begin(), held.end(), &coordinator) != held.end()) {
    return base::Fail(ErrAuthorityStoreReentered);
  }
  std::lock_guard lock(coordinator.mu);
  held.push_back(&coordinator);
  // Declared after the lock guard and so destroyed before it: the marker goes while the mutex is
  // still held, also when the body throws. Nested holds end in reverse order, so the last entry is
  // the right one.
  struct Release {
    std::vector<const authorityCoordinator*>& held;
    ~Release() { held.pop_back(); }
  } release{held};
  return body();
}

// The record stored for the reading's audience, read back at the reading's time; nothing when no
// record is stored.
std::optional<base::Result<authorityMaterial>> storedAt(const cspvault::Store& vault,
                                                        const authorityReading& reading) {
  const std::string& audience = reading.record.Audience;
  std::optional<cspvault::LoadedRecord> loaded = vault.Get(authorityRecordID(audience));
  if (!loaded) return std::nullopt;
  // Callers have two levels to test: an empty optional means no record, a failed result inside it
  // means a record that could not be read back at this time.
  return decodeAuthority(reading.t, audience, *loaded);
}

// What an empty store's clocks read: the zero time, which every time check refuses.
class noWallTime final : public continuous::WallClock {
 public:
  continuous::WallTime Now() override { return {}; }
};

std::shared_ptr<continuous::WallClock> noTime() {
  static const auto clock = std::make_shared<noWallTime>();
  return clock;
}

}  // namespace

base::Result<Store> Store::New(cspvault::Store* vault) { return newWithClocks(vault, {}); }

base::Result<Store> Store::newWithClocks(cspvault::Store* vault, const storeClocks& clocks) {
  if (vault == nullptr) return base::Fail(ErrTrustVaultRequired);
  auto scope = vault->ProcessScope(kAuthorityProcessScope,
                                   [] { return std::make_shared<authorityCoordinator>(); });
  if (!scope) return base::Fail(ErrTrustCoordinationUnavailable);
  // The scope holds values of a general base type. If something else sits under this key the cast
  // gives null, and the store is refused rather than run without a shared lock.
  auto coordinator = std::dynamic_pointer_cast<authorityCoordinator>(*scope);
  if (coordinator == nullptr) return base::Fail(ErrTrustCoordinationUnavailable);

  Store store;
  store.coordinator_ = std::move(coordinator);
  store.vault_ = vault;
  store.continuous_ = clocks.continuous;
  // Obtaining the system's continuous clock can fail, so it is attempted only when the caller
  // supplied none.
  if (store.continuous_ == nullptr) {
    auto system = continuous::NewSystemClock();
    if (!system) return base::Fail(ErrTrustContinuousClockUnavailable);
    store.continuous_ = *system;
  }
  store.wallClock_ = clocks.wall ? clocks.wall : continuous::SharedSystemWallClock();
  return store;
}

// Presence alone counts, and the ID takes no audience, so one legacy record blocks every audience
// in the vault.
bool Store::hasLegacyRecord() const { return vault_->Get(legacyAuthorityRecordID()).has_value(); }

// Evaluates, compares with the stored record, then writes only if the authority is new or an
// advance. With revision 2 stored, revision 1 is a rollback, an identical revision 2 returns
// without a write, and a valid later one is committed.
base::Result<RegistryTrustBundle> Store::installCurrent(const authorityEvaluator& evaluate) const {
  if (!complete() || !evaluate) return base::Fail(ErrVerifiedAuthorityRejected);
  return underCoordination(*coordinator_, [&]() -> base::Result<RegistryTrustBundle> {
    auto first = evaluate();
    if (!first) return base::Fail(ErrVerifiedAuthorityRejected);
    if (hasLegacyRecord()) return base::Fail(errTrustResetRequired);
    const std::string& audience = first->record.Audience;
    const cspvault::Bytes32 id = authorityRecordID(audience);
    std::optional<cspvault::LoadedRecord> loaded = vault_->Get(id);
    if (loaded) {
      auto stored = decodeAuthorityRecord(audience, *loaded);
      // A stored record that cannot be decoded is treated like a rollback: it is never
      // overwritten, since nothing would show that the new one is an advance.
      if (!stored || !validateAuthorityAdvance(stored->second, first->record)) {
        return base::Fail(ErrAuthorityRollback);
      }
      if (sameAuthority(stored->second, first->record)) {
        // No commit follows on this path, so no guard would evaluate again. This second evaluation
        // takes its place.
        auto second = evaluate();
        if (!second || !sameAuthority(stored->second, second->record)) {
          return base::Fail(ErrVerifiedAuthorityRejected);
        }
        return std::move(second->bundle);
      }
    }
    TW_ASSIGN_OR_RETURN(const base::Bytes encoded, cspwire::MarshalExact(first->record));
    TW_RETURN_IF_ERROR(commitCurrent(loaded, id, kAuthorityRecordSchemaVersion, encoded, first->t,
                                     evaluate, first->record));
    // The first bundle may be returned because the guard has confirmed that the evaluator still
    // names the same record.
    return std::move(first->bundle);
  });
}

base::Status Store::commitCurrent(const std::optional<cspvault::LoadedRecord>& loaded,
                                  const cspvault::Bytes32& id, uint64_t schema_version,
                                  const base::Bytes& encoded, continuous::WallTime at,
                                  const authorityEvaluator& evaluate,
                                  const authorityRecord& next) const {
  cspvault::Transaction transaction;
  transaction.Puts.push_back(cspvault::Put{id, std::string(kAuthorityRecordPurpose), schema_version,
                                           base::SecureBytes(encoded.begin(), encoded.end())});
  // Pins the commit to what was loaded. The coordination lock orders only the stores that share
  // it; a write from elsewhere between load and commit shows up as a conflict through the
  // generation and digest.
  cspvault::Expectation expectation{id};
  if (loaded) {
    expectation.Exists = true;
    expectation.RecordGeneration = loaded->AAD.RecordGeneration;
    expectation.CommittedDigest = loaded->Digest;
  }
  transaction.Expectations.push_back(expectation);
  transaction.Timestamp = at;

  bool gate_opened = false;
  // The last evaluation before the write. It must still yield the record being written, and the
  // flag is set only once that holds.
  const auto guard = [&] {
    auto reading = evaluate();
    if (!reading || !sameAuthority(reading->record, next)) return false;
    gate_opened = true;
    return true;
  };
  if (auto st = vault_->CommitGuarded(transaction, guard); !st) {
    if (base::Is(st.error(), cspvault::ErrExpectationConflict)) {
      return base::Fail(ErrAuthorityCASConflict);
    }
    return st;
  }
  // Success from the vault is not enough by itself: Ok is returned only when the guard has run and
  // agreed.
  if (!gate_opened) return base::Fail(ErrAuthorityCommitGateNotEvaluated);
  return base::Ok();
}

// Serves both forms: a null `fn` is a plain check, while a pointer to an empty function is refused
// up front because calling it would throw.
base::Status Store::checkCurrent(const authorityEvaluator& evaluate,
                                 const AuthorityCallback* fn) const {
  if (!complete() || !evaluate || (fn != nullptr && !*fn)) {
    return base::Fail(ErrCurrentAuthorityUnavailable);
  }
  return underCoordination(*coordinator_, [&]() -> base::Status {
    auto first = evaluate();
    if (!first) return base::Fail(ErrCurrentAuthorityUnavailable);
    if (hasLegacyRecord()) return base::Fail(errTrustResetRequired);
    const auto stored = storedAt(*vault_, *first);
    // Nothing stored and something different stored are told apart: the first is unavailable, the
    // second changed.
    if (!stored) return base::Fail(ErrCurrentAuthorityUnavailable);
    if (!*stored || !sameAuthority((*stored)->second, first->record)) {
      return base::Fail(ErrAuthorityChanged);
    }
    // Time may have passed while the record was read, so the view is judged once more against that
    // same record.
    auto second = evaluate();
    if (!second || !sameAuthority((*stored)->second, second->record)) {
      return base::Fail(ErrAuthorityChanged);
    }
    if (fn == nullptr) return base::Ok();
    // Still under the lock, so an install from another thread over this vault waits until the work
    // returns. The work gets the later of the two times.
    return (*fn)(second->t);
  });
}

base::Status Store::requireCurrent(const authorityEvaluator& evaluate) const {
  return checkCurrent(evaluate, nullptr);
}

base::Status Store::withCurrent(const authorityEvaluator& evaluate,
                                const AuthorityCallback& fn) const {
  return checkCurrent(evaluate, &fn);
}

base::Status Store::withCurrentBoundedAttempt(const base::Context& ctx,
                                              const authorityEvaluator& evaluate,
                                              const AuthorityCallback& fn) const {
  if (!fn || ctx.Done()) return base::Fail(ErrBoundedAttemptUnavailable);
  // An empty store has no clock of its own; the context's deadline is still judged on the
  // system's, and the missing store is then reported by withCurrent.
  const std::optional<std::chrono::nanoseconds> remaining =
      continuous::TimeLeft(continuous_ != nullptr ? *continuous_ : *continuous::SystemClock(), ctx);
  // The accepted range runs from 1 ns to 10 s, both included: 10 s passes, while 0 or 10 s and 1
  // ns is refused, as is a context that yields no remaining time.
  if (!remaining || *remaining < std::chrono::nanoseconds(1) || *remaining > kMaxBoundedAttempt) {
    return base::Fail(ErrBoundedAttemptUnavailable);
  }
  const AuthorityCallback attempt = [&](continuous::WallTime t) -> base::Status {
    // Waiting for the lock and evaluating may have used up the time measured above, so the context
    // is tested again right before the work.
    if (ctx.Done()) return base::Fail(ErrBoundedAttemptUnavailable);
    base::Status st = fn(t);
    // Read after the work, so work that succeeded but outlasted its context still counts as
    // failed. The joined error carries the general sentinel first, then whichever causes apply.
    const std::optional<base::Error> ended = ctx.Err();
    if (!st || ended) {
      std::vector<base::Error> members{ErrBoundedAttemptFailed};
      if (!st) members.push_back(st.error());
      if (ended) members.push_back(*ended);
      return base::Fail(base::Join(std::move(members)));
    }
    // What the attempt relied on must still be the stored authority when it returns.
    auto after = evaluate();
    // The evaluator and vault are used directly because a call to requireCurrent would be refused
    // as re-entry. An error from here on does not undo what the work has already done.
    if (!after) return base::Fail(ErrAuthorityChangedDuringBoundedAttempt);
    const auto stored = storedAt(*vault_, *after);
    if (!stored || !*stored || !sameAuthority((*stored)->second, after->record)) {
      return base::Fail(ErrAuthorityChangedDuringBoundedAttempt);
    }
    return base::Ok();
  };
  return withCurrent(evaluate, attempt);
}

continuous::WallTime Store::TimeNow() const {
  if (vault_ == nullptr || wallClock_ == nullptr) return {};
  return canonicalWall(wallClock_->Now());
}

continuous::WallTime Store::RequestTime() const {
  if (vault_ == nullptr) return {};
  // Only WithTimeBounds sets a request clock. Without one, requests are stamped with the time used
  // for judging.
  if (requestClock_ != nullptr) return canonicalWall(requestClock_->Now());
  return TimeNow();
}

std::shared_ptr<continuous::WallClock> Store::WallClock() const {
  // Callers get a clock object even from an empty store, so they need no null test; the zero time
  // it reads does the refusing.
  if (vault_ == nullptr || wallClock_ == nullptr) return noTime();
  return wallClock_;
}

std::shared_ptr<continuous::WallClock> Store::RequestClock() const {
  if (vault_ == nullptr) return noTime();
  return requestClock_ != nullptr ? requestClock_ : WallClock();
}

base::Result<Store> Store::WithTimeSource(std::shared_ptr<continuous::WallClock> source) const {
  // Copied before the call because `source` is moved in the same argument list, where the order of
  // evaluation is not fixed.
  std::shared_ptr<continuous::WallClock> request = source;
  return WithTimeBounds(std::move(request), std::move(source));
}

base::Result<Store> Store::WithTimeBounds(std::shared_ptr<continuous::WallClock> request,
                                          std::shared_ptr<continuous::WallClock> wall) const {
  if (coordinator_ == nullptr || vault_ == nullptr || continuous_ == nullptr || !request || !wall) {
    return base::Fail(ErrOwnerTimeSourceUnavailable);
  }
  // Only the copy gets the new clocks; this store keeps its own, and both go on using the same
  // lock and vault.
  Store copy = *this;
  copy.requestClock_ = std::move(request);
  copy.wallClock_ = std::move(wall);
  return copy;
}

}  // namespace cspregistrytrust
