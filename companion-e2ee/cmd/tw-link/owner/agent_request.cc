#include "base/jsonrecord/tree.h"
#include "companion-e2ee/cmd/tw-link/owner/agent_broker.h"
#include "companion-e2ee/cmd/tw-link/owner/agent_ipc_reply.h"
#include "companion-e2ee/cmd/tw-link/text_trim.h"

namespace twlink {
namespace {

// A payload that is no object (or no JSON) has no members.
jsonrecord::Tree MembersOf(std::string_view payload) {
  base::Result<jsonrecord::Tree> tree = jsonrecord::ParseStrictTree(payload);
  if (!tree || !tree->is_object()) return jsonrecord::Tree::object();
  return std::move(*tree);
}

std::string TextMember(const jsonrecord::Tree& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

bool validCaptureRequest(std::string_view target, std::string_view format,
                         std::string_view output) {
  return target == "mobile" && format == "jpeg" && output.starts_with('/');
}

std::string semanticAgentOperation(std::string_view payload) {
  const jsonrecord::Tree object = MembersOf(payload);
  if (!object.contains("jsonrpc")) return TextMember(object, "operation");
  if (TextMember(object, "method") != "tools/call") return {};
  auto params = object.find("params");
  if (params == object.end() || !params->is_object()) return {};
  return TextMember(*params, "name");
}

base::Status agentBroker::capture(OwnerApplicationSession* application, std::string_view target,
                                  std::string_view format, std::string_view output,
                                  base::Writer& out) {
  if (settings_.bridge == nullptr) return base::Fail("Link application session unavailable");
  return settings_.bridge->captureWithApplication(application, target, format, output, out);
}

base::Result<std::string> agentBroker::executeAgentRequest(OwnerSession* session,
                                                           std::string_view payload,
                                                           bool& terminal) {
  terminal = false;
  OwnerApplicationSession* application = session ? session->Application() : nullptr;
  if (application == nullptr) return base::Fail("Link application session unavailable");
  const jsonrecord::Tree object = MembersOf(payload);
  terminal = semanticAgentOperation(payload) == "session_end";

  if (object.contains("jsonrpc")) {
    if (settings_.bridge == nullptr) return base::Fail("Link application session unavailable");
    return settings_.bridge->executeApplicationMCP(base::Context::Background(), application,
                                                   payload);
  }
  if (object.contains("tarnwick")) {
    terminal = false;
    const std::string command = TextMember(object, "tarnwick");
    if (command == "discover") return application->DiscoveryJSON();
    if (command != "capture_to_file") return base::Fail(ErrUnknownLocalAgentCommand);
    // A local capture answers with a result object in every case, so that the agent's batch
    // goes on after a failed picture.
    const std::string target = TextMember(object, "target");
    const std::string format = TextMember(object, "format");
    const std::string output = TextMember(object, "output");
    if (!validCaptureRequest(target, format, output)) {
      return jsonrecord::Write(
          agentIPCReply{.state = "rejected", .reason = "invalid_capture_request"});
    }
    base::StringWriter buffer;
    base::Status captured = capture(application, target, format, output, buffer);
    if (!captured) {
      return jsonrecord::Write(
          agentIPCReply{.state = "unavailable", .reason = captured.error().Message()});
    }
    return std::string(TrimSpace(buffer.Text()));
  }
  // A held session's end asked for by its pipe keeps that pipe open for the final reply.
  const std::string id = terminal ? session->Fields().ID : std::string();
  if (terminal) {
    std::lock_guard lock(mu_);
    if (claimed_.contains(id)) agentEnding_.insert(id);
  }
  base::Result<std::string> result = application->CallJSON(base::Context::Background(), payload);
  if (!result && terminal) {
    std::lock_guard lock(mu_);
    agentEnding_.erase(id);
  }
  return result;
}

}  // namespace twlink
