#ifndef COMPANION_E2EE_CSPMEDIAWORKER_RECEIVED_STREAM_H_
#define COMPANION_E2EE_CSPMEDIAWORKER_RECEIVED_STREAM_H_

// The receiver's record of one stream, shared by its files; guarded by the receiver's lock.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "companion-e2ee/cspmediaworker/receiver.h"
#include "companion-e2ee/cspmediaworker/telemetry.h"

namespace cspmediaworker {

struct Receiver::receivedStream {
  std::string id;
  std::string kind;
  uint64_t generation = 0;  // 0 until the worker is ready
  base::Context ctx;
  base::CancelFunc cancel;
  bool fileAPI = false;
  std::string fileConfig;
  // The latest sanitised record of each type, by its place in the type list.
  std::array<std::optional<std::string>, kVideoTelemetryTypes.size()> telemetry;
};

// The line of a worker as far as the receiver reads it: its type and its payload as JSON text.
struct eventLine {
  std::string type;
  jsonrecord::Raw payload;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("type", &eventLine::type),
      jsonrecord::Member("payload", &eventLine::payload),
  };
};

inline bool readEventLine(std::string_view line, eventLine& out) {
  return jsonrecord::Read(line, out, jsonrecord::Policy::kKnownNames).has_value() &&
         !out.type.empty();
}

}  // namespace cspmediaworker

#endif  // COMPANION_E2EE_CSPMEDIAWORKER_RECEIVED_STREAM_H_
