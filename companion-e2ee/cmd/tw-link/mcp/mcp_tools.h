#ifndef COMPANION_E2EE_CMD_TW_LINK_MCP_MCP_TOOLS_H_
#define COMPANION_E2EE_CMD_TW_LINK_MCP_MCP_TOOLS_H_

// The MCP tools one link session offers: one per canonical operation of its discovery, in
// discovery and catalog order, each with the operation's input schema made self-contained (the
// definitions it references copied under its own `$defs`) and cleaned of read-only members, which
// an agent must neither send nor be asked for. Built anew for every request.

#include <string>
#include <string_view>
#include <vector>

#include "base/jsonrecord/tree.h"
#include "base/result.h"
#include "companion-e2ee/agentapi/documents.h"
#include "companion-e2ee/cmd/tw-link/owner/mcp_rpc_records.h"
#include "companion-e2ee/cmd/tw-link/sessions/application_session.h"

namespace twlink {

struct mcpTool {
  std::string name;
  std::string description;
  jsonrecord::Tree inputSchema;
};

// The tool list, or the error of the session's discovery; catalogs that cannot be read are passed
// over.
base::Result<std::vector<mcpTool>> applicationTools(linkApplicationSession& session);

// The list as the "tools" array of a tools/list result.
jsonrecord::Tree mcpToolsTree(const std::vector<mcpTool>& tools);

// The input schema `name` of `document`, with its referenced definitions; {"type":"object"}
// when the document holds no object under that name.
jsonrecord::Tree resolvedMCPInputSchema(const agentapi::CatalogDocument& document,
                                        std::string_view name);

// Drops every property marked "readOnly": true (and its name from `required`) and every
// `readOnly` member, at any depth.
void removeReadOnlyInputFields(jsonrecord::Tree& value);

jsonrecord::Tree mcpMobileUploadInputSchema();

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_MCP_MCP_TOOLS_H_
