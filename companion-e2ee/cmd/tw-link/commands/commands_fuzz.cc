// What the commands decode from outside: the agent's messages that the `mcp` shim rewrites and the
// LAN descriptor files that lan-advertise reads. The first byte picks the decoder.
//
// A rewritten message is one JSON object without the target reference, and a reference taken
// out is of the one accepted form; a descriptor accepted is written again as one that decodes to
// the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/jsonrecord/record.h"
#include "companion-e2ee/cmd/tw-link/commands/ipc_client.h"
#include "companion-e2ee/cmd/tw-link/commands/link_commands.h"

namespace {

void TargetRef(std::string_view message) {
  auto forward = twlink::extractMCPTargetRef(message);
  if (!forward) return;
  if (forward->target_ref.empty()) {
    if (forward->message != message) std::abort();
    return;
  }
  const std::string& ref = forward->target_ref;
  if (ref.size() < 2 || ref.size() > 20 || ref[0] != 't') std::abort();
  if (!twlink::oneJSONValue(forward->message)) std::abort();
  auto again = twlink::extractMCPTargetRef(forward->message);
  if (!again || !again->target_ref.empty()) std::abort();
}

void Descriptor(std::string_view text) {
  auto descriptor = twlink::decodeLANDescriptor(text);
  if (!descriptor) return;
  const std::string written = jsonrecord::Write(*descriptor);
  auto reread = twlink::decodeLANDescriptor(written);
  if (!reread || jsonrecord::Write(*reread) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    Descriptor(input);
  } else {
    TargetRef(input);
  }
  return 0;
}
