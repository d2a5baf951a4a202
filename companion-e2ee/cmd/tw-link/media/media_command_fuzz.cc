// The control window's command lines: whatever arrives, a line that decodes is a command whose
// payload is an object, and a control record that decodes is one object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "companion-e2ee/cmd/tw-link/media/media_command_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  base::Result<twlink::mediaCommandPayload> payload = twlink::decodeMediaCommandLine(bytes);
  if (payload && (size == 0 || size > twlink::kMediaCommandMaxLine)) std::abort();
  if (payload && !payload->control.text.empty()) {
    twlink::mediaControlRecord control;
    if (twlink::decodeMediaCommand(payload->control.text, control) &&
        payload->control.text.front() != '{') {
      std::abort();
    }
  }
  twlink::mediaControlRecord direct;
  if (twlink::decodeMediaCommand(bytes, direct) && direct.present() > 6) std::abort();
  return 0;
}
