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
};

// The first top-level window with this name (as the window list reports it), if any.
std::optional<WindowInfo> FindWindow(const std::string& display, const std::string& name);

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

 private:
  ForeignWindow() = default;
  void* display_ = nullptr;
  unsigned long window_ = 0;
};

}  // namespace nativestream

#endif  // TESTING_NATIVESTREAM_XVFB_SERVER_H_
