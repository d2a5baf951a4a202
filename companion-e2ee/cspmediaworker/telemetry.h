#ifndef COMPANION_E2EE_CSPMEDIAWORKER_TELEMETRY_H_
#define COMPANION_E2EE_CSPMEDIAWORKER_TELEMETRY_H_

// What the stream receiver reports about a running video stream, rebuilt before anything of it
// reaches the window: the receiver runs outside the system and is not trusted, so a record passes
// only as a closed list of types and fields, with bounded numbers and fixed German labels in place
// of its own texts.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cspmediaworker {

// One sanitised record of the video stream of worker generation `Generation`.
struct VideoTelemetry {
  std::string Type;
  uint64_t Generation = 0;
  std::string Message;  // the sanitised record, a JSON object
};

// The telemetry types, in the order of snapshots.
inline constexpr std::array<std::string_view, 22> kVideoTelemetryTypes = {
    "connected",
    "stats",
    "latency-stats",
    "decode-stats",
    "native-enqueue",
    "capture-output-rate",
    "native-capture-rate",
    "native-encoder-input-rate",
    "sender-rate",
    "audio-buffer",
    "audio-decoded",
    "audio-volume",
    "ice-route",
    "decoder",
    "cursor-position-seq",
    "cursor-applied-seq",
    "cursor-stage",
    "cursor-latency",
    "cursor-capability",
    "cursor-mode",
    "clipboard-capability",
    "clipboard",
};

inline constexpr size_t kMaxTelemetryRecord = 32768;

// The place of `type` in kVideoTelemetryTypes, or nothing for a type outside the list.
std::optional<size_t> videoTelemetryTypeIndex(std::string_view type);

// The sanitised form of one record: its type, the known numeric, boolean and list fields within
// their bounds, the codec when it is one of the two known, and the label its type allows. Nothing
// when the record is refused, which drops it whole.
std::optional<std::string> sanitizeVideoTelemetry(std::string_view record);

}  // namespace cspmediaworker

#endif  // COMPANION_E2EE_CSPMEDIAWORKER_TELEMETRY_H_
