/*
 * Lays out the full-screen toolbar, decides over time when its panel shows, and routes presses and
 * releases to its buttons. Ticks drive the timed showing and hiding, while a click on the reveal
 * button goes out through requestReveal and finishReveal then opens the panel directly. Both paths
 * write the same policy, so a tick can hide the panel however it was opened. Hit tests use the
 * frames of the last layout, so layout has to run first.
 */
#include "TWStreamNative/NativeView/fullscreen_toolbar.h"

#include <algorithm>

namespace NativeView {
namespace {

void Diagnostic(base::Writer* out, std::string_view text) {
  if (out == nullptr) return;
  std::string line(text);
  line.push_back('\n');
  out->Write(base::AsBytes(line));
}

Point InPanel(const Rect& panel, Point p) { return {p.x - panel.x, p.y - panel.y}; }

}  // namespace

// Both ends of the band count: with the top at 1117, y from 1109 to 1118 matches. Empty bounds are
// ruled out first, as the comparisons alone would accept the origin of a zero-sized rectangle.
bool AtTopEdge(const Rect& bounds, Point p) {
  return !bounds.empty() && bounds.x <= p.x && p.x <= bounds.maxX() &&
         bounds.maxY() - 8 <= p.y && p.y <= bounds.maxY() + 1;
}

LocalFullscreenToolbar::LocalFullscreenToolbar() {
  revealButton.title = "⌄";
  exitButton.title = "Vollbild verlassen";
  exitButton.hidden = false;
  minimizeButton.title = "Minimieren";
  minimizeButton.hidden = false;
}

void LocalFullscreenToolbar::layout(const Rect& b, double s) {
  // Widths below 16 clamp to 0 instead of giving a negative frame.
  double w = std::min(std::max(b.width - 16, 0.0), 350.0);
  panel.frame = {b.x + b.width / 2 - w / 2, b.maxY() - s - 8 - 44, w, 44};
  revealButton.frame = {b.maxX() - 42, b.maxY() - s - 26, 30, 18};
  // The buttons split the panel at 60 %: for w = 350, e is 210, so exit spans 8 to 206 and
  // minimize 210 to 342.
  double e = 0.6 * w;
  exitButton.frame = {8, 8, std::max(e - 12, 0.0), 28};
  minimizeButton.frame = {e, 8, std::max(w - e - 8, 0.0), 28};
}

void LocalFullscreenToolbar::setEnabled(bool on) {
  enabled = on;
  policy.reset();
  panel.hidden = true;
  revealButton.hidden = !on;
  // Forgetting the press keeps a release that arrives after the switch from running a button's
  // action.
  pressed_ = Pressed::kNone;
}

void LocalFullscreenToolbar::hidePanel() { panel.hidden = true; }
void LocalFullscreenToolbar::showPanel() { panel.hidden = false; }

bool LocalFullscreenToolbar::onToolbar(Point p) const {
  return (!panel.hidden && nativeplatform::RectContains(panel.frame, p)) ||
         (!revealButton.hidden && nativeplatform::RectContains(revealButton.frame, p));
}

void LocalFullscreenToolbar::tick(const TickInput& in) {
  bool wasVisible = policy.visible;
  bool edge = AtTopEdge(in.bounds, in.pointer);
  if (!enabled || !in.focusGate) {
    policy.reset();
    hidePanel();
  } else if (!policy.visible) {
    if (in.dragging || !edge) {
      // Any tick off the edge or with a drag restarts the 0.35 s wait from nothing.
      policy.edgeSince.reset();
    } else {
      if (!policy.edgeSince) policy.edgeSince = in.now;
      if (in.now - *policy.edgeSince >= 0.35) {
        policy.visible = true;
        policy.lastInside = in.now;
        showPanel();
      }
    }
  } else if (edge || onToolbar(in.pointer)) {
    // This also replaces a time that finishReveal set in the future, so once the pointer has
    // visited the panel only the normal 0.8 s remain after it leaves.
    policy.lastInside = in.now;
  } else if (!in.dragging) {
    // After finishReveal, t may lie ahead of now; the difference is then negative and the panel
    // stays.
    double t = policy.lastInside.value_or(in.now);
    if (in.now - t >= 0.8) {
      policy.reset();
      hidePanel();
    }
  }
  if (policy.visible != wasVisible) {
    Diagnostic(diagnostics_, policy.visible ? "Local fullscreen toolbar shown"
                                            : "Local fullscreen toolbar hidden");
  }
}

bool LocalFullscreenToolbar::mouseDown(Point p) {
  pressed_ = Pressed::kNone;
  if (!revealButton.hidden && nativeplatform::RectContains(revealButton.frame, p)) {
    pressed_ = Pressed::kReveal;
    return true;
  }
  if (panel.hidden || !nativeplatform::RectContains(panel.frame, p)) return false;
  Point q = InPanel(panel.frame, p);
  if (nativeplatform::RectContains(exitButton.frame, q)) {
    pressed_ = Pressed::kExit;
  } else if (nativeplatform::RectContains(minimizeButton.frame, q)) {
    pressed_ = Pressed::kMinimize;
  } else {
    pressed_ = Pressed::kPanel;
  }
  return true;
}

bool LocalFullscreenToolbar::mouseUp(Point p) {
  Pressed pressed = pressed_;
  pressed_ = Pressed::kNone;
  // A release belongs to where its press went: one that began on the toolbar ends there,
  // wherever it happens; one that began on the picture goes to the surface.
  bool taken = pressed != Pressed::kNone;
  Point q = InPanel(panel.frame, p);
  switch (pressed) {
    case Pressed::kReveal:
      if (!revealButton.hidden && nativeplatform::RectContains(revealButton.frame, p)) {
        revealClicked();
      }
      break;
    case Pressed::kExit:
      if (!panel.hidden && nativeplatform::RectContains(exitButton.frame, q)) exitClicked();
      break;
    case Pressed::kMinimize:
      if (!panel.hidden && nativeplatform::RectContains(minimizeButton.frame, q)) {
        minimizeClicked();
      }
      break;
    default:
      break;
  }
  return taken;
}

void LocalFullscreenToolbar::revealClicked() {
  if (requestReveal) requestReveal();
}

void LocalFullscreenToolbar::finishReveal(double now, bool active, bool key) {
  if (!enabled || !active || !key) return;
  policy.visible = true;
  policy.edgeSince.reset();
  // With the 0.8 s grace this gives 2.8 s: opened at 10, the panel hides at 12.8 if the pointer
  // stays away.
  policy.lastInside = now + 2.0;
  showPanel();
  Diagnostic(diagnostics_, "Local fullscreen toolbar opened by local button");
}

void LocalFullscreenToolbar::exitClicked() {
  if (exitFullscreen) exitFullscreen();
}

void LocalFullscreenToolbar::minimizeClicked() {
  if (minimize) minimize();
}

}  // namespace NativeView
