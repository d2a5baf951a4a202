#ifndef COMPANION_E2EE_CMD_TW_LINK_OWNER_MCP_RPC_RECORDS_H_
#define COMPANION_E2EE_CMD_TW_LINK_OWNER_MCP_RPC_RECORDS_H_

// The JSON-RPC and MCP records that both MCP servers of the link program write and read (the
// owner's host on agent streams and the tool bridge on one session), what they say of themselves,
// and their one writer: sorted members, and <, >, &, U+2028 and U+2029 escaped, so that no answer
// line can be taken for markup or split by a line separator. The host's own records follow.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/jsonrecord/record.h"
#include "base/jsonrecord/tree.h"

namespace twlink {

inline constexpr std::string_view kMcpProtocolVersion = "2025-06-18";
inline constexpr std::string_view kMcpServerName = "Tarnwick Link";
// What `initialize` tells an agent of the system; the host adds what it says of several targets.
extern const std::string_view kMcpInstructions;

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

// The encoded error answer; an empty `id` is written as null.
std::string applicationRPCError(std::string_view id, int64_t code, std::string_view message);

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

// A message that expects no answer.
struct mcpRPCNotification {
  std::string jsonrpc = "2.0";
  std::string method;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("jsonrpc", &mcpRPCNotification::jsonrpc),
      jsonrecord::Member("method", &mcpRPCNotification::method),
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

// The bridge's tools never change during its one session ({}); the host's change with its
// assignments ({"listChanged":true}).
struct mcpToolsCapability {
  bool listChanged = false;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("listChanged", &mcpToolsCapability::listChanged, jsonrecord::kOmitEmpty),
  };
};

struct mcpCapabilities {
  mcpToolsCapability tools;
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

// One entry of a tool list as it is written. The input schema is an open JSON Schema document:
// whatever it holds is kept.
struct mcpToolEntry {
  std::string name;
  std::string description;
  jsonrecord::Raw inputSchema;  // left out when absent
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("name", &mcpToolEntry::name),
      jsonrecord::Member("description", &mcpToolEntry::description),
      jsonrecord::Member("inputSchema", &mcpToolEntry::inputSchema, jsonrecord::kOmitEmpty),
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

// The pieces of JSON Schema that the host's own tools declare: an object of named properties,
// each a string with an optional bound or pattern.
struct mcpSchemaProperty {
  std::string type;
  int64_t maxLength = 0;
  std::string pattern;
  std::string description;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("type", &mcpSchemaProperty::type),
      jsonrecord::Member("maxLength", &mcpSchemaProperty::maxLength, jsonrecord::kOmitEmpty),
      jsonrecord::Member("pattern", &mcpSchemaProperty::pattern, jsonrecord::kOmitEmpty),
      jsonrecord::Member("description", &mcpSchemaProperty::description, jsonrecord::kOmitEmpty),
  };
};

struct mcpObjectSchema {
  std::string type = "object";
  std::map<std::string, mcpSchemaProperty> properties;
  bool additionalProperties = false;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("type", &mcpObjectSchema::type),
      jsonrecord::Member("properties", &mcpObjectSchema::properties),
      jsonrecord::Member("additionalProperties", &mcpObjectSchema::additionalProperties),
  };
};

// The input schema of `link_request_target`: its two optional properties, in the order a map of
// them would list them.
struct agentRequestTargetSchema {
  struct Properties {
    mcpSchemaProperty agent_name;
    mcpSchemaProperty hint;
    static constexpr jsonrecord::Members kMembers{
        jsonrecord::Member("agent_name", &Properties::agent_name),
        jsonrecord::Member("hint", &Properties::hint),
    };
  };
  std::string type = "object";
  Properties properties;
  bool additionalProperties = false;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("type", &agentRequestTargetSchema::type),
      jsonrecord::Member("properties", &agentRequestTargetSchema::properties),
      jsonrecord::Member("additionalProperties", &agentRequestTargetSchema::additionalProperties),
  };
};

// The host's records: the arguments of its two local tools, and what they answer.

struct agentLocalToolArguments {
  std::string hint;
  std::string agent_name;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("hint", &agentLocalToolArguments::hint),
      jsonrecord::Member("agent_name", &agentLocalToolArguments::agent_name),
  };
};

// The params of a tools/call that the host answers itself, when they have this shape.
struct agentLocalToolCall {
  std::string name;
  agentLocalToolArguments arguments;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("name", &agentLocalToolCall::name),
      jsonrecord::Member("arguments", &agentLocalToolCall::arguments),
  };
};

// One target that an agent holds.
struct agentTargetEntry {
  std::string state = "connected";
  std::string target_ref;
  std::string target;  // its label
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("state", &agentTargetEntry::state),
      jsonrecord::Member("target_ref", &agentTargetEntry::target_ref),
      jsonrecord::Member("target", &agentTargetEntry::target),
  };
};

// The structured content of link_list_targets.
struct agentTargetList {
  std::vector<agentTargetEntry> targets;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("targets", &agentTargetList::targets),
  };
};

// The structured content of link_request_target.
struct agentTargetAssignment {
  std::string target_ref;
  std::string target;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("target_ref", &agentTargetAssignment::target_ref),
      jsonrecord::Member("target", &agentTargetAssignment::target),
  };
};

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_OWNER_MCP_RPC_RECORDS_H_
