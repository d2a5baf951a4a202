#ifndef TWSTREAMNATIVE_NATIVEVIEW_CONTROL_RECORD_H_
#define TWSTREAMNATIVE_NATIVEVIEW_CONTROL_RECORD_H_

#include <optional>
#include <variant>

#include "TWStreamNative/NativeView/mac_cursor_presentation.h"
#include "base/bytes.h"

namespace NativeView {

// The actions that control records of the native stream ask of the main queue.
struct WindowVisibleAction {
  bool visible;
};
struct CursorModeAction {
  bool embedded;
};
struct CursorShapeAction {
  bool visible;
  // The new shape, when the record is visible and carries a usable image with its hot spot.
  std::optional<MacCursorPresentation> shape;
};
// A well-formed record that asks for nothing: another type, or a required member missing.
struct IgnoredControl {};
// The body is not JSON or not an object: the stream ends.
struct MalformedControl {};

using ControlRecord = std::variant<MalformedControl, IgnoredControl, WindowVisibleAction,
                                   CursorModeAction, CursorShapeAction>;

// Reads one control body. `ownedWindow` decides whether a window-visible record applies.
ControlRecord ParseControlRecord(base::ByteSpan json, bool ownedWindow);

// Standard Base64 with padding; every character must belong to it (none is skipped).
std::optional<base::Bytes> DecodeStrictBase64(std::string_view text);

}  // namespace NativeView

#endif  // TWSTREAMNATIVE_NATIVEVIEW_CONTROL_RECORD_H_
