#include "stream-tools/internal/readonlyfs/text_encoding.h"

#include <cstdint>

#include "base/jsonrecord/conventional.h"

namespace readonlyfs {

// The record model's conventional string form is this very form; one writer serves both, so the
// bytes that directory versions hash cannot drift apart.
void AppendJsonString(std::string& out, std::string_view text) {
  jsonrecord::AppendConventionalString(out, text);
}

std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    uint32_t rune = 0;
    const size_t length = jsonrecord::DecodeUtf8(text.substr(i), &rune);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

bool IsValidUtf8(std::string_view text) { return jsonrecord::IsValidUtf8(text); }

}  // namespace readonlyfs
