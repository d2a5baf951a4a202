#ifndef STREAM_TOOLS_INTERNAL_FILESERVICE_SERVICE_EVENT_H_
#define STREAM_TOOLS_INTERNAL_FILESERVICE_SERVICE_EVENT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "stream-tools/internal/fileapi/events.h"
#include "stream-tools/internal/fileservice/json_record.h"

namespace fileservice {

using fileapi::Decision;
using fileapi::Progress;
using fileapi::Question;
using fileapi::ServiceEvent;
using fileapi::TransferReport;

// Lenient readers in the service's manner; they fail only on members of the wrong type.
base::Result<Decision> DecisionFromJson(const Json* value);
base::Result<ServiceEvent> ServiceEventFromJson(const Json& value);

}  // namespace fileservice

#endif  // STREAM_TOOLS_INTERNAL_FILESERVICE_SERVICE_EVENT_H_
