#ifndef TW_FILE_EXPLORER_HEADLESS_UI_H_
#define TW_FILE_EXPLORER_HEADLESS_UI_H_

#include <imgui.h>

#include <functional>
#include <string>
#include <string_view>

#include "tw_file_explorer/ui_layer.h"

namespace tw_file_explorer {

// Dear ImGui without a display or renderer, driven frame by frame: each frame runs the view's
// draw function with the explorer's fonts loaded; the pointer and keys are set by the test.
// Every frame lasts 1/60 s of ImGui's own time, so double clicks and hovers never depend on
// the machine's clock.
class HeadlessUi {
 public:
  explicit HeadlessUi(std::function<void()> draw, ImVec2 display = ImVec2(1200, 760));
  ~HeadlessUi();
  HeadlessUi(const HeadlessUi&) = delete;
  HeadlessUi& operator=(const HeadlessUi&) = delete;

  void setDraw(std::function<void()> draw) { draw_ = std::move(draw); }
  void setDisplay(ImVec2 display) { display_ = display; }
  void frame();
  void frames(int n) {
    for (int i = 0; i < n; ++i) frame();
  }
  const ui::FrameLog& log() const { return ui::log(); }
  const ui::Item& item(std::string_view id) const;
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

}  // namespace tw_file_explorer

#endif  // TW_FILE_EXPLORER_HEADLESS_UI_H_
