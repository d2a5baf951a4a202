#ifndef COMPANION_E2EE_CSPREGISTRYV2_CLIENT_RELAY_ATTEMPT_H_
#define COMPANION_E2EE_CSPREGISTRYV2_CLIENT_RELAY_ATTEMPT_H_

// How one relay attempt runs under the client authority's runner. The runner is synchronous and
// holds the trust store's coordination lock while the attempt runs (up to 10 s), so it cannot run
// on the I/O executor whose work the attempt waits for: it runs on a worker thread, and the
// attempt's network work is handed back to the caller's executor and awaited there.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cspcarrier/connection.h"
#include "companion-e2ee/cspregistryv2/client/client_authority.h"

namespace cspregistryv2 {

inline const base::Error& ErrRelayAttemptInterrupted =
    base::Sentinel("Registry relay attempt interrupted");

// What a relay dial returns: a connection, an error, or both (the connection is then closed).
struct RelayDialResult {
  cspcarrier::ConnectionPtr connection;
  base::Status status;
};

// Runs `attempt` through the authority's runner on a worker thread and resumes the caller on its
// own executor with the runner's result.
cspcarrier::Task<base::Status> runRelayAttemptOffExecutor(
    const authenticatedClientAuthority& authority, const base::Context& ctx,
    RelayAttemptFunc attempt);

// From inside an attempt on a worker thread: runs `task` on `executor` and waits for its result.
template <typename T>
base::Result<T> awaitOnExecutor(const cspcarrier::Executor& executor, cspcarrier::Task<T> task) {
  try {
    return boost::asio::co_spawn(executor, std::move(task), boost::asio::use_future).get();
  } catch (const std::exception&) {
    return base::Fail(ErrRelayAttemptInterrupted);
  }
}

// Closes a connection that the attempt obtained but may not hand out.
inline void closeConnection(cspcarrier::ConnectionPtr& connection) {
  if (connection) {
    (void)connection->Close();
    connection.reset();
  }
}

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_CLIENT_RELAY_ATTEMPT_H_
