#ifndef TWSTREAMNATIVE_NATIVEVIEW_FULLSCREEN_TOOLBAR_H_
#define TWSTREAMNATIVE_NATIVEVIEW_FULLSCREEN_TOOLBAR_H_

#include <functional>
#include <optional>
#include <string>

#include "TWStreamNative/nativeplatform/geometry.h"
#include "TWStreamNative/nativeplatform/surface_host.h"
#include "base/io.h"

namespace NativeView {

using nativeplatform::Point;
using nativeplatform::Rect;

// When the full-screen toolbar shows: it arms while the pointer rests at the upper edge, shows
// after 0.35 s and hides 0.8 s after the pointer last was at the edge or on it.
struct FullscreenToolbarPolicy {
  bool visible = false;
  std::optional<double> edgeSince;   // uptime seconds
  std::optional<double> lastInside;  // uptime seconds

  void reset() { *this = {}; }
  bool operator==(const FullscreenToolbarPolicy&) const = default;
};

// The top 8 points of the bounds and 1 point above them.
bool AtTopEdge(const Rect& bounds, Point p);

// One control of the toolbar. Frames of the panel and the reveal button are in surface
// coordinates (origin bottom left, y up); the buttons' frames are inside the panel's.
struct ToolbarControl {
  Rect frame;
  bool hidden = true;
  std::string title;
};

// The viewer's own toolbar in remote full screen: a panel with "Vollbild verlassen" and
// "Minimieren" at the top, and a small reveal button in the upper right corner. The panel takes
// every click and scroll that lands on it. Main thread only.
class LocalFullscreenToolbar {
 public:
  LocalFullscreenToolbar();
  // Where the toolbar's lines go; none are written before this is set.
  void setDiagnostics(base::Writer* diagnostics) { diagnostics_ = diagnostics; }

  struct TickInput {
    Point pointer;
    Rect bounds;
    double now = 0;
    bool dragging = false;
    // The application is active, the window is key and nothing covers the pointer.
    bool focusGate = false;
  };

  // Places the panel, its buttons and the reveal button for the surface's bounds below the
  // screen's safe top inset.
  void layout(const Rect& bounds, double safeTop);
  // Switched with remote full screen: enabling resets the policy and shows the reveal button;
  // disabling hides panel and reveal button.
  void setEnabled(bool enabled);
  // One tick of the visibility policy (after laying out); writes a line when visibility changed.
  void tick(const TickInput& input);

  // The shown panel or the shown reveal button contains the point.
  bool onToolbar(Point p) const;
  // Over the toolbar as input sees it: enabled and on it.
  bool overToolbar(Point p) const { return enabled && onToolbar(p); }

  // Mouse presses, releases and scrolls on the shown panel or reveal button end here and reach
  // nothing below; a release over the button that was pressed runs its action. True when taken.
  bool mouseDown(Point p);
  bool mouseUp(Point p);
  bool takesScroll(Point p) const { return onToolbar(p); }

  void revealClicked();
  // The reveal button's second step, 0.1 s after the click.
  void finishReveal(double now, bool active, bool key);
  void exitClicked();
  void minimizeClicked();

  ToolbarControl panel;
  ToolbarControl revealButton;
  ToolbarControl exitButton;
  ToolbarControl minimizeButton;
  std::function<void()> exitFullscreen;
  std::function<void()> minimize;
  // Activates the application, makes the window key and runs finishReveal 0.1 s later.
  std::function<void()> requestReveal;
  FullscreenToolbarPolicy policy;
  bool enabled = false;

 private:
  enum class Pressed { kNone, kExit, kMinimize, kReveal, kPanel };
  void hidePanel();
  void showPanel();

  base::Writer* diagnostics_ = nullptr;
  Pressed pressed_ = Pressed::kNone;
};

}  // namespace NativeView

#endif  // TWSTREAMNATIVE_NATIVEVIEW_FULLSCREEN_TOOLBAR_H_
