#include <string>
#include <vector>

#include "base/jsonrecord/record.h"
#include "base/jsonrecord/tree.h"
#include "companion-e2ee/cmd/tw-link/owner/agent_broker.h"
#include "companion-e2ee/cmd/tw-link/owner/gui_token.h"

namespace twlink {
namespace {

constexpr size_t kBootstrapIDBytes = 12;

struct sessionStatusCall {
  std::string request_id;
  std::string operation = "session_status";
  jsonrecord::Verbatim arguments{"{}"};
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("request_id", &sessionStatusCall::request_id),
      jsonrecord::Member("operation", &sessionStatusCall::operation),
      jsonrecord::Member("arguments", &sessionStatusCall::arguments),
  };
};

// The local fast start an agent is handed: the one capture it may run on this computer, and the
// continuation request that does the same through the owner.
struct captureContinuation {
  std::string tarnwick = "capture_to_file";
  std::string target = "mobile";
  std::string format = "jpeg";
  std::string output = "ABSOLUTE_PATH";
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("tarnwick", &captureContinuation::tarnwick),
      jsonrecord::Member("target", &captureContinuation::target),
      jsonrecord::Member("format", &captureContinuation::format),
      jsonrecord::Member("output", &captureContinuation::output),
  };
};

struct captureToFile {
  std::string executable;
  std::vector<std::string> arguments{"capture", "--target", "mobile",       "--format",
                                     "jpeg",    "--output", "ABSOLUTE_PATH"};
  std::string purpose =
      "Use only when the user asks for a screenshot or the task requires visual evidence. "
      "Capture, transfer, verify and write a JPEG without placing image bytes in model context.";
  captureContinuation continuation_request;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("executable", &captureToFile::executable),
      jsonrecord::Member("arguments", &captureToFile::arguments),
      jsonrecord::Member("purpose", &captureToFile::purpose),
      jsonrecord::Member("continuation_request", &captureToFile::continuation_request),
  };
};

struct localFastStart {
  captureToFile capture_to_file;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("capture_to_file", &localFastStart::capture_to_file),
  };
};

// The raw text of `name` in `document` when it is of the wanted kind.
std::optional<std::string> RawMember(std::string_view document, std::string_view name,
                                     bool (jsonrecord::Tree::*kind)() const noexcept) {
  base::Result<jsonrecord::Tree> tree = jsonrecord::ParseFirstValue(document);
  if (!tree || !tree->is_object()) return std::nullopt;
  auto it = tree->find(name);
  if (it == tree->end() || !((*it).*kind)()) return std::nullopt;
  return jsonrecord::Encode(*it);
}

}  // namespace

base::Result<agentBootstrapResult> agentBootstrap(OwnerSession* session,
                                                  base::RandomSource& random) {
  OwnerApplicationSession* application = session ? session->Application() : nullptr;
  if (application == nullptr) return base::Fail("Link application session unavailable");
  TW_ASSIGN_OR_RETURN(std::string discovery, application->DiscoveryJSON());
  if (!RawMember(discovery, "fast_start", &jsonrecord::Tree::is_array)) {
    return base::Fail("authenticated discovery omitted fast_start");
  }
  TW_ASSIGN_OR_RETURN(std::string id, guiRandomToken(kBootstrapIDBytes, random));
  const std::string call = jsonrecord::Write(sessionStatusCall{.request_id = "bootstrap-" + id});
  TW_ASSIGN_OR_RETURN(std::string status, application->CallJSON(base::Context::Background(), call));
  std::optional<std::string> delta =
      RawMember(status, "context_delta", &jsonrecord::Tree::is_object);
  if (!delta) return base::Fail("session status omitted context_delta");
  return agentBootstrapResult{.discovery = std::move(discovery),
                              .context_delta = std::move(*delta)};
}

std::string localAgentFastStart(std::string_view executable) {
  return jsonrecord::Write(localFastStart{
      .capture_to_file = {.executable = executable.empty() ? std::string("TarnwickLink")
                                                           : std::string(executable)}});
}

}  // namespace twlink
