// The strict request decoder: a request it accepts is written again as a line that decodes to
// the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/jsonrecord/record.h"
#include "companion-e2ee/cmd/tw-link/owner/agent_ipc_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto request = twlink::decodeAgentIPCRequest(line);
  if (!request) return 0;
  const std::string again = twlink::encodeAgentIPCRequest(*request);
  auto reread = twlink::decodeAgentIPCRequest(again);
  if (!reread || jsonrecord::Write(*reread) != jsonrecord::Write(*request)) std::abort();
  return 0;
}
