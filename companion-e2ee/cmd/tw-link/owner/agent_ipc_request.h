#ifndef COMPANION_E2EE_CMD_TW_LINK_OWNER_AGENT_IPC_REQUEST_H_
#define COMPANION_E2EE_CMD_TW_LINK_OWNER_AGENT_IPC_REQUEST_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/jsonrecord/record.h"
#include "base/result.h"

namespace twlink {

// The one request record of the owner IPC socket. Clients leave every empty member out; the
// owner reads the first line of a connection strictly, so a member it does not know is refused
// rather than silently dropped. `descriptor`, `payload` and the items of `requests` keep the
// exact bytes the client sent, since they are handed on to sessions unchanged.
struct agentIPCRequest {
  std::string operation;
  std::string relay;
  std::string endpoint_type;
  std::string computer_id;
  jsonrecord::Verbatim descriptor;
  std::string lan_discovery;
  base::SecureBytes lan_authentication;  // a secret: wiped when the request goes
  bool lan_fallback_relay = false;
  bool password_stdin = false;
  bool lockstep = false;
  std::string confirmation_code;
  std::string target;
  std::string format;
  std::string output;
  std::string continuation_token;
  std::vector<jsonrecord::Verbatim> requests;
  std::string session_id;
  std::string target_ref;
  jsonrecord::Verbatim payload;
  std::string media_action;

  static std::string writeBase64(const base::SecureBytes& bytes);
  static std::optional<base::SecureBytes> readBase64(std::string_view text);

  static constexpr jsonrecord::TextForm<base::SecureBytes> kBase64{&writeBase64, &readBase64};
  static constexpr auto kOmit = jsonrecord::kOmitEmpty;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("operation", &agentIPCRequest::operation),
      jsonrecord::Member("relay", &agentIPCRequest::relay, kOmit),
      jsonrecord::Member("endpoint_type", &agentIPCRequest::endpoint_type, kOmit),
      jsonrecord::Member("computer_id", &agentIPCRequest::computer_id, kOmit),
      jsonrecord::Member("descriptor", &agentIPCRequest::descriptor, kOmit),
      jsonrecord::Member("lan_discovery", &agentIPCRequest::lan_discovery, kOmit),
      jsonrecord::Member("lan_authentication", &agentIPCRequest::lan_authentication, kBase64,
                         kOmit),
      jsonrecord::Member("lan_fallback_relay", &agentIPCRequest::lan_fallback_relay, kOmit),
      jsonrecord::Member("password_stdin", &agentIPCRequest::password_stdin, kOmit),
      jsonrecord::Member("lockstep", &agentIPCRequest::lockstep, kOmit),
      jsonrecord::Member("confirmation_code", &agentIPCRequest::confirmation_code, kOmit),
      jsonrecord::Member("target", &agentIPCRequest::target, kOmit),
      jsonrecord::Member("format", &agentIPCRequest::format, kOmit),
      jsonrecord::Member("output", &agentIPCRequest::output, kOmit),
      jsonrecord::Member("continuation_token", &agentIPCRequest::continuation_token, kOmit),
      jsonrecord::Member("requests", &agentIPCRequest::requests, kOmit),
      jsonrecord::Member("session_id", &agentIPCRequest::session_id, kOmit),
      jsonrecord::Member("target_ref", &agentIPCRequest::target_ref, kOmit),
      jsonrecord::Member("payload", &agentIPCRequest::payload, kOmit),
      jsonrecord::Member("media_action", &agentIPCRequest::media_action, kOmit),
  };
};

// Decodes one request line (its line feed may be left on) strictly: one object, declared
// members only, each of its type, nothing but white space after it.
base::Result<agentIPCRequest> decodeAgentIPCRequest(std::string_view line);

// A request line as a client writes it: the compact record and one line feed.
std::string encodeAgentIPCRequest(const agentIPCRequest& request);

// The bounds of the first line of a connection.
inline constexpr size_t kAgentIPCReadBuffer = 65536;
inline constexpr size_t kAgentIPCMaxLine = 32768;  // line feed included

// Where reading the first line stands, judged on the bytes received so far.
struct RequestLineScan {
  enum class Outcome {
    kMore,     // no line feed yet and room for more
    kLine,     // `length` bytes, line feed included, form an acceptable line
    kRefused,  // too long, or no line feed within the read buffer: closed unanswered
  };
  Outcome outcome = Outcome::kMore;
  size_t length = 0;
};
RequestLineScan scanRequestLine(std::string_view received);

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_OWNER_AGENT_IPC_REQUEST_H_
