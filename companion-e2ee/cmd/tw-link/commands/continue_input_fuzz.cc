// `continue`'s reader of its standard input: whatever arrives, an accepted batch has a bounded
// token without blanks and at most 32 requests, each one JSON value, within the byte bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "companion-e2ee/cmd/tw-link/commands/agent_commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::SpanReader in(base::ByteSpan(data, size));
  twlink::agentIPCRequest request;
  if (!twlink::readContinuationInput(in, request)) return 0;
  const std::string& token = request.continuation_token;
  if (token.size() < 32 || token.size() > 128 || token.find_first_of(" \t\r\n") != token.npos) {
    std::abort();
  }
  if (request.requests.size() > twlink::kContinuationRequestsMax) std::abort();
  size_t total = 0;
  for (const auto& item : request.requests) {
    if (item.text.empty() || !twlink::oneJSONValue(item.text)) std::abort();
    total += item.text.size();
  }
  if (total > twlink::kContinuationRequestBytes) std::abort();
  return 0;
}
