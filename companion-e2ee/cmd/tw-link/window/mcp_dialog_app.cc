/*
 * Gives each MCP dialog a desktop window of its own and draws them all from one frame call.
 * showNativeMCPConfiguration pairs a new dialog with a window and keeps the pair once the window
 * has opened. Each frame first drops the windows that were closed, then draws the rest. GL, ImGui
 * and uilayer keep their current state in globals shared with the desktop window, so drawing swaps
 * that state in and out around each dialog.
 */
#include "companion-e2ee/cmd/tw-link/window/mcp_dialog_app.h"

#include <GLFW/glfw3.h>
#include <imgui.h>

#include <algorithm>

#include "base/uilayer/glfw_window.h"
#include "base/uilayer/ui_layer.h"
#include "companion-e2ee/cmd/tw-link/products/packaged_link.h"
#include "companion-e2ee/cmd/tw-link/window/mcp_dialog.h"
#include "companion-e2ee/cmd/tw-link/window/mcp_dialog_view.h"
#include "companion-e2ee/cmd/tw-link/window/window_view.h"

namespace twlink {

// One dialog's window. Its frame swaps in its context, fonts and frame log and restores the
// desktop window's.
class mcpDialogWindow {
 public:
  explicit mcpDialogWindow(std::shared_ptr<mcpDialog> dialog) : dialog_(std::move(dialog)) {}

  base::Status open() {
    GLFWwindow* previous = glfwGetCurrentContext();
    ImGuiContext* previous_imgui = ImGui::GetCurrentContext();
    uilayer::GlfwWindow::Options options;
    options.width = static_cast<int>(kMCPDialogWidth);
    options.height = static_cast<int>(kMCPDialogHeight);
    options.title = std::string(kMCPDialogTitle);
    options.notMade = "the MCP dialog window could not be made";
    const auto setup = [this](ImGuiIO& io) -> base::Status {
      // The fonts live in this window's own ImGui atlas, so they are kept per window and swapped
      // in by scope for each frame.
      TW_ASSIGN_OR_RETURN(fonts_, loadWindowFonts(*io.Fonts));
      io.FontDefault = fonts_.regular;
      ImGui::StyleColorsLight();
      return base::Ok();
    };
    TW_ASSIGN_OR_RETURN(window_, uilayer::GlfwWindow::Open(options, setup));
    // Puts the caller's contexts back, so that its next drawing calls don't land in the new
    // window.
    ImGui::SetCurrentContext(previous_imgui);
    glfwMakeContextCurrent(previous);
    return base::Ok();
  }

  bool closed() const { return glfwWindowShouldClose(window_->handle()) == GLFW_TRUE; }

  void frame() {
    scope current(*this);
    // Read before drawing, because a button drawn below can open or answer the confirmation.
    const bool asking = dialog_->controls().confirmation.has_value();
    window_->beginFrame("mcp", ImGuiWindowFlags_AlwaysVerticalScrollbar);
    drawMCPDialog(*dialog_);
    window_->presentFrame();
    // A popup opened or closed in this frame is laid out in the next one, which no event may
    // otherwise bring.
    if (asking != dialog_->controls().confirmation.has_value()) glfwPostEmptyEvent();
  }

 private:
  // This window's GL and ImGui contexts, fonts and frame log while it lives.
  class scope {
   public:
    // The initialisers capture the caller's state before the body replaces it. The log is then
    // emptied, so the dialog's frame starts with none of the caller's entries.
    explicit scope(mcpDialogWindow& w)
        : gl_(glfwGetCurrentContext()),
          imgui_(ImGui::GetCurrentContext()),
          fonts_(uilayer::fonts()),
          log_(uilayer::log()) {
      w.window_->makeCurrent();
      uilayer::fonts() = w.fonts_;
      uilayer::log().clear();
    }
    ~scope() {
      // Replaces the log this frame gathered with the caller's own, so the dialog's entries are
      // dropped.
      uilayer::log() = std::move(log_);
      uilayer::fonts() = fonts_;
      ImGui::SetCurrentContext(imgui_);
      glfwMakeContextCurrent(gl_);
    }
    // A copy would restore the saved state a second time.
    scope(const scope&) = delete;
    scope& operator=(const scope&) = delete;

   private:
    GLFWwindow* gl_;
    ImGuiContext* imgui_;
    uilayer::Fonts fonts_;
    uilayer::FrameLog log_;
  };

  std::shared_ptr<mcpDialog> dialog_;
  std::unique_ptr<uilayer::GlfwWindow> window_;
  uilayer::Fonts fonts_;
};

mcpDialogWindows::mcpDialogWindows(std::function<void(std::function<void()>)> runTask,
                                   std::function<void(std::function<void()>)> post)
    : runTask_(std::move(runTask)), post_(std::move(post)) {}

// Defined here because destroying windows_ needs the complete mcpDialogWindow, which exists only
// in this source file.
mcpDialogWindows::~mcpDialogWindows() = default;

base::Status mcpDialogWindows::showNativeMCPConfiguration() {
  mcpDialogOptions options;
  // Passed on even when it holds an error: the dialog still opens and shows the reason.
  options.executable = runningExecutable();
  options.runTask = runTask_;
  options.post = post_;
  // The dialog runs its first check before its window exists. If the window then fails to open,
  // both are destroyed and windows_ is left as it was. Each call makes another dialog, even with
  // one already open.
  auto window = std::make_unique<mcpDialogWindow>(mcpDialog::open(std::move(options)));
  TW_RETURN_IF_ERROR(window->open());
  windows_.push_back(std::move(window));
  return base::Ok();
}

void mcpDialogWindows::frame() {
  // Erasing comes first, so a closed window isn't drawn again. It also releases the window's hold
  // on its dialog, while a write already handed off carries on by itself.
  std::erase_if(windows_, [](const std::unique_ptr<mcpDialogWindow>& w) { return w->closed(); });
  for (const auto& window : windows_) window->frame();
}

base::Result<std::string> runningExecutable() {
  TW_ASSIGN_OR_RETURN(std::filesystem::path path,
                      twlinkproducts::locatePackagedExecutable(twlinkproducts::currentLinkStart()));
  return path.string();
}

}  // namespace twlink
