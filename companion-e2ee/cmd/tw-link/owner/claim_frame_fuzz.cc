// The lenient frame reader of a waiting pipe: whatever arrives, a frame it accepts has a state,
// and one it refuses leaves no password behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "companion-e2ee/cmd/tw-link/owner/agent_claim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  twlink::agentIPCFrame frame;
  const bool decoded = twlink::decodeAgentIPCFrame(line, frame);
  if (decoded && frame.state.empty()) std::abort();
  if (!decoded && !frame.password.empty()) std::abort();
  return 0;
}
