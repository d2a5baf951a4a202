#ifndef COMPANION_E2EE_CMD_TW_LINK_SESSIONS_COMPANION_ROUTE_RECORDS_H_
#define COMPANION_E2EE_CMD_TW_LINK_SESSIONS_COMPANION_ROUTE_RECORDS_H_

// What the link program reads from the Mobile about the Companion behind it: the route status,
// the owner's approval of a live handover, and a Companion result the Mobile relayed. All three
// are read leniently (names in any letter case, unknown members ignored).

#include <optional>
#include <string>
#include <string_view>

#include "base/jsonrecord/record.h"
#include "companion-e2ee/linkapi/records.h"

namespace twlink {

struct mobileRouteStatus {
  std::string connection_mode;  // "direct_id" or "mobile_product"
  bool connected = false;
  std::string target_binding;  // unpadded base64url of 32 bytes, for "direct_id"

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("connection_mode", &mobileRouteStatus::connection_mode),
      jsonrecord::Member("connected", &mobileRouteStatus::connected),
      jsonrecord::Member("target_binding", &mobileRouteStatus::target_binding),
  };
};

// The arguments of "mobile_companion_live_handover_approve", members in sorted order.
struct liveHandoverApprovalRequest {
  std::string companion_id;
  std::string direct_session_id;
  std::string handover_attempt;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("companion_id", &liveHandoverApprovalRequest::companion_id),
      jsonrecord::Member("direct_session_id", &liveHandoverApprovalRequest::direct_session_id),
      jsonrecord::Member("handover_attempt", &liveHandoverApprovalRequest::handover_attempt),
  };
};

struct liveHandoverApproval {
  bool ok = false;
  std::string direct_session_id;
  std::string companion_id;
  bool mobile_remains_connected = false;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("ok", &liveHandoverApproval::ok),
      jsonrecord::Member("direct_session_id", &liveHandoverApproval::direct_session_id),
      jsonrecord::Member("companion_id", &liveHandoverApproval::companion_id),
      jsonrecord::Member("mobile_remains_connected", &liveHandoverApproval::mobile_remains_connected),
  };
};

// The route status in a completed status result, or nothing.
std::optional<mobileRouteStatus> decodeRouteStatus(std::string_view result);
// Whether `result` approves exactly the handover `request` asked for.
bool approvesLiveHandover(std::string_view result, const liveHandoverApprovalRequest& request);
// The Companion's own canonical result inside a relayed result, with a request ID, or nothing.
std::optional<linkapi::Result> decodeRelayedResult(std::string_view result);
// Whether `binding` is unpadded base64url of exactly 32 bytes.
bool validTargetBinding(std::string_view binding);

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_SESSIONS_COMPANION_ROUTE_RECORDS_H_
