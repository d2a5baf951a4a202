// The readers of what the Mobile says about the Companion behind it: the route status, the owner's
// approval of a live handover and a relayed Companion result. Whatever they accept is written
// again and read back to the same record; an approval is accepted only when it names exactly the
// requested handover.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/jsonrecord/record.h"
#include "companion-e2ee/cmd/tw-link/sessions/companion_route_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto status = twlink::decodeRouteStatus(text)) {
    auto again = twlink::decodeRouteStatus(jsonrecord::Write(*status));
    if (!again || jsonrecord::Write(*again) != jsonrecord::Write(*status)) std::abort();
    if (twlink::validTargetBinding(status->target_binding) &&
        status->target_binding.size() != 43) {
      std::abort();
    }
  }
  const twlink::liveHandoverApprovalRequest request{
      .companion_id = "123456789", .direct_session_id = "direct-session", .handover_attempt = ""};
  if (twlink::approvesLiveHandover(text, request)) {
    twlink::liveHandoverApproval approval;
    if (!jsonrecord::ReadLenient(text, approval) || !approval.ok ||
        !approval.mobile_remains_connected || approval.companion_id != request.companion_id ||
        approval.direct_session_id != request.direct_session_id) {
      std::abort();
    }
  }
  if (auto inner = twlink::decodeRelayedResult(text)) {
    if (inner->request_id.empty()) std::abort();
    auto again = twlink::decodeRelayedResult(linkapi::WriteResult(*inner));
    if (!again || again->request_id != inner->request_id || again->state != inner->state) {
      std::abort();
    }
  }
  return 0;
}
