// The decoder of an open agent stream's lines: every line either ends the stream or gives a
// request whose payload is bounded, valid JSON.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/jsonrecord/record.h"
#include "companion-e2ee/cmd/tw-link/owner/agent_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  base::Result<twlink::agentIPCRequest> request = twlink::decodeAgentStreamLine(line);
  if (!request) return 0;
  const std::string& payload = request->payload.text;
  if (request->operation != "request" || payload.empty() ||
      payload.size() > twlink::kAgentStreamPayloadBound ||
      !jsonrecord::ReadRaw(payload, jsonrecord::Policy::kStrict)) {
    std::abort();
  }
  return 0;
}
