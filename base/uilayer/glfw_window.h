#ifndef BASE_UILAYER_GLFW_WINDOW_H_
#define BASE_UILAYER_GLFW_WINDOW_H_

#include <imgui.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

struct GLFWwindow;

namespace uilayer {

// A window of the programs' Dear ImGui screens (the file explorer, the link program's desktop
// window and its MCP dialogs, the stream control window): a GLFW window with an OpenGL 3.3 core
// context and an ImGui context of its own, and the frame the views draw in, one undecorated ImGui
// window filling it, shown on the style's window background or the one its options name. Several
// may be open at once on the thread that made them. The GLFW backend of ImGui hands an event to
// whichever ImGui context is current, so each window forwards its own events with its own context
// current.
class GlfwWindow {
 public:
  struct Options {
    int width = 0;
    int height = 0;
    std::string title;
    // The window's class and instance name on X11; empty leaves GLFW's.
    std::string x11Class;
    // The window stays hidden until glfwShowWindow.
    bool hidden = false;
    int swapInterval = 1;
    // The colour the frame is drawn over; unset, the style's window background.
    std::optional<ImVec4> background;
    // The error when GLFW cannot make the window.
    std::string notMade;
  };
  // Loads the fonts and sets the style, with the new ImGui context current and before the
  // backends start.
  using Setup = std::function<base::Status(ImGuiIO&)>;

  // GLFW is initialised. The new window's GL and ImGui contexts are current afterwards; after a
  // failure the ones current before are, and nothing of the window is left.
  static base::Result<std::unique_ptr<GlfwWindow>> Open(const Options& options, const Setup& setup);
  // Ends the backends and the contexts, then the window; the contexts that were current stay so
  // unless they were this window's.
  ~GlfwWindow();
  GlfwWindow(const GlfwWindow&) = delete;
  GlfwWindow& operator=(const GlfwWindow&) = delete;

  GLFWwindow* handle() const { return window_; }
  ImGuiContext* context() const { return imgui_; }
  void makeCurrent() const;
  // A close request, from the title bar or the window manager, runs `handler` and leaves the
  // window open; without one it marks the window to close, as GLFW does.
  void setCloseHandler(std::function<void()> handler) { close_ = std::move(handler); }

  // Makes this window current, empties the frame log and starts the frame with its one window
  // `name`, which the views then draw into.
  void beginFrame(const char* name, ImGuiWindowFlags extra = 0);
  // Ends the window and the frame and shows it.
  void presentFrame();

 private:
  GlfwWindow() = default;
  void forwardEvents();

  GLFWwindow* window_ = nullptr;
  ImGuiContext* imgui_ = nullptr;
  std::optional<ImVec4> background_;
  std::function<void()> close_;
  bool started_ = false;
};

}  // namespace uilayer

#endif  // BASE_UILAYER_GLFW_WINDOW_H_
