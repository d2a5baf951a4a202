/*
 * Converts the program's message record to JSON text and back. A local type derived from message
 * adds nothing but a static table that ties each JSON name to a field, and both directions go
 * through that table, so a name cannot differ between reading and writing. Parsing fills the
 * derived type and hands back its message part; encoding wraps a copy of the message in the
 * derived type and writes that. Callers therefore deal only in message and never see the table.
 */
#include "stream-tools/cmd/control/message.h"

#include "base/jsonrecord/record.h"

namespace control {
namespace {

// The record's JSON form, in record order; the three members of the selected product connection
// only when set. Declared here rather than in the header, which most of the program reads.
struct MessageRecord : message {
  // A field added to message has to be listed here as well, or it takes no part in the JSON. The
  // quoted name is what the other side sees: renaming a C++ field leaves the format alone as long
  // as the string stays. Members without kOmitEmpty are written even when they hold their empty
  // value, so a false `enabled` still appears as "enabled":false, and `error` is present in
  // records that report no error. Whoever reads the text must therefore go by `type`, and not by
  // the presence of `error`, to recognise a failure. The table is static and adds nothing to the
  // size of a record.
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("videoGeneration", &MessageRecord::videoGeneration,
                         jsonrecord::kOmitEmpty),
      jsonrecord::Member("icePolicy", &MessageRecord::icePolicy, jsonrecord::kOmitEmpty),
      jsonrecord::Member("videoActive", &MessageRecord::videoActive, jsonrecord::kOmitEmpty),
      jsonrecord::Member("type", &MessageRecord::type),
      jsonrecord::Member("enabled", &MessageRecord::enabled),
      jsonrecord::Member("codec", &MessageRecord::codec),
      jsonrecord::Member("hardware", &MessageRecord::hardware),
      jsonrecord::Member("name", &MessageRecord::name),
      jsonrecord::Member("cursorSeparateOnly", &MessageRecord::cursorSeparateOnly),
      jsonrecord::Member("bufferMs", &MessageRecord::bufferMs),
      jsonrecord::Member("fps", &MessageRecord::fps),
      jsonrecord::Member("senderFps", &MessageRecord::senderFps),
      jsonrecord::Member("rawFps", &MessageRecord::rawFps),
      jsonrecord::Member("inputFps", &MessageRecord::inputFps),
      jsonrecord::Member("encoderInputFps", &MessageRecord::encoderInputFps),
      jsonrecord::Member("cursorFps", &MessageRecord::cursorFps),
      jsonrecord::Member("cursorLatencySamples", &MessageRecord::cursorLatencySamples),
      jsonrecord::Member("cursorLatencyP50Ms", &MessageRecord::cursorLatencyP50Ms),
      jsonrecord::Member("cursorLatencyP95Ms", &MessageRecord::cursorLatencyP95Ms),
      jsonrecord::Member("cursorClockUncertaintyMs", &MessageRecord::cursorClockUncertaintyMs),
      jsonrecord::Member("cursorSeq", &MessageRecord::cursorSeq),
      jsonrecord::Member("cursorTransitMs", &MessageRecord::cursorTransitMs),
      jsonrecord::Member("cursorLocalMs", &MessageRecord::cursorLocalMs),
      jsonrecord::Member("windowMs", &MessageRecord::windowMs),
      jsonrecord::Member("targetFps", &MessageRecord::targetFps),
      jsonrecord::Member("targetMbps", &MessageRecord::targetMbps),
      jsonrecord::Member("videoMbps", &MessageRecord::videoMbps),
      jsonrecord::Member("frames", &MessageRecord::frames),
      jsonrecord::Member("rtpDropped", &MessageRecord::rtpDropped),
      jsonrecord::Member("rtpDroppedWindow", &MessageRecord::rtpDroppedWindow),
      jsonrecord::Member("nativeFps", &MessageRecord::nativeFps),
      jsonrecord::Member("nativeGapP95Ms", &MessageRecord::nativeGapP95Ms),
      jsonrecord::Member("nativeGapMaxMs", &MessageRecord::nativeGapMaxMs),
      jsonrecord::Member("nativeDroppedWindow", &MessageRecord::nativeDroppedWindow),
      jsonrecord::Member("nativeDroppedTotal", &MessageRecord::nativeDroppedTotal),
      jsonrecord::Member("gapMaxMs", &MessageRecord::gapMaxMs),
      jsonrecord::Member("latencySamples", &MessageRecord::latencySamples),
      jsonrecord::Member("latencyP50Ms", &MessageRecord::latencyP50Ms),
      jsonrecord::Member("latencyP95Ms", &MessageRecord::latencyP95Ms),
      jsonrecord::Member("latencyP99Ms", &MessageRecord::latencyP99Ms),
      jsonrecord::Member("worstTotalMs", &MessageRecord::worstTotalMs),
      jsonrecord::Member("worstWriteMs", &MessageRecord::worstWriteMs),
      jsonrecord::Member("worstTransferMs", &MessageRecord::worstTransferMs),
      jsonrecord::Member("worstPlayoutMs", &MessageRecord::worstPlayoutMs),
      jsonrecord::Member("breakdownSamples", &MessageRecord::breakdownSamples),
      jsonrecord::Member("clockRttMs", &MessageRecord::clockRttMs),
      jsonrecord::Member("probeRttLatestMs", &MessageRecord::probeRttLatestMs),
      jsonrecord::Member("probeRttP95Ms", &MessageRecord::probeRttP95Ms),
      jsonrecord::Member("probeRttMaxMs", &MessageRecord::probeRttMaxMs),
      jsonrecord::Member("probeRttAgeMs", &MessageRecord::probeRttAgeMs),
      jsonrecord::Member("probeRttSamples", &MessageRecord::probeRttSamples),
      jsonrecord::Member("clockOffsetMs", &MessageRecord::clockOffsetMs),
      jsonrecord::Member("latencyValuesMs", &MessageRecord::latencyValuesMs),
      jsonrecord::Member("decodeSamples", &MessageRecord::decodeSamples),
      jsonrecord::Member("decodeP50Ms", &MessageRecord::decodeP50Ms),
      jsonrecord::Member("decodeP95Ms", &MessageRecord::decodeP95Ms),
      jsonrecord::Member("decodeP99Ms", &MessageRecord::decodeP99Ms),
      jsonrecord::Member("decodeValuesMs", &MessageRecord::decodeValuesMs),
      jsonrecord::Member("encoderSamples", &MessageRecord::encoderSamples),
      jsonrecord::Member("encoderP50Ms", &MessageRecord::encoderP50Ms),
      jsonrecord::Member("encoderP95Ms", &MessageRecord::encoderP95Ms),
      jsonrecord::Member("preToMacSamples", &MessageRecord::preToMacSamples),
      jsonrecord::Member("preToMacP50Ms", &MessageRecord::preToMacP50Ms),
      jsonrecord::Member("preToMacP95Ms", &MessageRecord::preToMacP95Ms),
      jsonrecord::Member("captureP50Ms", &MessageRecord::captureP50Ms),
      jsonrecord::Member("captureP95Ms", &MessageRecord::captureP95Ms),
      jsonrecord::Member("captureMaxMs", &MessageRecord::captureMaxMs),
      jsonrecord::Member("captureLongGaps", &MessageRecord::captureLongGaps),
      jsonrecord::Member("captureFrames", &MessageRecord::captureFrames),
      jsonrecord::Member("captureGapValuesMs", &MessageRecord::captureGapValuesMs),
      jsonrecord::Member("error", &MessageRecord::error),
  };
};

}  // namespace

// Yields either a whole record or an error. The text is read into a local object, so a failure
// halfway through leaves the caller with no partly filled message.
base::Result<message> ParseMessage(std::string_view text) {
  MessageRecord record;
  // Every failed read comes back as the same ErrUnreadableRecord, so callers can test for that one
  // error but do not learn which member or character caused it.
  if (!jsonrecord::Read(text, record, jsonrecord::Policy::kKnownNames)) {
    return base::Fail(ErrUnreadableRecord);
  }
  // Keeps just the message part of the object; nothing is lost, because the derived type has no
  // data of its own.
  return static_cast<message>(record);
}

std::string EncodeMessage(const message& record) {
  // The braces initialise the message base of a temporary MessageRecord with a copy of `record`,
  // which gives the writer a type that carries the table. The caller's object is left unchanged.
  return jsonrecord::Write(MessageRecord{record});
}

}  // namespace control
