#ifndef TWSTREAMNATIVE_NATIVEPLATFORM_RENDER_WINDOW_H_
#define TWSTREAMNATIVE_NATIVEPLATFORM_RENDER_WINDOW_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TWStreamNative/nativeplatform/display_layer.h"
#include "TWStreamNative/nativeplatform/geometry.h"
#include "TWStreamNative/nativeplatform/key_event.h"
#include "TWStreamNative/nativeplatform/overlay_scene.h"
#include "TWStreamNative/nativeplatform/surface_host.h"
#include "TWStreamNative/nativeplatform/window_list.h"
#include "base/result.h"

struct GLFWwindow;
struct GLFWcursor;

namespace nativeplatform {

class GlDisplayLayer;
class ToolbarOverlay;

// What the window reports, in the viewer's terms: pointer locations in surface coordinates
// (origin at the content's bottom left, y up), keys with the receiver's key codes and the text
// they typed. Called on the main thread from the window system's event wait.
class WindowInput {
 public:
  virtual ~WindowInput() = default;
  virtual void MouseMoved(Point p) = 0;
  virtual void MouseButton(bool right, bool down, Point p) = 0;
  virtual void Scroll(Point p, double deltaX, double deltaY) = 0;
  virtual void Key(const KeyEvent& event) = 0;
  virtual void FocusChanged(bool focused) = 0;
  // The close button or the window manager asked the window to close; it stays until told.
  virtual void CloseRequested() = 0;
  // The zoom (maximise) control was used; the window itself is not maximised.
  virtual void ZoomRequested() = 0;
};

// The viewer's window over GLFW: titled, closable, miniaturizable and resizable, created hidden.
// Its OpenGL surface is the display layer, with the toolbar overlay drawn above the video.
// Positions are in the window server's coordinates (origin at the main screen's top left,
// y down). It is also the host of the surface it carries. Main thread only.
class RenderWindow : public SurfaceHost {
 public:
  // `className` is what the window list reports as the window's owner.
  static base::Result<std::unique_ptr<RenderWindow>> Create(Size content, const std::string& title,
                                                            const std::string& className);
  ~RenderWindow() override;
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

  void SetInput(WindowInput* input) { input_ = input; }
  // What the overlay shows, asked for at every draw.
  void SetOverlay(std::function<OverlayScene()> scene);

  // Brings the window on screen, in front, with the keyboard focus.
  void ShowAndFocus();
  void Iconify();
  bool Visible();
  // Runs the close request as the close button does.
  void PerformClose();
  // Runs the zoom request as the zoom control does.
  void PerformZoom();

  // The content's place in window-server coordinates.
  Rect ContentFrame();
  void SetContentFrame(const Rect& frame);
  // The content frame the window last had while it was neither maximised nor full screen: what
  // a zoom request saves, since the window manager may have maximised it already.
  Rect RestingFrame();
  bool Decorated();
  void SetDecorated(bool decorated);
  // The window manager's full-screen state, which keeps panels and docks out of the way.
  bool FullscreenState();
  void SetFullscreenState(bool on);
  // The frames of all screens, visible parts, in window-server coordinates.
  std::vector<Rect> VisibleScreenFrames();
  // Set while the window carries remote full screen, so that its frame counts as not resting.
  bool usingRemoteFullscreen = false;

  // Delivers a key press whose text is complete (the text arrives after the key itself).
  void FlushPendingKey();

  // SurfaceHost
  bool WindowVisible() override;
  bool WindowIsKey() override { return focused_; }
  bool ApplicationActive() override { return focused_; }
  std::optional<int64_t> FrontmostProcessId() override;
  Size Bounds() override { return ContentSize(); }
  std::optional<Point> PointerInSurface() override;
  std::optional<Point> PixelPosition() override;
  bool MoveWithoutEvent(Point pixel) override;
  double BackingScale() override;
  std::optional<std::vector<StackedWindow>> WindowStack() override;
  uint64_t WindowNumber() override;
  double SafeTopInset() override { return 0; }
  void SetArrowCursor() override;
  void SetImageCursor(uint64_t generation, int width, int height, std::span<const uint8_t> rgba,
                      int hotX, int hotY) override;
  void HideCursor() override;
  void UnhideCursor() override;
  void SetNeedsDisplay() override { Redraw(); }
  bool GrabKeyboard() override;
  void UngrabKeyboard() override;

 private:
  RenderWindow() = default;
  void OnKey(int key, int action, int mods);
  void OnChar(unsigned int codepoint);
  void NoteRestingFrame();

  GLFWwindow* window_ = nullptr;
  std::unique_ptr<GlDisplayLayer> layer_;
  std::unique_ptr<ToolbarOverlay> overlay_;
  WindowInput* input_ = nullptr;
  bool focused_ = false;
  std::optional<KeyEvent> pendingKey_;
  // Modifier keys held in this window, by GLFW key.
  std::vector<int> heldModifiers_;
  std::optional<Rect> restingFrame_;
  bool grabbed_ = false;
  bool fullscreenState_ = false;
  GLFWcursor* imageCursor_ = nullptr;
  uint64_t imageCursorGeneration_ = 0;
};

// The on-screen windows, front to back, as the X server lists them; nothing without a display.
std::optional<std::vector<WindowListEntry>> OnScreenWindowList();

// Sets up the window system once for the process; fails without a display.
base::Status InitializeWindowSystem();
// Waits for window events or a wake-up, at most `seconds` (negative: no bound); key presses
// that came in are delivered complete before it returns.
void WaitWindowEvents(double seconds);
// Wakes WaitWindowEvents from any thread.
void WakeWindowEvents();

}  // namespace nativeplatform

#endif  // TWSTREAMNATIVE_NATIVEPLATFORM_RENDER_WINDOW_H_
