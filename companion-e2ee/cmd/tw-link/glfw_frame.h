#ifndef COMPANION_E2EE_CMD_TW_LINK_GLFW_FRAME_H_
#define COMPANION_E2EE_CMD_TW_LINK_GLFW_FRAME_H_

// The frame of the link program's GLFW windows: one ImGui window filling the GLFW window,
// drawn and then shown on the window's background colour. The window's ImGui context is current.

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

namespace twlink {

// Starts the frame and its one undecorated, unmovable window `name`; the views draw into it.
inline void beginWindowFrame(const char* name, ImGuiWindowFlags extra) {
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

// Ends the window and the frame and shows it in `window`.
inline void presentWindowFrame(GLFWwindow* window) {
  ImGui::End();
  ImGui::Render();
  int w = 0, h = 0;
  glfwGetFramebufferSize(window, &w, &h);
  glViewport(0, 0, w, h);
  const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
  glClearColor(bg.x, bg.y, bg.z, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window);
}

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_GLFW_FRAME_H_
