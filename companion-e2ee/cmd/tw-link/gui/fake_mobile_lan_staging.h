#ifndef COMPANION_E2EE_CMD_TW_LINK_GUI_FAKE_MOBILE_LAN_STAGING_H_
#define COMPANION_E2EE_CMD_TW_LINK_GUI_FAKE_MOBILE_LAN_STAGING_H_

#include <atomic>
#include <string>
#include <vector>

#include "companion-e2ee/cmd/tw-link/gui/gui_launcher.h"

namespace twlink {

// Stages every route as the argument list it is given, counting the clean-ups.
class FakeMobileLANStaging final : public mobileLANStaging {
 public:
  explicit FakeMobileLANStaging(std::vector<std::string> args) : args_(std::move(args)) {}
  base::Result<stagedMobileLAN> stageMobileLANArguments(const guiLaunchRequest&) override {
    return stagedMobileLAN{.args = args_, .cleanup = [this] { ++cleanups; }};
  }
  std::atomic<int> cleanups = 0;

 private:
  const std::vector<std::string> args_;
};

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_GUI_FAKE_MOBILE_LAN_STAGING_H_
