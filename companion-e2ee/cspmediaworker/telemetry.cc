#include "companion-e2ee/cspmediaworker/telemetry.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "base/jsonrecord/tree.h"

namespace cspmediaworker {
namespace {

using jsonrecord::Tree;

constexpr std::string_view kNumericFields[] = {
    "bufferMs",
    "fps",
    "senderFps",
    "rawFps",
    "inputFps",
    "encoderInputFps",
    "cursorFps",
    "windowMs",
    "videoMbps",
    "frames",
    "rtpDropped",
    "rtpDroppedWindow",
    "nativeFps",
    "nativeGapP95Ms",
    "nativeGapMaxMs",
    "nativeDroppedWindow",
    "nativeDroppedTotal",
    "gapMaxMs",
    "latencySamples",
    "latencyP50Ms",
    "latencyP95Ms",
    "latencyP99Ms",
    "worstTotalMs",
    "worstWriteMs",
    "worstTransferMs",
    "worstPlayoutMs",
    "breakdownSamples",
    "clockRttMs",
    "probeRttLatestMs",
    "probeRttP95Ms",
    "probeRttMaxMs",
    "probeRttAgeMs",
    "probeRttSamples",
    "clockOffsetMs",
    "decodeSamples",
    "decodeP50Ms",
    "decodeP95Ms",
    "decodeP99Ms",
    "encoderSamples",
    "encoderP50Ms",
    "encoderP95Ms",
    "preToMacSamples",
    "preToMacP50Ms",
    "preToMacP95Ms",
    "captureP50Ms",
    "captureP95Ms",
    "captureMaxMs",
    "captureLongGaps",
    "captureFrames",
    "cursorLatencySamples",
    "cursorLatencyP50Ms",
    "cursorLatencyP95Ms",
    "cursorClockUncertaintyMs",
    "cursorSeq",
    "cursorTransitMs",
    "cursorLocalMs",
};
static_assert(std::size(kNumericFields) == 56);
constexpr std::string_view kBoolFields[] = {"enabled", "hardware", "cursorSeparateOnly"};
constexpr std::string_view kListFields[] = {"latencyValuesMs", "decodeValuesMs",
                                            "captureGapValuesMs"};

constexpr double kMaxMagnitude = 1e12;
constexpr size_t kMaxListEntries = 2048;

constexpr std::string_view kRouteLabels[] = {"TURN · TCP", "TURN · TLS", "TURN · UDP",
                                             "Direktverbindung", "TURN · Protokoll unbekannt"};
constexpr std::string_view kVolumePrefix = "Stream-Lautstärke: ";
constexpr std::string_view kVolumeSuffix = " %";

bool BoundedNumber(const Tree& value) {
  if (!value.is_number()) return false;
  const double number = value.get<double>();
  return std::isfinite(number) && std::fabs(number) <= kMaxMagnitude;
}

const Tree* Member(const Tree& object, std::string_view name) {
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// The reported text of `name`, or nothing when it is absent or no text.
std::optional<std::string> Text(const Tree& object, std::string_view name) {
  const Tree* value = Member(object, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool AudioBufferLabel(const std::string& name) {
  static const RE2 pattern(
      "^A/V Zusatzwartezeit: Bild ([0-9]{1,3}) ms · Ton ([0-9]{1,3}) ms · Synchronpunkt "
      "([0-9]{1,3}) ms \\(kalibriert\\)( · unter Synchronpunkt: geringere Bildlatenz, A/V nicht "
      "garantiert)?$");
  int picture = 0, sound = 0, sync = 0;
  if (!RE2::FullMatch(name, pattern, &picture, &sound, &sync, static_cast<void*>(nullptr))) {
    return false;
  }
  return picture <= 200 && sound <= 200 && sync <= 200;
}

bool AudioVolumeLabel(std::string_view name) {
  if (!name.starts_with(kVolumePrefix) || !name.ends_with(kVolumeSuffix)) return false;
  name.remove_prefix(kVolumePrefix.size());
  name.remove_suffix(kVolumeSuffix.size());
  for (int percent = 0; percent <= 100; ++percent) {
    if (name == std::to_string(percent)) return true;
  }
  return false;
}

// Sets the label the type allows; false when the type's rule refuses the record.
bool Label(std::string_view type, const Tree& in, Tree& out) {
  if (type == "decoder") {
    const std::string reported = Lower(Text(in, "name").value_or(""));
    out["name"] = reported.find("vp9") != std::string::npos   ? "VP9"
                  : reported.find("vp8") != std::string::npos ? "VP8"
                                                              : "Nativer Decoder";
  } else if (type == "clipboard") {
    if (!Text(in, "error").value_or("").empty()) {
      out["error"] = "Zwischenablage konnte nicht umgestellt werden";
    } else {
      const bool enabled = out.contains("enabled") && out["enabled"].get<bool>();
      out["name"] = enabled ? "Zwischenablage eingeschaltet" : "Zwischenablage ausgeschaltet";
    }
  } else if (type == "ice-route") {
    auto name = Text(in, "name");
    if (!name || std::find(std::begin(kRouteLabels), std::end(kRouteLabels), *name) ==
                     std::end(kRouteLabels)) {
      return false;
    }
    out["name"] = *name;
  } else if (type == "audio-buffer") {
    auto name = Text(in, "name");
    if (!name || !AudioBufferLabel(*name)) return false;
    out["name"] = *name;
  } else if (type == "audio-volume") {
    auto name = Text(in, "name");
    if (!name || !AudioVolumeLabel(*name)) return false;
    out["name"] = *name;
  } else if (type == "audio-decoded") {
    out["name"] = "Opus 48 kHz · erstes Paket dekodiert";
  }
  return true;
}

}  // namespace

std::optional<size_t> videoTelemetryTypeIndex(std::string_view type) {
  auto found = std::find(kVideoTelemetryTypes.begin(), kVideoTelemetryTypes.end(), type);
  if (found == kVideoTelemetryTypes.end()) return std::nullopt;
  return static_cast<size_t>(found - kVideoTelemetryTypes.begin());
}

std::optional<std::string> sanitizeVideoTelemetry(std::string_view record) {
  if (record.empty() || record.size() > kMaxTelemetryRecord) return std::nullopt;
  auto parsed = jsonrecord::ParseStrictTree(record);
  if (!parsed.has_value() || !parsed->is_object()) return std::nullopt;
  const Tree& in = *parsed;
  auto type = Text(in, "type");
  if (!type || !videoTelemetryTypeIndex(*type)) return std::nullopt;

  Tree out = Tree::object();
  out["type"] = *type;
  for (std::string_view field : kNumericFields) {
    const Tree* value = Member(in, field);
    if (value == nullptr) continue;
    if (!BoundedNumber(*value)) return std::nullopt;
    out[std::string(field)] = *value;
  }
  for (std::string_view field : kBoolFields) {
    const Tree* value = Member(in, field);
    if (value == nullptr) continue;
    if (!value->is_boolean()) return std::nullopt;
    out[std::string(field)] = *value;
  }
  for (std::string_view field : kListFields) {
    const Tree* value = Member(in, field);
    if (value == nullptr) continue;
    if (!value->is_array() || value->size() > kMaxListEntries ||
        !std::all_of(value->begin(), value->end(), BoundedNumber)) {
      return std::nullopt;
    }
    out[std::string(field)] = *value;
  }
  if (auto codec = Text(in, "codec"); codec && (*codec == "vp8" || *codec == "vp9")) {
    out["codec"] = *codec;
  }
  if (!Label(*type, in, out)) return std::nullopt;
  std::string encoded = jsonrecord::Encode(out);
  if (encoded.size() > kMaxTelemetryRecord) return std::nullopt;
  return encoded;
}

}  // namespace cspmediaworker
