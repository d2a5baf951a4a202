/*
 * Counts a control record's present fields and unwraps a command line in two strict passes.
 */
#include "companion-e2ee/cmd/tw-link/media/media_command_decoder.h"

namespace twlink {

int mediaControlRecord::present() const {
  return bufferMs.has_value() + labDropNext.has_value() + cursorEmbedded.has_value() +
         captureOnly.has_value() + clipboard.has_value() + audioVolume.has_value();
}

base::Result<mediaCommandPayload> decodeMediaCommandLine(std::string_view line) {
  mediaCommandLine outer;
  TW_RETURN_IF_ERROR(decodeMediaCommand(line, outer));
  // Decoding accepts other strings as type, so a well-formed "state" line is turned away only
  // here.
  if (outer.type != "command") return base::Fail(cspapplication::ErrMediaSignaling);
  mediaCommandPayload payload;
  TW_RETURN_IF_ERROR(decodeMediaCommand(outer.payload.text, payload));
  return payload;
}

}  // namespace twlink
