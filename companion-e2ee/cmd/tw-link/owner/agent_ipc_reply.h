#ifndef COMPANION_E2EE_CMD_TW_LINK_OWNER_AGENT_IPC_REPLY_H_
#define COMPANION_E2EE_CMD_TW_LINK_OWNER_AGENT_IPC_REPLY_H_

#include <string>

#include "base/io.h"
#include "base/jsonrecord/record.h"

namespace twlink {

// The reply line of a short operation: a `state` word, a `reason` when refused or failed, and
// the members each operation adds.
struct agentIPCReply {
  std::string state;
  std::string reason;
  std::string version;
  std::string source_commit;
  std::string session_id;
  std::string endpoint;
  std::string transport;
  std::string expires_at;

  static constexpr auto kOmit = jsonrecord::kOmitEmpty;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("state", &agentIPCReply::state),
      jsonrecord::Member("reason", &agentIPCReply::reason, kOmit),
      jsonrecord::Member("version", &agentIPCReply::version, kOmit),
      jsonrecord::Member("source_commit", &agentIPCReply::source_commit, kOmit),
      jsonrecord::Member("session_id", &agentIPCReply::session_id, kOmit),
      jsonrecord::Member("endpoint", &agentIPCReply::endpoint, kOmit),
      jsonrecord::Member("transport", &agentIPCReply::transport, kOmit),
      jsonrecord::Member("expires_at", &agentIPCReply::expires_at, kOmit),
  };
};

// Writes the record as one compact JSON line. A client that went away loses its reply and
// nothing else, so a write error is dropped.
template <jsonrecord::Record T>
void writeAgentJSON(base::Writer& out, const T& value) {
  std::string line = jsonrecord::Write(value);
  line.push_back('\n');
  (void)out.Write(base::AsBytes(line));
}

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_OWNER_AGENT_IPC_REPLY_H_
