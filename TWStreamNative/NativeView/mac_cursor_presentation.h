#ifndef TWSTREAMNATIVE_NATIVEVIEW_MAC_CURSOR_PRESENTATION_H_
#define TWSTREAMNATIVE_NATIVEVIEW_MAC_CURSOR_PRESENTATION_H_

#include <cstdint>
#include <string>

#include "base/bytes.h"

namespace NativeView {

// The last remote cursor shape the stream sent, from which the local cursor is built.
struct MacCursorPresentation {
  base::Bytes png;  // empty: no shape image yet
  int64_t hotX = 0;
  int64_t hotY = 0;
  std::string kind;
  int64_t inkHeight = 0;
  double sourceScale = 1.0;
  bool pixelExact = false;

  bool operator==(const MacCursorPresentation&) const = default;
};

}  // namespace NativeView

#endif  // TWSTREAMNATIVE_NATIVEVIEW_MAC_CURSOR_PRESENTATION_H_
