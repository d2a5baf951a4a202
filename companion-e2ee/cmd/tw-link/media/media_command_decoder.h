#ifndef COMPANION_E2EE_CMD_TW_LINK_MEDIA_MEDIA_COMMAND_DECODER_H_
#define COMPANION_E2EE_CMD_TW_LINK_MEDIA_MEDIA_COMMAND_DECODER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/jsonrecord/record.h"
#include "base/result.h"
#include "companion-e2ee/cspapplication/media_signal.h"

// The lines that the stream control window writes back to the link program: a command line, the
// payload inside it and the control record inside that, each decoded strictly on its own.
namespace twlink {

inline constexpr size_t kMediaCommandMaxLine = 65536;

struct mediaCommandLine {
  std::string type;
  jsonrecord::Raw payload;  // an object
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("type", &mediaCommandLine::type),
      jsonrecord::Member("payload", &mediaCommandLine::payload),
  };
};

struct mediaCommandPayload {
  std::string action;
  std::string codec;
  std::string capture;
  int64_t fps = 0;
  int64_t bitrate_mbps = 0;
  int64_t buffer_ms = 0;
  std::string ice_policy;
  jsonrecord::Raw control;  // an object, handed to the receiver as it came
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("action", &mediaCommandPayload::action),
      jsonrecord::Member("codec", &mediaCommandPayload::codec),
      jsonrecord::Member("capture", &mediaCommandPayload::capture),
      jsonrecord::Member("fps", &mediaCommandPayload::fps),
      jsonrecord::Member("bitrate_mbps", &mediaCommandPayload::bitrate_mbps),
      jsonrecord::Member("buffer_ms", &mediaCommandPayload::buffer_ms),
      jsonrecord::Member("ice_policy", &mediaCommandPayload::ice_policy),
      jsonrecord::Member("control", &mediaCommandPayload::control),
  };
};

struct mediaControlRecord {
  std::optional<int64_t> bufferMs;
  std::optional<bool> labDropNext;
  std::optional<bool> cursorEmbedded;
  std::optional<bool> captureOnly;
  std::optional<bool> clipboard;
  std::optional<int64_t> audioVolume;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("bufferMs", &mediaControlRecord::bufferMs),
      jsonrecord::Member("labDropNext", &mediaControlRecord::labDropNext),
      jsonrecord::Member("cursorEmbedded", &mediaControlRecord::cursorEmbedded),
      jsonrecord::Member("captureOnly", &mediaControlRecord::captureOnly),
      jsonrecord::Member("clipboard", &mediaControlRecord::clipboard),
      jsonrecord::Member("audioVolume", &mediaControlRecord::audioVolume),
  };
  // How many of the six fields are present.
  int present() const;
};

// Strict decoding of one of the records above: exactly one JSON object of 1 to 65536 bytes with
// only the record's keys, each of its type. Every refusal is the shared media refusal, so that a
// control window never learns which rule it broke.
template <jsonrecord::Record T>
base::Status decodeMediaCommand(std::string_view bytes, T& target) {
  if (bytes.empty() || bytes.size() > kMediaCommandMaxLine ||
      !jsonrecord::ReadStrict(bytes, target)) {
    return base::Fail(cspapplication::ErrMediaSignaling);
  }
  return {};
}

// One command line of the control window down to its payload: the line's type must be
// "command" and its payload an object.
base::Result<mediaCommandPayload> decodeMediaCommandLine(std::string_view line);

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_MEDIA_MEDIA_COMMAND_DECODER_H_
