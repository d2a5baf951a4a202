#ifndef COMPANION_E2EE_LINKAPI_NATIVE_H_
#define COMPANION_E2EE_LINKAPI_NATIVE_H_

// The inner request and response envelope that the service exchanges with the endpoint through
// its Caller, and the parts of the endpoint's message that the service reads. Only the service's
// own sources include this header.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/jsonrecord/record.h"

namespace linkapi {

inline constexpr std::string_view kNativeProfile = "companion_e2ee_v1";

// The payload of a request. Its members are those of a map, so they are declared in ascending
// order of their names. The arguments are the translation's, already in the conventional form,
// and are written as they are.
struct NativeRequestPayload {
  jsonrecord::Verbatim arguments;
  std::string expected_target_binding;
  std::string idempotency_key;
  std::string operation;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("arguments", &NativeRequestPayload::arguments),
      jsonrecord::Member("expected_target_binding", &NativeRequestPayload::expected_target_binding,
                         jsonrecord::kOmitEmpty),
      jsonrecord::Member("idempotency_key", &NativeRequestPayload::idempotency_key,
                         jsonrecord::kOmitEmpty),
      jsonrecord::Member("operation", &NativeRequestPayload::operation),
  };
};

// The request message, likewise in ascending order of its names.
struct NativeRequestMessage {
  std::string message_id;
  NativeRequestPayload payload;
  uint64_t sequence = 0;
  std::string session_id;
  std::string type;
  int64_t version = 1;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("message_id", &NativeRequestMessage::message_id),
      jsonrecord::Member("payload", &NativeRequestMessage::payload),
      jsonrecord::Member("sequence", &NativeRequestMessage::sequence),
      jsonrecord::Member("session_id", &NativeRequestMessage::session_id),
      jsonrecord::Member("type", &NativeRequestMessage::type),
      jsonrecord::Member("version", &NativeRequestMessage::version),
  };
};

// The envelope of a request.
struct NativeRequest {
  int64_t version = 1;
  std::string profile;
  std::string session_id;
  std::string request_id;
  std::string category;
  int64_t deadline_unix_ms = 0;
  std::string type;
  NativeRequestMessage companion_message;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("version", &NativeRequest::version),
      jsonrecord::Member("profile", &NativeRequest::profile),
      jsonrecord::Member("session_id", &NativeRequest::session_id),
      jsonrecord::Member("request_id", &NativeRequest::request_id),
      jsonrecord::Member("category", &NativeRequest::category),
      jsonrecord::Member("deadline_unix_ms", &NativeRequest::deadline_unix_ms),
      jsonrecord::Member("type", &NativeRequest::type),
      jsonrecord::Member("companion_message", &NativeRequest::companion_message),
  };
};

struct NativeError {
  std::string code;
  std::string message;
  bool retryable = false;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("code", &NativeError::code),
      jsonrecord::Member("message", &NativeError::message),
      jsonrecord::Member("retryable", &NativeError::retryable),
  };
};

struct NativeResultPayload {
  bool ok = false;
  jsonrecord::Verbatim result;
  jsonrecord::Verbatim runtime_context;
  NativeError error;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("ok", &NativeResultPayload::ok),
      jsonrecord::Member("result", &NativeResultPayload::result),
      jsonrecord::Member("runtime_context", &NativeResultPayload::runtime_context),
      jsonrecord::Member("error", &NativeResultPayload::error),
  };
};

struct NativeResultMessage {
  std::string type;
  NativeResultPayload payload;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("type", &NativeResultMessage::type),
      jsonrecord::Member("payload", &NativeResultMessage::payload),
  };
};

// What the service reads of an endpoint's response: the envelope's type and its message, read in
// one pass so that a large result is parsed once.
struct NativeResponse {
  std::string type;
  NativeResultMessage companion_message;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("type", &NativeResponse::type),
      jsonrecord::Member("companion_message", &NativeResponse::companion_message),
  };
};

// The runtime context of an endpoint result.
struct NativeRuntimeContext {
  std::optional<std::map<std::string, jsonrecord::Verbatim>> input;
  jsonrecord::Verbatim screen;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("input", &NativeRuntimeContext::input),
      jsonrecord::Member("screen", &NativeRuntimeContext::screen),
  };
};

}  // namespace linkapi

#endif  // COMPANION_E2EE_LINKAPI_NATIVE_H_
