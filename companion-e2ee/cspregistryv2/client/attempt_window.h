#ifndef COMPANION_E2EE_CSPREGISTRYV2_CLIENT_ATTEMPT_WINDOW_H_
#define COMPANION_E2EE_CSPREGISTRYV2_CLIENT_ATTEMPT_WINDOW_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cspregistryv2/client/client.h"
#include "companion-e2ee/cspregistryv2/client/watchdog.h"

namespace cspregistryv2 {

inline const base::Error& ErrRequestCanceled = base::Sentinel("Registry request canceled");
inline const base::Error& ErrRequestDeadline = base::Sentinel("Registry request deadline exceeded");

inline constexpr std::chrono::nanoseconds kAttemptLength = std::chrono::seconds(10);

// The bounds of one network attempt of one prepared request: at most 10 s on the continuous
// clock (less when the request has less left) and no later than the request's expiry on the
// Registry-bound wall clock. The exchange asks `check` before each step and takes its connection
// deadline from `remaining`; a watchdog re-checks the clocks every 10 ms while the attempt runs
// and cancels the attempt's context at the first failure.
class ClientAttemptWindow {
 public:
  // `c0` and `w0` are the readings taken when the attempt started.
  static base::Result<std::unique_ptr<ClientAttemptWindow>> New(
      const Client& client, const base::Context& ctx, const PreparedRequest& prepared,
      RegistryTrustBundle bundle, int64_t c0, continuous::WallTime w0);
  ClientAttemptWindow(const ClientAttemptWindow&) = delete;
  ClientAttemptWindow& operator=(const ClientAttemptWindow&) = delete;

  base::Status deadlineAlive() const;
  base::Status timeCheck(PreparedRequest& prepared) const;
  base::Status check(PreparedRequest& prepared) const;
  // After the answer was verified.
  base::Status finalCheck(PreparedRequest& prepared, continuous::WallTime w0,
                          const ServiceRequest& request, const ServiceResponseBody& body) const;
  // The attempt's time budget, never below 1 ns.
  std::chrono::nanoseconds remaining() const;

  // A context bound to the window, with the watchdog running on the caller's executor; the
  // attempt awaits Stop on every way out.
  struct Bound {
    base::Context ctx;
    base::CancelFunc cancel;
    Watchdog watchdog;
    cspcarrier::Task<void> Stop();
  };
  cspcarrier::Task<Bound> boundContext(const base::Context& ctx,
                                       const std::shared_ptr<PreparedRequest>& prepared);

  int64_t continuousDeadline() const { return continuous_deadline_; }

 private:
  ClientAttemptWindow(const Client& client, base::Context ctx, int64_t deadline,
                      continuous::WallTime expires, RegistryTrustBundle bundle)
      : client_(client),
        context_(std::move(ctx)),
        continuous_deadline_(deadline),
        request_expires_at_(expires),
        bundle_(std::move(bundle)) {}

  const Client& client_;
  base::Context context_;
  const int64_t continuous_deadline_;
  const continuous::WallTime request_expires_at_;
  const RegistryTrustBundle bundle_;
};

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_CLIENT_ATTEMPT_WINDOW_H_
