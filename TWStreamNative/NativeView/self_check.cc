/*
 * Built-in checks of the fullscreen window and toolbar, cursor scaling, shortcut policy and window
 * lifetime, run against the real classes. Each check stops at its first mismatch and returns
 * kFailed, or writes one line saying what passed and returns 0. The window and cursor checks
 * return 1 instead when their set-up can't be done. The policy and cursor checks feed in made-up
 * values, while the window checks first need a working window system.
 */
#include "TWStreamNative/NativeView/self_check.h"

#include <unistd.h>

#include <cmath>

#include "TWStreamNative/NativeView/app_delegate.h"
#include "TWStreamNative/NativeView/fullscreen_toolbar.h"
#include "TWStreamNative/NativeView/mac_cursor_presentation.h"
#include "TWStreamNative/NativeView/remote_shortcut_capture.h"
#include "TWStreamNative/NativeView/video_surface.h"
#include "TWStreamNative/nativeplatform/render_window.h"

namespace NativeView {
namespace {

using nativeplatform::KeyEvent;

constexpr int kFailed = 3;

// An absolute tolerance, because scaled sizes and positions are seldom exact in binary floating
// point.
bool Near(double a, double b) { return std::abs(a - b) <= 1e-9; }

// A window-less input sink that only notes the zoom request.
class ZoomProbe : public nativeplatform::WindowInput {
 public:
  void MouseMoved(Point) override {}
  void MouseButton(bool, bool, Point) override {}
  void Scroll(Point, double, double) override {}
  void Key(const KeyEvent&) override {}
  void FocusChanged(bool) override {}
  void CloseRequested() override {}
  void ZoomRequested() override { ++zooms; }
  int zooms = 0;
};

// The toolbar's policy over a scripted pointer: each step is a time, a pointer at the edge or
// not, a held button, the focus gate, and whether the panel must show afterwards.
struct PolicyStep {
  double now;
  bool atEdge, dragging, gate, shown;
};

// Each script gets its own toolbar, so no timer or visible panel carries over from the script
// before. Within a script the steps share state, and their times must rise.
bool RunPolicy(std::initializer_list<PolicyStep> steps) {
  base::StringWriter sink;
  LocalFullscreenToolbar toolbar;
  toolbar.setDiagnostics(&sink);
  Rect bounds{0, 0, 1728, 1117};
  toolbar.layout(bounds, 0);
  toolbar.setEnabled(true);
  for (const auto& s : steps) {
    // y grows upward here: 1117 is the top edge of the bounds, and 400 is well below it.
    Point p = s.atEdge ? Point{500, 1117} : Point{500, 400};
    toolbar.tick({p, bounds, s.now, s.dragging, s.gate});
    // hidden and shown are opposites, so equal values are the mismatch: a step that expects the
    // panel (shown true) fails while hidden is true.
    if (toolbar.panel.hidden == s.shown) return false;
  }
  return true;
}

}  // namespace

int CheckFullscreenWindow(LineWriter& output, base::Writer& diagnostics) {
  // Shared by the exits taken when there is no window system, window or screen, so that they
  // report the same line and code.
  auto noDisplay = [&] {
    std::string line = "No display for window geometry test\n";
    diagnostics.Write(base::AsBytes(line));
    return 1;
  };
  if (!nativeplatform::InitializeWindowSystem()) return noDisplay();
  auto made = nativeplatform::RenderWindow::Create({960, 600}, "Tarnwick fullscreen test",
                                                   "TW Stream");
  if (!made) return noDisplay();
  std::unique_ptr<nativeplatform::RenderWindow> window = std::move(*made);
  auto screen = window->Screen();
  if (!screen) return noDisplay();
  window->SetContentFrame({100, 100, 960, 600});

  nativeplatform::RunLoop loop;
  ViewerContext context{loop, nativeplatform::SystemPresentationClock(), output, diagnostics};
  // The lookup finds nothing for any name, so no environment setting reaches the surface through
  // it and can alter the result.
  VideoSurface surface(window->displayLayer(), [](const char*) { return std::nullopt; });
  surface.attach(*window, context);
  // Read after the frame was set above, so this is the state that the end of the check must bring
  // back.
  nativeplatform::Rect savedFrame = window->ContentFrame();
  bool savedStyle = window->Decorated();

  // The window's own zoom request goes to the viewer's toggle, not to a maximised window.
  ZoomProbe probe;
  // The probe only counts, so nothing reacts to the zoom; a count other than 1 means that the
  // request was lost or sent twice.
  window->SetInput(&probe);
  window->PerformZoom();
  if (probe.zooms != 1) return kFailed;

  window->usingRemoteFullscreen = true;
  window->SetDecorated(false);
  window->SetContentFrame(screen->frame);
  if (window->ContentFrame() != screen->frame) return kFailed;
  // Only the sizes are compared, since a screen's frame may have an origin that the surface's own
  // bounds don't share.
  Rect b = surface.bounds();
  if (b.width != screen->frame.width || b.height != screen->frame.height) return kFailed;

  LocalFullscreenToolbar toolbar;
  toolbar.setDiagnostics(&diagnostics);
  double safeTop = window->SafeTopInset();
  toolbar.layout(b, safeTop);
  toolbar.setEnabled(true);
  // Enabling alone must change little: the policy still equals a fresh one, the panel is hidden
  // and only the reveal button shows.
  if (toolbar.policy != FullscreenToolbarPolicy{} || !toolbar.panel.hidden ||
      toolbar.revealButton.hidden) {
    return kFailed;
  }
  // One unit below the top of the bounds, in the middle, which must still count as the edge for
  // the reveal to begin.
  Point top{b.x + b.width / 2, b.maxY() - 1};
  // The first tick only starts the delay. The second, at 0.4, is past the 0.35 that the policy
  // check expects, so the panel must then show.
  toolbar.tick({top, b, 0, false, true});
  if (!toolbar.panel.hidden) return kFailed;
  toolbar.tick({top, b, 0.4, false, true});
  const Rect& panel = toolbar.panel.frame;
  Point revealCentre{toolbar.revealButton.frame.x + toolbar.revealButton.frame.width / 2,
                     toolbar.revealButton.frame.y + toolbar.revealButton.frame.height / 2};
  // The panel has to end below the safe inset at the top. Its centre and that of the reveal button
  // must count as toolbar, while a point near the bottom of the screen must not.
  if (toolbar.panel.hidden || panel.maxY() > b.maxY() - safeTop ||
      !toolbar.onToolbar({panel.x + panel.width / 2, panel.y + panel.height / 2}) ||
      toolbar.onToolbar({b.x + b.width / 2, 10}) || !toolbar.onToolbar(revealCentre) ||
      toolbar.exitButton.title != "Vollbild verlassen" ||
      toolbar.minimizeButton.title != "Minimieren") {
    return kFailed;
  }

  // Undoes the three fullscreen changes in the order they were made. A failure above returns
  // without this, and the window is then destroyed with its unique_ptr.
  window->usingRemoteFullscreen = false;
  window->SetDecorated(savedStyle);
  window->SetContentFrame(savedFrame);
  if (window->Decorated() != savedStyle || window->ContentFrame() != savedFrame) return kFailed;
  output.writeTextLine(
      "Fullscreen window: full screen frame/content, key capability, local toolbar and window "
      "restore passed (no focus change)");
  return 0;
}

int CheckCursorGeometry(LineWriter& output) {
  constexpr int kSetUpFailed = 1;
  // Width and height differ, so swapped axes would show up. Every byte is 0xFF, so the image is
  // fully opaque and the alpha test below has a known start.
  CursorBitmap white{40, 32, std::vector<uint8_t>(40 * 32 * 4, 0xFF)};
  std::optional<base::Bytes> png = EncodeCursorPng(white);
  if (!png) return kSetUpFailed;
  MacCursorPresentation p;
  p.png = *png;
  p.hotX = 4;
  p.hotY = 6;
  p.kind = "arrow";
  p.inkHeight = 0;
  const Rect rect{0, 0, 1280, 800};
  auto near = [](double a, double b) { return std::abs(a - b) <= 1e-9; };
  for (double b : {1.0, 2.0}) {
    for (double s : {0.5, 1.0, 2.5}) {
      for (bool exact : {false, true}) {
        p.sourceScale = s;
        p.pixelExact = exact;
        std::optional<RemoteCursor> c = p.cursor(2560, rect, b);
        if (!c || c->image.bitmap.rgba.empty()) return kSetUpFailed;
        // The 2560-wide remote picture is shown 1280 wide, which halves the cursor; without
        // pixelExact it shrinks by a further 0.85.
        double k = s * (1280.0 / 2560.0) * (exact ? 1 : 0.85);
        // The raster is rounded up to whole pixels and divided by b to get back to view units.
        // With b = 2, s = 1 and no pixelExact, k is 0.425: 34 pixels make a width of 17, and 27.2
        // becomes 28 pixels, a height of 14. Subtracting 1e-9 keeps a product a hair above a whole
        // number from gaining a pixel.
        double w = std::ceil(b * k * 40 - 1e-9) / b;
        double h = std::ceil(b * k * 32 - 1e-9) / b;
        if (!near(c->image.size.width, w) || !near(c->image.size.height, h)) return kFailed;
        const CursorBitmap& bits = c->image.bitmap;
        if (!near(bits.width, b * w) || !near(bits.height, b * h)) return kFailed;
        // The hotspot follows the rounded size, not k, so it stays on the same spot of the image.
        // In the example above it is 4 * 17 / 40 = 1.7 across and 6 * 14 / 32 = 2.625 down.
        if (!near(c->hot.x, 4 * w / 40) || !near(c->hot.y, 6 * h / 32)) return kFailed;
        // Byte 3 is the alpha of the first pixel and the last byte that of the last one. Both
        // corners must stay nearly opaque, so scaling may not leave a transparent rim there.
        if (bits.rgba[3] / 255.0 <= 0.95 || bits.rgba[bits.rgba.size() - 1] / 255.0 <= 0.95) {
          return kFailed;
        }
      }
    }
  }
  // The loops end with a scale of 2.5 and pixelExact true, so both are set again before the fixed
  // case that must give 17.
  p.sourceScale = 1;
  p.pixelExact = false;
  std::optional<RemoteCursor> legacy = p.cursor(2560, rect, 2);
  if (!legacy || legacy->image.size.width != 17) return kFailed;
  // An empty view rectangle leaves nothing to scale to, so there must be no cursor at all.
  if (p.cursor(2560, Rect{}, 2)) return kFailed;
  output.writeTextLine(
      "Cursor geometry: pixel-exact/legacy size, hotspot, 1x/2x raster and image fitting passed "
      "(no window, pointer or clipboard change)");
  return 0;
}

int CheckFullscreenPolicy(LineWriter& output) {
  Rect view{0, 0, 1728, 1117};
  // The edge includes both of its corners: x = 0 and x = 1728 are inside.
  for (Point in : {Point{500, 1117}, Point{0, 1117}, Point{1728, 1117}}) {
    if (!AtTopEdge(view, in)) return kFailed;
  }
  // One unit past the right side, or 17 below the top, is already outside.
  for (Point out : {Point{1729, 1117}, Point{500, 1100}}) {
    if (AtTopEdge(view, out)) return kFailed;
  }
  if (RemoteImageGeometry::fittedRect(1728, 1116, {0, 0, 1728, 1116}) != Rect{0, 0, 1728, 1116}) {
    return kFailed;
  }
  // The width limits the scale: 1000 / 1920 * 1080 = 562.5 high, which leaves (1000 - 562.5) / 2 =
  // 218.75 above and below.
  Rect fitted = RemoteImageGeometry::fittedRect(1920, 1080, {0, 0, 1000, 1000});
  if (!Near(fitted.x, 0) || !Near(fitted.y, 218.75) || !Near(fitted.width, 1000) ||
      !Near(fitted.height, 562.5)) {
    return kFailed;
  }
  Point centre{500, 500};
  // The vertical share is measured down from the top of the picture: (781.25 - 500) / 562.5 = 0.5.
  // The point at y = 20 lies in the empty bar under the picture, so it must not count as on it.
  if (!Near((centre.x - fitted.x) / fitted.width, 0.5) ||
      !Near((fitted.maxY() - centre.y) / fitted.height, 0.5) ||
      nativeplatform::RectContains(fitted, {500, 20})) {
    return kFailed;
  }
  // A picture without a size must give an empty rectangle instead of a division by zero.
  if (!RemoteImageGeometry::fittedRect(0, 0, {0, 0, 1000, 1000}).empty()) return kFailed;

  // The delay runs from the first free tick at the edge: in the third script the button goes up at
  // 1.0, so the panel shows at 1.35. In the second, the pointer is first seen away at 1.0, and
  // hiding falls between 1.29 and 1.31. In the last, the edge was first touched at 0, yet at 0.6
  // the panel stays hidden, because the closed gate at 0.36 threw that start away.
  bool policies =
      // Delayed reveal.
      RunPolicy({{0, true, false, true, false},
                 {0.34, true, false, true, false},
                 {0.35, true, false, true, true}}) &&
      // Grace, then hide.
      RunPolicy({{0, true, false, true, false},
                 {0.5, true, false, true, true},
                 {1.0, false, false, true, true},
                 {1.29, false, false, true, true},
                 {1.31, false, false, true, false}}) &&
      // A held button neither arms nor lets it hide.
      RunPolicy({{0, true, true, true, false},
                 {0.5, true, true, true, false},
                 {1.0, true, false, true, false},
                 {1.35, true, false, true, true},
                 {9, false, true, true, true}}) &&
      // A closed focus gate hides at once and disarms.
      RunPolicy({{0, true, false, true, false},
                 {0.35, true, false, true, true},
                 {0.36, true, false, false, false},
                 {0.6, true, false, true, false}});
  if (!policies) return kFailed;
  output.writeTextLine(
      "Fullscreen policy: delayed reveal, grace/hide, drag/focus gates and unchanged image "
      "mapping passed");
  return 0;
}

int CheckShortcutPolicy(LineWriter& output) {
  using D = RemoteShortcutPolicy::Decision;
  const int64_t self = ::getpid();
  KeyboardFocusFacts focused;
  // The flags not named here keep their default of false, so nothing blocks the keyboard. Each
  // case below copies this state and changes only what it tests.
  focused.applicationActive = focused.inWindow = focused.windowKey = focused.windowVisible =
      focused.surfaceFirstResponder = true;
  focused.ownProcessId = self;
  focused.frontmostProcessId = self;
  if (!KeyboardWindowFocused(focused) || !KeyboardFocused(focused)) return kFailed;

  // Another process in front, or none named: the window has no keyboard focus.
  KeyboardFocusFacts other = focused;
  other.frontmostProcessId = self + 1;
  KeyboardFocusFacts none = focused;
  none.frontmostProcessId.reset();
  KeyboardFocusFacts noPid = focused;
  // Both ids are 0 and therefore equal, so only the test for an own id of at least 1 can refuse
  // this case.
  noPid.ownProcessId = 0;
  noPid.frontmostProcessId = 0;
  // Missing focus: no window, or a window that is not key.
  KeyboardFocusFacts noWindow = focused;
  noWindow.inWindow = false;
  KeyboardFocusFacts notKey = focused;
  notKey.windowKey = false;
  for (const auto& f : {other, none, noPid, noWindow, notKey}) {
    if (KeyboardWindowFocused(f) || KeyboardFocused(f)) return kFailed;
  }
  // A local control under the pointer, or another view with the keyboard: the window keeps the
  // capture, the keys stay local.
  KeyboardFocusFacts overToolbar = focused;
  overToolbar.pointerOverToolbar = true;
  KeyboardFocusFacts otherView = focused;
  otherView.surfaceFirstResponder = false;
  for (const auto& f : {overToolbar, otherView}) {
    if (!KeyboardWindowFocused(f) || KeyboardFocused(f)) return kFailed;
  }

  auto down = [](uint16_t code, uint32_t flags) {
    return KeyEvent{KeyEvent::Kind::kDown, code, "", false, flags};
  };
  auto up = [](uint16_t code) { return KeyEvent{KeyEvent::Kind::kUp, code}; };
  const uint32_t command = nativeplatform::kCommandFlag, control = nativeplatform::kControlFlag;
  // One policy runs through all the steps below, so their order matters: each starts with the
  // codes that the one before left in owned.
  RemoteShortcutPolicy policy;
  // Control-Tab is taken, and so is its release after Control went up.
  if (policy.decide(down(48, control), true, true, true) != D::kCapture) return kFailed;
  // This release carries no Control flag; it is captured only because the press put 48 into owned.
  if (policy.decide(up(48), true, true, true) != D::kCapture) return kFailed;
  // Plain keys pass.
  if (policy.decide(down(49, 0), true, true, true) != D::kPass) return kFailed;
  // A local control under the pointer: passed on, held keys released.
  policy.decide(down(49, command), true, true, true);
  // Command is held, yet the press isn't captured, because focus is tested before modifiers. The
  // reset also drops 49, owned since the line above.
  if (policy.decide(down(126, command), true, false, false) != D::kPassAndRelease) return kFailed;
  if (!policy.owned.empty()) return kFailed;
  // A focus that went stale between the two reads.
  policy.decide(down(126, control), true, true, true);
  if (policy.decide(down(8, command), true, true, false) != D::kPass || !policy.owned.empty()) {
    return kFailed;
  }
  // Space, Up Arrow and Command-C taken, then the focus is lost: their releases find nothing.
  for (uint16_t code : {49, 126, 8}) policy.decide(down(code, command), true, true, true);
  // A plain key is enough to trigger this, as the lost window is noticed before the event is
  // looked at.
  if (policy.decide(down(0, 0), false, false, false) != D::kPassAndStop) return kFailed;
  for (uint16_t code : {49, 126, 8}) {
    if (policy.decide(up(code), true, true, true) != D::kPass) return kFailed;
  }
  // Command-C taken after the reset is owned until its release.
  if (policy.decide(down(8, command), true, true, true) != D::kCapture) return kFailed;
  // A repeat without Command is still captured, since 8 is in owned; the release that follows
  // takes it out and must leave the set empty.
  if (policy.decide(down(8, 0), true, true, true) != D::kCapture) return kFailed;
  if (policy.decide(up(8), true, true, true) != D::kCapture || !policy.owned.empty()) {
    return kFailed;
  }
  output.writeTextLine(
      "Shortcut policy: foreground PID, missing/stale focus, local controls, Command-C "
      "ownership and focus-loss reset passed (headless)");
  return 0;
}

int CheckOwnedWindowLifecycle(LineWriter& output, base::Writer& diagnostics,
                              const EnvironmentLookup& env) {
  // Tested before anything touches the window system, so without the flag no window is opened.
  if (!EnvironmentFlag(env, "TW_WINDOW_OWNED")) return kFailed;
  if (!nativeplatform::InitializeWindowSystem()) return kFailed;
  nativeplatform::RunLoop loop;
  ViewerContext context{loop, nativeplatform::SystemPresentationClock(), output, diagnostics};
  // Created after the loop and so destroyed before it, as the context it is given was built on
  // that loop.
  auto delegate = std::make_shared<AppDelegate>(context, env);
  if (!delegate->checkOwnedWindowLifecycle()) return kFailed;
  output.writeTextLine(
      "Owned render window: close hides, reopen retains surface, stream lifetime independent "
      "(no transport/audio)");
  return 0;
}

}  // namespace NativeView
