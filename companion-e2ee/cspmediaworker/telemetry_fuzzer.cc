// Outside records through the telemetry sanitiser: whatever passes is a bounded JSON object that
// the sanitiser takes again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "companion-e2ee/cspmediaworker/telemetry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view record(reinterpret_cast<const char*>(data), size);
  auto sanitised = cspmediaworker::sanitizeVideoTelemetry(record);
  if (!sanitised) return 0;
  if (sanitised->size() > cspmediaworker::kMaxTelemetryRecord) std::abort();
  if (cspmediaworker::sanitizeVideoTelemetry(*sanitised) != sanitised) std::abort();
  return 0;
}
