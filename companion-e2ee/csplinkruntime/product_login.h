#ifndef COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_LOGIN_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_LOGIN_H_

// The Login after a product Join: the fresh post-Join credential logs in over the primary relay
// channel and ends in the attempt's connected session. When the Companion answers that the
// prepared recovery it carried is gone (status 2), the primary stream is closed first, and the
// Login goes once more, with the verified status-2 reconciliation, over a fresh retry channel;
// there is no second retry. For an attempt made for a Mobile the same credential also logs in
// through the Mobile, whose route becomes the session's, the Companion route beside it.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/cspagentvault/login_continuation.h"
#include "companion-e2ee/csplinkruntime/product_connected_session.h"
#include "companion-e2ee/csplinkruntime/product_connection_attempt.h"
#include "companion-e2ee/cspregistryv2/client/identity_operations.h"
#include "streaming-worker/continuous/clock.h"

namespace csplinkruntime {

inline const base::Error& ErrPrimaryLoginRelay =
    base::Sentinel("portable Link primary Login Relay unavailable");
inline const base::Error& ErrPrimaryLoginSelector =
    base::Sentinel("portable Link primary Login selector unavailable");
inline const base::Error& ErrStatus2Authority =
    base::Sentinel("portable Link status-2 authority unavailable");
inline const base::Error& ErrPrimaryLoginCloseFailed =
    base::Sentinel("portable Link primary Login close failed");
inline const base::Error& ErrPrimaryLoginCloseRejected =
    base::Sentinel("portable Link primary Login close rejected");
inline const base::Error& ErrNormalRetryUnavailable =
    base::Sentinel("portable Link normal retry unavailable");
inline const base::Error& ErrRetryLoginRelay =
    base::Sentinel("portable Link retry Login Relay unavailable");
inline const base::Error& ErrRetryConnection = base::Sentinel("retry connection unavailable");
inline const base::Error& ErrAdoptionTarget =
    base::Sentinel("portable Link Application adoption target unavailable");
inline const base::Error& ErrPrimaryLoginUnavailable =
    base::Sentinel("portable Link primary Login unavailable");
inline const base::Error& ErrMobileLogin =
    base::Sentinel("portable Link additional Mobile Login unavailable");
inline const base::Error& ErrMobileTransport =
    base::Sentinel("portable Link additional Mobile transport unavailable");
inline const base::Error& ErrMobileCredential =
    base::Sentinel("portable Link additional Mobile credential unavailable");
inline const base::Error& ErrMobileAdoptionTarget =
    base::Sentinel("portable Link additional Mobile adoption target unavailable");
inline const base::Error& ErrIdentityRefresh =
    base::Sentinel("portable Link connected identity refresh unavailable");
inline const base::Error& ErrIdentityRefreshAgent =
    base::Sentinel("portable Link connected Agent identity unavailable");
inline const base::Error& ErrIdentityRefreshRejected =
    base::Sentinel("portable Link connected identity refresh rejected");

// What one Login needs beside the pending Login.
struct productLoginOptions {
  std::chrono::nanoseconds timeout{0};
  // The system's secure source when null.
  base::RandomSource* random = nullptr;
  // The package's run directory, below which each adopted route keeps its bulk directory.
  std::string runDirectory;
  // The session's clock, the package's Registry time: it dates the handover monitor of a Mobile
  // road, whose deadlines the session dates by the same clock (the system's wall clock when
  // empty).
  std::function<continuous::WallTime()> now;
};

base::Result<std::shared_ptr<productConnectedSession>> runProductLogin(
    const productPendingLogin& pending, const productLoginOptions& options);

// Half-closes the primary stream, then closes it.
base::Status closeProductStatus2Primary(const productStream& primary);

base::Result<adoptedApplication> runAdditionalMobileProductLogin(
    const base::Context& ctx, ProductLoginTransport* transport,
    const cspagentvault::AdditionalChannelContinuation* continuation,
    const productLoginOptions& options, continuous::Clock* clock);

struct connectedReceipts {
  cspregistryv2::VerifiedIdentityBinding agent;
  cspregistryv2::VerifiedIdentityBinding companion;
};
// Both identities confirmed again by the Registry just before the session is published.
base::Result<connectedReceipts> refreshConnectedIdentityReceipts(const productAttempt& active,
                                                                 const base::Context& ctx);

}  // namespace csplinkruntime

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_LOGIN_H_
