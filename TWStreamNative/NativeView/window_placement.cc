/*
 * Finds the stream control window in a window list and works out where the viewer goes next to it.
 * The right side is tried first, then the left, and failing both the viewer stays on the right
 * with smaller content. The top edge is settled last because it depends on the height chosen by
 * then.
 */
#include "TWStreamNative/NativeView/window_placement.h"

#include <algorithm>

namespace NativeView {
namespace {

constexpr double kLeastControlWidth = 620;
constexpr double kGap = 16;
constexpr double kLeastContentWidth = 320;
constexpr double kShrunkAspect = 0.625;

}  // namespace

std::optional<ControlWindowBounds> FindControlWindow(
    const std::vector<nativeplatform::WindowListEntry>& windows) {
  for (const auto& w : windows) {
    // Entries lacking any field read below are skipped, which makes the later dereferences valid.
    if (!w.name || !w.ownerName || !w.x || !w.y || !w.width) continue;
    if (*w.name != kControlWindowName) continue;
    // The name must match exactly, but the owner only has to contain the text.
    if (w.ownerName->find(kControlWindowOwner) == std::string::npos) continue;
    return ControlWindowBounds{*w.x, *w.y, *w.width};
  }
  return std::nullopt;
}

WindowPlacement PlaceBesideControlWindow(const ControlWindowBounds& control,
                                         const PlacementScreen& screen, nativeplatform::Size frame,
                                         nativeplatform::Size decoration) {
  const nativeplatform::Rect& visible = screen.visibleFrame;
  double controlWidth = std::max(control.width, kLeastControlWidth);
  WindowPlacement placement{control.x + controlWidth + kGap, 0, std::nullopt};
  double height = frame.height;
  if (placement.x + frame.width > visible.maxX()) {
    double left = control.x - kGap - frame.width;
    if (left >= visible.x) {
      placement.x = left;
    } else {
      // With control x 400 and width 620, a visible area from 0 to 1440 and a frame 960 wide, x is
      // 1036 and left is -576, so the content becomes 388 by 242.5.
      double width = std::max(visible.maxX() - placement.x - kGap, kLeastContentWidth);
      placement.shrunkContent = nativeplatform::Size{width, width * kShrunkAspect};
      height = placement.shrunkContent->height + decoration.height;
    }
  }
  // Flips the y axis: with the screen's top at 900, a control window 100 down gives 800.
  double top = screen.frame.maxY() - control.y;
  // First raised so the bottom edge stays in the visible area, then capped at its top. The cap
  // comes last, so a window too tall for the area keeps its top edge visible.
  top = std::max(top, visible.y + height);
  top = std::min(top, visible.maxY());
  placement.top = top;
  return placement;
}

}  // namespace NativeView
