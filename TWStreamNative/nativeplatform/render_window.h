#ifndef TWSTREAMNATIVE_NATIVEPLATFORM_RENDER_WINDOW_H_
#define TWSTREAMNATIVE_NATIVEPLATFORM_RENDER_WINDOW_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TWStreamNative/nativeplatform/display_layer.h"
#include "TWStreamNative/nativeplatform/geometry.h"
#include "TWStreamNative/nativeplatform/window_list.h"
#include "base/result.h"

struct GLFWwindow;

namespace nativeplatform {

class GlDisplayLayer;

// The viewer's window over GLFW: titled, closable, miniaturizable and resizable, created hidden.
// Its OpenGL surface is the display layer. Positions are in the window server's coordinates
// (origin at the main screen's top left, y down). Main thread only.
class RenderWindow {
 public:
  // `className` is what the window list reports as the window's owner.
  static base::Result<std::unique_ptr<RenderWindow>> Create(Size content, const std::string& title,
                                                            const std::string& className);
  ~RenderWindow();
  RenderWindow(const RenderWindow&) = delete;
  RenderWindow& operator=(const RenderWindow&) = delete;

  DisplayLayer& displayLayer();

  // Brings the window on screen without taking the keyboard focus.
  void OrderFrontWithoutFocus();
  void Hide();

  Size ContentSize();
  void SetContentSize(Size content);
  // What the window's frame adds around the content.
  Size Decoration();
  // Moves the frame's top-left corner.
  void SetFrameTopLeft(double x, double y);
  void Center();

  // The screen under the window (or the main one) in window-server coordinates, and the main
  // screen's height, which turns these into desktop coordinates.
  struct ScreenInfo {
    Rect frame;
    Rect visibleFrame;
    double mainScreenHeight;
  };
  std::optional<ScreenInfo> Screen();

  // Draws the current picture again (after a resize or an expose).
  void Redraw();

 private:
  RenderWindow() = default;
  GLFWwindow* window_ = nullptr;
  std::unique_ptr<GlDisplayLayer> layer_;
};

// The on-screen windows, front to back, as the X server lists them; nothing without a display.
std::optional<std::vector<WindowListEntry>> OnScreenWindowList();

// Sets up the window system once for the process; fails without a display.
base::Status InitializeWindowSystem();
// Waits for window events or a wake-up, at most `seconds` (negative: no bound).
void WaitWindowEvents(double seconds);
// Wakes WaitWindowEvents from any thread.
void WakeWindowEvents();

}  // namespace nativeplatform

#endif  // TWSTREAMNATIVE_NATIVEPLATFORM_RENDER_WINDOW_H_
