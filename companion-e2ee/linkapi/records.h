#ifndef COMPANION_E2EE_LINKAPI_RECORDS_H_
#define COMPANION_E2EE_LINKAPI_RECORDS_H_

// The canonical call and its result: what every canonical service takes and gives, and what the
// command line, the IPC socket and the MCP bridge carry to and from agents. Records are read
// leniently (names in any letter case, unknown members ignored) and written in the conventional
// form; raw JSON values keep the exact text they were given.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/jsonrecord/record.h"
#include "base/result.h"
#include "streaming-worker/continuous/clock.h"

namespace linkapi {

using continuous::WallTime;

// Result states; "unknown" is only ever an effect.
inline constexpr std::string_view kStateCompleted = "completed";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateAccepted = "accepted";
inline constexpr std::string_view kStateCancelled = "cancelled";

inline constexpr std::string_view kEffectExecuted = "executed";
inline constexpr std::string_view kEffectNotExecuted = "not_executed";
inline constexpr std::string_view kEffectUnknown = "unknown";

struct ApplicationBinding;

// The canonical agent call.
struct Call {
  std::string request_id;
  std::string operation;
  jsonrecord::Verbatim arguments;
  std::string deadline;  // RFC 3339; empty asks for the default deadline
  std::string idempotency_key;
  // In-process only: the Companion binding that a Companion call routed through a Mobile must
  // meet, and the authoritative binding of a call that came over an application channel.
  std::string expected_mobile_companion_binding;
  std::shared_ptr<const ApplicationBinding> application_binding;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("request_id", &Call::request_id),
      jsonrecord::Member("operation", &Call::operation),
      jsonrecord::Member("arguments", &Call::arguments),
      jsonrecord::Member("deadline", &Call::deadline, jsonrecord::kOmitEmpty),
      jsonrecord::Member("idempotency_key", &Call::idempotency_key, jsonrecord::kOmitEmpty),
  };
};

struct APIError {
  std::string code;
  std::string message;
  bool retryable = false;
  std::string effect;
  std::map<std::string, jsonrecord::Verbatim> details;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("code", &APIError::code),
      jsonrecord::Member("message", &APIError::message),
      jsonrecord::Member("retryable", &APIError::retryable),
      jsonrecord::Member("effect", &APIError::effect, jsonrecord::kOmitEmpty),
      jsonrecord::Member("details", &APIError::details, jsonrecord::kOmitEmpty),
  };
};

struct Evidence {
  std::string kind;
  std::string observed_at;
  std::string source;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("kind", &Evidence::kind),
      jsonrecord::Member("observed_at", &Evidence::observed_at),
      jsonrecord::Member("source", &Evidence::source, jsonrecord::kOmitEmpty),
  };
};

// How the session's tracked context changed with one result.
struct ContextDelta {
  uint64_t state_revision = 0;
  std::string observed_at;
  // Absent and present-but-empty differ while a result is finalised; both are left out.
  std::optional<std::map<std::string, jsonrecord::Verbatim>> input;
  jsonrecord::Verbatim active_window;
  jsonrecord::Verbatim windows;
  jsonrecord::Verbatim screen;
  std::optional<bool> transport_changed;
  std::optional<bool> permission_changed;
  std::string endpoint;
  std::string route;
  std::vector<std::string> cleared;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("state_revision", &ContextDelta::state_revision),
      jsonrecord::Member("observed_at", &ContextDelta::observed_at),
      jsonrecord::Member("input", &ContextDelta::input, jsonrecord::kOmitEmpty),
      jsonrecord::Member("active_window", &ContextDelta::active_window, jsonrecord::kOmitEmpty),
      jsonrecord::Member("windows", &ContextDelta::windows, jsonrecord::kOmitEmpty),
      jsonrecord::Member("screen", &ContextDelta::screen, jsonrecord::kOmitEmpty),
      jsonrecord::Member("transport_changed", &ContextDelta::transport_changed,
                         jsonrecord::kOmitEmpty),
      jsonrecord::Member("permission_changed", &ContextDelta::permission_changed,
                         jsonrecord::kOmitEmpty),
      jsonrecord::Member("endpoint", &ContextDelta::endpoint, jsonrecord::kOmitEmpty),
      jsonrecord::Member("route", &ContextDelta::route, jsonrecord::kOmitEmpty),
      jsonrecord::Member("cleared", &ContextDelta::cleared, jsonrecord::kOmitEmpty),
  };
};

// The canonical call result.
struct Result {
  std::string request_id;
  std::string state;
  jsonrecord::Verbatim result;
  std::optional<APIError> error;
  std::optional<Evidence> evidence;
  std::optional<ContextDelta> context;
  std::string effect;
  std::string operation_ref;
  std::string status_url;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("request_id", &Result::request_id),
      jsonrecord::Member("state", &Result::state),
      jsonrecord::Member("result", &Result::result, jsonrecord::kOmitEmpty),
      jsonrecord::Member("error", &Result::error, jsonrecord::kOmitEmpty),
      jsonrecord::Member("evidence", &Result::evidence, jsonrecord::kOmitEmpty),
      jsonrecord::Member("context_delta", &Result::context, jsonrecord::kOmitEmpty),
      jsonrecord::Member("effect", &Result::effect, jsonrecord::kOmitEmpty),
      jsonrecord::Member("operation_ref", &Result::operation_ref, jsonrecord::kOmitEmpty),
      jsonrecord::Member("status_url", &Result::status_url, jsonrecord::kOmitEmpty),
  };
};

struct CallDeadline {
  WallTime at;
  bool explicit_deadline = false;  // from the call or marked so by its binding
};

// In-process only: the authoritative binding of a call that arrived over an application channel.
struct ApplicationBinding {
  std::array<uint8_t, 32> attachment_id{};
  uint64_t grant_version = 0;
  std::array<uint8_t, 32> effective_grant_hash{};
  std::array<uint8_t, 16> boot_generation{};
  std::array<uint8_t, 32> channel_slot_id{};
  uint64_t channel_generation = 0;
  std::array<uint8_t, 32> canonical_request_digest{};
  WallTime deadline_at;
  std::string deadline_kind;  // accept_by, execute_by or controller_wait_until
  bool explicit_deadline = false;
  bool expired_start_retry_only = false;
};

struct OperationRegistryBinding {
  std::string endpoint;  // common, mobile or companion
  uint64_t registry_version = 0;
  std::array<uint8_t, 32> registry_digest{};
};

// One row of the service's error table: the fixed parts of a failed result.
struct ErrorRow {
  std::string_view code;
  std::string_view message;
  bool retryable;
  std::string_view effect;
};

inline constexpr ErrorRow kTimeUnavailableNotSent{
    "TIME_REFERENCE_UNAVAILABLE", "authenticated time reference unavailable; request was not sent",
    true, kEffectNotExecuted};
inline constexpr ErrorRow kTimeUnavailable{"TIME_REFERENCE_UNAVAILABLE",
                                           "authenticated time reference unavailable", true,
                                           kEffectNotExecuted};
inline constexpr ErrorRow kHandoverDurationUnavailable{
    "TIME_REFERENCE_UNAVAILABLE", "local handover duration unavailable", true, kEffectNotExecuted};
inline constexpr ErrorRow kSessionExpired{"SESSION_EXPIRED", "authenticated session has expired",
                                          false, kEffectNotExecuted};
inline constexpr ErrorRow kOperationUnavailable{"OPERATION_UNAVAILABLE",
                                                "operation is not granted by this endpoint", false,
                                                kEffectNotExecuted};
inline constexpr ErrorRow kCallInvalid{"CALL_INVALID", "bounded canonical call required", false,
                                       kEffectNotExecuted};
inline constexpr ErrorRow kCallCancelled{"CALL_CANCELLED", "call was cancelled before dispatch",
                                         false, kEffectNotExecuted};
inline constexpr ErrorRow kDeadlineNotCurrent{"DEADLINE_INVALID", "deadline is no longer current",
                                              false, kEffectNotExecuted};
inline constexpr ErrorRow kDeadlineBeforeDispatch{
    "DEADLINE_INVALID", "deadline elapsed before native dispatch", false, kEffectNotExecuted};
inline constexpr ErrorRow kLocalTimeoutRejected{"DEADLINE_INVALID", "local call timeout rejected",
                                                false, kEffectNotExecuted};
inline constexpr ErrorRow kHandoverDeadlineElapsed{
    "DEADLINE_INVALID", "handover deadline elapsed before admission", false, kEffectNotExecuted};
inline constexpr ErrorRow kCatalogRequired{"ARGUMENTS_INVALID", "catalog is required", false,
                                           kEffectNotExecuted};
inline constexpr ErrorRow kHandoverTakesNoArguments{
    "ARGUMENTS_INVALID", "handover takes no arguments", false, kEffectNotExecuted};
inline constexpr ErrorRow kRoutingIdentityUnavailable{
    "RANDOM_UNAVAILABLE", "routing identity unavailable", true, kEffectNotExecuted};
inline constexpr ErrorRow kMessageIdentityUnavailable{
    "RANDOM_UNAVAILABLE", "message identity unavailable", true, kEffectNotExecuted};
inline constexpr ErrorRow kResultInvalid{
    "RESULT_INVALID", "authenticated endpoint result was malformed", false, kEffectUnknown};
inline constexpr ErrorRow kInterceptResultInvalid{"INTERCEPT_RESULT_INVALID",
                                                  "intercepted operation result was malformed",
                                                  false, kEffectUnknown};
inline constexpr ErrorRow kInterceptProgressInvalid{"INTERCEPT_RESULT_INVALID",
                                                    "intercepted operation progress was malformed",
                                                    false, kEffectUnknown};

// Codes whose message is another error's text, or whose flags depend on the operation.
inline constexpr std::string_view kCodeDeadlineInvalid = "DEADLINE_INVALID";
inline constexpr std::string_view kCodeDiscoveryFailed = "DISCOVERY_FAILED";
inline constexpr std::string_view kCodeCatalogUnavailable = "CATALOG_UNAVAILABLE";
inline constexpr std::string_view kCodeOperationUnsupported = "OPERATION_UNSUPPORTED";
inline constexpr std::string_view kCodeCallOutcomeUnknown = "CALL_OUTCOME_UNKNOWN";
inline constexpr std::string_view kCodeTransportFailed = "TRANSPORT_FAILED";
inline constexpr std::string_view kCodeEndpointFailed = "ENDPOINT_FAILED";
inline constexpr std::string_view kCodeEndpointContextUnavailable = "ENDPOINT_CONTEXT_UNAVAILABLE";
inline constexpr std::string_view kCodeEndpointConfirmationRejected =
    "ENDPOINT_CONFIRMATION_REJECTED";
inline constexpr std::string_view kCallOutcomeUnknownMessage =
    "call ended after dispatch; endpoint outcome is not confirmed";
inline constexpr std::string_view kTransportFailedMessage = "secure endpoint call failed";
inline constexpr std::string_view kEndpointCatalogIncompleteMessage =
    "Endpoint catalog operation did not complete.";

// A failed result of `request_id` with exactly these parts.
Result Failed(std::string request_id, std::string_view code, std::string_view message,
              bool retryable, std::string_view effect);
Result Failed(std::string request_id, const ErrorRow& row);

// A call read from JSON: names in any letter case, unknown members ignored. In-process members
// are never read.
base::Result<Call> ReadCall(std::string_view json);
// The conventional text of a result; a present but empty input map is left out like an absent
// one.
std::string WriteResult(const Result& result);
std::string WriteContextDelta(const ContextDelta& delta);

// UTC in RFC 3339 form with up to nine fraction digits, trailing zeros dropped.
std::string FormatTime(WallTime t);
// The same without a fraction.
std::string FormatTimeSeconds(WallTime t);
// RFC 3339 with an optional fraction of up to nine digits and a "Z" or numeric offset.
std::optional<WallTime> ParseTime(std::string_view text);

// One complete JSON value and nothing after it but white space.
bool ValidJSON(std::string_view text);

}  // namespace linkapi

#endif  // COMPANION_E2EE_LINKAPI_RECORDS_H_
