#ifndef COMPANION_E2EE_CSPLOGINRUNTIME_LOGIN_RUNTIME_H_
#define COMPANION_E2EE_CSPLOGINRUNTIME_LOGIN_RUNTIME_H_

// One agent login over an established connection to a Companion: the client's messages written
// as frames, the Companion's answers read as frames of the expected kind, a deadline for the
// whole run, and the secure channel once the login is committed locally.

#include <chrono>
#include <functional>
#include <memory>

#include "base/result.h"
#include "companion-e2ee/cspjoinruntime/connection.h"
#include "companion-e2ee/csplogin/secure_channel.h"
#include "companion-e2ee/csploginflow/client.h"
#include "streaming-worker/continuous/clock.h"

namespace csploginruntime {

using cspjoinruntime::Connection;

// Neither the connection nor the client is closed: both stay with the caller, the client in the
// state its last step left it ("CONNECTED", "RECOVERY_UNAVAILABLE" after a status-2 answer,
// which comes back as csploginflow::ErrLoginRecoveryUnavailable, or wherever a failure stopped
// it). `now` dates the intent; empty means the system's wall clock. The connection's deadline
// always comes from the system's wall clock.
base::Result<std::unique_ptr<csplogin::SecureChannel>> RunAgent(
    Connection* connection, csploginflow::Client* client, std::chrono::nanoseconds timeout,
    const std::function<continuous::WallTime()>& now = nullptr);

}  // namespace csploginruntime

#endif  // COMPANION_E2EE_CSPLOGINRUNTIME_LOGIN_RUNTIME_H_
