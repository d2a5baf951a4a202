#ifndef BASE_UILAYER_HEADLESS_UI_H_
#define BASE_UILAYER_HEADLESS_UI_H_

#include <imgui.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/uilayer/ui_layer.h"

namespace uilayer {

// Dear ImGui without a display or renderer, driven frame by frame: each frame runs the view's
// draw function with the fonts and style that `setup` put in place; the pointer and keys are set
// by the test. Every frame lasts 1/60 s of ImGui's own time, so double clicks and hovers never
// depend on the machine's clock.
class HeadlessUi {
 public:
  // Loads the fonts into the atlas (and sets `fonts()` and the style); the atlas is built after.
  using Setup = std::function<void(ImGuiIO&)>;

  HeadlessUi(std::function<void()> draw, ImVec2 display, const Setup& setup);
  ~HeadlessUi();
  HeadlessUi(const HeadlessUi&) = delete;
  HeadlessUi& operator=(const HeadlessUi&) = delete;

  void setDraw(std::function<void()> draw) { draw_ = std::move(draw); }
  void setDisplay(ImVec2 display) { display_ = display; }
  void frame();
  void frames(int n) {
    for (int i = 0; i < n; ++i) frame();
  }
  const FrameLog& log() const { return uilayer::log(); }
  const Item& item(std::string_view id) const;
  bool has(std::string_view id) const { return log().find(id) != nullptr; }

  // Pointer actions at the centre of the item of the last frame; false when it was not drawn.
  bool click(std::string_view id, int button = 0);
  bool doubleClick(std::string_view id);
  bool drag(std::string_view id, float dx, float dy);
  void moveTo(ImVec2 at);
  void hover(std::string_view id);
  void typeText(std::string_view text);
  void pressKey(ImGuiKey key);

 private:
  bool press(std::string_view id, int button);

  std::function<void()> draw_;
  ImVec2 display_;
  ImGuiContext* context_ = nullptr;
};

}  // namespace uilayer

#endif  // BASE_UILAYER_HEADLESS_UI_H_
