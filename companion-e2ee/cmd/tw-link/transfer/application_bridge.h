#ifndef COMPANION_E2EE_CMD_TW_LINK_TRANSFER_APPLICATION_BRIDGE_H_
#define COMPANION_E2EE_CMD_TW_LINK_TRANSFER_APPLICATION_BRIDGE_H_

// What the owner's broker runs on an application session: the MCP tool bridge with its Mobile
// transfers, and the capture routine.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "companion-e2ee/cmd/tw-link/mcp/mcp_bridge.h"
#include "companion-e2ee/cmd/tw-link/owner/owner_session.h"

namespace twlink {

// The receive stores of the Companion product session that the session's Companion calls reach
// (selectedProductCompanion): none for a Mobile or descriptor link, nor for a Mobile-mediated
// service while its Companion calls go through the Mobile.
std::vector<std::string> productReceiveStores(linkApplicationSession& session);

class linkApplicationBridge final : public OwnerApplicationBridge {
 public:
  // The settings' Mobile transfers are this library's, and unless the settings name other receive
  // stores, a result's `local_path` is used only inside productReceiveStores.
  explicit linkApplicationBridge(mcpBridgeSettings settings);

  base::Result<std::string> executeApplicationMCP(const base::Context& ctx,
                                                  OwnerApplicationSession* session,
                                                  std::string_view payload) override;
  base::Result<std::string> applicationToolsJSON(OwnerApplicationSession* session) override;
  base::Status captureWithApplication(OwnerApplicationSession* session, std::string_view target,
                                      std::string_view format, std::string_view output,
                                      base::Writer& out) override;

 private:
  const std::shared_ptr<continuous::Clock> clock_;
  mcpApplicationBridge mcp_;
};

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_TRANSFER_APPLICATION_BRIDGE_H_
