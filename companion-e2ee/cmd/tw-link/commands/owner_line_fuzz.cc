// The agent commands' reader of owner lines: whatever the owner sends, every byte read reaches
// the agent unchanged and in order, and a line looked at is exactly what its read copied.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "companion-e2ee/cmd/tw-link/commands/agent_commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks how the bytes arrive: in pieces of 1 to 256 bytes.
  const size_t chunk = static_cast<size_t>(data[0]) + 1;
  const base::ByteSpan bytes(data + 1, size - 1);
  base::SpanReader source(bytes, chunk);
  twlink::BufferedLineReader owner(source, 4096);
  base::StringWriter out;
  while (true) {
    const size_t before = out.Text().size();
    auto line = twlink::copyAgentOwnerLine(owner, out);
    if (!line) break;
    if (!*line) continue;
    // The line looked at is exactly what this read copied, ending in its line feed.
    if (out.Text().substr(before) != **line || (*line)->back() != '\n') std::abort();
    const twlink::agentOwnerLine decoded = twlink::decodeAgentOwnerLine(**line);
    if (!decoded.object && !decoded.state.empty()) std::abort();
  }
  const std::string_view sent(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (out.Text() != sent) std::abort();
  return 0;
}
