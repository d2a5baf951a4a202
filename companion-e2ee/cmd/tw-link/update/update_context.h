#ifndef COMPANION_E2EE_CMD_TW_LINK_UPDATE_UPDATE_CONTEXT_H_
#define COMPANION_E2EE_CMD_TW_LINK_UPDATE_UPDATE_CONTEXT_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "companion-e2ee/cspproductrelease/verified.h"
#include "companion-e2ee/cspupdatepolicy/check.h"
#include "companion-e2ee/cspupdatepolicy/store.h"
#include "streaming-worker/continuous/clock.h"
#include "streaming-worker/continuous/wall_clock.h"

// What the desktop window's update check runs with: the link program's own verified packaged
// release, the release keys valid when it was loaded (the maker signs the update policy with the
// same keys) and the policy store beside the settings file.
namespace twlink {

inline const base::Error& ErrUpdateDirectory =
    base::Sentinel("TW Link update directory unavailable");

inline constexpr std::string_view kUpdatePolicyFile = "update-policy-v1.json";
inline constexpr std::string_view kUpdatePolicyPath = "/tarnwick/update-policy-v1.json";
inline constexpr std::chrono::seconds kUpdateRequestBound{12};

// Where and how one check fetches the policy.
struct updateEndpoint {
  std::string url;
  std::chrono::nanoseconds bound = kUpdateRequestBound;
  std::shared_ptr<continuous::Clock> clock;  // times the exchange
  continuous::WallClock* wall = nullptr;     // the time certificates are checked at
};

// The maker's endpoint this build names, on the system's clocks.
updateEndpoint defaultUpdateEndpoint();

class linkUpdateContext {
 public:
  linkUpdateContext() = default;
  linkUpdateContext(cspproductrelease::Verified release, std::vector<base::Bytes> keys,
                    std::string store_path);
  linkUpdateContext(linkUpdateContext&&) = default;
  linkUpdateContext& operator=(linkUpdateContext&& other) noexcept;
  ~linkUpdateContext() { close(); }

  const cspproductrelease::Verified& release() const { return release_; }
  const std::vector<base::Bytes>& keys() const { return keys_; }
  const cspupdatepolicy::Store& store() const { return store_; }

  // The policy's decision for this release of "tw-link"; failures are inside the result.
  cspupdatepolicy::CheckResult check(
      const base::Context& ctx, const updateEndpoint& endpoint = defaultUpdateEndpoint()) const;
  // Overwrites the key bytes with zeros.
  void close();

 private:
  cspproductrelease::Verified release_;
  std::vector<base::Bytes> keys_;
  cspupdatepolicy::Store store_;
};

// The context of the running program's package for the store directory `store`, the release
// verified at `now`.
base::Result<linkUpdateContext> loadLinkUpdateContext(std::string_view store,
                                                      continuous::WallTime now);
// The same for the package beside `executable`, an absolute path whose links are resolved.
base::Result<linkUpdateContext> loadLinkUpdateContextFor(std::string_view executable,
                                                         std::string_view store,
                                                         continuous::WallTime now);

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_UPDATE_UPDATE_CONTEXT_H_
