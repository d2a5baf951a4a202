#ifndef COMPANION_E2EE_CSPUPDATEPOLICY_CHECK_H_
#define COMPANION_E2EE_CSPUPDATEPOLICY_CHECK_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "companion-e2ee/cspupdatepolicy/policy.h"
#include "companion-e2ee/cspupdatepolicy/store.h"
#include "streaming-worker/continuous/clock.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace cspupdatepolicy {

inline const base::Error& ErrCheckUnavailable = base::Sentinel("update policy check unavailable");
inline const base::Error& ErrURL = base::Sentinel("update policy URL rejected");
inline const base::Error& ErrHTTPResponse = base::Sentinel("update policy HTTP response rejected");
inline const base::Error& ErrResponse = base::Sentinel("update policy response rejected");

// The answer to one GET: its status and, for status 200 only, at most the bytes asked for.
struct HTTPAnswer {
  int status = 0;
  base::SecureBytes body;
  bool body_failed = false;  // the body could not be read to its end or to the limit
};

// One GET with the header Accept: `accept`, following no redirect: a redirect answer is the
// answer. A request that cannot be built or sent is the error.
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  virtual base::Result<HTTPAnswer> Get(const base::Context& ctx, const std::string& url,
                                       std::string_view accept, size_t body_limit) = 0;
};

// GET over TLS (cspcarrier) to the URL's host, the certificate checked at `wall`'s time, the
// whole exchange bounded by `bound` on `clock`.
inline constexpr std::chrono::seconds kExchangeBound(12);
std::unique_ptr<HTTPClient> NewHTTPSClient(std::shared_ptr<continuous::Clock> clock,
                                           continuous::WallClock* wall,
                                           std::chrono::nanoseconds bound = kExchangeBound);

struct CheckResult {
  cspupdatepolicy::Decision decision;
  // Of the stored policy that decided; empty when none did.
  uint64_t revision = 0;
  std::string published_at;
  std::string refresh_after;
  // This check fetched a policy, verified it, and it is the stored one now.
  bool from_network = false;
  std::optional<base::Error> fetch_error;
};

// Fetches the policy at `url`, stores it when it is newer, and decides from the stored policy,
// so that a failed, old or substituted fetch leaves the last accepted policy deciding. Never fails
// as a whole: failures are in fetch_error and as the decision "unknown".
CheckResult Check(const base::Context& ctx, HTTPClient* client, std::string_view url,
                  const Store& store, std::span<const base::Bytes> keys, std::string_view product,
                  uint64_t current);

}  // namespace cspupdatepolicy

#endif  // COMPANION_E2EE_CSPUPDATEPOLICY_CHECK_H_
