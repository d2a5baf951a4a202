#ifndef COMPANION_E2EE_CMD_TW_LINK_MCP_MCP_RECORDS_H_
#define COMPANION_E2EE_CMD_TW_LINK_MCP_MCP_RECORDS_H_

// The MCP bridge's own parts beside the records it shares with the owner's host
// (mcp_rpc_records.h): what it hands Mobile transfers and the settings its operations share.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/cmd/tw-link/entry.h"
#include "companion-e2ee/cmd/tw-link/owner/mcp_rpc_records.h"
#include "companion-e2ee/linkapi/records.h"
#include "streaming-worker/continuous/clock.h"

namespace twlink {

class linkApplicationSession;
struct mcpRequest;

// The Mobile transfers the bridge hands tool calls to; a bridge without them rejects Mobile
// uploads and fails Mobile downloads.
struct mcpMobileTransfers {
  struct preparedUpload {
    std::string arguments;   // what the target operation is sent instead of the tool's arguments
    std::string local_path;  // the checked local file
  };
  std::function<base::Result<preparedUpload>(const mcpRequest&, std::string_view arguments)>
      prepareUpload;
  // The local summary that replaces the result's `result`, and the resource link to it.
  struct localDownload {
    std::string summary;
    mcpContentItem link;
  };
  std::function<base::Result<localDownload>(const mcpRequest&, const linkapi::Result&)>
      materializeDownload;
  // The upload summary that replaces the result's `result`.
  std::function<base::Result<std::string>(const mcpRequest&, const linkapi::Result&,
                                          const std::string& local_path)>
      materializeUpload;
};

// What the bridge's operations take from their surroundings.
struct mcpBridgeSettings {
  base::RandomSource* random = nullptr;  // the system's secure source when null
  EnvironmentLookup environment;         // the process environment when empty
  std::shared_ptr<continuous::Clock> clock;  // the shared system clock when null
  // The directories of this process's own receive stores for the session, the only places where
  // a `local_path` that a result names is used.
  std::function<std::vector<std::string>(linkApplicationSession&)> receiveStores;
  mcpMobileTransfers mobile;

  base::RandomSource& randomSource() const;
  EnvironmentLookup environmentLookup() const;
  continuous::Clock& continuousClock() const;
  std::vector<std::string> storesOf(linkApplicationSession& session) const;
};

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_MCP_MCP_RECORDS_H_
