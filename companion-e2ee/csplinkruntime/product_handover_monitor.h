#ifndef COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_HANDOVER_MONITOR_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_HANDOVER_MONITOR_H_

// A direct Companion route held beside a Mobile-carried one as a handover candidate: its
// endpoint catalog followed in the package's vault, confirmed once at the start, and accepted
// only when the Companion says the Mobile may detach on this very channel generation.

#include <chrono>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/cspendpointcatalog/vault.h"
#include "companion-e2ee/cspendpointclient/client.h"
#include "companion-e2ee/csplinkruntime/product_connection_attempt.h"
#include "companion-e2ee/csppostjoin/context_records.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace csplinkruntime {

inline const base::Error& ErrHandoverMonitor =
    base::Sentinel("portable Link handover monitor unavailable");
inline const base::Error& ErrHandoverCursor =
    base::Sentinel("portable Link handover cursor unavailable");
inline const base::Error& ErrHandoverEndpointClient =
    base::Sentinel("portable Link handover endpoint client unavailable");
inline const base::Error& ErrHandoverSnapshot =
    base::Sentinel("portable Link handover endpoint snapshot unavailable");
inline const base::Error& ErrHandoverConfirmation =
    base::Sentinel("portable Link direct handover confirmation rejected");

// The catalog client of the direct route and its vault-backed cursor, with the direct client it
// asks through, kept alive for as long as a monitor task may still ask.
struct productHandoverMonitor {
  productApplication direct;
  // What the cursor and the catalog client read as the time, kept for as long as they ask.
  std::shared_ptr<continuous::WallClock> wall;
  std::unique_ptr<cspendpointcatalog::VaultClient> cursor;
  std::unique_ptr<cspendpointclient::ApplicationRequester> requester;
  std::unique_ptr<cspendpointclient::Client> client;
};

// `now` dates the cursor and the confirmations, and judges their deadlines (the system's wall
// clock when empty): it must be the clock the session dates the monitor's deadlines by, the
// Registry's time, or a device clock that runs ahead refuses every deadline as past. `random`
// draws the request identifiers (the system's when null).
base::Result<std::shared_ptr<productHandoverMonitor>> prepareProductHandoverMonitor(
    const base::Context& ctx, LocalPackage* package, const productApplication& direct,
    std::chrono::nanoseconds timeout, base::RandomSource* random,
    std::function<continuous::WallTime()> now,
    const csppostjoin::ApplicationAdoptionTarget& target);

}  // namespace csplinkruntime

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_HANDOVER_MONITOR_H_
