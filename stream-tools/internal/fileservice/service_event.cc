/*
 * Turns decoded JSON into a Decision or a ServiceEvent through the lenient record reader. Any
 * refusal by that reader becomes the same error, so no partly filled record is returned.
 */
#include "stream-tools/internal/fileservice/service_event.h"

namespace fileservice {
namespace {

const base::Error& ErrInvalidEvent() {
  static const base::Error& err = base::Sentinel("invalid file service event");
  return err;
}

}  // namespace

base::Result<Decision> DecisionFromJson(const Json* value) {
  Decision d;
  // An absent or null decision is a default Decision, not a failure.
  if (value == nullptr || value->is_null()) return d;
  if (!jsonrecord::ReadTree(*value, d, jsonrecord::Policy::kLenient)) {
    return base::Fail(ErrInvalidEvent());
  }
  return d;
}

base::Result<ServiceEvent> ServiceEventFromJson(const Json& value) {
  ServiceEvent e;
  if (!jsonrecord::ReadTree(value, e, jsonrecord::Policy::kLenient)) {
    return base::Fail(ErrInvalidEvent());
  }
  return e;
}

}  // namespace fileservice
