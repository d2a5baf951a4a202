#ifndef COMPANION_E2EE_CMD_TW_LINK_WINDOW_WINDOW_OWNER_H_
#define COMPANION_E2EE_CMD_TW_LINK_WINDOW_WINDOW_OWNER_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cmd/tw-link/files/link_settings.h"
#include "companion-e2ee/cmd/tw-link/sessions/gui_launch_request.h"
#include "companion-e2ee/cmd/tw-link/sessions/session_registry.h"
#include "streaming-worker/continuous/clock.h"

namespace twlink {

class guiManager;
class OwnerMedia;

// What the desktop window uses of its owner process: the session registry, the launcher behind
// the manager's startContext, the broker's prepared LAN routes, the settings and the session
// media. The program's is the GUI manager's (guiManagerWindowOwner); tests give fakes.
class windowOwner {
 public:
  virtual ~windowOwner() = default;

  virtual linkRuntimeSnapshot Snapshot() = 0;
  // The snapshot after `revision`, or the current one once `ctx` has ended.
  virtual linkRuntimeSnapshot WaitForChange(const base::Context& ctx, uint64_t revision) = 0;
  virtual base::Status startContext(const base::Context& ctx, guiLaunchRequest request) = 0;
  virtual bool Disconnect(std::string_view id) = 0;
  virtual base::Status Handover(const base::Context& ctx, std::string_view id) = 0;

  virtual relaySettings settings() = 0;
  // Under the settings lock: fails with the attempt's end when `attempt` has ended, otherwise
  // saves `settings`, which become the owner's only once saved.
  virtual base::Status saveSettings(const base::Context& attempt,
                                    const relaySettings& settings) = 0;

  // Whether the broker holds a prepared Mobile LAN route for the endpoint type and ID.
  virtual bool pendingMobileLAN(std::string_view endpoint_type, std::string_view computer_id) = 0;
  // The prepared route's request when one waits for a person's start; nothing otherwise.
  virtual std::optional<base::Result<guiLaunchRequest>> preparedHumanLANRequest(
      std::string_view endpoint_type, std::string_view computer_id, base::ByteSpan password) = 0;

  // The session's media with the video window (`files` off) or the files window.
  virtual base::Status showSelectedMedia(const base::Context& ctx, std::string_view id,
                                         bool files) = 0;
  virtual void stopMediaVideo(std::string_view id) = 0;
};

// A received Wormhole invitation as the connect step takes it over.
struct receivedInvitation {
  bool mobile = false;
  std::string routeMode;  // "relay_password_private", or the Companion's search value
  std::string address;    // "host:port"
  std::string id;
  base::SecureBytes password;
  // The invitation's own validity check.
  std::function<base::Status(continuous::WallTime)> valid;
};

// The Wormhole receive of the connect step: a Mobile code as a pending Mobile invitation, any
// other as a pending Companion invitation whose verifier is shown to the person.
class invitationReceiver {
 public:
  virtual ~invitationReceiver() = default;
  virtual base::Result<receivedInvitation> receive(
      const base::Context& ctx, std::string_view code,
      const std::function<void(const std::string&)>& verifier) = 0;
};

// The Magic Wormhole client on `rendezvous` (the client's default when empty).
std::shared_ptr<invitationReceiver> wormholeInvitations(std::string rendezvous = {});

// The GUI manager as the window's owner; `media` may be null (no session has media then).
std::shared_ptr<windowOwner> guiManagerWindowOwner(guiManager& manager,
                                                   std::shared_ptr<OwnerMedia> media);

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_WINDOW_WINDOW_OWNER_H_
