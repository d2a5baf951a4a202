/*
 * Sorts key events between the local system and the remote computer, and holds the keyboard grab
 * that brings system shortcuts here. The focus facts reduce to two nested answers, window and
 * surface; the policy combines them with the event, and handle carries out its decision on the
 * surface. The set of owned key codes ties a captured press to its later repeats and release.
 */
#include "TWStreamNative/NativeView/remote_shortcut_capture.h"

#include "TWStreamNative/NativeView/video_surface.h"

namespace NativeView {

using nativeplatform::KeyEvent;

bool KeyboardWindowFocused(const KeyboardFocusFacts& f) {
  // An own process id of 0, the default, is refused, so two unset ids of 0 can't match. The
  // optional is tested before it is dereferenced.
  return !f.viewOnly && !f.keyboardDisabled && f.applicationActive && f.inWindow && f.windowKey &&
         f.windowVisible && f.ownProcessId >= 1 && f.frontmostProcessId &&
         *f.frontmostProcessId == f.ownProcessId;
}

bool KeyboardFocused(const KeyboardFocusFacts& f) {
  return KeyboardWindowFocused(f) && f.surfaceFirstResponder && !f.pointerOverToolbar;
}

RemoteShortcutPolicy::Decision RemoteShortcutPolicy::decide(const KeyEvent& event,
                                                            bool windowFocused,
                                                            bool focusedBefore,
                                                            bool focusedAfter) {
  // This test precedes the modifier test, so even a bare modifier change ends the capture once the
  // window has lost focus.
  if (!windowFocused) {
    reset();
    return Decision::kPassAndStop;
  }
  // Returns before owned is touched: letting go of Control while Tab is down must not forget Tab.
  if (event.kind == KeyEvent::Kind::kModifiersChanged) return Decision::kPass;
  if (!focusedBefore) {
    reset();
    return Decision::kPassAndRelease;
  }
  if (!focusedAfter) {
    reset();
    return Decision::kPass;
  }
  if (event.kind == KeyEvent::Kind::kDown) {
    if (event.modifierFlags & (nativeplatform::kCommandFlag | nativeplatform::kControlFlag)) {
      owned.insert(event.code);
      return Decision::kCapture;
    }
    return owns(event.code) ? Decision::kCapture : Decision::kPass;
  }
  // erase reports whether the code was owned, so a second release of the same key passes.
  return owned.erase(event.code) != 0 ? Decision::kCapture : Decision::kPass;
}

void MacRemoteShortcutCapture::start() {
  if (installed_) return;
  if (!surface_.remoteKeyboardWindowFocused()) return;
  nativeplatform::SurfaceHost* host = surface_.host();
  if (host == nullptr) return;
  // A refused grab leaves installed_ false, so a later start tries again.
  if (!host->GrabKeyboard()) {
    surface_.diagnostic(
        "Remote system shortcut capture unavailable; ordinary keyboard input remains active");
    return;
  }
  installed_ = true;
  surface_.diagnostic(
      "Remote system shortcut capture ready; interception limited to focused render surface");
}

void MacRemoteShortcutCapture::stop() {
  if (installed_) {
    if (nativeplatform::SurfaceHost* host = surface_.host()) host->UngrabKeyboard();
  }
  installed_ = false;
  policy.reset();
}

bool MacRemoteShortcutCapture::handle(const KeyEvent& event) {
  bool windowFocused = surface_.remoteKeyboardWindowFocused();
  // The surface is asked only if the window has focus, and asked again only if the first answer
  // was yes.
  bool before = windowFocused && surface_.remoteKeyboardFocused();
  bool after = before && surface_.remoteKeyboardFocused();
  switch (policy.decide(event, windowFocused, before, after)) {
    case RemoteShortcutPolicy::Decision::kPassAndStop:
      surface_.releaseHeldKeys();
      stop();
      return false;
    case RemoteShortcutPolicy::Decision::kPassAndRelease:
      surface_.releaseHeldKeys();
      return false;
    case RemoteShortcutPolicy::Decision::kPass:
      return false;
    case RemoteShortcutPolicy::Decision::kCapture:
      break;
  }
  if (event.kind == KeyEvent::Kind::kDown) {
    surface_.forwardCapturedShortcut(event);
  } else if (surface_.pressedKeyCodes.erase(event.code) != 0) {
    // Written only if the code was still recorded as pressed, so a key already released gets no
    // second up line; the event counts as taken either way.
    surface_.emitKey("up", event.code, "", false);
  }
  return true;
}

}  // namespace NativeView
