/*
 * Turns one native request message into a call on the camera or the transfers and wraps what comes
 * back as a result message. The operation's prefix picks the part, and an unreadable message, a
 * null part and a refusal share one error payload.
 */
#include "testing/linkendpoint/mobile_operations.h"

#include <optional>
#include <string>

#include "base/jsonrecord/record.h"

namespace linkendpoint {

namespace {

struct requestPayload {
  std::string operation;
  jsonrecord::Raw arguments;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("operation", &requestPayload::operation),
      jsonrecord::Member("arguments", &requestPayload::arguments),
  };
};

struct requestMessage {
  requestPayload payload;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("payload", &requestMessage::payload),
  };
};

}  // namespace

// The returned function keeps the raw pointers, so both objects must outlive it and its copies,
// such as the one in an endpoint's Config.
Answerer MobileOperationsAnswerer(MobileCamera* camera, MobileTransfers* transfers) {
  return [camera, transfers](const std::string&, const std::string&,
                             const std::string& message) -> Answer {
    requestMessage request;
    std::optional<std::string> result;
    if (jsonrecord::ReadLenient(message, request)) {
      const std::string& operation = request.payload.operation;
      const std::string& arguments = request.payload.arguments.text;
      if (operation.starts_with("mobile_transfer_")) {
        if (transfers != nullptr) result = transfers->Result(operation, arguments);
      } else if (camera != nullptr) {
        result = camera->Result(operation, arguments);
      }
    }
    if (!result) {
      return {"result",
              R"({"type":"result","payload":{"ok":false,"error":{"code":"OPERATION_REFUSED",)"
              R"("message":"the test Mobile refuses this request","retryable":false}}})"};
    }
    // The result is spliced in as it stands, so it must be one JSON value: {"released":true} gives
    // the payload {"ok":true,"result":{"released":true}}.
    return {"result", R"({"type":"result","payload":{"ok":true,"result":)" + *result + "}}"};
  };
}

}  // namespace linkendpoint
