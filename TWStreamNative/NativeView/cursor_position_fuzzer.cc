// Feeds arbitrary bytes through the position channel's framing and line parser, in reads of
// the sizes the input's first byte picks, and checks every accepted position against the rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "TWStreamNative/NativeView/cursor_position.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t step = 1 + data[0] * 37;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  NativeView::CursorPositionLineBuffer buffer;
  for (size_t at = 0; at < bytes.size(); at += step) {
    for (const std::string& line : buffer.append(bytes.substr(at, step))) {
      if (line.size() > NativeView::CursorPositionLineBuffer::kLimit) std::abort();
      auto p = NativeView::ParseCursorPositionLine(line);
      if (p && (p->seq == 0 || p->sentNs < 1 || !(p->x >= 0 && p->x <= 1) ||
                !(p->y >= 0 && p->y <= 1))) {
        std::abort();
      }
    }
  }
  return 0;
}
