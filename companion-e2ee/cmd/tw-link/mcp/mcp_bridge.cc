#include "companion-e2ee/cmd/tw-link/mcp/mcp_bridge.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "base/encoding.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cmd/tw-link/mcp/mcp_artifacts.h"
#include "companion-e2ee/cmd/tw-link/mcp/mcp_tools.h"
#include "companion-e2ee/cmd/tw-link/owner/gui_token.h"
#include "companion-e2ee/cmd/tw-link/version.h"

namespace twlink {

namespace {

using jsonrecord::Tree;

constexpr std::chrono::seconds kKeyedTimeout{300};
const std::set<std::string_view> kLongWaits = {"context_events", "operation_wait",
                                               "companion_exec_read", "mobile_observe_wait",
                                               "companion_desktop_wait"};

std::string answer(const jsonrecord::Verbatim& id, std::string result) {
  return mcpWrite(mcpRPCAnswer{.id = id, .result = {std::move(result)}});
}

std::string toolFailure(const jsonrecord::Verbatim& id, std::string text) {
  mcpToolResult result{.content = {mcpTextItem(std::move(text))}, .isError = true};
  return answer(id, mcpWrite(result));
}

// The result that replaces a completed one whose local step failed: the target may have acted.
linkapi::Result materializationFailed(const linkapi::Result& result, std::string message) {
  linkapi::Result failed{.request_id = result.request_id,
                         .state = std::string(linkapi::kStateFailed)};
  failed.error = linkapi::APIError{.code = "TRANSFER_MATERIALIZATION_FAILED",
                                   .message = std::move(message),
                                   .retryable = false,
                                   .effect = std::string(linkapi::kEffectUnknown)};
  return failed;
}

struct toolCall {
  const mcpRequest& request;
  const jsonrecord::Verbatim& id;
  std::string name;
  std::string arguments;
  std::string upload_path;
  std::optional<mcpContentItem> download_link;
  // The Companion download's file, once it is in the private directory; a path the result names
  // anywhere else gets no link.
  std::optional<mcpDownloadResult> adopted;
};

linkapi::Result sendToolCall(toolCall& tool, const agentapi::Operation& operation,
                             std::string request_id) {
  const bool keyed = operation.effect != "read_only" && operation.effect != "observation";
  linkapi::Call call{.request_id = std::move(request_id), .operation = tool.name};
  call.arguments.text = tool.arguments;
  if (keyed) {
    call.idempotency_key = mcpIdempotencyKey(tool.request.session.Identity().SessionID,
                                             tool.id.text, tool.name, tool.arguments);
  }
  if (keyed || kLongWaits.contains(tool.name)) {
    return tool.request.session.CallWithTimeout(tool.request.ctx, call, kKeyedTimeout);
  }
  return tool.request.session.Call(tool.request.ctx, call);
}

// Steps on a completed Mobile transfer: the local side of the file.
linkapi::Result finishMobileTransfer(toolCall& tool, linkapi::Result result) {
  if (result.state != linkapi::kStateCompleted) return result;
  const mcpMobileTransfers& mobile = tool.request.settings.mobile;
  if (tool.name == "mobile_transfer_download_from_target") {
    auto local = mobile.materializeDownload
                     ? mobile.materializeDownload(tool.request, result)
                     : base::Result<mcpMobileTransfers::localDownload>(
                           base::Fail("mobile transfer unavailable"));
    if (!local) return materializationFailed(result, local.error().Message());
    result.result.text = local->summary;
    tool.download_link = local->link;
  } else if (tool.name == "mobile_transfer_upload_to_target") {
    auto summary = mobile.materializeUpload
                       ? mobile.materializeUpload(tool.request, result, tool.upload_path)
                       : base::Result<std::string>(base::Fail("mobile upload unavailable"));
    if (!summary) return materializationFailed(result, summary.error().Message());
    result.result.text = *summary;
  }
  return result;
}

// The items after the canonical text, for a completed result.
void appendResultItems(toolCall& tool, linkapi::Result& result,
                       std::vector<mcpContentItem>& content) {
  if (tool.name == "mobile_camera_capture" || tool.name == "companion_desktop_capture") {
    auto image = readMCPImageArtifact(tool.request, result.result.text);
    if (image) {
      content.push_back(mcpImageItem(image->first, image->second));
    } else {
      content.push_back(mcpTextItem(
          "Original image remains available by artifact ID, but inline image delivery failed: " +
          image.error().Message()));
    }
  } else if (tool.name == "companion_transfer_download") {
    if (tool.adopted) {
      if (std::optional<mcpContentItem> link = mcpDownloadedFileResource(*tool.adopted)) {
        content.push_back(std::move(*link));
      }
    }
  } else if (tool.name == "mobile_transfer_download_from_target") {
    if (tool.download_link) content.push_back(*tool.download_link);
  } else if (tool.name == "companion_exec_run") {
    mcpExecArtifacts outputs = downloadMCPExecArtifacts(tool.request, result.result.text);
    for (mcpContentItem& link : outputs.links) content.push_back(std::move(link));
    for (std::string& note : outputs.notes) content.push_back(mcpTextItem(std::move(note)));
  }
}

// A Companion download's file leaves its receive store, which goes with the session, for the
// private directory; the result then names it there.
void adoptCompanionDownload(toolCall& tool, linkapi::Result& result) {
  if (tool.name != "companion_transfer_download" || result.state != linkapi::kStateCompleted) {
    return;
  }
  mcpDownloadResult download;
  if (!jsonrecord::ReadLenient(result.result.text, download)) return;
  if (!adoptMCPDownload(tool.request, download)) return;
  tool.adopted = download;
  base::Result<Tree> object = jsonrecord::ParseFirstValue(result.result.text);
  if (!object || !object->is_object()) return;
  // The lenient read took the member in any letter case; the rewritten result names it once.
  for (auto it = object->begin(); it != object->end();) {
    std::string key = it.key();
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    it = key == "local_path" ? object->erase(it) : std::next(it);
  }
  (*object)["local_path"] = download.local_path;
  result.result.text = mcpEncode(*object);
}

base::Result<std::string> completeToolCall(toolCall& tool, const agentapi::Operation& operation) {
  base::Result<std::string> token = guiRandomToken(18, tool.request.settings.randomSource());
  if (!token) return base::Fail(token.error());
  linkapi::Result result = sendToolCall(tool, operation, "mcp-" + *token);
  result = finishMobileTransfer(tool, std::move(result));
  adoptCompanionDownload(tool, result);

  const std::optional<std::string> text = jsonrecord::WriteUnaltered(result);
  base::Result<Tree> object = text ? jsonrecord::ParseFirstValue(*text)
                                   : base::Result<Tree>(base::Fail("unencodable"));
  if (!object || !object->is_object()) return base::Fail("canonical result encoding failed");
  const Tree* state = jsonrecord::FindFolded(*object, "state");
  mcpToolResult out;
  out.isError = state != nullptr && state->is_string() && *state == linkapi::kStateFailed;
  out.content.push_back(mcpTextItem(*text));
  if (result.state == linkapi::kStateCompleted) appendResultItems(tool, result, out.content);
  out.structuredContent.text = jsonrecord::Encode(*object);
  return answer(tool.id, mcpWrite(out));
}

base::Result<std::string> callTool(const mcpRequest& request, const applicationRPCRequest& rpc) {
  mcpToolCallParams params;
  if (!jsonrecord::ReadLenient(rpc.params.text, params) || params.name.empty()) {
    return applicationRPCError(rpc.id.text, -32602, "invalid tool arguments");
  }
  base::Result<agentapi::Operation> operation = applicationOperation(request.session, params.name);
  if (!operation) return applicationRPCError(rpc.id.text, -32602, "unknown tool");
  toolCall tool{request, rpc.id, params.name, params.arguments.text};

  if (tool.name == "artifact_read" && mcpWholeArtifactRequest(tool.arguments)) {
    base::Result<mcpMaterializedArtifact> artifact = materializeMCPArtifact(request, tool.arguments);
    if (!artifact) {
      return toolFailure(rpc.id, "Artifact materialization failed: " + artifact.error().Message());
    }
    mcpToolResult out{.content = std::move(artifact->items), .isError = false};
    out.structuredContent.text = mcpWrite(artifact->summary);
    return answer(rpc.id, mcpWrite(out));
  }
  if (tool.name == "mobile_transfer_upload_to_target") {
    const mcpMobileTransfers& mobile = request.settings.mobile;
    auto prepared = mobile.prepareUpload
                        ? mobile.prepareUpload(request, tool.arguments)
                        : base::Result<mcpMobileTransfers::preparedUpload>(
                              base::Fail("mobile upload unavailable"));
    if (!prepared) {
      return toolFailure(rpc.id, "Mobile upload rejected: " + prepared.error().Message());
    }
    tool.arguments = std::move(prepared->arguments);
    tool.upload_path = std::move(prepared->local_path);
  }
  return completeToolCall(tool, *operation);
}

}  // namespace

std::string mcpIdempotencyKey(std::string_view session_id, std::string_view id,
                              std::string_view tool, std::string_view arguments) {
  primitives::Sha256Hasher hasher;
  const uint8_t zero = 0;
  hasher.Update(base::AsBytes("Tarnwick MCP call v1"));
  for (std::string_view part : {session_id, id, tool}) {
    hasher.Update(base::ByteSpan(&zero, 1));
    hasher.Update(base::AsBytes(part));
  }
  hasher.Update(base::ByteSpan(&zero, 1));
  hasher.Update(base::AsBytes(arguments));
  return "mcp-idem-" + base::HexEncode(hasher.Final());
}

base::Result<agentapi::Operation> applicationOperation(linkApplicationSession& session,
                                                       std::string_view name) {
  TW_ASSIGN_OR_RETURN(agentapi::Discovery discovery, session.Discovery());
  for (const agentapi::CatalogIndex& index : discovery.catalogs) {
    if (std::find(index.operations.begin(), index.operations.end(), name) ==
        index.operations.end()) {
      continue;
    }
    base::Result<agentapi::CatalogDocument> document = session.Catalog(index.id);
    if (!document) continue;
    for (const agentapi::Operation& operation : document->operations) {
      if (operation.name == name) return operation;
    }
  }
  return base::Fail("operation unavailable");
}

base::Result<std::string> executeApplicationMCP(const base::Context& ctx,
                                                linkApplicationSession* session,
                                                std::string_view line,
                                                const mcpBridgeSettings& settings) {
  if (session == nullptr) return base::Fail("Link application session unavailable");
  applicationRPCRequest rpc;
  if (!jsonrecord::ReadLenient(line, rpc) || rpc.jsonrpc != "2.0" || rpc.id.empty()) {
    return applicationRPCError("", -32600, "invalid request");
  }
  if (rpc.method == "initialize") {
    mcpInitializeResult result{.protocolVersion = std::string(kMcpProtocolVersion),
                               .serverInfo = {.name = std::string(kMcpServerName),
                                              .version = BuildIdentity().Version},
                               .instructions = std::string(kMcpInstructions)};
    return answer(rpc.id, mcpWrite(result));
  }
  if (rpc.method == "tools/list") {
    base::Result<std::vector<mcpTool>> tools = applicationTools(*session);
    if (!tools) return applicationRPCError(rpc.id.text, -32603, "tool discovery failed");
    return answer(rpc.id, mcpWrite(mcpToolsResult{.tools = {mcpEncode(mcpToolsTree(*tools))}}));
  }
  if (rpc.method != "tools/call") return applicationRPCError(rpc.id.text, -32601, "method not found");
  const mcpRequest request{ctx, *session, settings};
  return callTool(request, rpc);
}

base::Result<std::string> mcpApplicationBridge::executeApplicationMCP(
    const base::Context& ctx, OwnerApplicationSession* session, std::string_view payload) {
  return twlink::executeApplicationMCP(ctx, dynamic_cast<linkApplicationSession*>(session),
                                       payload, settings_);
}

base::Result<std::string> mcpApplicationBridge::applicationToolsJSON(
    OwnerApplicationSession* session) {
  auto* link = dynamic_cast<linkApplicationSession*>(session);
  if (link == nullptr) return base::Fail("Link application session unavailable");
  TW_ASSIGN_OR_RETURN(std::vector<mcpTool> tools, applicationTools(*link));
  return mcpEncode(mcpToolsTree(tools));
}

base::Status mcpApplicationBridge::captureWithApplication(OwnerApplicationSession*,
                                                          std::string_view, std::string_view,
                                                          std::string_view, base::Writer&) {
  return base::Fail("Link application session unavailable");
}

// The settings' defaults.

base::RandomSource& mcpBridgeSettings::randomSource() const {
  return random != nullptr ? *random : base::SystemRandom();
}

EnvironmentLookup mcpBridgeSettings::environmentLookup() const {
  return environment ? environment : ProcessEnvironment();
}

continuous::Clock& mcpBridgeSettings::continuousClock() const {
  return clock ? *clock : *continuous::SystemClock();
}

std::vector<std::string> mcpBridgeSettings::storesOf(linkApplicationSession& session) const {
  return receiveStores ? receiveStores(session) : std::vector<std::string>{};
}

}  // namespace twlink
