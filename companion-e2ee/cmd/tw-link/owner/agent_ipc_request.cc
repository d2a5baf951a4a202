#include "companion-e2ee/cmd/tw-link/owner/agent_ipc_request.h"

#include "base/encoding.h"

namespace twlink {

std::string agentIPCRequest::writeBase64(const base::SecureBytes& bytes) {
  return base::Base64Encode(bytes);
}

std::optional<base::SecureBytes> agentIPCRequest::readBase64(std::string_view text) {
  std::optional<base::Bytes> decoded = base::Base64Decode(text);
  if (!decoded) return std::nullopt;
  base::SecureBytes bytes(decoded->begin(), decoded->end());
  base::Wipe(*decoded);
  return bytes;
}

base::Result<agentIPCRequest> decodeAgentIPCRequest(std::string_view line) {
  agentIPCRequest request;
  TW_RETURN_IF_ERROR(jsonrecord::ReadStrict(line, request));
  return request;
}

std::string encodeAgentIPCRequest(const agentIPCRequest& request) {
  std::string line = jsonrecord::Write(request);
  line.push_back('\n');
  return line;
}

RequestLineScan scanRequestLine(std::string_view received) {
  const size_t feed = received.substr(0, kAgentIPCReadBuffer).find('\n');
  if (feed == std::string_view::npos) {
    if (received.size() >= kAgentIPCReadBuffer) return {RequestLineScan::Outcome::kRefused, 0};
    return {RequestLineScan::Outcome::kMore, 0};
  }
  if (feed + 1 > kAgentIPCMaxLine) return {RequestLineScan::Outcome::kRefused, 0};
  return {RequestLineScan::Outcome::kLine, feed + 1};
}

}  // namespace twlink
