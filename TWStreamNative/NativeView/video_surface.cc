/*
 * Turns pointer and key input over the aspect-fitted remote picture into output lines, and keeps
 * the system cursor, the drawn remote cursor and the full-screen toolbar in step with it. Button
 * and scroll events are offered to the toolbar first and then reach sendPointer or scrollWheel,
 * while pollCursorPosition picks up movement on a timer. Both paths share lastX and lastY, the
 * last position in picture fractions, and pendingWarp, which keeps a pointer move made by
 * followRemotePointer from being sent back. Keys go through dispatchKeyEvent, and pressedKeyCodes
 * remembers what is down so that a loss of focus can release it. attach has to come first, since
 * before it there is neither a window nor an output.
 */
#include "TWStreamNative/NativeView/video_surface.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "TWStreamNative/NativeView/output_lines.h"

namespace NativeView {

using nativeplatform::KeyEvent;
using nativeplatform::RectContains;

namespace RemoteImageGeometry {
Rect fittedRect(int64_t width, int64_t height, const Rect& bounds) {
  // The picture size starts at 0 × 0, so this empty result is normal before the first size
  // arrives; callers test for it before they divide by the width or height.
  if (width < 1 || height < 1) return Rect{};
  return nativeplatform::AspectFitRect(static_cast<double>(width), static_cast<double>(height),
                                       bounds);
}
}  // namespace RemoteImageGeometry

namespace {

// One modifier: the key codes of its left and right keys and the flag that both share. The flag
// cannot tell the sides apart, which is why flagsChanged tracks the codes in pressedKeyCodes.
struct ModifierFamily {
  uint16_t left;
  uint16_t right;
  uint32_t flag;
};

// In the order a captured shortcut synthesises missing modifiers.
constexpr std::array<ModifierFamily, 4> kFamilies = {{
    {55, 54, nativeplatform::kCommandFlag},
    {59, 62, nativeplatform::kControlFlag},
    {58, 61, nativeplatform::kOptionFlag},
    {56, 60, nativeplatform::kShiftFlag},
}};

// Kept out of kFamilies because it toggles: flagsChanged writes a whole press for it instead of
// holding it down.
constexpr uint16_t kCapsLock = 57;

// Gives null for a code that is neither side of the four modifiers, such as 63; flagsChanged then
// writes nothing.
const ModifierFamily* FamilyOf(uint16_t code) {
  for (const auto& family : kFamilies) {
    if (family.left == code || family.right == code) return &family;
  }
  return nullptr;
}

double Clamp01(double v) {
  v = std::min(v, 1.0);
  return v < 0 ? 0 : v;
}

// Halves go away from zero on both sides, so 2.5 gives 3 and -2.5 gives -3.
int64_t RoundHalfAway(double v) { return static_cast<int64_t>(std::llround(v)); }

}  // namespace

VideoSurface::VideoSurface(nativeplatform::DisplayLayer& layer, const EnvironmentLookup& env)
    : videoLayer(layer),
      viewOnly(EnvironmentFlag(env, "TW_VIEW_ONLY")),
      keyboardDisabled(EnvironmentFlag(env, "TW_KEYBOARD_DISABLED")) {}

// The capture ungrabs through the host, so it goes before anything else.
VideoSurface::~VideoSurface() { capture_.reset(); }

void VideoSurface::attach(nativeplatform::SurfaceHost& host, const ViewerContext& context) {
  host_ = &host;
  context_ = &context;
  fullscreenToolbar.setDiagnostics(&context.diagnostics);
  // Looks the callback up at the time of the click, so exitFullscreen may be set or replaced after
  // attach and may also stay empty.
  fullscreenToolbar.exitFullscreen = [this] {
    if (exitFullscreen) exitFullscreen();
  };
  fullscreenToolbar.minimize = [this] {
    if (minimizeFullscreen) minimizeFullscreen();
  };
}

Rect VideoSurface::bounds() const {
  if (host_ == nullptr) return Rect{};
  nativeplatform::Size size = host_->Bounds();
  return Rect{0, 0, size.width, size.height};
}

Rect VideoSurface::fittedPicture() const {
  return RemoteImageGeometry::fittedRect(imageWidth, imageHeight, bounds());
}

double VideoSurface::uptime() { return context_ != nullptr ? context_->clock.UptimeSeconds() : 0; }

void VideoSurface::diagnostic(std::string_view text) {
  if (context_ != nullptr) WriteDiagnostic(*context_, std::string(text));
}

// Position inside the picture as fractions from its top left, so y is flipped against the surface.
// With the picture at {0, 30, 960, 540}, point (240, 165) gives 240 / 960 = 0.25 and (570 - 165) /
// 540 = 0.75. Points outside are clamped to the edge. The result is empty only when the fitted
// picture is, so callers that have ruled that out may dereference it.
std::optional<Point> VideoSurface::fractions(Point p) const {
  Rect r = fittedPicture();
  if (r.empty()) return std::nullopt;
  return Point{Clamp01((p.x - r.x) / r.width), Clamp01((r.maxY() - p.y) / r.height)};
}

// ---- Pointer ----

void VideoSurface::mouseMoved(Point p) {
  // The send comes first because an accepted move clears remoteControlsPointer, which decides the
  // shape that updateHoverCursor then applies.
  sendPointer("move", std::nullopt, p);
  updateHoverCursor(p);
}
void VideoSurface::mouseDragged(Point p) { sendPointer("move", std::nullopt, p); }
void VideoSurface::mouseDown(Point p) { sendPointer("down", "left", p); }
void VideoSurface::mouseUp(Point p) { sendPointer("up", "left", p); }
void VideoSurface::rightMouseDown(Point p) { sendPointer("down", "right", p); }
void VideoSurface::rightMouseUp(Point p) { sendPointer("up", "right", p); }

// Moves and presses must pass every gate below. An "up" also passes when another window covers the
// pointer or when it lies outside the picture, because a release that got lost would leave the
// button down on the remote side.
void VideoSurface::sendPointer(std::string_view action, std::optional<std::string_view> button,
                               Point p) {
  if (viewOnly || host_ == nullptr) return;
  bool up = action == "up";
  if (!pointerIsUnobscured() && !up) return;
  if (fullscreenToolbar.overToolbar(p)) {
    // Releases at the last position over the picture rather than at p, which lies on a local
    // control.
    releaseHeldButtons();
    restoreCursorOnExit();
    return;
  }
  Rect r = fittedPicture();
  if (r.empty()) return;
  if (!RectContains(r, p) && !up) return;
  Point f = *fractions(p);
  if (action == "move") {
    // Asked before the distance test, so that even a tiny move uses up the pending warp.
    if (isWarpEcho(f.x, f.y)) return;
    // Drops moves of at most half a picture pixel on both axes. At 1920 pixels over 960 points,
    // 0.2 points are 0.4 pixels and go unsent. lastX and lastY stay as they were, so a slow drift
    // adds up until it crosses the limit.
    if (std::abs(f.x - lastX) * static_cast<double>(imageWidth) <= 0.5 &&
        std::abs(f.y - lastY) * static_cast<double>(imageHeight) <= 0.5) {
      return;
    }
  }
  noteLocalPointer(f.x, f.y, action);
  // Reached only once the gates have passed, so a dropped press never counts as held and needs no
  // release later.
  if (button == "left") leftHeld = action == "down";
  if (button == "right") rightHeld = action == "down";
  emitPointer(action, button, f.x, f.y, 0, 0);
}

void VideoSurface::scrollWheel(Point p, double deltaX, double deltaY, bool precise) {
  if (host_ == nullptr || !pointerIsUnobscured()) return;
  if (fullscreenToolbar.overToolbar(p)) return;
  Rect r = fittedPicture();
  if (r.empty() || !RectContains(r, p)) return;
  Point f = *fractions(p);
  noteLocalPointer(f.x, f.y, "scroll");
  // Precise deltas count 3 each, others 120, and the amount is limited to 1200 either way: 11
  // imprecise steps would be 1320 and become 1200. The horizontal sign is reversed, so a precise
  // deltaX of 10 gives -30.
  double s = precise ? 3 : 120;
  double wheelX = std::clamp(-(deltaX * s), -1200.0, 1200.0);
  double wheelY = std::clamp(deltaY * s, -1200.0, 1200.0);
  emitPointer("scroll", std::nullopt, f.x, f.y, wheelX, wheelY);
}

Point VideoSurface::noteLocalPointer(double x, double y, std::string_view action) {
  // Measured against the old lastX and lastY, so it has to come before they are overwritten below.
  bool moved = std::abs(x - lastX) * static_cast<double>(imageWidth) > 0.5 ||
               std::abs(y - lastY) * static_cast<double>(imageHeight) > 0.5;
  // Local activity takes the pointer back from the remote side.
  if (remoteControlsPointer) remoteControlsPointer = false;
  lastX = x;
  lastY = y;
  // A press, release or scroll refreshes the cursor even without movement, since it may just have
  // taken control back from the remote side. Smaller moves skip the window queries.
  if (moved || action != "move") {
    updateRemoteOverlay();
    refreshHoverCursor();
  }
  return {x, y};
}

// Tells whether a move was caused by followRemotePointer itself. The warp is consumed by the first
// question whatever the answer, so one warp swallows at most one move. The pointer must still be
// on the warp's whole device pixel and the deadline must not have passed.
bool VideoSurface::isWarpEcho(double x, double y) {
  std::optional<Point> warp = pendingWarp;
  pendingWarp.reset();
  if (!warp || host_ == nullptr) return false;
  if (uptime() > pendingWarpUntil) return false;
  std::optional<Point> now = host_->PixelPosition();
  if (!now) return false;
  if (RoundHalfAway(now->x) != RoundHalfAway(warp->x) ||
      RoundHalfAway(now->y) != RoundHalfAway(warp->y)) {
    return false;
  }
  // The swallowed position still becomes the reference, so the operator's next move is measured
  // from where the warp left the pointer.
  lastX = x;
  lastY = y;
  return true;
}

void VideoSurface::emitPointer(std::string_view action, std::optional<std::string_view> button,
                               double x, double y, double wheelX, double wheelY) {
  // The last gate for every pointer line, including those from scrollWheel and releaseHeldButtons,
  // which do not test viewOnly themselves.
  if (viewOnly || context_ == nullptr) return;
  PointerLine line{.action = std::string(action), .x = x, .y = y};
  if (button) line.button = std::string(*button);
  if (action == "scroll") {
    line.wheel_x = wheelX;
    line.wheel_y = wheelY;
  }
  if (host_ != nullptr) {
    // An unreadable pointer leaves both pixel fields unset; the line still goes out with its
    // fractions.
    if (std::optional<Point> pixel = host_->PixelPosition()) {
      line.pixel_x = RoundHalfAway(pixel->x);
      line.pixel_y = RoundHalfAway(pixel->y);
    }
  }
  context_->output.emitLine(line);
}

// Writes through emitPointer with the stored position, because sendPointer would call back here
// while the pointer is over the toolbar. Clearing each flag makes a second call write nothing.
void VideoSurface::releaseHeldButtons() {
  if (leftHeld) {
    emitPointer("up", "left", lastX, lastY, 0, 0);
    leftHeld = false;
  }
  if (rightHeld) {
    emitPointer("up", "right", lastX, lastY, 0, 0);
    rightHeld = false;
  }
}

void VideoSurface::pollCursorPosition() {
  if (host_ == nullptr) return;
  // The cursor is rebuilt for a new size or scale before anything below uses it.
  followSurfaceGeometry();
  std::optional<Point> p = host_->PointerInSurface();
  if (!p) return;
  bool u = pointerIsUnobscured();
  Rect b = bounds();
  fullscreenToolbar.layout(b, host_->SafeTopInset());
  // tick may show or hide the panel, so the state before it is kept and a redraw is requested only
  // on a change.
  bool panelWasHidden = fullscreenToolbar.panel.hidden;
  fullscreenToolbar.tick({*p, b, uptime(), leftHeld || rightHeld,
                          host_->ApplicationActive() && host_->WindowIsKey() && u});
  if (fullscreenToolbar.panel.hidden != panelWasHidden) host_->SetNeedsDisplay();
  if (fullscreenToolbar.overToolbar(*p)) {
    releaseHeldButtons();
    releaseHeldKeys();
    restoreCursorOnExit();
    host_->SetArrowCursor();
    return;
  }
  // Placed after the toolbar's part, so the toolbar keeps working for a view-only operator.
  if (viewOnly) return;
  if (!u) {
    releaseHeldButtons();
    restoreCursorOnExit();
    return;
  }
  // Stricter than the test before it, since windows of any layer count here. A menu over the
  // pointer gives the arrow back and stops moves, but held buttons stay held.
  if (!frontmostWindowAtPointerIsOurs()) {
    restoreCursorOnExit();
    return;
  }
  Rect r = fittedPicture();
  if (r.empty() || !RectContains(r, *p)) {
    restoreCursorOnExit();
    return;
  }
  applyHoverCursor();
  Point f = *fractions(*p);
  if (isWarpEcho(f.x, f.y)) return;
  // Finer than the limit in sendPointer: 0.2 of 960 points is about 0.0002 and is sent from here,
  // although it is only 0.4 of a pixel in a 1920 pixel picture.
  if (std::abs(f.x - lastX) <= 0.0001 && std::abs(f.y - lastY) <= 0.0001) return;
  noteLocalPointer(f.x, f.y, "move");
  emitPointer("move", std::nullopt, f.x, f.y, 0, 0);
}

void VideoSurface::dispatchMouseButton(bool right, bool down, Point p) {
  // While the toolbar is enabled it sees the press or release first, and what it takes never
  // reaches the remote side.
  if (fullscreenToolbar.enabled &&
      (down ? fullscreenToolbar.mouseDown(p) : fullscreenToolbar.mouseUp(p))) {
    return;
  }
  if (right) {
    down ? rightMouseDown(p) : rightMouseUp(p);
  } else {
    down ? mouseDown(p) : mouseUp(p);
  }
}

void VideoSurface::dispatchScroll(Point p, double deltaX, double deltaY, bool precise) {
  if (fullscreenToolbar.enabled && fullscreenToolbar.takesScroll(p)) return;
  scrollWheel(p, deltaX, deltaY, precise);
}

void VideoSurface::dispatchMouseMoved(Point p) {
  // A drag is sent as the same "move" as a plain move; the held flags only decide whether
  // updateHoverCursor runs after it.
  if (leftHeld) {
    mouseDragged(p);
  } else if (rightHeld) {
    rightMouseDragged(p);
  } else {
    mouseMoved(p);
  }
}

// ---- Keyboard ----

void VideoSurface::keyDown(const KeyEvent& event) {
  if (!remoteKeyboardFocused()) return;
  // A set, so repeats add nothing and a single release is enough for a held key.
  pressedKeyCodes.insert(event.code);
  emitKey("down", event.code, event.characters, event.repeat);
}

void VideoSurface::keyUp(const KeyEvent& event) {
  // Does not ask for the focus: a key pressed while focused must still be released after the focus
  // has gone. A release whose press was never recorded writes nothing.
  if (pressedKeyCodes.erase(event.code) != 0) emitKey("up", event.code, "", false);
}

void VideoSurface::flagsChanged(const KeyEvent& event) {
  if (!remoteKeyboardFocused()) {
    releaseHeldKeys();
    return;
  }
  if (event.code == kCapsLock) {
    emitKey("down", kCapsLock, "", false);
    emitKey("up", kCapsLock, "", false);
    return;
  }
  const ModifierFamily* family = FamilyOf(event.code);
  if (family == nullptr) return;
  // The flag says only that at least one side is down. If this code is already recorded, the event
  // must be its release while the other side keeps the flag set: 56 down, 60 down, then 60 again
  // gives "up" for 60.
  if (event.modifierFlags & family->flag) {
    if (pressedKeyCodes.erase(event.code) != 0) {
      emitKey("up", event.code, "", false);
    } else {
      pressedKeyCodes.insert(event.code);
      emitKey("down", event.code, "", false);
    }
    return;
  }
  // With the flag gone neither side can be down, so both are released, even when a single event
  // reports it.
  for (uint16_t code : {family->left, family->right}) {
    if (pressedKeyCodes.erase(code) != 0) emitKey("up", code, "", false);
  }
}

void VideoSurface::dispatchKeyEvent(const KeyEvent& event) {
  if (event.kind == KeyEvent::Kind::kModifiersChanged) {
    flagsChanged(event);
    return;
  }
  // Modifier changes have been handled above and never reach the capture. An event that the
  // capture takes stops here; the rest go on as ordinary keys.
  if (capture_ && capture_->installed() && capture_->handle(event)) return;
  if (event.kind == KeyEvent::Kind::kDown) {
    keyDown(event);
  } else {
    keyUp(event);
  }
}

void VideoSurface::emitKey(std::string_view action, uint16_t code, std::string_view text,
                           bool repeat) {
  if (viewOnly || keyboardDisabled || context_ == nullptr) return;
  context_->output.emitLine(KeyLine{
      .action = std::string(action), .code = code, .repeat = repeat, .text = std::string(text)});
}

void VideoSurface::releaseHeldKeys() {
  // Clears the policy along with the pressed keys, so that it does not go on owning a key that is
  // released here.
  shortcutCapture().policy.reset();
  for (uint16_t code : pressedKeyCodes) emitKey("up", code, "", false);
  pressedKeyCodes.clear();
}

namespace {

// Gathers what the focus rules need. Without a host the window facts keep their defaults, and an
// unreadable pointer counts as not over the toolbar.
KeyboardFocusFacts FocusFacts(VideoSurface& s, nativeplatform::SurfaceHost* host) {
  KeyboardFocusFacts f;
  f.viewOnly = s.viewOnly;
  f.keyboardDisabled = s.keyboardDisabled;
  f.ownProcessId = ::getpid();
  if (host == nullptr) return f;
  f.inWindow = true;
  f.applicationActive = host->ApplicationActive();
  f.windowKey = host->WindowIsKey();
  f.windowVisible = host->WindowVisible();
  f.surfaceFirstResponder = s.firstResponder;
  std::optional<Point> p = host->PointerInSurface();
  f.pointerOverToolbar = p && s.fullscreenToolbar.overToolbar(*p);
  f.frontmostProcessId = host->FrontmostProcessId();
  return f;
}

}  // namespace

bool VideoSurface::remoteKeyboardFocused() { return KeyboardFocused(FocusFacts(*this, host_)); }

bool VideoSurface::remoteKeyboardWindowFocused() {
  return KeyboardWindowFocused(FocusFacts(*this, host_));
}

void VideoSurface::reportWindowFocus(bool focused) {
  if (context_ != nullptr) {
    context_->output.emitLine(WindowFocusLine{.focused = focused});
  }
  if (focused) {
    refreshHoverCursor();
  } else {
    restoreCursorOnExit();
  }
}

MacRemoteShortcutCapture& VideoSurface::shortcutCapture() {
  if (!capture_) capture_ = std::make_unique<MacRemoteShortcutCapture>(*this);
  return *capture_;
}

void VideoSurface::forwardCapturedShortcut(const KeyEvent& event) {
  // Supplies modifiers whose press was not seen here, for example Command held since another
  // application had the focus. The left key stands in for either side, and recording it lets
  // flagsChanged release it later and keeps a repeat from pressing it again.
  for (const auto& family : kFamilies) {
    if ((event.modifierFlags & family.flag) && !pressedKeyCodes.contains(family.left) &&
        !pressedKeyCodes.contains(family.right)) {
      pressedKeyCodes.insert(family.left);
      emitKey("down", family.left, "", false);
    }
  }
  keyDown(event);
}

// ---- Hover cursor ----

bool VideoSurface::pointerIsUnobscured() {
  if (host_ == nullptr || !host_->WindowVisible()) return false;
  std::optional<Point> m = host_->PixelPosition();
  if (!m) return false;
  auto stack = host_->WindowStack();
  if (!stack) return false;
  for (const auto& w : *stack) {
    // Only windows of layer 0 can cover the surface here, and the first of them that contains the
    // pointer decides. Menus and tooltips in other layers are passed over.
    if (w.layer != 0) continue;
    if (RectContains(w.bounds, *m)) return w.number == host_->WindowNumber();
  }
  return false;
}

void VideoSurface::applyHoverCursor() {
  bool was = hoverCursorApplied;
  // A view-only operator keeps the arrow; a cursor applied earlier is undone first so that a
  // hidden pointer comes back.
  if (viewOnly) {
    if (was) restoreCursorOnExit();
    if (host_ != nullptr) host_->SetArrowCursor();
    return;
  }
  hoverCursorApplied = true;
  if (remoteShapeWanted()) {
    if (hoverCursorHidden && host_ != nullptr) host_->UnhideCursor();
    hoverCursorHidden = false;
    setRemoteCursorOnHost();
  } else if (!hoverCursorHidden && host_ != nullptr) {
    // Hidden once, so that one unhide gives the pointer back.
    host_->HideCursor();
    hoverCursorHidden = true;
  }
  // hoverCursorApplied decides whether the remote cursor is also drawn, so the overlay needs a new
  // look only when it changes.
  if (!was) updateRemoteOverlay();
}

// Whether the system pointer should take the remote shape. Otherwise it is hidden over the
// picture, because the cursor is already in the video, the remote side hides it, or the remote
// side controls it and it is drawn separately.
bool VideoSurface::remoteShapeWanted() const {
  return !cursorEmbedded && remoteCursorVisible && !remoteControlsPointer;
}

// Without a built shape the remote cursor is the system arrow.
void VideoSurface::setRemoteCursorOnHost() {
  if (host_ == nullptr) return;
  if (!remoteCursor) {
    host_->SetArrowCursor();
    return;
  }
  const RemoteCursor& c = *remoteCursor;
  const CursorBitmap& bits = c.image.bitmap;
  // Bitmap pixels per point. A bitmap 64 pixels wide shown at 32 points gives 2, so a hot spot at
  // 5.3 points lands on pixel 11. A width of 0 falls back to 1 instead of dividing by it.
  double b = c.image.size.width > 0 ? bits.width / c.image.size.width : 1;
  // The platform takes the hot spot in whole device pixels.
  host_->SetImageCursor(remoteCursorGeneration, bits.width, bits.height, bits.rgba,
                        static_cast<int>(RoundHalfAway(c.hot.x * b)),
                        static_cast<int>(RoundHalfAway(c.hot.y * b)));
}

void VideoSurface::restoreCursorOnExit() {
  if (!hoverCursorApplied) return;
  // Cleared before updateRemoteOverlay at the end, which may draw the remote cursor again once the
  // system pointer no longer stands for it.
  hoverCursorApplied = false;
  if (hoverCursorHidden && host_ != nullptr) host_->UnhideCursor();
  hoverCursorHidden = false;
  if (host_ != nullptr) host_->SetArrowCursor();
  updateRemoteOverlay();
}

// Unlike updateHoverCursor, reads the pointer from the host instead of an event, so it can run
// after any change of state, and it lets a window of any layer take the cursor away.
void VideoSurface::refreshHoverCursor() {
  if (host_ == nullptr || !pointerIsUnobscured()) {
    restoreCursorOnExit();
    return;
  }
  std::optional<Point> p = host_->PointerInSurface();
  if (!p || !frontmostWindowAtPointerIsOurs()) {
    restoreCursorOnExit();
    return;
  }
  if (overPicture(*p)) {
    applyHoverCursor();
  } else {
    restoreCursorOnExit();
  }
}

// Needs a host; both callers have checked for one.
bool VideoSurface::frontmostWindowAtPointerIsOurs() {
  std::optional<Point> m = host_->PixelPosition();
  if (!m) return false;
  auto stack = host_->WindowStack();
  if (!stack) return false;
  // Whatever its layer: a menu or tooltip over the pointer counts here.
  for (const auto& w : *stack) {
    if (RectContains(w.bounds, *m)) return w.number == host_->WindowNumber();
  }
  return false;
}

bool VideoSurface::overPicture(Point p) const {
  Rect r = fittedPicture();
  return !r.empty() && RectContains(r, p) && !fullscreenToolbar.overToolbar(p);
}

void VideoSurface::updateHoverCursor(Point p) {
  if (!pointerIsUnobscured()) {
    restoreCursorOnExit();
    return;
  }
  if (overPicture(p)) {
    applyHoverCursor();
  } else {
    restoreCursorOnExit();
  }
}

// ---- Remote pointer ----

void VideoSurface::followRemotePointer() {
  // hoverCursorApplied stands for the pointer being over the picture. A held button blocks the
  // move because it would turn the operator's drag into another one.
  if (leftHeld || rightHeld || host_ == nullptr || !hoverCursorApplied || !remotePosition) return;
  Rect r = fittedPicture();
  if (r.empty()) return;
  std::optional<Point> m = host_->PointerInSurface();
  if (!m || !RectContains(r, *m) || fullscreenToolbar.overToolbar(*m)) return;
  // Not onto the edge itself, where the pointer would leave the picture.
  double cx = std::min(std::max(remotePosition->x, 0.0001), 0.9999);
  double cy = std::min(std::max(remotePosition->y, 0.0001), 0.9999);
  // Back from fractions to surface points, with y counted from the top: (0.75, 0.75) in the
  // picture {0, 30, 960, 540} becomes (720, 165).
  Point t{r.x + cx * r.width, r.maxY() - cy * r.height};
  if (fullscreenToolbar.overToolbar(t)) return;
  std::optional<Point> p = host_->PixelPosition();
  if (!p) return;
  // The surface is y up, the global display space y down; the offset carries over.
  Point d{static_cast<double>(RoundHalfAway(p->x + t.x - m->x)),
          static_cast<double>(RoundHalfAway(p->y - (t.y - m->y)))};
  if (!host_->MoveWithoutEvent(d)) return;
  // The position is read back, since the pointer may not have landed exactly on d and isWarpEcho
  // compares with where it really is.
  Point a = host_->PixelPosition().value_or(d);
  pendingWarp = a;
  // Without a deadline, a warp whose echo never came could swallow a much later move to the same
  // pixel.
  pendingWarpUntil = uptime() + 0.15;
  if (context_ != nullptr) {
    context_->output.emitLine(
        CursorTargetLine{.pixel_x = RoundHalfAway(a.x), .pixel_y = RoundHalfAway(a.y)});
  }
  // Takes the landing point as the last position, so that the next poll sees no movement even
  // after the warp has been consumed.
  if (std::optional<Point> l = host_->PointerInSurface()) {
    lastX = Clamp01((l->x - r.x) / r.width);
    lastY = Clamp01((r.maxY() - l->y) / r.height);
  }
}

// ---- Remote cursor shape ----

// The window resizes and changes screens on the window manager's time, so the hover timer
// notices the result rather than the request.
void VideoSurface::followSurfaceGeometry() {
  std::pair<Rect, double> now{bounds(), host_->BackingScale()};
  if (seenGeometry_ == now) return;
  // The first look only records the geometry; rebuilding starts with a change from it.
  bool first = !seenGeometry_;
  seenGeometry_ = now;
  if (first) return;
  rebuildRemoteCursor();
  updateRemoteOverlay();
}

void VideoSurface::setRemoteCursorShape(base::Bytes png, int64_t hotX, int64_t hotY,
                                        std::string kind, int64_t inkHeight, double sourceScale,
                                        bool pixelExact) {
  cursorPresentation.png = std::move(png);
  cursorPresentation.hotX = hotX;
  cursorPresentation.hotY = hotY;
  cursorPresentation.kind = std::move(kind);
  cursorPresentation.inkHeight = inkHeight;
  // A scale that is infinite, not a number, zero or negative counts as 1.
  cursorPresentation.sourceScale =
      std::isfinite(sourceScale) && sourceScale > 0 ? sourceScale : 1.0;
  cursorPresentation.pixelExact = pixelExact;
  rebuildRemoteCursor();
}

void VideoSurface::rebuildRemoteCursor() {
  double b = host_ != nullptr ? host_->BackingScale() : 1.0;
  std::optional<RemoteCursor> c = cursorPresentation.cursor(imageWidth, fittedPicture(), b);
  // Nothing is touched on failure, so the previous cursor stays together with its generation.
  if (!c) return;
  remoteCursor = std::move(*c);
  // Raised before refreshHoverCursor, which may hand the new bitmap to the host under this number.
  ++remoteCursorGeneration;
  remoteCursorHasShape = true;
  updateRemoteOverlay();
  refreshHoverCursor();
}

void VideoSurface::updateRemoteOverlay() {
  Rect r = fittedPicture();
  cursorClip = r;
  std::optional<Rect> frame;
  // Drawn only while the system pointer does not already stand for the remote cursor: either it is
  // away from the picture, or the remote side is in control.
  if (!cursorEmbedded && remoteCursorVisible && remoteCursorHasShape && remoteCursor &&
      remotePosition && remotePosition->visible && !r.empty() &&
      (!hoverCursorApplied || remoteControlsPointer)) {
    const RemoteCursor& c = *remoteCursor;
    nativeplatform::Size size = c.image.size;
    // The hot spot is measured from the image's top left, while the frame's origin is at the
    // bottom left. At position (0.5, 0.5) in a 960 × 540 picture, a 32 × 32 image with hot spot
    // (4, 4) gets x = 480 - 4 = 476 and y = 270 - 28 = 242.
    frame = Rect{remotePosition->x * r.width - c.hot.x,
                 (1 - remotePosition->y) * r.height - (size.height - c.hot.y), size.width,
                 size.height};
  }
  // Position updates that leave the frame unchanged cause no redraw.
  if (frame != drawnCursorFrame) {
    drawnCursorFrame = frame;
    if (host_ != nullptr) host_->SetNeedsDisplay();
  }
}

// ---- Remote full screen ----

void VideoSurface::setRemoteFullscreen(bool on) {
  // The mode is set before the layout and the cursor refresh, which both depend on the toolbar's
  // state.
  fullscreenToolbar.setEnabled(on);
  if (host_ != nullptr) {
    fullscreenToolbar.layout(bounds(), host_->SafeTopInset());
    host_->SetNeedsDisplay();
  }
  refreshHoverCursor();
}

}  // namespace NativeView
