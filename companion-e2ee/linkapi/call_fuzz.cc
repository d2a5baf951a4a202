// Reads arbitrary text as a canonical call, the way agents' calls arrive. A call that reads must
// write back to a call that reads the same, and its error result must be one JSON value.

#include <cstdlib>
#include <string_view>

#include "companion-e2ee/linkapi/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  base::Result<linkapi::Call> call = linkapi::ReadCall(text);
  if (!call) return 0;
  if (!call->expected_mobile_companion_binding.empty() || call->application_binding) std::abort();
  base::Result<linkapi::Call> again = linkapi::ReadCall(jsonrecord::WriteConventional(*call));
  if (!again || again->request_id != call->request_id || again->operation != call->operation ||
      again->deadline != call->deadline || again->idempotency_key != call->idempotency_key) {
    std::abort();
  }
  const std::string written =
      linkapi::WriteResult(linkapi::Failed(call->request_id, linkapi::kCallInvalid));
  if (!linkapi::ValidJSON(written)) std::abort();
  return 0;
}
