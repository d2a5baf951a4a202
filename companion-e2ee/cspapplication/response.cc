/*
 * Decides whether a call response is acceptable as the answer to a given request, and checks
 * discovery and catalog responses against named contracts. ValidateCallResponse decodes the
 * payload once into two views: a callResponseShape with plain members and raw text, and a parsed
 * tree whose nested values responseValues points to. CheckState applies the rules of the stated
 * state to both, and evidence that a state merely permits is checked after it. Failures carry
 * fixed messages that name the stage or state, not the member at fault. Nothing is kept between
 * calls.
 */
#include <set>
#include <vector>

#include "companion-e2ee/agentapi/schema_validator.h"
#include "companion-e2ee/cspapplication/jcs.h"
#include "companion-e2ee/cspapplication/message.h"
#include "companion-e2ee/cspapplication/payload.h"

namespace cspapplication {
namespace {

using jsonrecord::Verbatim;

struct responseError {
  std::string Code;
  std::string Message;
  // Optional so that a missing member can be told from false: validResponseError refuses the first
  // and accepts the second.
  std::optional<bool> Retryable;
  std::string Effect;
  Verbatim Details;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("code", &responseError::Code),
      jsonrecord::Member("message", &responseError::Message),
      jsonrecord::Member("retryable", &responseError::Retryable),
      jsonrecord::Member("effect", &responseError::Effect),
      jsonrecord::Member("details", &responseError::Details, jsonrecord::kOmitEmpty,
                         jsonrecord::kNullAsAbsent),
  };
};

// Absent strings stay empty, so CheckState cannot tell an empty operation_ref, status_url or
// effect from one that was left out.
struct callResponseShape {
  std::string RequestID;
  std::string State;
  std::string OperationRef;
  std::string StatusURL;
  std::string Effect;
  Verbatim Result;
  std::optional<responseError> Error;
  Verbatim Evidence;
  Verbatim Context;

  // The members whose values the checks take from the parsed payload.
  static constexpr const char* kResultName = "result";
  static constexpr const char* kEvidenceName = "evidence";
  static constexpr const char* kContextName = "context_delta";
  // Three names are constants because ValidateCallResponse looks the same members up in the tree.
  // A name changed here alone would make that lookup find nothing, and a required object would
  // count as missing.
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("request_id", &callResponseShape::RequestID),
      jsonrecord::Member("state", &callResponseShape::State),
      jsonrecord::Member("operation_ref", &callResponseShape::OperationRef, jsonrecord::kOmitEmpty),
      jsonrecord::Member("status_url", &callResponseShape::StatusURL, jsonrecord::kOmitEmpty),
      jsonrecord::Member("effect", &callResponseShape::Effect, jsonrecord::kOmitEmpty),
      jsonrecord::Member(kResultName, &callResponseShape::Result, jsonrecord::kOmitEmpty,
                         jsonrecord::kNullAsAbsent),
      jsonrecord::Member("error", &callResponseShape::Error, jsonrecord::kOmitEmpty),
      jsonrecord::Member(kEvidenceName, &callResponseShape::Evidence, jsonrecord::kOmitEmpty,
                         jsonrecord::kNullAsAbsent),
      jsonrecord::Member(kContextName, &callResponseShape::Context, jsonrecord::kOmitEmpty,
                         jsonrecord::kNullAsAbsent),
  };
};

struct responseContext {
  // Optional because 0 is a valid revision, while a missing one is refused.
  std::optional<uint64_t> StateRevision;
  std::string ObservedAt;
  Verbatim Input;
  Verbatim ActiveWindow;
  Verbatim Windows;
  Verbatim Screen;
  bool TransportChanged = false;
  bool PermissionChanged = false;
  std::string Endpoint;
  std::string Route;
  // At most four entries are read, which matches the four names that validResponseContext knows.
  std::vector<std::string> Cleared;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("state_revision", &responseContext::StateRevision),
      jsonrecord::Member("observed_at", &responseContext::ObservedAt),
      jsonrecord::Member("input", &responseContext::Input, jsonrecord::kNullAsAbsent),
      jsonrecord::Member("active_window", &responseContext::ActiveWindow,
                         jsonrecord::kNullAsAbsent),
      jsonrecord::Member("windows", &responseContext::Windows, jsonrecord::kNullAsAbsent),
      jsonrecord::Member("screen", &responseContext::Screen, jsonrecord::kNullAsAbsent),
      jsonrecord::Member("transport_changed", &responseContext::TransportChanged),
      jsonrecord::Member("permission_changed", &responseContext::PermissionChanged),
      jsonrecord::Member("endpoint", &responseContext::Endpoint),
      jsonrecord::Member("route", &responseContext::Route),
      jsonrecord::Member("cleared", &responseContext::Cleared, jsonrecord::AtMost{4}),
  };
};

// Raw members written as null count as absent.
bool jsonObjectPresent(const Verbatim& raw) {
  if (raw.empty()) return false;
  // Parts of the context have no pointer in responseValues, so their raw text is parsed here on
  // its own.
  auto value = parseJSON(raw.text);
  return value && value->kind == jsonValue::Kind::kObject;
}

// Compares raw JSON text, so the string "null", which keeps its quotes there, is not taken for
// null.
bool absent(const Verbatim& raw) { return raw.empty() || raw.text == "null"; }

// A member's value as the bounded reader read it with the whole payload: the value a reading of
// the member's own bytes gives, since every bound holds for a part of a value that meets it.
bool objectValue(const jsonValue* value) {
  return value != nullptr && value->kind == jsonValue::Kind::kObject;
}

// The parsed values of a call response's members that hold JSON of their own; null for an
// absent member.
struct responseValues {
  // These point into the tree held by ValidateCallResponse and must not outlive it.
  const jsonValue* result = nullptr;
  const jsonValue* evidence = nullptr;
  const jsonValue* context = nullptr;
};

bool validEffect(std::string_view effect) {
  return effect == "not_executed" || effect == "executed" || effect == "unknown";
}

// A code has 1 to 64 characters and starts with a capital letter: E_X passes, while e_x and _X
// fail on the first character. The empty check has to come before code[0] is read.
bool validApplicationFacingError(std::string_view code, std::string_view message) {
  if (code.empty() || code.size() > 64 || code[0] < 'A' || code[0] > 'Z') return false;
  for (char c : code) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return !message.empty() && message.size() <= 1024;
}

bool validResponseError(const std::optional<responseError>& error) {
  // The order matters: the first test guards each use of error-> after it. Retryable is tested for
  // presence, not for its value.
  if (!error || !error->Retryable || !validApplicationFacingError(error->Code, error->Message) ||
      !validEffect(error->Effect)) {
    return false;
  }
  if (absent(error->Details)) return true;
  auto details = parseJSON(error->Details.text);
  return details && details->kind == jsonValue::Kind::kObject && details->members.size() <= 32;
}

// Looks up only kind and observed_at, so other members in the evidence do not affect the result.
bool validResponseEvidence(const jsonValue* value) {
  if (!objectValue(value)) return false;
  const jsonValue* kind = value->Find("kind");
  const jsonValue* observed = value->Find("observed_at");
  return kind && kind->kind == jsonValue::Kind::kString && !kind->text.empty() &&
         kind->text.size() <= 64 && observed && observed->kind == jsonValue::Kind::kString &&
         internal::validRFC3339(observed->text);
}

// Takes the same member twice: the parsed value settles that it is an object, then the raw text is
// read into the record.
bool validResponseContext(const Verbatim& raw, const jsonValue* value) {
  if (!objectValue(value)) return false;
  responseContext context;
  if (!jsonrecord::ReadStrict(raw.text, context)) return false;
  if (!context.StateRevision || *context.StateRevision > kMaxSafeInteger ||
      !internal::validRFC3339(context.ObservedAt)) {
    return false;
  }
  // Each part may be missing or null, but otherwise must be an object, so "windows":[] refuses the
  // whole context.
  for (const Verbatim* part :
       {&context.Input, &context.ActiveWindow, &context.Windows, &context.Screen}) {
    if (!absent(*part) && !jsonObjectPresent(*part)) return false;
  }
  if (!context.Endpoint.empty() && context.Endpoint != "mobile" &&
      context.Endpoint != "companion") {
    return false;
  }
  if (!context.Route.empty() && context.Route != "direct" && context.Route != "via_mobile") {
    return false;
  }
  // The views point into context.Cleared, which must not change while this set is in use.
  std::set<std::string_view> seen;
  for (const std::string& name : context.Cleared) {
    if (name != "active_window" && name != "input" && name != "screen" && name != "windows") {
      return false;
    }
    if (!seen.insert(name).second) return false;
  }
  return true;
}

// Checks the length before reading and sets only an upper bound: with max 12, "12" passes and "13"
// fails, but so does "00" pass. Callers that need a lower bound test it themselves. The callers
// read at most four digits, so value cannot overflow.
bool Digits(std::string_view text, size_t pos, size_t count, int max) {
  if (pos + count > text.size()) return false;
  int value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return value <= max;
}

bool CheckState(const callResponseShape& shape, const responseValues& values,
                std::string& message) {
  // Computed before the state is known, but an unknown state ignores it, so "done" gets its own
  // message even with a bad context.
  const bool context = validResponseContext(shape.Context, values.context);
  if (shape.State == "completed") {
    // The message is set before the checks, here and in the other states, so after a true result
    // it still holds a refusal text and must be ignored.
    message = "completed call response rejected";
    return context && shape.OperationRef.empty() && shape.StatusURL.empty() &&
           shape.Effect.empty() && objectValue(values.result) && !shape.Error &&
           validResponseEvidence(values.evidence);
  }
  // The effect of a failed call belongs inside the error object, so one at the top level is
  // refused.
  if (shape.State == "failed") {
    message = "failed call response rejected";
    return context && shape.OperationRef.empty() && shape.StatusURL.empty() &&
           shape.Effect.empty() && absent(shape.Result) && validResponseError(shape.Error) &&
           absent(shape.Evidence);
  }
  // Narrower than validEffect: "executed" is refused here. The operation reference must meet the
  // same rule as a request identifier.
  if (shape.State == "accepted") {
    message = "accepted call response rejected";
    return context && validRequestID(shape.OperationRef) && !shape.StatusURL.empty() &&
           shape.StatusURL.size() <= 256 &&
           (shape.Effect == "not_executed" || shape.Effect == "unknown") && absent(shape.Result) &&
           !shape.Error && absent(shape.Evidence);
  }
  if (shape.State == "cancelled") {
    message = "cancelled call response rejected";
    // Evidence is deliberately not tested in this state; ValidateCallResponse checks it afterwards
    // and reports it with its own message.
    return context && shape.OperationRef.empty() && shape.StatusURL.empty() &&
           validEffect(shape.Effect) && (absent(shape.Result) || objectValue(values.result)) &&
           !shape.Error;
  }
  message = "unknown call response state";
  return false;
}

}  // namespace

namespace internal {

// Date "T" time, an optional fraction, then "Z" or a numeric offset.
bool validRFC3339(std::string_view t) {
  // The shortest form, 2026-12-16T20:00:00Z, has 20 characters, so the length test keeps the fixed
  // positions below in range. Seconds may be 60, which leaves room for a leap second.
  if (t.size() < 20 || !Digits(t, 0, 4, 9999) || t[4] != '-' || !Digits(t, 5, 2, 12) ||
      t[7] != '-' || !Digits(t, 8, 2, 31) || t[10] != 'T' || !Digits(t, 11, 2, 23) ||
      t[13] != ':' || !Digits(t, 14, 2, 59) || t[16] != ':' || !Digits(t, 17, 2, 60)) {
    return false;
  }
  // Digits has no lower bound, so month 00 and day 00 are refused here.
  if (t.substr(5, 2) == "00" || t.substr(8, 2) == "00") return false;
  size_t pos = 19;
  if (t[pos] == '.') {
    const size_t begin = ++pos;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') ++pos;
    // A point needs at least one digit after it, so "20:00:00.Z" is refused.
    if (pos == begin) return false;
  }
  if (pos < t.size() && t[pos] == 'Z') return pos + 1 == t.size();
  // An offset must be exactly the last six characters, and testing that first keeps the later
  // indexes in range. In 2026-12-16T20:00:00.5+01:00 the fraction ends at position 21, and 21 + 6
  // is the full length of 27.
  return pos + 6 == t.size() && (t[pos] == '+' || t[pos] == '-') && Digits(t, pos + 1, 2, 23) &&
         t[pos + 3] == ':' && Digits(t, pos + 4, 2, 59);
}

}  // namespace internal

base::Status ValidateCallResponse(base::ByteSpan payload, std::string_view request_id) {
  if (!validRequestID(request_id)) {
    return base::Fail("call response request identifier rejected");
  }
  callResponseShape shape;
  // The tree must stay alive until the last check, as the pointers taken from it below are used up
  // to the end.
  base::Result<jsonValue> tree = internal::decodeStrictTree(payload, shape);
  if (!tree || shape.RequestID != request_id) return base::Fail("call response rejected");
  const responseValues values{.result = tree->Find(callResponseShape::kResultName),
                              .evidence = tree->Find(callResponseShape::kEvidenceName),
                              .context = tree->Find(callResponseShape::kContextName)};
  std::string message;
  if (!CheckState(shape, values, message)) return base::Fail(std::move(message));
  // Matters for cancelled responses only: CheckState has already checked the evidence of a
  // completed one and refused any in a failed or accepted one.
  if (!absent(shape.Evidence) && !validResponseEvidence(values.evidence)) {
    return base::Fail("call response evidence rejected");
  }
  return base::Ok();
}

// Takes no request identifier, unlike a call response: the result depends on the payload and the
// contract alone.
base::Status ValidateDiscoveryResponse(base::ByteSpan payload) {
  return agentapi::ValidateContract("discovery", base::AsText(payload));
}

base::Status ValidateCatalogResponse(base::ByteSpan payload) {
  return agentapi::ValidateContract("catalog_document", base::AsText(payload));
}

}  // namespace cspapplication
