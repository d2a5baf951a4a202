#ifndef STREAM_TOOLS_CMD_CONTROL_MESSAGE_H_
#define STREAM_TOOLS_CMD_CONTROL_MESSAGE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace control {

// Identifies a receiver process for as long as the program runs; 0 is no process.
using ProcessId = uint64_t;

// One telemetry record: what a receiver reports, what the controller says about a run, or what
// the link program sends as the state of the selected product connection. Every record the
// window shows is one of these.
struct message {
  uint64_t videoGeneration = 0;
  std::string icePolicy;
  std::optional<bool> videoActive;
  std::string type;
  bool enabled = false;
  std::string codec;
  bool hardware = false;
  std::string name;
  bool cursorSeparateOnly = false;
  int64_t bufferMs = 0;
  double fps = 0;
  double senderFps = 0;
  double rawFps = 0;
  double inputFps = 0;
  double encoderInputFps = 0;
  double cursorFps = 0;
  int64_t cursorLatencySamples = 0;
  double cursorLatencyP50Ms = 0;
  double cursorLatencyP95Ms = 0;
  double cursorClockUncertaintyMs = 0;
  uint64_t cursorSeq = 0;
  double cursorTransitMs = 0;
  double cursorLocalMs = 0;
  int64_t windowMs = 0;
  int64_t targetFps = 0;
  int64_t targetMbps = 0;
  double videoMbps = 0;
  uint64_t frames = 0;
  uint64_t rtpDropped = 0;
  uint64_t rtpDroppedWindow = 0;
  double nativeFps = 0;
  double nativeGapP95Ms = 0;
  double nativeGapMaxMs = 0;
  uint64_t nativeDroppedWindow = 0;
  uint64_t nativeDroppedTotal = 0;
  double gapMaxMs = 0;
  int64_t latencySamples = 0;
  double latencyP50Ms = 0;
  double latencyP95Ms = 0;
  double latencyP99Ms = 0;
  double worstTotalMs = 0;
  double worstWriteMs = 0;
  double worstTransferMs = 0;
  double worstPlayoutMs = 0;
  int64_t breakdownSamples = 0;
  double clockRttMs = 0;
  double probeRttLatestMs = 0;
  double probeRttP95Ms = 0;
  double probeRttMaxMs = 0;
  double probeRttAgeMs = 0;
  int64_t probeRttSamples = 0;
  double clockOffsetMs = 0;
  std::vector<double> latencyValuesMs;
  int64_t decodeSamples = 0;
  double decodeP50Ms = 0;
  double decodeP95Ms = 0;
  double decodeP99Ms = 0;
  std::vector<double> decodeValuesMs;
  int64_t encoderSamples = 0;
  double encoderP50Ms = 0;
  double encoderP95Ms = 0;
  int64_t preToMacSamples = 0;
  double preToMacP50Ms = 0;
  double preToMacP95Ms = 0;
  double captureP50Ms = 0;
  double captureP95Ms = 0;
  double captureMaxMs = 0;
  int64_t captureLongGaps = 0;
  int64_t captureFrames = 0;
  std::vector<double> captureGapValuesMs;
  std::string error;

  // Never read from or written to JSON.
  ProcessId owner = 0;
  bool resetDiagnostics = false;
  bool inactiveProductSnapshot = false;
};

inline const base::Error& ErrUnreadableRecord = base::Sentinel("unreadable telemetry record");

// Reads a record from one JSON object. Keys the record does not have are ignored, names are
// matched exactly, a null member counts as absent, and a member of the wrong JSON type makes the
// whole record unreadable.
base::Result<message> ParseMessage(std::string_view text);

// One compact JSON object with every member in record order; "videoGeneration", "icePolicy" and
// "videoActive" only when set.
std::string EncodeMessage(const message& record);

}  // namespace control

#endif  // STREAM_TOOLS_CMD_CONTROL_MESSAGE_H_
