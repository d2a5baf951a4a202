#ifndef COMPANION_E2EE_CMD_TW_LINK_GUI_MOBILE_LAN_ROUTE_H_
#define COMPANION_E2EE_CMD_TW_LINK_GUI_MOBILE_LAN_ROUTE_H_

// The prepared Mobile LAN route: a Mobile's descriptor, the key that authenticates LAN
// discovery and the numeric address where the Mobile answers, checked alike wherever they enter
// the link program, and staged as owner-only files for the connect routine.

#include <functional>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "companion-e2ee/cmd/tw-link/files/private_file.h"
#include "companion-e2ee/cmd/tw-link/gui/gui_launcher.h"
#include "companion-e2ee/cmd/tw-link/owner/agent_broker.h"
#include "companion-e2ee/cmd/tw-link/sessions/gui_launch_request.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace twlink {

inline const base::Error& ErrPreparedLANBounds =
    base::Sentinel("bounded prepared Mobile LAN route required");
inline const base::Error& ErrPreparedLANKey =
    base::Sentinel("Mobile LAN authentication material rejected");
inline const base::Error& ErrPreparedLANDescriptor =
    base::Sentinel("prepared Mobile LAN descriptor rejected");
inline const base::Error& ErrPreparedLANAddress =
    base::Sentinel("numeric Mobile LAN discovery address required");

inline const base::Error& ErrPreparedLANBinding =
    base::Sentinel("Mobile LAN request binding rejected");

inline constexpr size_t kPreparedDescriptorMax = 16384;
inline constexpr std::string_view kMobileLANStagingPrefix = ".mobile-lan-";
inline constexpr size_t kPreparedLANKeyBytes = 64;

// A launch request carrying only the route, with fresh copies of descriptor and key; the
// descriptor must be valid at `now`.
base::Result<guiLaunchRequest> preparedMobileLANRequest(base::ByteSpan descriptor,
                                                        std::string_view lan_discovery,
                                                        base::ByteSpan lan_key, bool fallback_relay,
                                                        continuous::WallTime now);

// Stages a start's prepared route in a new private directory of its store root for the connect
// routine: "connection.json" and "lan.key", removed by the clean-up or when staging fails.
class preparedMobileLANStaging final : public mobileLANStaging {
 public:
  using fileWriter = std::function<base::Status(std::string_view path, base::ByteSpan bytes)>;
  explicit preparedMobileLANStaging(continuous::WallClock& wall = continuous::SystemWallClock(),
                                    fileWriter write = writePrivateBytes)
      : wall_(wall), write_(std::move(write)) {}
  base::Result<stagedMobileLAN> stageMobileLANArguments(const guiLaunchRequest& request) override;

 private:
  continuous::WallClock& wall_;
  const fileWriter write_;
};

// Removes what a killed owner left staged in `root`: the entries named with the staging prefix
// that are real directories of the effective user. Run once an owner has bound its socket, so
// that no other owner of the user can be using them.
void removeStaleMobileLANStaging(std::string_view root);

// A person's password for the waiting prepared LAN claim. `handled` is clear when no such claim
// waits (the window goes on with its own form); otherwise the request or why not.
struct preparedHumanLAN {
  bool handled = false;
  base::Result<guiLaunchRequest> request = guiLaunchRequest{};
};
preparedHumanLAN preparedHumanLANRequest(agentBroker& broker, std::string_view endpoint_type,
                                         std::string_view computer_id, base::SecureBytes password,
                                         std::string_view store_root);

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_GUI_MOBILE_LAN_ROUTE_H_
