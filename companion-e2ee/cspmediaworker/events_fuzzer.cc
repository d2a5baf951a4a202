// Outside lines of the stream receiver through the readers of the media receiver: the line, the
// payload of each event type, and a telemetry record, which must come out bounded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "companion-e2ee/cspmediaworker/received_stream.h"
#include "companion-e2ee/cspmediaworker/telemetry.h"

namespace cspmediaworker {
namespace {

void Take(std::string_view text) {
  eventLine line;
  if (!readEventLine(text, line)) return;
  const auto policy = jsonrecord::Policy::kKnownNames;
  if (line.type == "offer") {
    offerPayload offer;
    (void)jsonrecord::Read(line.payload.text, offer, policy);
  } else if (line.type == "file-api") {
    fileAPIPayload file;
    (void)jsonrecord::Read(line.payload.text, file, policy);
  } else if (line.type == "telemetry") {
    auto record = sanitizeVideoTelemetry(line.payload.text);
    if (record && record->size() > kMaxTelemetryRecord) std::abort();
  }
}

}  // namespace
}  // namespace cspmediaworker

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cspmediaworker::Take(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
