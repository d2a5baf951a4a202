#ifndef TWSTREAMNATIVE_NATIVEVIEW_REMOTE_SHORTCUT_CAPTURE_H_
#define TWSTREAMNATIVE_NATIVEVIEW_REMOTE_SHORTCUT_CAPTURE_H_

#include <cstdint>
#include <optional>
#include <set>

#include "TWStreamNative/nativeplatform/key_event.h"

namespace NativeView {

class VideoSurface;

// What decides whether the keyboard goes to the remote computer.
struct KeyboardFocusFacts {
  bool viewOnly = false;
  bool keyboardDisabled = false;
  bool applicationActive = false;
  bool inWindow = false;
  bool windowKey = false;
  bool windowVisible = false;
  bool surfaceFirstResponder = false;
  bool pointerOverToolbar = false;
  int64_t ownProcessId = 0;
  std::optional<int64_t> frontmostProcessId;
};

// The window may take the keyboard at all (what the shortcut capture needs to run).
bool KeyboardWindowFocused(const KeyboardFocusFacts& facts);
// Key events go to the remote computer now.
bool KeyboardFocused(const KeyboardFocusFacts& facts);

// Which captured key events are taken away from the local system: a press with Command or
// Control held, and from then on that key's repeats and its release, even after the modifier was
// let go, so that the remote computer always gets the whole press.
class RemoteShortcutPolicy {
 public:
  enum class Decision {
    kPass,
    kCapture,
    // The window lost the focus: held keys are released and the capture stops.
    kPassAndStop,
    // The focus is elsewhere for now (over the toolbar, another view): held keys are released.
    kPassAndRelease,
  };

  // One key down or up. `focusedBefore` and `focusedAfter` are the keyboard focus read before
  // and after the event's fields were read; a focus that went stale between them resets.
  Decision decide(const nativeplatform::KeyEvent& event, bool windowFocused, bool focusedBefore,
                  bool focusedAfter);
  void reset() { owned.clear(); }
  bool owns(uint16_t code) const { return owned.count(code) != 0; }

  std::set<uint16_t> owned;
};

// The capture of system shortcuts for the remote side. The original tapped the user's event
// stream; here an active keyboard grab of the focused window stands in, so the window manager's
// and other clients' key bindings no longer see the keys while it holds. There is no permission
// to ask for. Main thread only; one per surface.
class MacRemoteShortcutCapture {
 public:
  explicit MacRemoteShortcutCapture(VideoSurface& surface) : surface_(surface) {}
  ~MacRemoteShortcutCapture() { stop(); }
  MacRemoteShortcutCapture(const MacRemoteShortcutCapture&) = delete;
  MacRemoteShortcutCapture& operator=(const MacRemoteShortcutCapture&) = delete;

  void start();
  void stop();
  bool installed() const { return installed_; }
  // One key down or up that reached the viewer while the grab holds; true when the capture took
  // it (its lines are written), false when it goes the ordinary way.
  bool handle(const nativeplatform::KeyEvent& event);

  RemoteShortcutPolicy policy;

 private:
  VideoSurface& surface_;
  bool installed_ = false;
};

}  // namespace NativeView

#endif  // TWSTREAMNATIVE_NATIVEVIEW_REMOTE_SHORTCUT_CAPTURE_H_
