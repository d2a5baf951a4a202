#ifndef COMPANION_E2EE_CSPLINKRUNTIME_CONNECTION_ATTEMPT_RUNTIME_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_CONNECTION_ATTEMPT_RUNTIME_H_

// How the product connection flows record and check their connection attempts on an open local
// package. The flows take the package's operation gate themselves; `now` comes from the
// package's registryNow and `continuous_now` from its continuous clock just before the call.
//
//   beginConnectionIntake, then any number of requireCurrentConnectionAttempt, then
//   failConnectionIntake (given up) or promoteConnectionIntake, more currency checks, and
//   finishConnectionAttempt with whether the connected application was published.

#include "base/result.h"
#include "companion-e2ee/csplinkruntime/connection_attempt_store.h"
#include "streaming-worker/continuous/clock.h"

namespace cspregistryv2 {
class Client;
class VerifiedIdentityBinding;
}  // namespace cspregistryv2

namespace csplinkruntime {

class LocalPackage;

base::Result<connectionIntakeHandle> beginConnectionIntake(
    LocalPackage* package, const cspconnectioninfo::VerifiedConnection& connection,
    continuous::WallTime now, int64_t continuous_now,
    const cspconnectioninfo::VerifiedTrust& trust);

// Promotes only while the Registry authority that verified the connection information is the
// package's current one, the Registry's receipt for the Companion was issued to `client` for a
// commit or lookup of exactly `companion` and is fresh at the trust store's time, and the
// connection information's projection is unchanged since intake. Runs under the trust store's
// coordination lock, which is taken before the attempt store's.
base::Status promoteConnectionIntake(LocalPackage* package,
                                     const cspconnectioninfo::VerifiedConnection& connection,
                                     const connectionIntakeHandle& handle,
                                     const cspconnectioninfo::VerifiedTrust& trust,
                                     const cspregistryv2::Client* client,
                                     const cspregistryv2::VerifiedIdentityBinding& receipt,
                                     const cspidentity::Binding& companion);

base::Status requireCurrentConnectionAttempt(LocalPackage* package, continuous::WallTime now,
                                             int64_t continuous_now,
                                             const connectionIntakeHandle& handle);
base::Status failConnectionIntake(LocalPackage* package, continuous::WallTime now,
                                  const connectionIntakeHandle& handle);
base::Status finishConnectionAttempt(LocalPackage* package, bool connected,
                                     continuous::WallTime now, int64_t continuous_now,
                                     const connectionIntakeHandle& handle);

}  // namespace csplinkruntime

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_CONNECTION_ATTEMPT_RUNTIME_H_
