#ifndef TWSTREAMNATIVE_NATIVEPLATFORM_TOOLBAR_OVERLAY_H_
#define TWSTREAMNATIVE_NATIVEPLATFORM_TOOLBAR_OVERLAY_H_

#include <functional>

#include "TWStreamNative/nativeplatform/geometry.h"
#include "TWStreamNative/nativeplatform/overlay_scene.h"

struct ImGuiContext;

namespace nativeplatform {

// Draws the overlay scene above the video with Dear ImGui in the window's OpenGL context. It
// only draws: the viewer routes clicks itself, so ImGui sees no input.
class ToolbarOverlay {
 public:
  ToolbarOverlay() = default;
  ~ToolbarOverlay();
  ToolbarOverlay(const ToolbarOverlay&) = delete;
  ToolbarOverlay& operator=(const ToolbarOverlay&) = delete;

  void SetScene(std::function<OverlayScene()> scene) { scene_ = std::move(scene); }
  // With the window's context current, after the video was drawn.
  void Draw(Size framebuffer, Size window);

 private:
  bool Start();

  std::function<OverlayScene()> scene_;
  ImGuiContext* context_ = nullptr;
  bool failed_ = false;
  unsigned int cursorTexture_ = 0;
  uint64_t cursorGeneration_ = 0;
  void* titleFont_ = nullptr;
  void* revealFont_ = nullptr;
};

}  // namespace nativeplatform

#endif  // TWSTREAMNATIVE_NATIVEPLATFORM_TOOLBAR_OVERLAY_H_
