// The owner's MCP server on an agent stream: the broker answers the handshake, the tool list
// and its two local tools itself and routes every other message to a session assigned to this
// agent through its references.

#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <set>
#include <thread>

#include "base/jsonrecord/record.h"
#include "base/jsonrecord/tree.h"
#include "companion-e2ee/cmd/tw-link/owner/agent_broker.h"
#include "companion-e2ee/cmd/tw-link/owner/agent_targets.h"
#include "companion-e2ee/cmd/tw-link/owner/gui_token.h"
#include "companion-e2ee/cmd/tw-link/owner/mcp_rpc_records.h"
#include "companion-e2ee/cmd/tw-link/owner/terminal_delivery.h"
#include "companion-e2ee/cmd/tw-link/owner/waiter_pipe.h"
#include "companion-e2ee/cmd/tw-link/text_trim.h"

namespace twlink {
namespace {

using jsonrecord::Tree;

constexpr int64_t kTargetUnusable = -32001;
constexpr int64_t kExecutionFailed = -32603;
constexpr std::string_view kListTargets = "link_list_targets";
constexpr std::string_view kRequestTarget = "link_request_target";
constexpr std::string_view kAssignedOnly =
    " Available only on a target assigned to this agent; target_ref selects it when needed.";

template <typename Schema>
mcpToolEntry LocalTool(std::string_view name, std::string description, const Schema& schema) {
  return mcpToolEntry{.name = std::string(name),
                      .description = std::move(description),
                      .inputSchema = {mcpWrite(schema)}};
}

// The two tools every agent has, whatever it holds.
std::vector<mcpToolEntry> LocalTools() {
  agentRequestTargetSchema request;
  request.properties.hint = {
      .type = "string",
      .maxLength = kAgentTargetHintBound,
      .description = "Optional Computer ID or visible session number suggested to the human."};
  request.properties.agent_name = {
      .type = "string",
      .maxLength = kAgentNameBound,
      .description = "Optional display name shown in the human approval dialog."};
  return {LocalTool(kListTargets,
                    "List only this agent's assigned TW Link targets and stable target_ref "
                    "values. Does not request access to other sessions.",
                    mcpObjectSchema{}),
          LocalTool(kRequestTarget,
                    "Assign one TW Link session to this agent. If exactly one unassigned session "
                    "is available for a new agent, assignment is automatic; otherwise the local "
                    "human chooses and confirms. Use again to request an additional target.",
                    request)};
}

// A session's tool's input schema is an open JSON Schema document, so it is edited as a tree
// that keeps every member it has: an object gets the property that selects the target.
jsonrecord::Raw WithTargetRef(const jsonrecord::Raw& schema) {
  base::Result<Tree> tree = jsonrecord::ParseFirstValue(schema.text);
  if (!tree || !tree->is_object()) return schema;
  Tree& properties = (*tree)["properties"];
  if (!properties.is_object()) properties = Tree::object();
  properties["target_ref"] = jsonrecord::ToTree(mcpSchemaProperty{
      .type = "string",
      .pattern = "^t[1-9][0-9]*$",
      .description = "Agent-local target reference; optional for one assigned target, required "
                     "for multiple."});
  return {jsonrecord::Encode(*tree)};
}

// A session's tool list as the bridge gives it, or nothing when it is no list of objects. Every
// member is a hint here: a tool whose name is not text counts as nameless and is passed over, one
// without a description text gets only the host's sentence.
std::vector<mcpToolEntry> SessionTools(std::string_view listed) {
  std::vector<mcpToolEntry> tools;
  base::Result<Tree> tree = jsonrecord::ParseStrictTree(listed);
  if (!tree || !jsonrecord::ReadValue(*tree, tools, jsonrecord::Policy::kBestEffort)) return {};
  return tools;
}

std::string AnswerLine(const jsonrecord::Verbatim& id, std::string result) {
  return mcpWrite(mcpRPCAnswer{.id = id, .result = {std::move(result)}}) + "\n";
}

std::string ErrorLine(const jsonrecord::Verbatim& id, int64_t code, std::string_view text) {
  return applicationRPCError(id.text, code, text) + "\n";
}

template <jsonrecord::Record T>
std::string TextResult(std::string text, const T& structured) {
  return mcpWrite(mcpToolResult{.content = {mcpTextItem(std::move(text))},
                                .isError = false,
                                .structuredContent = {mcpWrite(structured)}});
}

// A call of one of the local tools, when the params have that shape.
std::optional<agentLocalToolCall> LocalCallOf(std::string_view params) {
  agentLocalToolCall call;
  if (!jsonrecord::ReadLenient(params, call)) return std::nullopt;
  return call;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string ChoiceComputerID(const guiSessionFields& fields) {
  return fields.ComputerID.empty() ? endpointComputerID(fields.Endpoint) : fields.ComputerID;
}

}  // namespace

// The connection of one stream: every line is written whole under `mu`.
struct agentBroker::agentStream {
  explicit agentStream(waiterPipe& pipe) : pipe(pipe) {}
  void write(std::string_view line) {
    std::lock_guard lock(mu);
    pipe.write(line);
  }
  waiterPipe& pipe;
  std::mutex mu;
  agentChangeSignal changed;
};

void agentBroker::signalAgentStreamsLocked() {
  for (const auto& [agent, stream] : streams_) stream->changed.signal();
}

std::vector<std::string> agentBroker::unclaimedSessionsLocked() {
  // A pipe agent holds a session from its binding on, also while a batch of its continuation
  // runs on it, while it is probed for a waiting claim and while a token of its chain is valid:
  // no other agent is handed such a session without the person's say.
  const continuous::WallTime now = wallNow();
  std::set<std::string> held;
  for (const auto& [id, claim] : claimed_) held.insert(id);
  for (const auto& [id, batch] : continuationActive_) held.insert(id);
  if (!directSession_.empty()) held.insert(directSession_);
  for (const auto& [digest, continuation] : continuations_) {
    if (continuation->expires > now) held.insert(continuation->session);
  }
  std::vector<std::string> ids;
  for (const auto& [id, session] : sessions_) {
    if (!held.contains(id)) ids.push_back(id);
  }
  return ids;
}

void agentBroker::handleAgentStream(int fd, std::string received) {
  base::Result<std::string> agent = guiRandomToken(32, random());
  if (!agent) return;
  waiterPipe pipe(fd, std::move(received), clock());
  auto stream = std::make_shared<agentStream>(pipe);
  {
    std::lock_guard lock(mu_);
    if (ending_) return;
    streams_[*agent] = stream;
    openStreams_.insert(&pipe);
  }
  const std::string changed =
      mcpWrite(mcpRPCNotification{.method = "notifications/tools/list_changed"}) + "\n";
  std::thread notifier([stream, changed] {
    while (stream->changed.take()) stream->write(changed);
  });
  for (;;) {
    std::string line;
    if (pipe.readLine(line, kAgentStreamLineBound - 1) != waiterPipe::Read::kLine) break;
    base::Result<agentIPCRequest> request = decodeAgentStreamLine(line);
    if (!request) break;
    serveAgentMessage(*agent, *stream, *request);
  }
  {
    std::lock_guard lock(mu_);
    targets_.dropAgent(*agent);
    auto it = streams_.find(*agent);
    if (it != streams_.end() && it->second == stream) streams_.erase(it);
  }
  stream->changed.close();
  pipe.close();
  // The descriptor stays the server's; shutting it down frees a notifier blocked in a write.
  ::shutdown(fd, SHUT_RDWR);
  notifier.join();
  {
    std::lock_guard lock(mu_);
    openStreams_.erase(&pipe);
  }
  streamsEnded_.notify_all();
}

void agentBroker::serveAgentMessage(const std::string& agent, agentStream& stream,
                                    const agentIPCRequest& request) {
  applicationRPCRequest rpc;
  (void)jsonrecord::ReadLenient(request.payload.text, rpc);
  if (rpc.method == "initialize") {
    mcpInitializeResult result{
        .protocolVersion = std::string(kMcpProtocolVersion),
        .capabilities = {.tools = {.listChanged = true}},
        .serverInfo = {.name = std::string(kMcpServerName), .version = settings_.identity.Version},
        .instructions = std::string(kAgentStreamInstructions)};
    return stream.write(AnswerLine(rpc.id, mcpWrite(result)));
  }
  // MCP's liveness check wants an empty result whatever the agent holds.
  if (rpc.method == "ping") return stream.write(AnswerLine(rpc.id, "{}"));
  if (rpc.method == "tools/list") return stream.write(agentToolsResponse(agent, rpc.id));
  std::optional<agentLocalToolCall> call;
  if (rpc.method == "tools/call") call = LocalCallOf(rpc.params.text);
  if (call && call->name == kListTargets) {
    agentTargetList listed{.targets = assignedAgentTargets(agent)};
    std::string text = std::to_string(listed.targets.size()) + " zugewiesene TW-Link-Ziele";
    return stream.write(AnswerLine(rpc.id, TextResult(std::move(text), listed)));
  }
  if (call && call->name == kRequestTarget) {
    base::Result<requestedTarget> target =
        requestAgentTarget(agent, call->arguments.agent_name, call->arguments.hint);
    if (!target) {
      return stream.write(ErrorLine(rpc.id, kTargetUnusable, target.error().Message()));
    }
    std::string text = "Ziel " + target->ref + " zugeordnet: " + target->label +
                       ". Andere Ziele bleiben gesperrt.";
    stream.write(AnswerLine(
        rpc.id, TextResult(std::move(text), agentTargetAssignment{.target_ref = target->ref,
                                                                  .target = target->label})));
    stream.changed.signal();
    return;
  }
  routeAgentMessage(agent, stream, request, rpc.id);
}

void agentBroker::routeAgentMessage(const std::string& agent, agentStream& stream,
                                    const agentIPCRequest& request,
                                    const jsonrecord::Verbatim& id) {
  base::Result<std::shared_ptr<OwnerSession>> selected =
      selectedAgentSession(agent, request.target_ref);
  if (!selected) return stream.write(ErrorLine(id, kTargetUnusable, selected.error().Message()));
  const std::shared_ptr<OwnerSession>& session = *selected;
  const std::string session_id = session->Fields().ID;
  bool terminal = false;
  base::Result<std::string> reply = base::Fail("assigned session ended or changed");
  {
    std::unique_lock execution(session->agentExecution());
    bool same = false;
    {
      std::lock_guard lock(mu_);
      auto it = sessions_.find(session_id);
      base::Result<std::string> resolved = targets_.resolve(agent, request.target_ref);
      same = it != sessions_.end() && it->second == session && resolved && *resolved == session_id;
    }
    if (!same) {
      execution.unlock();
      return stream.write(ErrorLine(id, kTargetUnusable, "assigned session ended or changed"));
    }
    reply = executeAgentRequest(session.get(), request.payload.text, terminal);
  }
  if (!reply) return stream.write(ErrorLine(id, kExecutionFailed, reply.error().Message()));
  stream.write(*reply + "\n");
  if (terminal) completeTerminalAfterDelivery(session->Application(), *reply);
}

std::string agentBroker::agentToolsResponse(const std::string& agent,
                                            const jsonrecord::Verbatim& id) {
  std::vector<std::shared_ptr<OwnerSession>> assigned;
  {
    std::lock_guard lock(mu_);
    if (targets_.fresh(agent)) targets_.autoAssign(agent, unclaimedSessionsLocked());
    for (const auto& [ref, id] : targets_.ordered(agent)) {
      auto it = sessions_.find(id);
      if (it != sessions_.end()) assigned.push_back(it->second);
    }
  }
  std::sort(assigned.begin(), assigned.end(),
            [](const auto& a, const auto& b) { return a->Fields().ID < b->Fields().ID; });
  std::vector<mcpToolEntry> tools = LocalTools();
  std::set<std::string> names;
  for (const mcpToolEntry& tool : tools) names.insert(tool.name);
  for (const std::shared_ptr<OwnerSession>& session : assigned) {
    OwnerApplicationSession* application = session->Application();
    if (application == nullptr || settings_.bridge == nullptr) continue;
    base::Result<std::string> listed = settings_.bridge->applicationToolsJSON(application);
    if (!listed) continue;
    for (mcpToolEntry& tool : SessionTools(*listed)) {
      if (tool.name.empty() || !names.insert(tool.name).second) continue;
      tool.inputSchema = WithTargetRef(tool.inputSchema);
      tool.description += kAssignedOnly;
      tools.push_back(std::move(tool));
    }
  }
  Tree list = Tree::array();
  for (const mcpToolEntry& tool : tools) list.push_back(jsonrecord::ToTree(tool));
  return AnswerLine(id, mcpWrite(mcpToolsResult{.tools = {mcpEncode(list)}}));
}

std::vector<agentTargetEntry> agentBroker::assignedAgentTargets(const std::string& agent) {
  std::vector<agentTargetEntry> targets;
  std::lock_guard lock(mu_);
  for (const auto& [ref, id] : targets_.ordered(agent)) {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) continue;
    targets.push_back({.target_ref = ref, .target = agentTargetLabel(it->second.get())});
  }
  return targets;
}

base::Result<std::shared_ptr<OwnerSession>> agentBroker::selectedAgentSession(
    const std::string& agent, std::string_view ref) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail("TW Link is closing");
  if (targets_.fresh(agent) && ref.empty()) {
    targets_.autoAssign(agent, unclaimedSessionsLocked());
  }
  TW_ASSIGN_OR_RETURN(std::string id, targets_.resolve(agent, ref));
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return base::Fail("assigned session ended");
  return it->second;
}

base::Result<agentBroker::requestedTarget> agentBroker::requestAgentTarget(
    const std::string& agent, std::string_view agent_name, std::string_view raw_hint) {
  const std::string hint(TrimSpace(raw_hint));
  if (hint.size() > kAgentTargetHintBound) return base::Fail("target hint too long");
  std::vector<std::shared_ptr<OwnerSession>> visible;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, session] : sessions_) visible.push_back(session);
    std::stable_sort(visible.begin(), visible.end(), [](const auto& a, const auto& b) {
      const guiSessionFields x = a->Fields();
      const guiSessionFields y = b->Fields();
      if (x.StartedAt != y.StartedAt) return x.StartedAt < y.StartedAt;
      return x.ID < y.ID;
    });
    const std::vector<std::string> unheld = unclaimedSessionsLocked();
    std::vector<std::string> candidates;
    std::vector<size_t> unreferenced;  // places in `visible`
    for (size_t i = 0; i < visible.size(); ++i) {
      const std::string id = visible[i]->Fields().ID;
      if (std::find(unheld.begin(), unheld.end(), id) == unheld.end()) continue;
      candidates.push_back(id);
      auto held = targets_.owners.find(id);
      if (held == targets_.owners.end() || held->second.empty()) unreferenced.push_back(i);
    }
    bool try_automatic = hint.empty();
    if (!try_automatic && unreferenced.size() == 1) {
      const size_t place = unreferenced.front();
      const guiSessionFields fields = visible[place]->Fields();
      try_automatic = EqualsIgnoringCase(hint, ChoiceComputerID(fields)) ||
                      EqualsIgnoringCase(hint, "Sitzung " + std::to_string(place + 1));
    }
    if (try_automatic) {
      agentTargets::automatic assigned = targets_.autoAssign(agent, candidates);
      if (assigned.assigned) {
        return requestedTarget{assigned.ref, agentTargetLabel(sessions_[assigned.session].get())};
      }
    }
  }
  if (visible.empty()) return base::Fail("no active TW Link session");
  if (settings_.manager == nullptr || !settings_.manager->HasNativeChooseTarget()) {
    return base::Fail("local human target selection unavailable");
  }
  std::vector<agentTargetChoice> choices;
  for (size_t i = 0; i < visible.size(); ++i) {
    const guiSessionFields fields = visible[i]->Fields();
    const int64_t position = static_cast<int64_t>(i) + 1;
    choices.push_back({.SessionID = fields.ID,
                       .Label = "Sitzung " + std::to_string(position) + " · " +
                                agentTargetLabel(visible[i].get()),
                       .ComputerID = ChoiceComputerID(fields),
                       .Position = position});
  }
  TW_ASSIGN_OR_RETURN(std::string chosen, settings_.manager->nativeChooseTarget(
                                              agentDisplayName(agent_name), choices, hint));
  std::lock_guard lock(mu_);
  for (const std::shared_ptr<OwnerSession>& offered : visible) {
    if (offered->Fields().ID != chosen) continue;
    auto it = sessions_.find(chosen);
    if (it == sessions_.end() || it->second != offered) break;
    TW_ASSIGN_OR_RETURN(std::string ref, targets_.assign(agent, chosen));
    return requestedTarget{ref, agentTargetLabel(offered.get())};
  }
  return base::Fail("selected session ended before confirmation");
}

}  // namespace twlink
