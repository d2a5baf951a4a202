#ifndef COMPANION_E2EE_CMD_TW_LINK_OWNER_AGENT_TARGETS_H_
#define COMPANION_E2EE_CMD_TW_LINK_OWNER_AGENT_TARGETS_H_

// What an agent stream may act on: agent-local references "t1", "t2", … to sessions, handed out
// automatically for an agent's first target or after the person chose one, and the pure pieces
// of the stream's conversation (its line decoder, the labels and names the person sees).

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "companion-e2ee/cmd/tw-link/owner/agent_ipc_request.h"
#include "companion-e2ee/cmd/tw-link/owner/mcp_rpc_records.h"
#include "companion-e2ee/cmd/tw-link/owner/owner_session.h"

namespace twlink {

// What an agent stream's `initialize` tells the agent: the bridge's text and what the host adds
// on several targets, joined once when the program starts.
extern const std::string_view kAgentStreamInstructions;

// A stream line may fill the reader's buffer; the message it carries keeps the bound that the
// `mcp` client forwards, so that the wrapper around a largest message still fits.
inline constexpr size_t kAgentStreamLineBound = 65536;  // line feed included
inline constexpr size_t kAgentStreamPayloadBound = 49152;
inline constexpr size_t kAgentTargetHintBound = 128;
inline constexpr size_t kAgentNameBound = 60;

// One line of an open stream, read leniently; an error for every line that ends the stream.
base::Result<agentIPCRequest> decodeAgentStreamLine(std::string_view line);

// "Zielrechner ID …" for a Companion, "Smartphone ID …" otherwise; "unavailable" without one.
std::string agentTargetLabel(const OwnerSession* session);
// The agent's name as the person sees it: no control characters, trimmed, never empty, at most
// 60 bytes (a cut never splits a character).
std::string agentDisplayName(std::string_view name);

// The references of one agent stream.
struct agentTargetSet {
  uint64_t next = 0;
  std::map<std::string, std::string> refs;  // reference → session registry ID
};

// Every stream's references, guarded by the broker lock.
struct agentTargets {
  std::map<std::string, agentTargetSet> agents;
  std::map<std::string, std::set<std::string>> owners;  // session → agents referencing it

  base::Result<std::string> assign(const std::string& agent, const std::string& session);
  struct automatic {
    std::string ref;
    std::string session;
    bool assigned = false;
  };
  // Only an agent's first target: exactly one candidate that no agent references.
  automatic autoAssign(const std::string& agent, const std::vector<std::string>& candidates);
  base::Result<std::string> resolve(const std::string& agent, std::string_view ref) const;
  // Whether the agent has never been handed a reference.
  bool fresh(const std::string& agent) const;
  // The agent's references in the order of their numbers.
  std::vector<std::pair<std::string, std::string>> ordered(const std::string& agent) const;
  // A session's end takes its references from every agent; their counters stay.
  void dropSession(const std::string& session);
  void dropAgent(const std::string& agent);
};

// The queue of one stream's "tool list may have changed" signals, with room for one: a signal
// sent while one waits merges into it.
class agentChangeSignal {
 public:
  void signal();
  // Waits for a signal; false once closed.
  bool take();
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool closed_ = false;
};

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_OWNER_AGENT_TARGETS_H_
