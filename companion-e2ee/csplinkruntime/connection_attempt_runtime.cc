/*
 * Checks that the package and the parts an operation needs are present, then hands the call to the
 * package's connection attempt store. The functions start by fetching the store through storeOf,
 * so a null package and a package without a store are refused alike. Promotion does more: it runs
 * inside the trust store's callback, takes its time from there, checks the receipt's freshness and
 * then calls the store.
 */
#include "companion-e2ee/csplinkruntime/connection_attempt_runtime.h"

#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/csplinkruntime/local_package.h"
#include "companion-e2ee/cspregistrytrust/authority/store.h"
#include "companion-e2ee/cspregistryv2/client/identity_operations.h"

namespace csplinkruntime {
namespace {

// Returned by begin and fail when there is no store, while the currency check and finish return
// the attempt error instead. The tests compare these messages by exact text.
const base::Error& ErrPackageIntakeUnavailable =
    base::Sentinel("portable Link connection intake unavailable");
const base::Error& ErrPromotionAuthority =
    base::Sentinel("portable Link connection promotion authority unavailable");
const base::Error& ErrPackageAttemptUnavailable =
    base::Sentinel("portable Link connection attempt unavailable");
const base::Error& ErrPromotionClock =
    base::Sentinel("portable Link connection promotion clock unavailable");

connectionAttemptStore* storeOf(LocalPackage* package) {
  return package != nullptr ? package->connectionStore() : nullptr;
}

}  // namespace

base::Result<connectionIntakeHandle> beginConnectionIntake(
    LocalPackage* package, const cspconnectioninfo::VerifiedConnection& connection,
    continuous::WallTime now, int64_t continuous_now,
    const cspconnectioninfo::VerifiedTrust& trust) {
  connectionAttemptStore* store = storeOf(package);
  if (store == nullptr) return base::Fail(ErrPackageIntakeUnavailable);
  return store->beginIntake(connection, now, continuous_now, trust);
}

base::Status promoteConnectionIntake(LocalPackage* package,
                                     const cspconnectioninfo::VerifiedConnection& connection,
                                     const connectionIntakeHandle& handle,
                                     const cspconnectioninfo::VerifiedTrust& trust,
                                     const cspregistryv2::Client* client,
                                     const cspregistryv2::VerifiedIdentityBinding& receipt,
                                     const cspidentity::Binding& companion) {
  // A non-null store proves that package is non-null, which is what lets the condition below call
  // package's methods after its first test.
  connectionAttemptStore* store = storeOf(package);
  // Matches: the receipt names a client, confirms a "commit" or "lookup", and its binding is
  // Equal to the Companion's.
  if (store == nullptr || package->trustStore() == nullptr ||
      package->continuousClock() == nullptr || client == nullptr || !receipt.Matches(companion)) {
    return base::Fail(ErrPromotionAuthority);
  }
  continuous::Clock* clock = package->continuousClock();
  // Nothing is written before this call, so an error from the trust store itself, such as a
  // changed Registry authority, goes back to the caller with the intake still in place.
  return package->trustStore()->WithCurrentVerified(
      trust, [&](continuous::WallTime t) -> base::Status {
        // Read inside the callback so that it pairs with t. A reading taken before the call would
        // be older than t by however long the call waited for the lock.
        auto reading = clock->Now();
        if (!reading) return base::Fail(ErrPromotionClock);
        // Matches looked at what the receipt says; this looks at its age. A stale receipt and an
        // unreadable clock give the same error, and both return before the store is touched.
        if (!cspregistryv2::RequireFreshIdentityBindingAt(*client, t, *reading, receipt,
                                                          companion)) {
          return base::Fail(ErrPromotionClock);
        }
        return store->promoteIntake(connection, t, *reading, handle, trust, companion);
      });
}

base::Status requireCurrentConnectionAttempt(LocalPackage* package, continuous::WallTime now,
                                             int64_t continuous_now,
                                             const connectionIntakeHandle& handle) {
  connectionAttemptStore* store = storeOf(package);
  if (store == nullptr) return base::Fail(ErrPackageAttemptUnavailable);
  return store->requireCurrent(now, continuous_now, handle);
}

// Also returns ok for a handle that was already promoted, and the attempt can still be finished
// afterwards, as the first test shows.
base::Status failConnectionIntake(LocalPackage* package, continuous::WallTime now,
                                  const connectionIntakeHandle& handle) {
  connectionAttemptStore* store = storeOf(package);
  if (store == nullptr) return base::Fail(ErrPackageIntakeUnavailable);
  return store->failIntake(now, handle);
}

base::Status finishConnectionAttempt(LocalPackage* package, bool connected,
                                     continuous::WallTime now, int64_t continuous_now,
                                     const connectionIntakeHandle& handle) {
  connectionAttemptStore* store = storeOf(package);
  if (store == nullptr) return base::Fail(ErrPackageAttemptUnavailable);
  return store->finishAttempt(connected, now, continuous_now, handle);
}

}  // namespace csplinkruntime
