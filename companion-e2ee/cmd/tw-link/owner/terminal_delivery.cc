/*
 * Extracts the canonical result from a delivered reply and passes it to the session that may end
 * on it. The reply is first read as the canonical record itself, then, if that yields no state, as
 * a tool reply that wraps the record. Both reads are best effort, so an unreadable reply leads to
 * empty members and not to an error.
 */
#include "companion-e2ee/cmd/tw-link/owner/terminal_delivery.h"

#include <string>

#include "base/jsonrecord/record.h"

namespace twlink {
namespace {

// The members typed Raw are carried on as JSON text, so their inner shape does not matter here.
struct CanonicalResultRecord {
  std::string request_id, state;
  jsonrecord::Raw result, error, evidence, context_delta, effect;
  std::string operation_ref, status_url;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("request_id", &CanonicalResultRecord::request_id),
      jsonrecord::Member("state", &CanonicalResultRecord::state),
      jsonrecord::Member("result", &CanonicalResultRecord::result),
      jsonrecord::Member("error", &CanonicalResultRecord::error),
      jsonrecord::Member("evidence", &CanonicalResultRecord::evidence),
      jsonrecord::Member("context_delta", &CanonicalResultRecord::context_delta),
      jsonrecord::Member("effect", &CanonicalResultRecord::effect),
      jsonrecord::Member("operation_ref", &CanonicalResultRecord::operation_ref),
      jsonrecord::Member("status_url", &CanonicalResultRecord::status_url),
  };
};

struct ToolResultRecord {
  jsonrecord::Raw structuredContent;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("structuredContent", &ToolResultRecord::structuredContent),
  };
};

// Together with ToolResultRecord this describes only the path result.structuredContent.
struct ToolReplyRecord {
  ToolResultRecord result;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("result", &ToolReplyRecord::result),
  };
};

}  // namespace

completedResultMembers completedResult(std::string_view reply) {
  CanonicalResultRecord record;
  if (!jsonrecord::Read(reply, record, jsonrecord::Policy::kBestEffort)) return {};
  return {.request_id = record.request_id,
          .state = record.state,
          .result = record.result.text,
          .error = record.error.text,
          .evidence = record.evidence.text,
          .context_delta = record.context_delta.text,
          .effect = record.effect.text,
          .operation_ref = record.operation_ref,
          .status_url = record.status_url};
}

// A null session makes this a no-op. Otherwise completeTerminal is called even if both reads found
// nothing, and the session has to judge the members it gets.
void completeTerminalAfterDelivery(OwnerApplicationSession* session, std::string_view reply) {
  if (session == nullptr) return;
  completedResultMembers members = completedResult(reply);
  // An empty state marks a reply that is not the canonical record. For
  // {"result":{"structuredContent":{"state":"completed"}}} the top level has no state, so the
  // inner object is read and supplies "completed".
  if (members.state.empty()) {
    ToolReplyRecord tool;
    if (jsonrecord::Read(reply, tool, jsonrecord::Policy::kBestEffort)) {
      members = completedResult(tool.result.structuredContent.text);
    }
  }
  session->completeTerminal("session_end", members);
}

}  // namespace twlink
