#ifndef TWSTREAMNATIVE_NATIVEVIEW_VIDEO_SURFACE_H_
#define TWSTREAMNATIVE_NATIVEVIEW_VIDEO_SURFACE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "TWStreamNative/NativeView/cursor_position.h"
#include "TWStreamNative/NativeView/fullscreen_toolbar.h"
#include "TWStreamNative/NativeView/mac_cursor_presentation.h"
#include "TWStreamNative/NativeView/remote_shortcut_capture.h"
#include "TWStreamNative/NativeView/viewer_context.h"
#include "TWStreamNative/NativeView/viewer_environment.h"
#include "TWStreamNative/nativeplatform/display_layer.h"
#include "TWStreamNative/nativeplatform/key_event.h"
#include "TWStreamNative/nativeplatform/surface_host.h"

namespace NativeView {

// The one rule that places the remote picture in the surface: aspect-fitted and centred, no
// rounding; empty without a picture size or without a surface.
namespace RemoteImageGeometry {
Rect fittedRect(int64_t width, int64_t height, const Rect& bounds);
}

// The viewer's one content view: its display layer shows the video, it keeps the state of the
// remote picture and cursor that the stream's records set, and it turns the operator's pointer
// and keyboard input over the picture into "pointer" and "key" lines for the receiver. Surface
// coordinates have their origin at the bottom left, y up. Main thread only.
class VideoSurface {
 public:
  // The layer is the view's backing layer and must outlive it; the flags are read once here.
  VideoSurface(nativeplatform::DisplayLayer& videoLayer, const EnvironmentLookup& env);
  ~VideoSurface();
  VideoSurface(const VideoSurface&) = delete;
  VideoSurface& operator=(const VideoSurface&) = delete;

  // Puts the surface into its window; until then it is in none and writes nothing.
  void attach(nativeplatform::SurfaceHost& host, const ViewerContext& context);
  nativeplatform::SurfaceHost* host() const { return host_; }

  // Pointer events, at their location in surface coordinates.
  void mouseMoved(Point p);
  void mouseDragged(Point p);
  void rightMouseDragged(Point p) { mouseDragged(p); }
  void mouseDown(Point p);
  void mouseUp(Point p);
  void rightMouseDown(Point p);
  void rightMouseUp(Point p);
  // Scroll deltas as the device gave them; `precise` for devices that scroll by points.
  void scrollWheel(Point p, double deltaX, double deltaY, bool precise);

  void sendPointer(std::string_view action, std::optional<std::string_view> button, Point p);
  void emitPointer(std::string_view action, std::optional<std::string_view> button, double x,
                   double y, double wheelX, double wheelY);
  Point noteLocalPointer(double x, double y, std::string_view action);
  bool isWarpEcho(double x, double y);
  void releaseHeldButtons();
  // One tick of the 1/60 s hover timer.
  void pollCursorPosition();

  // Key events.
  void keyDown(const nativeplatform::KeyEvent& event);
  void keyUp(const nativeplatform::KeyEvent& event);
  void flagsChanged(const nativeplatform::KeyEvent& event);
  // A key event as the window delivers it: through the shortcut capture while it holds the
  // keyboard, else straight to the handlers above.
  void dispatchKeyEvent(const nativeplatform::KeyEvent& event);
  void emitKey(std::string_view action, uint16_t code, std::string_view text, bool repeat);
  void releaseHeldKeys();
  bool remoteKeyboardFocused();
  bool remoteKeyboardWindowFocused();
  void reportWindowFocus(bool focused);

  MacRemoteShortcutCapture& shortcutCapture();
  void startShortcutCapture() { shortcutCapture().start(); }
  void stopShortcutCapture() { shortcutCapture().stop(); }
  void forwardCapturedShortcut(const nativeplatform::KeyEvent& event);

  // Whether the pointer is over this surface's window with no other window covering it there.
  bool pointerIsUnobscured();
  // The hover cursor's bookkeeping; the cursor's shape and hiding come with the cursor
  // presentation, which hooks in here.
  void applyHoverCursor();
  void restoreCursorOnExit();
  void refreshHoverCursor();
  void updateHoverCursor(Point p);
  // Places or hides the drawn cursor.
  void updateRemoteOverlay();
  // A new remote shape: stored, then the cursor rebuilt from it.
  void setRemoteCursorShape(base::Bytes png, int64_t hotX, int64_t hotY, std::string kind,
                            int64_t inkHeight, double sourceScale, bool pixelExact);
  // Builds the cursor anew for the picture size, surface size and backing scale; a shape that
  // gives no cursor leaves the previous one.
  void rebuildRemoteCursor();
  // Moves the local pointer onto the remote position when it rests over the picture and the
  // operator is not busy with it; writes "cursor-target" after a move.
  void followRemotePointer();

  // Remote full screen's hook: the toolbar follows the mode.
  void setRemoteFullscreen(bool on);
  // The window's first responder is this surface.
  void becomeFirstResponder() { firstResponder = true; }

  // Mouse events as the window delivers them: the toolbar takes what lands on it first.
  void dispatchMouseButton(bool right, bool down, Point p);
  void dispatchScroll(Point p, double deltaX, double deltaY, bool precise);
  void dispatchMouseMoved(Point p);

  Rect bounds() const;
  Rect fittedPicture() const;
  void diagnostic(std::string_view text);

  nativeplatform::DisplayLayer& videoLayer;
  int64_t imageWidth = 0;
  int64_t imageHeight = 0;
  bool cursorEmbedded = true;
  bool remoteCursorVisible = true;
  bool remoteCursorHasShape = false;
  MacCursorPresentation cursorPresentation;
  // The cursor built from the last usable shape; none stands for the system arrow.
  std::optional<RemoteCursor> remoteCursor;
  // Counts the cursors built, so that the window makes each platform cursor once.
  uint64_t remoteCursorGeneration = 0;
  // The drawn cursor above the video: the clip (the fitted picture) and, while one is drawn,
  // the cursor image's frame inside the clip (origin at the clip's bottom left, y up).
  Rect cursorClip;
  std::optional<Rect> drawnCursorFrame;
  const bool viewOnly;
  const bool keyboardDisabled;

  bool leftHeld = false;
  bool rightHeld = false;
  double lastX = 0.5;
  double lastY = 0.5;
  // The last applied remote position; its seq only grows.
  std::optional<RemoteCursorPosition> remotePosition;
  std::optional<Point> pendingWarp;
  double pendingWarpUntil = 0;
  bool remoteControlsPointer = false;
  bool hoverCursorApplied = false;
  bool hoverCursorHidden = false;
  std::set<uint16_t> pressedKeyCodes;
  bool firstResponder = false;
  LocalFullscreenToolbar fullscreenToolbar;
  std::function<void()> exitFullscreen;
  std::function<void()> minimizeFullscreen;

 private:
  double uptime();
  bool frontmostWindowAtPointerIsOurs();
  bool overPicture(Point p) const;
  bool remoteShapeWanted() const;
  // Rebuilds the cursor when the surface's size or backing scale moved since the last look.
  void followSurfaceGeometry();
  void setRemoteCursorOnHost();
  std::optional<Point> fractions(Point p) const;

  nativeplatform::SurfaceHost* host_ = nullptr;
  const ViewerContext* context_ = nullptr;
  std::unique_ptr<MacRemoteShortcutCapture> capture_;
  std::optional<std::pair<Rect, double>> seenGeometry_;
};

}  // namespace NativeView

#endif  // TWSTREAMNATIVE_NATIVEVIEW_VIDEO_SURFACE_H_
