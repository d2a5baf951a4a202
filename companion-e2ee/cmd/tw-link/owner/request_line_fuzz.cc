// The first-line reader: whatever arrives, a line it accepts ends at its first line feed and fits
// the line bound, and it never asks for more than the read buffer holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "companion-e2ee/cmd/tw-link/owner/agent_ipc_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view received(reinterpret_cast<const char*>(data), size);
  const twlink::RequestLineScan scan = twlink::scanRequestLine(received);
  using Outcome = twlink::RequestLineScan::Outcome;
  if (scan.outcome == Outcome::kLine) {
    if (scan.length == 0 || scan.length > twlink::kAgentIPCMaxLine) std::abort();
    if (received[scan.length - 1] != '\n') std::abort();
    if (received.substr(0, scan.length - 1).find('\n') != std::string_view::npos) std::abort();
    (void)twlink::decodeAgentIPCRequest(received.substr(0, scan.length));
  } else if (scan.outcome == Outcome::kMore && received.size() >= twlink::kAgentIPCReadBuffer) {
    std::abort();
  }
  return 0;
}
