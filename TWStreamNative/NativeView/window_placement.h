#ifndef TWSTREAMNATIVE_NATIVEVIEW_WINDOW_PLACEMENT_H_
#define TWSTREAMNATIVE_NATIVEVIEW_WINDOW_PLACEMENT_H_

#include <optional>
#include <string_view>
#include <vector>

#include "TWStreamNative/nativeplatform/geometry.h"
#include "TWStreamNative/nativeplatform/window_list.h"

namespace NativeView {

inline constexpr std::string_view kControlWindowName = "Tarnwick · Streamsteuerung";
inline constexpr std::string_view kControlWindowOwner = "TW Stream Control";

// Where the stream control window is: its top-left and width in window-server coordinates.
struct ControlWindowBounds {
  double x;
  double y;
  double width;
};

// The first window, front to back, that is the stream control window with usable bounds.
std::optional<ControlWindowBounds> FindControlWindow(
    const std::vector<nativeplatform::WindowListEntry>& windows);

// The screen the viewer opens on, in the desktop's coordinates (origin at the bottom left of the
// main screen, y up).
struct PlacementScreen {
  nativeplatform::Rect frame;
  nativeplatform::Rect visibleFrame;
};

// Where the viewer goes beside the control window: the frame's left edge and top edge (desktop
// coordinates) and, when there was no room on either side, the content size it shrinks to.
struct WindowPlacement {
  double x;
  double top;
  std::optional<nativeplatform::Size> shrunkContent;
};

// `frame` is the viewer window's frame size; `decoration` what the frame adds to the content.
WindowPlacement PlaceBesideControlWindow(const ControlWindowBounds& control,
                                         const PlacementScreen& screen, nativeplatform::Size frame,
                                         nativeplatform::Size decoration);

}  // namespace NativeView

#endif  // TWSTREAMNATIVE_NATIVEVIEW_WINDOW_PLACEMENT_H_
