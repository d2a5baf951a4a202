#ifndef COMPANION_E2EE_CMD_TW_LINK_GUI_FAKE_COMPANION_PRODUCT_ROUTES_H_
#define COMPANION_E2EE_CMD_TW_LINK_GUI_FAKE_COMPANION_PRODUCT_ROUTES_H_

#include <mutex>
#include <string>
#include <vector>

#include "companion-e2ee/cmd/tw-link/gui/fake_connection_script.h"
#include "companion-e2ee/cmd/tw-link/gui/gui_launcher.h"

namespace twlink {

// The three Companion routes, scripted alike; `Routes` names the one each run took.
class FakeCompanionProductRoutes final : public companionProductRoutes, public fakeConnections {
 public:
  struct Seen {
    std::string route;  // "lan", "invitation" or "access"
    std::string address;
    std::string computerID;
    std::string accessCode;
    std::string passphrase;
    std::string agentDisplayName;
    bool compare = false;
    bool recovery = false;
    size_t checks = 0;
  };
  std::vector<Seen> Routes();

  base::Status connectProductByLAN(const base::Context& ctx,
                                   const twlinkproducts::productRouteRequest& request) override;
  base::Status connectProductByInvitation(
      const base::Context& ctx, const twlinkproducts::productRouteRequest& request) override;
  base::Status connectProductByAccess(const base::Context& ctx,
                                      const twlinkproducts::productRouteRequest& request) override;

 private:
  base::Status connect(const base::Context& ctx, std::string route,
                       const twlinkproducts::productRouteRequest& request);
  std::mutex mu_;
  std::vector<Seen> seen_;
};

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_GUI_FAKE_COMPANION_PRODUCT_ROUTES_H_
