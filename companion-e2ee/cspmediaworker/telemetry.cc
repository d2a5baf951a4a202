/*
 * Rebuilds a reported JSON telemetry record from a closed set of fields, so a member outside that
 * set never reaches the output. sanitizeVideoTelemetry parses the text into a TelemetryRecord,
 * looks up its type, lets Bounded check the reported fields and Label settle the texts, then
 * writes the struct back as JSON. An unlisted type, a field of the wrong kind or range, or a name
 * its type's rule refuses drops the whole record, while an unlisted codec is merely left out.
 * Bounded has to run before Label, which reads one of the flags. Apart from one compiled pattern,
 * nothing is kept between calls.
 */
#include "companion-e2ee/cspmediaworker/telemetry.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <type_traits>
#include <utility>

#include "base/declaration_list.h"
#include "base/jsonrecord/tree.h"

namespace cspmediaworker {
namespace {

using jsonrecord::Tree;

// One telemetry record, the closed list of what may pass in the order it is written: the type,
// the numeric fields, the flags, the lists of numbers, then the codec and the label. The reported
// fields are kept as the receiver wrote them (Raw), so that a number keeps its form; what each may
// hold is checked by its place in the list (Bounded below).
struct TelemetryRecord {
  // A plain string, unlike the reported fields below, so Bounded passes over it without giving it
  // a place.
  std::string type;
  jsonrecord::Raw buffer_ms;
  jsonrecord::Raw fps;
  jsonrecord::Raw sender_fps;
  jsonrecord::Raw raw_fps;
  jsonrecord::Raw input_fps;
  jsonrecord::Raw encoder_input_fps;
  jsonrecord::Raw cursor_fps;
  jsonrecord::Raw window_ms;
  jsonrecord::Raw video_mbps;
  jsonrecord::Raw frames;
  jsonrecord::Raw rtp_dropped;
  jsonrecord::Raw rtp_dropped_window;
  jsonrecord::Raw native_fps;
  jsonrecord::Raw native_gap_p95_ms;
  jsonrecord::Raw native_gap_max_ms;
  jsonrecord::Raw native_dropped_window;
  jsonrecord::Raw native_dropped_total;
  jsonrecord::Raw gap_max_ms;
  jsonrecord::Raw latency_samples;
  jsonrecord::Raw latency_p50_ms;
  jsonrecord::Raw latency_p95_ms;
  jsonrecord::Raw latency_p99_ms;
  jsonrecord::Raw worst_total_ms;
  jsonrecord::Raw worst_write_ms;
  jsonrecord::Raw worst_transfer_ms;
  jsonrecord::Raw worst_playout_ms;
  jsonrecord::Raw breakdown_samples;
  jsonrecord::Raw clock_rtt_ms;
  jsonrecord::Raw probe_rtt_latest_ms;
  jsonrecord::Raw probe_rtt_p95_ms;
  jsonrecord::Raw probe_rtt_max_ms;
  jsonrecord::Raw probe_rtt_age_ms;
  jsonrecord::Raw probe_rtt_samples;
  jsonrecord::Raw clock_offset_ms;
  jsonrecord::Raw decode_samples;
  jsonrecord::Raw decode_p50_ms;
  jsonrecord::Raw decode_p95_ms;
  jsonrecord::Raw decode_p99_ms;
  jsonrecord::Raw encoder_samples;
  jsonrecord::Raw encoder_p50_ms;
  jsonrecord::Raw encoder_p95_ms;
  jsonrecord::Raw pre_to_mac_samples;
  jsonrecord::Raw pre_to_mac_p50_ms;
  jsonrecord::Raw pre_to_mac_p95_ms;
  jsonrecord::Raw capture_p50_ms;
  jsonrecord::Raw capture_p95_ms;
  jsonrecord::Raw capture_max_ms;
  jsonrecord::Raw capture_long_gaps;
  jsonrecord::Raw capture_frames;
  jsonrecord::Raw cursor_latency_samples;
  jsonrecord::Raw cursor_latency_p50_ms;
  jsonrecord::Raw cursor_latency_p95_ms;
  jsonrecord::Raw cursor_clock_uncertainty_ms;
  jsonrecord::Raw cursor_seq;
  jsonrecord::Raw cursor_transit_ms;
  jsonrecord::Raw cursor_local_ms;
  // The three flags take places 56 to 58 in Bounded's count. Label also reads this one to word the
  // clipboard message.
  jsonrecord::Raw enabled;
  jsonrecord::Raw hardware;
  jsonrecord::Raw cursor_separate_only;
  // The lists take places 59 to 61, the last ones that Bounded counts.
  jsonrecord::Raw latency_values_ms;
  jsonrecord::Raw decode_values_ms;
  jsonrecord::Raw capture_gap_values_ms;
  std::string codec;
  // Name and error hold the reported text only until Label runs, which empties both and puts back
  // what the type allows.
  std::string name;
  std::string error;

  // The order here decides more than the order of writing: Bounded numbers the Raw members as they
  // stand in this list, so numbers must come first, then flags, then lists. A new field belongs
  // inside its own group, with the matching count below raised by one. A flag placed among the
  // numbers would be checked as a number and would cause every record carrying it to be refused.
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("type", &TelemetryRecord::type),
      jsonrecord::Member("bufferMs", &TelemetryRecord::buffer_ms, jsonrecord::kOmitEmpty),
      jsonrecord::Member("fps", &TelemetryRecord::fps, jsonrecord::kOmitEmpty),
      jsonrecord::Member("senderFps", &TelemetryRecord::sender_fps, jsonrecord::kOmitEmpty),
      jsonrecord::Member("rawFps", &TelemetryRecord::raw_fps, jsonrecord::kOmitEmpty),
      jsonrecord::Member("inputFps", &TelemetryRecord::input_fps, jsonrecord::kOmitEmpty),
      jsonrecord::Member("encoderInputFps", &TelemetryRecord::encoder_input_fps,
                         jsonrecord::kOmitEmpty),
      jsonrecord::Member("cursorFps", &TelemetryRecord::cursor_fps, jsonrecord::kOmitEmpty),
      jsonrecord::Member("windowMs", &TelemetryRecord::window_ms, jsonrecord::kOmitEmpty),
      jsonrecord::Member("videoMbps", &TelemetryRecord::video_mbps, jsonrecord::kOmitEmpty),
      jsonrecord::Member("frames", &TelemetryRecord::frames, jsonrecord::kOmitEmpty),
      jsonrecord::Member("rtpDropped", &TelemetryRecord::rtp_dropped, jsonrecord::kOmitEmpty),
      jsonrecord::Member("rtpDroppedWindow", &TelemetryRecord::rtp_dropped_window,
                         jsonrecord::kOmitEmpty),
      jsonrecord::Member("nativeFps", &TelemetryRecord::native_fps, jsonrecord::kOmitEmpty),
      jsonrecord::Member("nativeGapP95Ms", &TelemetryRecord::native_gap_p95_ms,
                         jsonrecord::kOmitEmpty),
      jsonrecord::Member("nativeGapMaxMs", &TelemetryRecord::native_gap_max_ms,
                         jsonrecord::kOmitEmpty),
      jsonrecord::Member("nativeDroppedWindow", &TelemetryRecord::native_dropped_window,
                         jsonrecord::kOmitEmpty),
      jsonrecord::Member("nativeDroppedTotal", &TelemetryRecord::native_dropped_total,
                         jsonrecord::kOmitEmpty),
      jsonrecord::Member("gapMaxMs", &TelemetryRecord::gap_max_ms, jsonrecord::kOmitEmpty),
      jsonrecord::Member("latencySamples", &TelemetryRecord::latency_samples,
                         jsonrecord::kOmitEmpty),
      jsonrecord::Member("latencyP50Ms", &TelemetryRecord::latency_p50_ms, jsonrecord::kOmitEmpty),
      jsonrecord::Member("latencyP95Ms", &TelemetryRecord::latency_p95_ms, jsonrecord::kOmitEmpty),
      jsonrecord::Member("latencyP99Ms", &TelemetryRecord::latency_p99_ms, jsonrecord::kOmitEmpty),
      jsonrecord::Member("worstTotalMs", &TelemetryRecord::worst_total_ms, jsonrecord::kOmitEmpty),
      jsonrecord::Member("worstWriteMs", &TelemetryRecord::worst_write_ms, jsonrecord::kOmitEmpty),
      jsonrecord::Member("worstTransferMs", &TelemetryRecord::worst_transfer_ms,
                         jsonrecord::kOmitEmpty),
      jsonrecord::Member("worstPlayoutMs", &TelemetryRecord::worst_playout_ms,
                         jsonrecord::kOmitEmpty),
      jsonrecord::Member("breakdownSamples", &TelemetryRecord::breakdown_samples,
                         jsonrecord::kOmitEmpty),
      jsonrecord::Member("clockRttMs", &TelemetryRecord::clock_rtt_ms, jsonrecord::kOmitEmpty),
      jsonrecord::Member("probeRttLatestMs", &TelemetryRecord::probe_rtt_latest_ms,
                         jsonrecord::kOmitEmpty),
      jsonrecord::Member("probeRttP95Ms", &TelemetryRecord::probe_rtt_p95_ms,
                         jsonrecord::kOmitEmpty),
      jsonrecord::Member("probeRttMaxMs", &TelemetryRecord::probe_rtt_max_ms,
                         jsonrecord::kOmitEmpty),
      jsonrecord::Member("probeRttAgeMs", &TelemetryRecord::probe_rtt_age_ms,
                         jsonrecord::kOmitEmpty),
      jsonrecord::Member("probeRttSamples", &TelemetryRecord::probe_rtt_samples,
                         jsonrecord::kOmitEmpty),
      jsonrecord::Member("clockOffsetMs", &TelemetryRecord::clock_offset_ms,
                         jsonrecord::kOmitEmpty),
      jsonrecord::Member("decodeSamples", &TelemetryRecord::decode_samples, jsonrecord::kOmitEmpty),
      jsonrecord::Member("decodeP50Ms", &TelemetryRecord::decode_p50_ms, jsonrecord::kOmitEmpty),
      jsonrecord::Member("decodeP95Ms", &TelemetryRecord::decode_p95_ms, jsonrecord::kOmitEmpty),
      jsonrecord::Member("decodeP99Ms", &TelemetryRecord::decode_p99_ms, jsonrecord::kOmitEmpty),
      jsonrecord::Member("encoderSamples", &TelemetryRecord::encoder_samples,
                         jsonrecord::kOmitEmpty),
      jsonrecord::Member("encoderP50Ms", &TelemetryRecord::encoder_p50_ms, jsonrecord::kOmitEmpty),
      jsonrecord::Member("encoderP95Ms", &TelemetryRecord::encoder_p95_ms, jsonrecord::kOmitEmpty),
      jsonrecord::Member("preToMacSamples", &TelemetryRecord::pre_to_mac_samples,
                         jsonrecord::kOmitEmpty),
      jsonrecord::Member("preToMacP50Ms", &TelemetryRecord::pre_to_mac_p50_ms,
                         jsonrecord::kOmitEmpty),
      jsonrecord::Member("preToMacP95Ms", &TelemetryRecord::pre_to_mac_p95_ms,
                         jsonrecord::kOmitEmpty),
      jsonrecord::Member("captureP50Ms", &TelemetryRecord::capture_p50_ms, jsonrecord::kOmitEmpty),
      jsonrecord::Member("captureP95Ms", &TelemetryRecord::capture_p95_ms, jsonrecord::kOmitEmpty),
      jsonrecord::Member("captureMaxMs", &TelemetryRecord::capture_max_ms, jsonrecord::kOmitEmpty),
      jsonrecord::Member("captureLongGaps", &TelemetryRecord::capture_long_gaps,
                         jsonrecord::kOmitEmpty),
      jsonrecord::Member("captureFrames", &TelemetryRecord::capture_frames, jsonrecord::kOmitEmpty),
      jsonrecord::Member("cursorLatencySamples", &TelemetryRecord::cursor_latency_samples,
                         jsonrecord::kOmitEmpty),
      jsonrecord::Member("cursorLatencyP50Ms", &TelemetryRecord::cursor_latency_p50_ms,
                         jsonrecord::kOmitEmpty),
      jsonrecord::Member("cursorLatencyP95Ms", &TelemetryRecord::cursor_latency_p95_ms,
                         jsonrecord::kOmitEmpty),
      jsonrecord::Member("cursorClockUncertaintyMs", &TelemetryRecord::cursor_clock_uncertainty_ms,
                         jsonrecord::kOmitEmpty),
      jsonrecord::Member("cursorSeq", &TelemetryRecord::cursor_seq, jsonrecord::kOmitEmpty),
      jsonrecord::Member("cursorTransitMs", &TelemetryRecord::cursor_transit_ms,
                         jsonrecord::kOmitEmpty),
      jsonrecord::Member("cursorLocalMs", &TelemetryRecord::cursor_local_ms,
                         jsonrecord::kOmitEmpty),
      jsonrecord::Member("enabled", &TelemetryRecord::enabled, jsonrecord::kOmitEmpty),
      jsonrecord::Member("hardware", &TelemetryRecord::hardware, jsonrecord::kOmitEmpty),
      jsonrecord::Member("cursorSeparateOnly", &TelemetryRecord::cursor_separate_only,
                         jsonrecord::kOmitEmpty),
      jsonrecord::Member("latencyValuesMs", &TelemetryRecord::latency_values_ms,
                         jsonrecord::kOmitEmpty),
      jsonrecord::Member("decodeValuesMs", &TelemetryRecord::decode_values_ms,
                         jsonrecord::kOmitEmpty),
      jsonrecord::Member("captureGapValuesMs", &TelemetryRecord::capture_gap_values_ms,
                         jsonrecord::kOmitEmpty),
      jsonrecord::Member("codec", &TelemetryRecord::codec, jsonrecord::kOmitEmpty),
      jsonrecord::Member("name", &TelemetryRecord::name, jsonrecord::kOmitEmpty),
      jsonrecord::Member("error", &TelemetryRecord::error, jsonrecord::kOmitEmpty),
  };
};
// These counts are the borders FieldHolds uses: places 0 to 55 are numbers, 56 to 58 flags, and
// the rest lists.
constexpr size_t kNumericFields = 56, kBoolFields = 3, kListFields = 3;
// The 1 stands for type and the 3 for codec, name and error, which gives 66 members. Only the
// total is compared, so a member put in the wrong group still compiles; the order has to be kept
// by hand.
static_assert(TelemetryRecord::kMembers.kCount ==
              1 + kNumericFields + kBoolFields + kListFields + 3);

// The limit is inclusive and applies to both signs, so a negative clock offset passes.
constexpr double kMaxMagnitude = 1e12;
constexpr size_t kMaxListEntries = 2048;

// The full set of names an ice-route record may carry. They are compared byte for byte, so the
// spaces and the middle dot must match exactly.
constexpr std::string_view kRouteLabels[] = {"TURN · TCP", "TURN · TLS", "TURN · UDP",
                                             "Direktverbindung", "TURN · Protokoll unbekannt"};
constexpr std::string_view kVolumePrefix = "Stream-Lautstärke: ";
constexpr std::string_view kVolumeSuffix = " %";

// The kind is tested before the conversion, so a number sent as text, such as "60", is refused
// rather than converted. Serves single fields and list entries alike.
bool BoundedNumber(const Tree& value) {
  if (!value.is_number()) return false;
  const double number = value.get<double>();
  return std::isfinite(number) && std::fabs(number) <= kMaxMagnitude;
}

// Whether a reported field holds what its place in the record allows: a bounded number, a flag,
// or a list of at most kMaxListEntries bounded numbers.
bool FieldHolds(size_t place, const jsonrecord::Raw& reported) {
  // The raw text is parsed only to be checked; the record keeps its original form, so a number is
  // written as it was reported.
  base::Result<Tree> value = jsonrecord::ParseFirstValue(reported.text);
  if (!value) return false;
  if (place < kNumericFields) return BoundedNumber(*value);
  if (place < kNumericFields + kBoolFields) return value->is_boolean();
  // The length is tested before the entries, so an overlong list is refused without walking
  // through it. An empty list holds, since there is no entry to fail.
  return value->is_array() && value->size() <= kMaxListEntries &&
         std::all_of(value->begin(), value->end(), BoundedNumber);
}

// Whether every reported field that is there holds what its place allows.
bool Bounded(const TelemetryRecord& record) {
  size_t place = 0;
  bool holds = true;
  // The fold over the comma operator visits the members from left to right, which is what makes
  // place agree with their order in kMembers.
  base::ApplyDeclarations(
      [&](const auto&... spec) {
        (
            [&] {
              using Spec = std::decay_t<decltype(spec)>;
              // Text members are left out at compile time and do not advance place. Were type
              // counted, bufferMs would move from 0 to 1 and cursorLocalMs from 55 to 56, where a
              // flag is expected.
              if constexpr (std::is_same_v<typename Spec::MemberType, jsonrecord::Raw>) {
                const jsonrecord::Raw& reported = record.*(spec.member);
                // An absent field is acceptable, and after the first failure no further field is
                // parsed.
                if (holds && !reported.empty()) holds = FieldHolds(place, reported);
                // Advances for absent fields too. In a record that reports only enabled, the 56
                // empty numbers before it must still be counted so that it is checked at place 56,
                // as a flag.
                ++place;
              }
            }(),
            ...);
      },
      TelemetryRecord::kMembers.specs);
  return holds;
}

std::string Lower(std::string text) {
  // The lambda takes an unsigned char because tolower is undefined for negative values other than
  // EOF, which the bytes of non-ASCII text can be where char is signed.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The pattern fixes the whole wording and leaves only three numbers and one optional ending open,
// which is why the caller can keep the reported text as it stands.
bool AudioBufferLabel(const std::string& name) {
  // Static, so the pattern is compiled on the first call and reused afterwards.
  static const RE2 pattern(
      "^A/V Zusatzwartezeit: Bild ([0-9]{1,3}) ms · Ton ([0-9]{1,3}) ms · Synchronpunkt "
      "([0-9]{1,3}) ms \\(kalibriert\\)( · unter Synchronpunkt: geringere Bildlatenz, A/V nicht "
      "garantiert)?$");
  int picture = 0, sound = 0, sync = 0;
  // The null argument takes the fourth group, the optional ending, whose text is not needed.
  if (!RE2::FullMatch(name, pattern, &picture, &sound, &sync, static_cast<void*>(nullptr))) {
    return false;
  }
  // The pattern alone would let through values up to 999; this narrows each to 200, so "200 ms"
  // passes and "201 ms" does not.
  return picture <= 200 && sound <= 200 && sync <= 200;
}

bool AudioVolumeLabel(std::string_view name) {
  if (!name.starts_with(kVolumePrefix) || !name.ends_with(kVolumeSuffix)) return false;
  name.remove_prefix(kVolumePrefix.size());
  name.remove_suffix(kVolumeSuffix.size());
  // What is left between prefix and suffix is compared with the plain spelling of each number.
  // "Stream-Lautstärke: 40 %" leaves "40", which matches; "07", "+7", "7.5" and "101" match
  // nothing.
  for (int percent = 0; percent <= 100; ++percent) {
    if (name == std::to_string(percent)) return true;
  }
  return false;
}

// Replaces the reported texts by the label the type allows; false when the type's rule refuses
// the record.
bool Label(TelemetryRecord& record) {
  // Both texts are moved out and cleared first, so a branch has to put a text back on purpose. A
  // type without a branch ends up with neither name nor error.
  const std::string reported_name = std::exchange(record.name, std::string());
  const std::string reported_error = std::exchange(record.error, std::string());
  // A view into record.type, valid throughout because the branches write only name and error.
  const std::string_view type = record.type;
  if (type == "decoder") {
    const std::string reported = Lower(reported_name);
    // The search ignores case and accepts a match anywhere, so "libvpx-VP9" becomes "VP9". A name
    // containing both is taken as VP9, and a missing or unknown name gets the general label.
    record.name = reported.find("vp9") != std::string::npos   ? "VP9"
                  : reported.find("vp8") != std::string::npos ? "VP8"
                                                              : "Nativer Decoder";
  } else if (type == "clipboard") {
    // Only the presence of an error counts; its wording is replaced by a fixed sentence, and name
    // stays empty.
    if (!reported_error.empty()) {
      record.error = "Zwischenablage konnte nicht umgestellt werden";
    } else {
      // Bounded has already made sure that a reported flag is a boolean. An absent one has empty
      // text and therefore reads as switched off.
      const bool enabled = record.enabled.text == "true";
      record.name = enabled ? "Zwischenablage eingeschaltet" : "Zwischenablage ausgeschaltet";
    }
  } else if (type == "ice-route") {
    // A missing name is refused as well, since the empty string is not among the labels.
    if (std::find(std::begin(kRouteLabels), std::end(kRouteLabels), reported_name) ==
        std::end(kRouteLabels)) {
      return false;
    }
    record.name = reported_name;
  } else if (type == "audio-buffer") {
    if (!AudioBufferLabel(reported_name)) return false;
    record.name = reported_name;
  } else if (type == "audio-volume") {
    if (!AudioVolumeLabel(reported_name)) return false;
    record.name = reported_name;
  } else if (type == "audio-decoded") {
    // The text is fixed, whatever name was reported.
    record.name = "Opus 48 kHz · erstes Paket dekodiert";
  }
  // Also reached by listed types that have no rule of their own; they pass with their checked
  // fields and no name or error.
  return true;
}

}  // namespace

// The match is exact and case-sensitive. The index is the position in kVideoTelemetryTypes, so
// reordering that list changes the values callers receive.
std::optional<size_t> videoTelemetryTypeIndex(std::string_view type) {
  auto found = std::find(kVideoTelemetryTypes.begin(), kVideoTelemetryTypes.end(), type);
  if (found == kVideoTelemetryTypes.end()) return std::nullopt;
  return static_cast<size_t>(found - kVideoTelemetryTypes.begin());
}

std::optional<std::string> sanitizeVideoTelemetry(std::string_view record) {
  // Measured before parsing, so an oversized text costs no parsing work.
  if (record.empty() || record.size() > kMaxTelemetryRecord) return std::nullopt;
  auto parsed = jsonrecord::ParseStrictTree(record);
  if (!parsed.has_value() || !parsed->is_object()) return std::nullopt;
  // Best effort: a type, codec or label that is no text counts as absent; the reported fields are
  // kept whatever they hold and checked by Bounded.
  TelemetryRecord sanitized;
  (void)jsonrecord::ReadTree(*parsed, sanitized, jsonrecord::Policy::kBestEffort);
  // Here the index serves only to tell whether the type is listed.
  if (!videoTelemetryTypeIndex(sanitized.type) || !Bounded(sanitized)) return std::nullopt;
  // The comparison is exact, so "VP8" in capitals is cleared too. Clearing drops the codec and
  // keeps the rest of the record.
  if (sanitized.codec != "vp8" && sanitized.codec != "vp9") sanitized.codec.clear();
  if (!Label(sanitized)) return std::nullopt;
  std::string encoded = jsonrecord::Write(sanitized);
  // Measured again because the output can be longer than the input: a short decoder record without
  // a name gains "Nativer Decoder".
  if (encoded.size() > kMaxTelemetryRecord) return std::nullopt;
  return encoded;
}

}  // namespace cspmediaworker
