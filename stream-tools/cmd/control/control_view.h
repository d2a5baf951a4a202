#ifndef STREAM_TOOLS_CMD_CONTROL_CONTROL_VIEW_H_
#define STREAM_TOOLS_CMD_CONTROL_CONTROL_VIEW_H_

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "stream-tools/cmd/control/control_window.h"
#include "stream-tools/cmd/control/tasks.h"

struct GLFWwindow;
namespace uilayer {
class GlfwWindow;
}  // namespace uilayer

namespace control {

// The X11 class of the window: the owner name the native viewer's placement looks for.
inline constexpr const char* kWindowClass = "TW Stream Control";
inline constexpr int kWindowWidth = 660;
inline constexpr int kWindowHeight = 880;

// Wakes a frame that waits for events, from any thread.
void WakeMainLoop();

// The desktop window: a GLFW window in which ImGui draws the window's rows, one vertical scroll
// area, and reports the user's changes back to the window logic. It owns the main thread's queue
// of posted work and runs it between frames.
class ControlView {
 public:
  // Makes the window, hidden until Show. Needs a display. `main` is the main thread's queue,
  // which each frame runs; make it with WakeMainLoop as its wake function.
  static base::Result<std::unique_ptr<ControlView>> Open(ControlWindow& window, TaskQueue& main);
  ~ControlView();
  ControlView(const ControlView&) = delete;
  ControlView& operator=(const ControlView&) = delete;

  // Shows the window and gives it the keyboard focus.
  void Show();
  // Puts a window titled "Tarnwick · Streamsteuerung" 24 pixels in from the left and the top of
  // its monitor's work area; a window with another title keeps its place.
  void placeControlWindow();
  // A close request is handed here instead of closing the window.
  void SetCloseHandler(std::function<void()> handler) { close_handler_ = std::move(handler); }
  void RequestQuit() { quit_ = true; }
  bool QuitRequested() const { return quit_; }

  // One turn of the event loop: waits for an event or posted work (at most `wait_seconds`),
  // runs the posted work and draws. Returns false once a quit has been requested.
  bool Frame(double wait_seconds);
  // Runs frames until a quit is requested.
  void Run();

  GLFWwindow* handle() const;

 private:
  struct Chart {
    unsigned int texture = 0;
    std::vector<uint64_t> bins;
    int width = 0;
    int height = 0;
    bool valid = false;
  };
  ControlView(ControlWindow& window, TaskQueue& main);
  void Draw();
  void DrawControl(Control& c, float right_reserve);
  void DrawChart(Control& c);

  ControlWindow& window_logic_;
  std::unique_ptr<uilayer::GlfwWindow> gui_;
  TaskQueue& main_;
  std::function<void()> close_handler_;
  bool quit_ = false;
  std::array<Chart, 3> charts_;
};

}  // namespace control

#endif  // STREAM_TOOLS_CMD_CONTROL_CONTROL_VIEW_H_
