#ifndef TWSTREAMNATIVE_NATIVEPLATFORM_SURFACE_HOST_H_
#define TWSTREAMNATIVE_NATIVEPLATFORM_SURFACE_HOST_H_

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "TWStreamNative/nativeplatform/geometry.h"

namespace nativeplatform {

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

inline bool RectContains(const Rect& r, Point p) {
  return p.x >= r.x && p.x <= r.maxX() && p.y >= r.y && p.y <= r.maxY();
}

// One top-level window of the window server's stacking list. Bounds are in the global display
// space; layer 0 is the ordinary window level (menus, tooltips and other override windows are
// on another).
struct StackedWindow {
  uint64_t number = 0;
  int layer = 0;
  Rect bounds;
};

// What the viewer's video surface asks of the window around it and of the window server, on the
// main thread. Surface coordinates have their origin at the content's bottom left, y up; the
// global display space has its origin at the main screen's top left, y down; both in points.
class SurfaceHost {
 public:
  virtual ~SurfaceHost() = default;

  virtual bool WindowVisible() = 0;
  // The window holds the keyboard focus.
  virtual bool WindowIsKey() = 0;
  // Some window of this application holds the focus.
  virtual bool ApplicationActive() = 0;
  // The process of the application that holds the focus, when the window server names one.
  virtual std::optional<int64_t> FrontmostProcessId() = 0;
  // The surface's size.
  virtual Size Bounds() = 0;
  // The current pointer location, converted into surface coordinates.
  virtual std::optional<Point> PointerInSurface() = 0;
  // The pointer in the global display space.
  virtual std::optional<Point> PixelPosition() = 0;
  // Puts the pointer there, in the global display space; the window may still see the move as
  // an ordinary one. False when the pointer could not be moved.
  virtual bool MoveWithoutEvent(Point pixel) = 0;
  // The on-screen windows, front to back; nothing when the list cannot be had.
  virtual std::optional<std::vector<StackedWindow>> WindowStack() = 0;
  // The number under which the window stack lists this surface's window.
  virtual uint64_t WindowNumber() = 0;
  // Device pixels per point of the window's screen.
  virtual double BackingScale() = 0;
  // The top inset of the window's screen that the toolbar keeps clear of.
  virtual double SafeTopInset() = 0;
  virtual void SetArrowCursor() = 0;
  // A cursor of straight-alpha RGBA device pixels, rows from the top, with its hot spot in
  // device pixels. The same generation names the same image, so it is built once.
  virtual void SetImageCursor(uint64_t generation, int width, int height,
                              std::span<const uint8_t> rgba, int hotX, int hotY) = 0;
  // Hides the pointer over the window until the matching unhide.
  virtual void HideCursor() = 0;
  virtual void UnhideCursor() = 0;
  // Something of the surface changed that only a redraw shows (the toolbar).
  virtual void SetNeedsDisplay() = 0;

  // The keyboard grab that stands in for an event tap: while it holds, every key event of the
  // display comes to this window, also those other clients or the window manager had claimed.
  virtual bool GrabKeyboard() = 0;
  virtual void UngrabKeyboard() = 0;
};

}  // namespace nativeplatform

#endif  // TWSTREAMNATIVE_NATIVEPLATFORM_SURFACE_HOST_H_
