/*
 * Paints panels, buttons and an optional cursor image over the frame in the window's OpenGL
 * context, through an ImGui context of its own. Each Draw asks the callback for a fresh scene, and
 * Start sets up ImGui, the fonts and the GL backend when there is first something to show. The
 * destructor releases GL objects too, so it needs the window's context current just as Draw does.
 */
#include "TWStreamNative/nativeplatform/toolbar_overlay.h"

#include <GL/gl.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <unistd.h>

namespace nativeplatform {
namespace {

// DejaVu Sans as Debian installs it; it has "⌄", which ImGui's own font lacks.
constexpr const char* kTitleFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* kRevealFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
// Latin-1 and the reveal button's arrow, zero-ended as ImGui takes them.
constexpr ImWchar kGlyphs[] = {0x0020, 0x00FF, 0x2304, 0x2304, 0};

// Tests for a readable file first, because ImGui treats one it cannot open as a usage error; null
// lets the caller fall back to another font.
ImFont* AddFont(ImFontAtlas& atlas, const char* path, float size) {
  if (::access(path, R_OK) != 0) return nullptr;
  return atlas.AddFontFromFileTTF(path, size, nullptr, kGlyphs);
}

// Half of the space left over goes before the text: 60 wide in a frame 100 wide at x 20, it starts
// at 40. A null font means ImGui's current one, so a frame must have begun.
void CentredText(ImDrawList& list, ImFont* font, float size, const Rect& frame, const char* text) {
  if (font == nullptr) font = ImGui::GetFont();
  ImVec2 extent = font->CalcTextSizeA(size, frame.width, 0, text);
  ImVec2 at(static_cast<float>(frame.x + (frame.width - extent.x) / 2),
            static_cast<float>(frame.y + (frame.height - extent.y) / 2));
  list.AddText(font, size, at, IM_COL32(255, 255, 255, 255), text);
}

}  // namespace

ToolbarOverlay::~ToolbarOverlay() {
  if (context_ == nullptr) return;
  ImGuiContext* previous = ImGui::GetCurrentContext();
  // The backend finds its state through the current context, so ours must be current before the
  // shutdown.
  ImGui::SetCurrentContext(context_);
  if (cursorTexture_ != 0) glDeleteTextures(1, &cursorTexture_);
  ImGui_ImplOpenGL3_Shutdown();
  ImGui::DestroyContext(context_);
  // If ours was the current one, restoring it would leave ImGui pointing at a destroyed context.
  ImGui::SetCurrentContext(previous == context_ ? nullptr : previous);
}

bool ToolbarOverlay::Start() {
  if (context_ != nullptr) return true;
  if (failed_) return false;
  context_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  // Null names keep ImGui from writing its settings and log files into the working directory.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  titleFont_ = AddFont(*io.Fonts, kTitleFont, 13.0f);
  revealFont_ = AddFont(*io.Fonts, kRevealFont, 17.0f);
  if (titleFont_ == nullptr) io.Fonts->AddFontDefault();
  if (!ImGui_ImplOpenGL3_Init("#version 330 core")) {
    // The font pointers die with the context's atlas; `failed_` keeps Draw from ever getting as
    // far as using them.
    ImGui::DestroyContext(context_);
    context_ = nullptr;
    failed_ = true;
    return false;
  }
  return true;
}

void ToolbarOverlay::Draw(Size framebuffer, Size window) {
  // Also keeps the scale below from dividing by zero.
  if (!scene_ || window.width <= 0 || window.height <= 0) return;
  OverlayScene scene = scene_();
  // Start comes last in the test, so an empty scene never creates the ImGui context.
  if ((scene.items.empty() && !scene.cursor) || !Start()) return;
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(static_cast<float>(window.width), static_cast<float>(window.height));
  // Scene coordinates are in window units: a framebuffer 1920 wide over a window 960 wide gives a
  // scale of 2.
  io.DisplayFramebufferScale = ImVec2(static_cast<float>(framebuffer.width / window.width),
                                      static_cast<float>(framebuffer.height / window.height));
  // ImGui wants a step above zero; nothing drawn here depends on time.
  io.DeltaTime = 1.0f / 60.0f;
  ImGui_ImplOpenGL3_NewFrame();
  ImGui::NewFrame();
  ImDrawList& list = *ImGui::GetForegroundDrawList();
  auto* title = static_cast<ImFont*>(titleFont_);
  auto* reveal = static_cast<ImFont*>(revealFont_);
  // The upload reads width × height × 4 bytes, so 16 × 16 needs exactly 1024; any other size skips
  // the cursor but still draws the items.
  if (const auto& c = scene.cursor; c && c->rgba != nullptr && c->width > 0 && c->height > 0 &&
                                    c->rgba->size() == size_t(c->width) * c->height * 4) {
    // Uploaded once per cursor image, never per position.
    if (cursorTexture_ == 0 || cursorGeneration_ != c->generation) {
      if (cursorTexture_ == 0) glGenTextures(1, &cursorTexture_);
      glBindTexture(GL_TEXTURE_2D, cursorTexture_);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
      glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, c->width, c->height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                   c->rgba->data());
      // A changed image must bring a new generation, or the old texture stays in use.
      cursorGeneration_ = c->generation;
    }
    // Cuts the cursor at the clip: a frame from y 567 to 575 with the clip ending at 570 shows its
    // top 3 units.
    list.PushClipRect(ImVec2(float(c->clip.x), float(c->clip.y)),
                      ImVec2(float(c->clip.maxX()), float(c->clip.maxY())), true);
    list.AddImage(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(cursorTexture_)),
                  ImVec2(float(c->frame.x), float(c->frame.y)),
                  ImVec2(float(c->frame.maxX()), float(c->frame.maxY())));
    list.PopClipRect();
  }
  // Items are painted in list order and after the cursor, so a panel must precede its buttons and
  // both cover the cursor.
  for (const auto& item : scene.items) {
    ImVec2 a(static_cast<float>(item.frame.x), static_cast<float>(item.frame.y));
    ImVec2 b(static_cast<float>(item.frame.maxX()), static_cast<float>(item.frame.maxY()));
    switch (item.kind) {
      case OverlayScene::Item::Kind::kPanel:
        list.AddRectFilled(a, b, IM_COL32(28, 28, 30, 225), 9.0f);
        break;
      case OverlayScene::Item::Kind::kButton:
        list.AddRectFilled(a, b, IM_COL32(86, 86, 90, 255), 6.0f);
        list.AddRect(a, b, IM_COL32(120, 120, 126, 255), 6.0f);
        CentredText(list, title, 13.0f, item.frame, item.title.c_str());
        break;
      case OverlayScene::Item::Kind::kRevealButton:
        list.AddRectFilled(a, b, IM_COL32(0, 0, 0, 140), 6.0f);
        // Falls back from the bold font to the title font, and inside CentredText to ImGui's
        // current one.
        CentredText(list, reveal != nullptr ? reveal : title, 17.0f, item.frame,
                    item.title.c_str());
        break;
    }
  }
  ImGui::Render();
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
}

}  // namespace nativeplatform
