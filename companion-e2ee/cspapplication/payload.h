#ifndef COMPANION_E2EE_CSPAPPLICATION_PAYLOAD_H_
#define COMPANION_E2EE_CSPAPPLICATION_PAYLOAD_H_

// The JSON payloads of discovery, catalog and call: the requests the link program sends (checked
// again before they leave) and the checks every answer meets before a caller sees it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/jsonrecord/record.h"
#include "base/result.h"
#include "companion-e2ee/cspapplication/jcs.h"

namespace cspapplication {

struct WireDeadline {
  std::string Kind;
  uint64_t UnixMS = 0;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("kind", &WireDeadline::Kind),
      jsonrecord::Member("unix_ms", &WireDeadline::UnixMS),
  };
};

struct CallRequest {
  std::string RequestID;
  std::string Operation;
  jsonrecord::Verbatim Arguments;  // the bytes as received
  std::optional<WireDeadline> Deadline;
  std::string IdempotencyKey;

  // Its reader also takes this member from the parsed value.
  static constexpr const char* kArgumentsName = "arguments";
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("request_id", &CallRequest::RequestID),
      jsonrecord::Member("operation", &CallRequest::Operation),
      jsonrecord::Member(kArgumentsName, &CallRequest::Arguments),
      jsonrecord::Member("deadline", &CallRequest::Deadline, jsonrecord::kOmitEmpty),
      jsonrecord::Member("idempotency_key", &CallRequest::IdempotencyKey, jsonrecord::kOmitEmpty),
  };
};

struct CatalogRequest {
  std::string CatalogID;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("catalog_id", &CatalogRequest::CatalogID),
  };
};

inline constexpr uint64_t kMaxSafeInteger = 9007199254740991;

base::Status ParseDiscoveryRequest(base::ByteSpan payload);
base::Result<std::string> ParseCatalogRequest(base::ByteSpan payload);
base::Status ValidateCatalogID(std::string_view id);
// The record (its arguments as received) and the canonical bytes of its arguments.
base::Result<std::pair<CallRequest, base::Bytes>> ParseCallRequest(base::ByteSpan payload);
// A call request as ParseCallRequest accepted it, with the very bytes it read, so that a sender
// that built the request need not have the client read them again. Only CheckCallRequest makes
// one and nothing changes it after, so a client may send it as it is.
class CheckedCallRequest {
 public:
  CheckedCallRequest(CheckedCallRequest&&) = default;
  CheckedCallRequest& operator=(CheckedCallRequest&&) = default;
  ~CheckedCallRequest() { base::Wipe(payload_); }

  const CallRequest& request() const { return request_; }
  base::ByteSpan payload() const { return payload_; }

 private:
  friend base::Result<CheckedCallRequest> CheckCallRequest(base::Bytes payload);
  CheckedCallRequest(CallRequest request, base::Bytes payload)
      : request_(std::move(request)), payload_(std::move(payload)) {}

  CallRequest request_;
  base::Bytes payload_;
};

// ParseCallRequest over `payload`, its errors included; the payload is wiped when refused.
base::Result<CheckedCallRequest> CheckCallRequest(base::Bytes payload);
bool IsControllerWaitOperation(std::string_view operation);
base::Result<int> ParseDeadlineKind(std::string_view kind);

base::Status ValidateCallResponse(base::ByteSpan payload, std::string_view request_id);
base::Status ValidateDiscoveryResponse(base::ByteSpan payload);
base::Status ValidateCatalogResponse(base::ByteSpan payload);

namespace internal {

// The strict reader of every payload: bounded, the I-JSON checks, then the record's own strict
// reading with no member outside it.
template <jsonrecord::Record T>
base::Status decodeStrictPayload(base::ByteSpan payload, T& record);
// As decodeStrictPayload, keeping the value the I-JSON checks read, so that a caller who needs
// a part of the payload parsed takes it from there rather than reading its bytes again.
template <jsonrecord::Record T>
base::Result<jsonValue> decodeStrictTree(base::ByteSpan payload, T& record);
base::Status checkStrictPayload(std::string_view text);
base::Result<jsonValue> strictPayloadTree(std::string_view text);

template <jsonrecord::Record T>
base::Status decodeStrictPayload(base::ByteSpan payload, T& record) {
  const std::string_view text = base::AsText(payload);
  TW_RETURN_IF_ERROR(checkStrictPayload(text));
  return jsonrecord::ReadStrict(text, record);
}

template <jsonrecord::Record T>
base::Result<jsonValue> decodeStrictTree(base::ByteSpan payload, T& record) {
  const std::string_view text = base::AsText(payload);
  base::Result<jsonValue> tree = strictPayloadTree(text);
  if (!tree) return tree;
  TW_RETURN_IF_ERROR(jsonrecord::ReadStrict(text, record));
  return tree;
}

bool validRFC3339(std::string_view text);

}  // namespace internal
}  // namespace cspapplication

#endif  // COMPANION_E2EE_CSPAPPLICATION_PAYLOAD_H_
