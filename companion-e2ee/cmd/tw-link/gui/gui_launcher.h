#ifndef COMPANION_E2EE_CMD_TW_LINK_GUI_GUI_LAUNCHER_H_
#define COMPANION_E2EE_CMD_TW_LINK_GUI_GUI_LAUNCHER_H_

// The owner's default launcher: one connection task per start, the command line's connect routine
// for a Mobile target within 45 s, the Companion product connection within 240 s, both on the
// continuous clock. The task lives as long as its connection; a start that failed or timed out
// leaves it running until the registry cancels the context it runs under.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/job_runner.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/cmd/tw-link/gui/link_connect_routine.h"
#include "companion-e2ee/cmd/tw-link/products/product_routes.h"
#include "companion-e2ee/cmd/tw-link/sessions/gui_launch_request.h"
#include "companion-e2ee/cmd/tw-link/sessions/session_registry.h"
#include "streaming-worker/continuous/clock.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace twlink {

inline const base::Error& ErrLANRouteDescriptor =
    base::Sentinel("LAN route requires its prepared Mobile descriptor");
inline const base::Error& ErrComputerIDRequired =
    base::Sentinel("native Link currently requires a Computer ID");
inline const base::Error& ErrMobileInvitationRoute =
    base::Sentinel("Mobile invitation route unavailable");
inline const base::Error& ErrCompanionComparison =
    base::Sentinel("Companion security-code comparison unavailable");
inline const base::Error& ErrLinkConnectionTimedOut = base::Sentinel("Link connection timed out");
inline const base::Error& ErrCompanionConnectionTimedOut =
    base::Sentinel("Companion connection timed out");
inline const base::Error& ErrInvalidApplicationSession =
    base::Sentinel("Link runtime returned an invalid application session");
inline const base::Error& ErrCompanionApplicationSession =
    base::Sentinel("Companion application session unavailable");
// Until the connection engine is plugged in, and until prepared LAN routes are staged.
inline const base::Error& ErrConnectRoutineUnavailable =
    base::Sentinel("Link connect routine unavailable");
inline const base::Error& ErrLANStagingUnavailable =
    base::Sentinel("prepared Mobile LAN staging unavailable");

inline constexpr std::chrono::seconds kMobileLaunchBound{45};
inline constexpr std::chrono::seconds kCompanionLaunchBound{240};
inline constexpr size_t kLocalSessionIDBytes = 15;
inline constexpr std::string_view kCompanionAgentName = "Tarnwick Link";

// A prepared Mobile LAN route staged for the connect routine: its whole argument list, and what
// removes the staged files once the connection has ended.
struct stagedMobileLAN {
  std::vector<std::string> args;
  std::function<void()> cleanup;
};
class mobileLANStaging {
 public:
  virtual ~mobileLANStaging() = default;
  virtual base::Result<stagedMobileLAN> stageMobileLANArguments(
      const guiLaunchRequest& request) = 0;
};

// The Companion product routes, by LAN address, invitation relay or Registry ID.
class companionProductRoutes {
 public:
  virtual ~companionProductRoutes() = default;
  virtual base::Status connectProductByLAN(const base::Context& ctx,
                                           const twlinkproducts::productRouteRequest& request) = 0;
  virtual base::Status connectProductByInvitation(
      const base::Context& ctx, const twlinkproducts::productRouteRequest& request) = 0;
  virtual base::Status connectProductByAccess(
      const base::Context& ctx, const twlinkproducts::productRouteRequest& request) = 0;
};
// The routes of twlinkproducts.
std::shared_ptr<companionProductRoutes> productRoutes();

struct guiLauncherSeams {
  // The connection engine's routine; Mobile starts fail without it.
  std::shared_ptr<linkConnectRoutine> connect;
  // Prepared LAN starts fail without it.
  std::shared_ptr<mobileLANStaging> lanStaging;
  // productRoutes() when null.
  std::shared_ptr<companionProductRoutes> companion;
  // The package root, empty when it cannot be determined; the running program's when null.
  std::function<std::string()> packageRoot;
  std::shared_ptr<continuous::Clock> clock = continuous::SystemClock();
  continuous::WallClock* wall = &continuous::SystemWallClock();
  base::RandomSource* random = &base::SystemRandom();
};

class guiLauncher {
 public:
  explicit guiLauncher(guiLauncherSeams seams);
  // Ends the contexts of the connection tasks still running and joins them.
  ~guiLauncher();
  guiLauncher(const guiLauncher&) = delete;
  guiLauncher& operator=(const guiLauncher&) = delete;

  base::Result<std::shared_ptr<guiSession>> launchLinkRuntime(const base::Context& ctx,
                                                              const guiLaunchRequest& request);
  base::Result<std::shared_ptr<guiSession>> launchDirectCompanionRuntime(
      const base::Context& ctx, const guiLaunchRequest& request);

 private:
  base::Result<std::shared_ptr<guiSession>> launchMobile(const base::Context& ctx,
                                                         const guiLaunchRequest& request,
                                                         std::vector<std::string> args,
                                                         std::function<void()> cleanup);
  base::Result<std::vector<std::string>> mobileArguments(const guiLaunchRequest& request,
                                                         std::function<void()>& cleanup);
  base::Result<std::shared_ptr<guiSession>> sessionFor(
      const guiLaunchRequest& request, const std::shared_ptr<linkApplicationSession>& application,
      std::shared_ptr<sessionEnd> done, bool comparison_code);

  const guiLauncherSeams seams_;
  // Declared last: destroyed first, it joins the tasks before what they use goes.
  base::JobRunner runner_{base::Context::Background()};
};

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_GUI_GUI_LAUNCHER_H_
