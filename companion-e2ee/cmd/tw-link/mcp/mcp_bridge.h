#ifndef COMPANION_E2EE_CMD_TW_LINK_MCP_MCP_BRIDGE_H_
#define COMPANION_E2EE_CMD_TW_LINK_MCP_MCP_BRIDGE_H_

// The MCP tool bridge: one JSON-RPC request for one link session becomes that session's
// canonical call, and the canonical result an MCP tool result. Nothing is kept between requests;
// a retried request with the same id and arguments carries the same idempotency key.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/agentapi/registry.h"
#include "companion-e2ee/cmd/tw-link/mcp/mcp_records.h"
#include "companion-e2ee/cmd/tw-link/owner/agent_targets.h"
#include "companion-e2ee/cmd/tw-link/owner/owner_session.h"
#include "companion-e2ee/cmd/tw-link/sessions/application_session.h"

namespace twlink {

// The answer line to `line`, or an error when no answer object can be made (the caller answers
// -32603 with its text).
base::Result<std::string> executeApplicationMCP(const base::Context& ctx,
                                                linkApplicationSession* session,
                                                std::string_view line,
                                                const mcpBridgeSettings& settings = {});

// The catalog operation the session's discovery offers under `name` (compared exactly).
base::Result<agentapi::Operation> applicationOperation(linkApplicationSession& session,
                                                       std::string_view name);

// "mcp-idem-" and the SHA-256 of the label, the session, the id text, the tool and the arguments.
std::string mcpIdempotencyKey(std::string_view session_id, std::string_view id,
                              std::string_view tool, std::string_view arguments);

// The bridge as the broker reaches it. Capture is not served here.
class mcpApplicationBridge : public OwnerApplicationBridge {
 public:
  explicit mcpApplicationBridge(mcpBridgeSettings settings) : settings_(std::move(settings)) {}
  base::Result<std::string> executeApplicationMCP(const base::Context& ctx,
                                                  OwnerApplicationSession* session,
                                                  std::string_view payload) override;
  base::Result<std::string> applicationToolsJSON(OwnerApplicationSession* session) override;
  base::Status captureWithApplication(OwnerApplicationSession* session, std::string_view target,
                                      std::string_view format, std::string_view output,
                                      base::Writer& out) override;

 private:
  const mcpBridgeSettings settings_;
};

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_MCP_MCP_BRIDGE_H_
