#ifndef TESTING_NATIVESTREAM_XVFB_SERVER_H_
#define TESTING_NATIVESTREAM_XVFB_SERVER_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "testing/nativestream/child_process.h"
#include "testing/nativestream/test_pattern.h"

namespace nativestream {

// A private X server for tests that open windows: Xvfb picks a free display number itself, so
// parallel tests never collide, and it listens on no network socket.
class XvfbServer {
 public:
  static base::Result<std::unique_ptr<XvfbServer>> Start(int width = 1280, int height = 800);
  ~XvfbServer();
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::string display_;
};

struct Screenshot {
  int width = 0;
  int height = 0;
  std::vector<Rgb> pixels;
  Rgb At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// The whole screen of the display.
base::Result<Screenshot> CaptureScreen(const std::string& display);

struct WindowInfo {
  unsigned long id = 0;
  int x = 0;  // top-left of the window's content, in root coordinates
  int y = 0;
  int width = 0;
  int height = 0;
  bool viewable = false;
  // The top-level window that holds it (a window manager's frame, or the window itself), in
  // root coordinates.
  int frameX = 0;
  int frameY = 0;
  int frameWidth = 0;
  int frameHeight = 0;
};

// The first client window with this name, at the top level or inside a window manager's frame.
std::optional<WindowInfo> FindWindow(const std::string& display, const std::string& name);
// Every client window with this name, mapped or not, the one FindWindow gives first.
std::vector<WindowInfo> FindWindows(const std::string& display, const std::string& name);

// Runs xdotool on the display with these arguments and gives its exit status.
int Xdotool(const std::string& display, const std::vector<std::string>& args);

// Turns the display's key repeat off, so that a key held down stays one press; false without
// the display.
bool KeysDoNotRepeat(const std::string& display);

// Asks the window manager, as a zoom control does, to maximise the window.
void RequestMaximize(const std::string& display, unsigned long window);
// Asks the window to close, as a close button does.
void RequestClose(const std::string& display, unsigned long window);

// A window manager (openbox) on the display, for the steps that need one; it goes with the object.
class WindowManager {
 public:
  static base::Result<std::unique_ptr<WindowManager>> Start(const std::string& display);
  ~WindowManager();

 private:
  std::unique_ptr<ChildProcess> process_;
};

// Another client's passive grab of one key with modifiers on the root window, as a desktop's
// global shortcut holds it: it receives the key whenever nobody holds an active grab.
class PassiveKeyGrab {
 public:
  // `keysym` as xdotool names it ("q"), `modifiers` an X modifier mask.
  static base::Result<std::unique_ptr<PassiveKeyGrab>> Start(const std::string& display,
                                                             const std::string& keysym,
                                                             unsigned int modifiers);
  ~PassiveKeyGrab();
  PassiveKeyGrab(const PassiveKeyGrab&) = delete;
  PassiveKeyGrab& operator=(const PassiveKeyGrab&) = delete;
  // Key presses delivered to the grab so far: everything the server sent before this call.
  int Presses();

 private:
  PassiveKeyGrab() = default;
  void* display_ = nullptr;
  int presses_ = 0;
};

// A plain window with a name and a class, mapped on screen, standing in for another program's
// window; it goes away with the object.
class ForeignWindow {
 public:
  static base::Result<std::unique_ptr<ForeignWindow>> Open(const std::string& display,
                                                           const std::string& name,
                                                           const std::string& className, int x,
                                                           int y, int width, int height);
  ~ForeignWindow();
  ForeignWindow(const ForeignWindow&) = delete;
  ForeignWindow& operator=(const ForeignWindow&) = delete;
  unsigned long id() const { return window_; }

 private:
  ForeignWindow() = default;
  void* display_ = nullptr;
  unsigned long window_ = 0;
};

}  // namespace nativestream

#endif  // TESTING_NATIVESTREAM_XVFB_SERVER_H_
