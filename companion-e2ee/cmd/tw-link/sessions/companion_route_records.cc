/*
 * Turns result texts from the Mobile into typed records by lenient reading, then applies the
 * checks a caller relies on before it routes a call or completes a handover. Unreadable text gives
 * nothing or false, never a half-filled record.
 */
#include "companion-e2ee/cmd/tw-link/sessions/companion_route_records.h"

#include "base/encoding.h"

namespace twlink {

std::optional<mobileRouteStatus> decodeRouteStatus(std::string_view result) {
  mobileRouteStatus status;
  if (!jsonrecord::ReadLenient(result, status)) return std::nullopt;
  return status;
}

bool approvesLiveHandover(std::string_view result, const liveHandoverApprovalRequest& request) {
  liveHandoverApproval approval;
  if (!jsonrecord::ReadLenient(result, approval)) return false;
  // An absent flag keeps its default of false, so an approval that omits either one is refused.
  return approval.ok && approval.mobile_remains_connected &&
         approval.direct_session_id == request.direct_session_id &&
         approval.companion_id == request.companion_id;
}

std::optional<linkapi::Result> decodeRelayedResult(std::string_view result) {
  linkapi::Result inner;
  if (!jsonrecord::ReadLenient(result, inner) || inner.request_id.empty()) return std::nullopt;
  return inner;
}

// 32 bytes are 256 bits, hence 43 characters of six bits.
bool validTargetBinding(std::string_view binding) {
  std::optional<base::Bytes> bytes = base::Base64UrlDecode(binding);
  return bytes && bytes->size() == 32;
}

}  // namespace twlink
