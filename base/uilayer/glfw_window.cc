#include "base/uilayer/glfw_window.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include "base/uilayer/ui_layer.h"

namespace uilayer {

namespace {

// Runs `body` with the ImGui context of the window the event came to current.
template <typename Body>
void within(GLFWwindow* window, Body body) {
  auto* self = static_cast<GlfwWindow*>(glfwGetWindowUserPointer(window));
  if (self == nullptr) return;
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(self->context());
  body();
  ImGui::SetCurrentContext(previous);
}

}  // namespace

base::Result<std::unique_ptr<GlfwWindow>> GlfwWindow::Open(const Options& options,
                                                           const Setup& setup) {
  GLFWwindow* previous_gl = glfwGetCurrentContext();
  ImGuiContext* previous_imgui = ImGui::GetCurrentContext();
  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  if (options.hidden) glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  if (!options.x11Class.empty()) {
    glfwWindowHintString(GLFW_X11_CLASS_NAME, options.x11Class.c_str());
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, options.x11Class.c_str());
  }
  std::unique_ptr<GlfwWindow> self(new GlfwWindow());
  self->background_ = options.background;
  self->window_ =
      glfwCreateWindow(options.width, options.height, options.title.c_str(), nullptr, nullptr);
  if (self->window_ == nullptr) return base::Fail(options.notMade);
  glfwMakeContextCurrent(self->window_);
  glfwSwapInterval(options.swapInterval);
  self->imgui_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(self->imgui_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  if (setup) {
    if (base::Status ready = setup(io); !ready) {
      self.reset();
      ImGui::SetCurrentContext(previous_imgui);
      glfwMakeContextCurrent(previous_gl);
      return base::Fail(ready.error());
    }
  }
  ImGui_ImplGlfw_InitForOpenGL(self->window_, false);
  ImGui_ImplOpenGL3_Init("#version 150");
  self->started_ = true;
  self->forwardEvents();
  return self;
}

GlfwWindow::~GlfwWindow() {
  GLFWwindow* previous_gl = glfwGetCurrentContext();
  ImGuiContext* previous_imgui = ImGui::GetCurrentContext();
  if (imgui_ != nullptr) {
    makeCurrent();
    if (started_) {
      ImGui_ImplOpenGL3_Shutdown();
      ImGui_ImplGlfw_Shutdown();
    }
    ImGui::DestroyContext(imgui_);
    ImGui::SetCurrentContext(previous_imgui == imgui_ ? nullptr : previous_imgui);
  }
  glfwMakeContextCurrent(previous_gl == window_ ? nullptr : previous_gl);
  if (window_ != nullptr) glfwDestroyWindow(window_);
}

void GlfwWindow::makeCurrent() const {
  glfwMakeContextCurrent(window_);
  ImGui::SetCurrentContext(imgui_);
}

void GlfwWindow::beginFrame(const char* name, ImGuiWindowFlags extra) {
  makeCurrent();
  log().clear();
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->WorkPos);
  ImGui::SetNextWindowSize(viewport->WorkSize);
  ImGui::Begin(name, nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                   extra);
}

void GlfwWindow::presentFrame() {
  ImGui::End();
  ImGui::Render();
  int w = 0, h = 0;
  glfwGetFramebufferSize(window_, &w, &h);
  glViewport(0, 0, w, h);
  const ImVec4 bg = background_.value_or(ImGui::GetStyle().Colors[ImGuiCol_WindowBg]);
  glClearColor(bg.x, bg.y, bg.z, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window_);
}

void GlfwWindow::forwardEvents() {
  glfwSetWindowUserPointer(window_, this);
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
  glfwSetWindowCloseCallback(window_, [](GLFWwindow* w) {
    auto* self = static_cast<GlfwWindow*>(glfwGetWindowUserPointer(w));
    if (self == nullptr || !self->close_) return;
    glfwSetWindowShouldClose(w, GLFW_FALSE);
    self->close_();
  });
}

}  // namespace uilayer
