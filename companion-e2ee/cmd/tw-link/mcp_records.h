#ifndef COMPANION_E2EE_CMD_TW_LINK_MCP_RECORDS_H_
#define COMPANION_E2EE_CMD_TW_LINK_MCP_RECORDS_H_

// The records the MCP bridge reads and writes, the settings its operations share, and its one
// writer: sorted members, and <, >, &, U+2028 and U+2029 escaped, so that no answer line can be
// taken for markup or split by a line separator.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/jsonrecord/record.h"
#include "base/jsonrecord/tree.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/linkapi/records.h"
#include "companion-e2ee/cmd/tw-link/entry.h"
#include "streaming-worker/continuous/clock.h"

namespace twlink {

class linkApplicationSession;
struct mcpRequest;

// Members of every object in ascending order (verbatim nodes kept as they are), then the
// conventional writer.
std::string mcpEncode(const jsonrecord::Tree& tree);
template <jsonrecord::Record T>
std::string mcpWrite(const T& record) {
  return mcpEncode(jsonrecord::ToTree(record));
}

struct applicationRPCRequest {
  std::string jsonrpc;
  jsonrecord::Verbatim id;
  std::string method;
  jsonrecord::Verbatim params;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("jsonrpc", &applicationRPCRequest::jsonrpc),
      jsonrecord::Member("id", &applicationRPCRequest::id),
      jsonrecord::Member("method", &applicationRPCRequest::method),
      jsonrecord::Member("params", &applicationRPCRequest::params),
  };
};

struct mcpToolCallParams {
  std::string name;
  jsonrecord::Verbatim arguments;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("name", &mcpToolCallParams::name),
      jsonrecord::Member("arguments", &mcpToolCallParams::arguments),
  };
};

struct mcpRPCErrorBody {
  int64_t code = 0;
  std::string message;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("code", &mcpRPCErrorBody::code),
      jsonrecord::Member("message", &mcpRPCErrorBody::message),
  };
};

struct mcpRPCError {
  std::string jsonrpc = "2.0";
  jsonrecord::Verbatim id;  // written as null when empty
  mcpRPCErrorBody error;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("jsonrpc", &mcpRPCError::jsonrpc),
      jsonrecord::Member("id", &mcpRPCError::id),
      jsonrecord::Member("error", &mcpRPCError::error),
  };
};

struct mcpRPCAnswer {
  std::string jsonrpc = "2.0";
  jsonrecord::Verbatim id;
  jsonrecord::Raw result;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("jsonrpc", &mcpRPCAnswer::jsonrpc),
      jsonrecord::Member("id", &mcpRPCAnswer::id),
      jsonrecord::Member("result", &mcpRPCAnswer::result),
  };
};

struct mcpServerInfo {
  std::string name;
  std::string version;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("name", &mcpServerInfo::name),
      jsonrecord::Member("version", &mcpServerInfo::version),
  };
};

struct mcpCapabilities {
  jsonrecord::Raw tools{"{}"};
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("tools", &mcpCapabilities::tools),
  };
};

struct mcpInitializeResult {
  std::string protocolVersion;
  mcpCapabilities capabilities;
  mcpServerInfo serverInfo;
  std::string instructions;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("protocolVersion", &mcpInitializeResult::protocolVersion),
      jsonrecord::Member("capabilities", &mcpInitializeResult::capabilities),
      jsonrecord::Member("serverInfo", &mcpInitializeResult::serverInfo),
      jsonrecord::Member("instructions", &mcpInitializeResult::instructions),
  };
};

struct mcpToolsResult {
  jsonrecord::Raw tools;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("tools", &mcpToolsResult::tools),
  };
};

// One content item, its kind by `type`; the members a kind does not use stay empty and out.
struct mcpContentItem {
  std::string type;
  std::string text;
  std::string data;
  std::string mimeType;
  std::string uri;
  std::string name;
  std::optional<int64_t> size;
  std::string description;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("type", &mcpContentItem::type),
      jsonrecord::Member("text", &mcpContentItem::text, jsonrecord::kOmitEmpty),
      jsonrecord::Member("data", &mcpContentItem::data, jsonrecord::kOmitEmpty),
      jsonrecord::Member("mimeType", &mcpContentItem::mimeType, jsonrecord::kOmitEmpty),
      jsonrecord::Member("uri", &mcpContentItem::uri, jsonrecord::kOmitEmpty),
      jsonrecord::Member("name", &mcpContentItem::name, jsonrecord::kOmitEmpty),
      jsonrecord::Member("size", &mcpContentItem::size, jsonrecord::kOmitEmpty),
      jsonrecord::Member("description", &mcpContentItem::description, jsonrecord::kOmitEmpty),
  };
};

mcpContentItem mcpTextItem(std::string text);
mcpContentItem mcpImageItem(base::ByteSpan bytes, std::string media_type);

struct mcpToolResult {
  std::vector<mcpContentItem> content;
  bool isError = false;
  jsonrecord::Raw structuredContent;  // left out when empty
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("content", &mcpToolResult::content),
      jsonrecord::Member("isError", &mcpToolResult::isError),
      jsonrecord::Member("structuredContent", &mcpToolResult::structuredContent,
                         jsonrecord::kOmitEmpty),
  };
};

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

#endif  // COMPANION_E2EE_CMD_TW_LINK_MCP_RECORDS_H_
