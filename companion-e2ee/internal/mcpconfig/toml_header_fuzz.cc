#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "companion-e2ee/internal/mcpconfig/toml_entry.h"

// Any text: the walk keeps whole lines of it in order, and keeps everything when no line opens a
// table; a document that decodes, written as the entry, decodes back to the same values or is
// refused.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string kept = mcpconfig::WithoutEntryTables(text, "mcp_servers", "tarnix");
  size_t from = 0;
  size_t pos = 0;
  while (pos < kept.size()) {
    const size_t nl = kept.find('\n', pos);
    const size_t end = nl == std::string::npos ? kept.size() : nl + 1;
    const size_t found = text.find(std::string_view(kept).substr(pos, end - pos), from);
    if (found == std::string_view::npos) __builtin_trap();
    from = found + (end - pos);
    pos = end;
  }
  if (text.find('[') == std::string_view::npos && kept != text) __builtin_trap();
  auto decoded = mcpconfig::DecodeToml(text);
  if (!decoded) return 0;
  auto entry = mcpconfig::EncodeEntry("mcp_servers", "tarnix", *decoded);
  if (!entry) return 0;
  auto back = mcpconfig::DecodeToml(*entry);
  if (!back || (*back)["mcp_servers"]["tarnix"] != *decoded) __builtin_trap();
  return 0;
}
