#include "companion-e2ee/cmd/tw-link/mcp_dialog_app.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <algorithm>

#include "base/uilayer/ui_layer.h"
#include "companion-e2ee/cmd/tw-link/glfw_frame.h"
#include "companion-e2ee/cmd/tw-link/mcp_dialog.h"
#include "companion-e2ee/cmd/tw-link/mcp_dialog_view.h"
#include "companion-e2ee/cmd/tw-link/packaged_link.h"
#include "companion-e2ee/cmd/tw-link/window_view.h"

namespace twlink {

// One dialog's window. GLFW hands every window's events to the ImGui context current at the
// time, so this window forwards its own events to the backend with its context made current,
// and its frame swaps in its context, fonts and frame log and restores the desktop window's.
class mcpDialogWindow {
 public:
  explicit mcpDialogWindow(std::shared_ptr<mcpDialog> dialog) : dialog_(std::move(dialog)) {}

  ~mcpDialogWindow() {
    if (imgui_ != nullptr) {
      scope current(*this);
      ImGui_ImplOpenGL3_Shutdown();
      ImGui_ImplGlfw_Shutdown();
    }
    // Not current any more, so the desktop window's context stays current.
    if (imgui_ != nullptr) ImGui::DestroyContext(imgui_);
    if (window_ != nullptr) glfwDestroyWindow(window_);
  }

  base::Status open() {
    GLFWwindow* previous = glfwGetCurrentContext();
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    const std::string title(kMCPDialogTitle);
    window_ = glfwCreateWindow(static_cast<int>(kMCPDialogWidth),
                               static_cast<int>(kMCPDialogHeight), title.c_str(), nullptr, nullptr);
    if (window_ == nullptr) return base::Fail("the MCP dialog window could not be made");
    glfwSetWindowUserPointer(window_, this);
    ImGuiContext* previous_imgui = ImGui::GetCurrentContext();
    imgui_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(imgui_);
    glfwMakeContextCurrent(window_);
    glfwSwapInterval(1);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    base::Result<uilayer::Fonts> fonts = loadWindowFonts(*io.Fonts);
    base::Status ready = base::Ok();
    if (!fonts) {
      ready = base::Fail(fonts.error());
    } else {
      fonts_ = *fonts;
      io.FontDefault = fonts->regular;
      ImGui::StyleColorsLight();
      ImGui_ImplGlfw_InitForOpenGL(window_, false);
      ImGui_ImplOpenGL3_Init("#version 150");
      installCallbacks();
    }
    ImGui::SetCurrentContext(previous_imgui);
    glfwMakeContextCurrent(previous);
    if (!ready) {
      ImGui::DestroyContext(imgui_);
      imgui_ = nullptr;
    }
    return ready;
  }

  bool closed() const { return glfwWindowShouldClose(window_) == GLFW_TRUE; }

  void frame() {
    scope current(*this);
    const bool asking = dialog_->controls().confirmation.has_value();
    beginWindowFrame("mcp", ImGuiWindowFlags_AlwaysVerticalScrollbar);
    drawMCPDialog(*dialog_);
    presentWindowFrame(window_);
    // A popup opened or closed in this frame is laid out in the next one, which no event may
    // otherwise bring.
    if (asking != dialog_->controls().confirmation.has_value()) glfwPostEmptyEvent();
  }

 private:
  // This window's GL and ImGui contexts, fonts and frame log while it lives.
  class scope {
   public:
    explicit scope(mcpDialogWindow& w)
        : gl_(glfwGetCurrentContext()),
          imgui_(ImGui::GetCurrentContext()),
          fonts_(uilayer::fonts()),
          log_(uilayer::log()) {
      glfwMakeContextCurrent(w.window_);
      ImGui::SetCurrentContext(w.imgui_);
      uilayer::fonts() = w.fonts_;
      uilayer::log().clear();
    }
    ~scope() {
      uilayer::log() = std::move(log_);
      uilayer::fonts() = fonts_;
      ImGui::SetCurrentContext(imgui_);
      glfwMakeContextCurrent(gl_);
    }
    scope(const scope&) = delete;
    scope& operator=(const scope&) = delete;

   private:
    GLFWwindow* gl_;
    ImGuiContext* imgui_;
    uilayer::Fonts fonts_;
    uilayer::FrameLog log_;
  };

  // Runs `body` with this window's ImGui context current.
  template <typename Body>
  static void within(GLFWwindow* window, Body body) {
    auto* self = static_cast<mcpDialogWindow*>(glfwGetWindowUserPointer(window));
    if (self == nullptr || self->imgui_ == nullptr) return;
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(self->imgui_);
    body();
    ImGui::SetCurrentContext(previous);
  }

  void installCallbacks() {
    glfwSetWindowFocusCallback(window_, [](GLFWwindow* w, int focused) {
      within(w, [&] { ImGui_ImplGlfw_WindowFocusCallback(w, focused); });
    });
    glfwSetCursorEnterCallback(window_, [](GLFWwindow* w, int entered) {
      within(w, [&] { ImGui_ImplGlfw_CursorEnterCallback(w, entered); });
    });
    glfwSetMouseButtonCallback(window_, [](GLFWwindow* w, int button, int action, int mods) {
      within(w, [&] { ImGui_ImplGlfw_MouseButtonCallback(w, button, action, mods); });
    });
    glfwSetScrollCallback(window_, [](GLFWwindow* w, double x, double y) {
      within(w, [&] { ImGui_ImplGlfw_ScrollCallback(w, x, y); });
    });
    glfwSetKeyCallback(window_, [](GLFWwindow* w, int key, int scancode, int action, int mods) {
      within(w, [&] { ImGui_ImplGlfw_KeyCallback(w, key, scancode, action, mods); });
    });
    glfwSetCharCallback(window_, [](GLFWwindow* w, unsigned int c) {
      within(w, [&] { ImGui_ImplGlfw_CharCallback(w, c); });
    });
  }

  std::shared_ptr<mcpDialog> dialog_;
  GLFWwindow* window_ = nullptr;
  ImGuiContext* imgui_ = nullptr;
  uilayer::Fonts fonts_;
};

mcpDialogWindows::mcpDialogWindows(std::function<void(std::function<void()>)> runTask,
                                   std::function<void(std::function<void()>)> post)
    : runTask_(std::move(runTask)), post_(std::move(post)) {}

mcpDialogWindows::~mcpDialogWindows() = default;

base::Status mcpDialogWindows::showNativeMCPConfiguration() {
  mcpDialogOptions options;
  options.executable = runningExecutable();
  options.runTask = runTask_;
  options.post = post_;
  auto window = std::make_unique<mcpDialogWindow>(mcpDialog::open(std::move(options)));
  TW_RETURN_IF_ERROR(window->open());
  windows_.push_back(std::move(window));
  return base::Ok();
}

void mcpDialogWindows::frame() {
  std::erase_if(windows_, [](const std::unique_ptr<mcpDialogWindow>& w) { return w->closed(); });
  for (const auto& window : windows_) window->frame();
}

base::Result<std::string> runningExecutable() {
  TW_ASSIGN_OR_RETURN(std::filesystem::path path,
                      twlinkproducts::locatePackagedExecutable(twlinkproducts::currentLinkStart()));
  return path.string();
}

}  // namespace twlink
