#ifndef COMPANION_E2EE_CMD_TW_LINK_GUI_GUI_LAUNCHER_FIXTURE_H_
#define COMPANION_E2EE_CMD_TW_LINK_GUI_GUI_LAUNCHER_FIXTURE_H_

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "companion-e2ee/cmd/tw-link/gui/fake_companion_product_routes.h"
#include "companion-e2ee/cmd/tw-link/gui/fake_link_connect_routine.h"
#include "companion-e2ee/cmd/tw-link/gui/gui_launcher.h"
#include "companion-e2ee/cmd/tw-link/scratch_dir_test_util.h"
#include "companion-e2ee/cmd/tw-link/sessions/fake_canonical_service.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "streaming-worker/continuous/fake_wall_clock.h"

namespace twlink {

// A package directory and a store below a scratch directory, stepped clocks, and the fakes of the
// connect routine and the Companion routes as a launcher's seams.
class LauncherWorld : public ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    package_ = Path("package");
    store_ = Path("store");
    ASSERT_EQ(::mkdir(package_.c_str(), 0700), 0);
  }

  guiLauncherSeams Seams() {
    return {.connect = routine_,
            .companion = routes_,
            .packageRoot = [root = package_] { return root; },
            .clock = clock_,
            .wall = &wall_};
  }

  guiLaunchRequest Request(std::string endpoint) const {
    guiLaunchRequest request;
    request.EndpointType = std::move(endpoint);
    request.ComputerID = "123456789";
    const std::string password = "correct horse";
    request.Password.assign(password.begin(), password.end());
    request.StoreRoot = store_;
    request.Compare = [](const csplinkruntime::ProductComparisonPrompt&) {
      return base::Result<cspjoinruntime::CodeReview>(base::Fail("not asked"));
    };
    return request;
  }

  std::shared_ptr<linkApplicationSession> Application(std::string endpoint, std::string transport) {
    return std::make_shared<linkApplicationSession>(
        linkIdentity{.SessionID = "sess-1",
                     .Endpoint = std::move(endpoint),
                     .Transport = std::move(transport),
                     .ExpiresAt = "2026-03-05T14:00:00Z",
                     .ComparisonCode = "4711"},
        std::make_shared<FakeBoundedService>(), clock_);
  }

  std::string PassphrasePath() const { return store_ + "/mobile-companion-product.passphrase"; }

  std::string package_;
  std::string store_;
  std::shared_ptr<continuous::FakeClock> clock_ = std::make_shared<continuous::FakeClock>();
  continuous::FakeWallClock wall_{continuous::WallTime(std::chrono::seconds(1772715600))};
  std::shared_ptr<FakeLinkConnectRoutine> routine_ = std::make_shared<FakeLinkConnectRoutine>();
  std::shared_ptr<FakeCompanionProductRoutes> routes_ =
      std::make_shared<FakeCompanionProductRoutes>();
};

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_GUI_GUI_LAUNCHER_FIXTURE_H_
