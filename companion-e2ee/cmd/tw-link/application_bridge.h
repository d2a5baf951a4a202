#ifndef COMPANION_E2EE_CMD_TW_LINK_APPLICATION_BRIDGE_H_
#define COMPANION_E2EE_CMD_TW_LINK_APPLICATION_BRIDGE_H_

// What the owner's broker runs on an application session: the MCP tool bridge with its Mobile
// transfers, and the capture routine.

#include <memory>
#include <string_view>

#include "companion-e2ee/cmd/tw-link/mcp_bridge.h"
#include "companion-e2ee/cmd/tw-link/owner_session.h"

namespace twlink {

class linkApplicationBridge final : public OwnerApplicationBridge {
 public:
  // The settings' Mobile transfers are this library's.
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

#endif  // COMPANION_E2EE_CMD_TW_LINK_APPLICATION_BRIDGE_H_
