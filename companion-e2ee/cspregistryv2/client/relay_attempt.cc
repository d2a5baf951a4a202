#include "companion-e2ee/cspregistryv2/client/relay_attempt.h"

#include "base/worker_pool.h"

namespace cspregistryv2 {

namespace {

// Attempts wait on the coordination lock and on their own network work, never on other work of
// this pool, so a few threads serve every client of the process.
base::WorkerPool& AttemptPool() {
  static base::WorkerPool* pool = new base::WorkerPool(4);
  return *pool;
}

}  // namespace

cspcarrier::Task<base::Status> runRelayAttemptOffExecutor(
    const authenticatedClientAuthority& authority, const base::Context& ctx,
    RelayAttemptFunc attempt) {
  auto work = [&authority, &ctx, attempt = std::move(attempt)]() -> base::Status {
    return authority.runRelayAttempt(ctx, attempt);
  };
  co_return co_await AttemptPool().Run(std::move(work));
}

}  // namespace cspregistryv2
