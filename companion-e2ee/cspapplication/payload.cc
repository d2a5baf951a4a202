/*
 * Parses and checks the JSON requests of discovery, catalog and call. Each parser runs the strict
 * reader first, which bounds the text and fills a record, and then applies its own rules to the
 * members. The two call entry points share parseCallRequest: one also returns the canonical
 * arguments, the other keeps the payload bytes for sending. Errors name the request or part
 * refused, not the rule it broke.
 */
#include "companion-e2ee/cspapplication/payload.h"

#include <array>

#include "companion-e2ee/cspapplication/jcs.h"
#include "companion-e2ee/cspapplication/message.h"

namespace cspapplication {
namespace {

// The order is part of the result: ParseDeadlineKind returns the position plus one, so "accept_by"
// is 1 and "controller_wait_until" is 3. Append new kinds at the end.
constexpr std::array<std::string_view, 3> kDeadlineKinds{"accept_by", "execute_by",
                                                         "controller_wait_until"};

// Stricter than an identifier: "operation_wait" passes, while "_wait", "2wait" and "Wait" fail.
// The emptiness test must precede the look at the first byte.
bool validOperation(std::string_view operation) {
  if (operation.empty() || operation.size() > 128) return false;
  if (operation[0] < 'a' || operation[0] > 'z') return false;
  for (char c : operation) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// With no members to accept, the strict reader leaves the empty object as the only valid discovery
// request.
struct EmptyRequest {
  static constexpr jsonrecord::Members kMembers{};
};

}  // namespace

namespace internal {

base::Status checkStrictPayload(std::string_view text) {
  auto parsed = strictPayloadTree(text);
  if (!parsed) return base::Fail(parsed.error());
  return base::Ok();
}

base::Result<jsonValue> strictPayloadTree(std::string_view text) {
  // The same 60000-byte limit the envelope sets on a payload, applied before parsing.
  if (text.empty() || text.size() > kMaxPayload) return base::Fail("bounded JSON payload required");
  return parseJSON(text);
}

}  // namespace internal

base::Status ParseDiscoveryRequest(base::ByteSpan payload) {
  EmptyRequest request;
  // The reader's own error is replaced, so callers see one text for any bad payload.
  if (!internal::decodeStrictPayload(payload, request)) {
    return base::Fail("discovery request rejected");
  }
  return base::Ok();
}

base::Status ValidateCatalogID(std::string_view id) {
  if (!validIdentifierText(id, 1, 64)) return base::Fail("catalog identifier rejected");
  return base::Ok();
}

base::Result<std::string> ParseCatalogRequest(base::ByteSpan payload) {
  CatalogRequest request;
  if (!internal::decodeStrictPayload(payload, request) || !ValidateCatalogID(request.CatalogID)) {
    return base::Fail("catalog request rejected");
  }
  return std::move(request.CatalogID);
}

base::Result<int> ParseDeadlineKind(std::string_view kind) {
  for (size_t i = 0; i < kDeadlineKinds.size(); ++i) {
    if (kDeadlineKinds[i] == kind) return static_cast<int>(i + 1);
  }
  return base::Fail("call deadline kind rejected");
}

bool IsControllerWaitOperation(std::string_view operation) {
  for (std::string_view name : {"context_events", "operation_wait", "companion_exec_read",
                                "mobile_observe_wait", "companion_desktop_wait"}) {
    if (operation == name) return true;
  }
  return false;
}

namespace {

// ParseCallRequest; the canonical form of the arguments is written into `canonical` when it is
// given and only checked otherwise.
base::Result<CallRequest> parseCallRequest(base::ByteSpan payload, base::Bytes* canonical) {
  CallRequest request;
  // Fills the record and keeps the parsed tree, since the arguments are needed both as received
  // and as a value.
  base::Result<jsonValue> tree = internal::decodeStrictTree(payload, request);
  if (!tree || !validRequestID(request.RequestID) || !validOperation(request.Operation) ||
      (!request.IdempotencyKey.empty() && !validIdentifierText(request.IdempotencyKey, 16, 128))) {
    return base::Fail("call request rejected");
  }
  // The arguments as the bounded reader read them within the whole request: the same value a
  // reading of their own bytes gives, since every bound holds for a part of a value that meets it.
  const jsonValue* arguments = tree->Find(CallRequest::kArgumentsName);
  if (canonical != nullptr) {
    auto written = canonicalArguments(arguments);
    if (!written) return base::Fail("call arguments rejected");
    *canonical = std::move(*written);
  } else if (!checkCanonicalArguments(arguments)) {
    return base::Fail("call arguments rejected");
  }
  // Checked after the arguments, so a request wrong in both reports the arguments. The time must
  // lie between 1 and 2^53 - 1, the range in which a JSON number read as a double stays exact; 0
  // is refused.
  if (request.Deadline &&
      (!ParseDeadlineKind(request.Deadline->Kind) || request.Deadline->UnixMS < 1 ||
       request.Deadline->UnixMS > kMaxSafeInteger)) {
    // The canonical arguments are already written at this point, so a refused deadline must clear
    // them.
    if (canonical != nullptr) base::Wipe(*canonical);
    return base::Fail("call deadline rejected");
  }
  return request;
}

}  // namespace

base::Result<std::pair<CallRequest, base::Bytes>> ParseCallRequest(base::ByteSpan payload) {
  base::Bytes canonical;
  // On failure the macro returns the error, and no partly filled pair reaches the caller.
  TW_ASSIGN_OR_RETURN(CallRequest request, parseCallRequest(payload, &canonical));
  return std::pair{std::move(request), std::move(canonical)};
}

base::Result<CheckedCallRequest> CheckCallRequest(base::Bytes payload) {
  // What is sent is the payload itself, so the canonical form of its arguments is only checked.
  auto parsed = parseCallRequest(payload, nullptr);
  if (!parsed) {
    base::Wipe(payload);
    return base::Fail(parsed.error());
  }
  // The payload moves into the result, whose destructor wipes it, so the bytes are cleared on
  // success too once the sender is done.
  return CheckedCallRequest(std::move(*parsed), std::move(payload));
}

}  // namespace cspapplication
