#ifndef TW_FILE_EXPLORER_HEADLESS_UI_H_
#define TW_FILE_EXPLORER_HEADLESS_UI_H_

#include <imgui.h>

#include <functional>

#include "base/uilayer/headless_ui.h"

namespace tw_file_explorer {

// The widget layer's headless frames with the explorer's fonts and light theme.
class HeadlessUi : public uilayer::HeadlessUi {
 public:
  explicit HeadlessUi(std::function<void()> draw, ImVec2 display = ImVec2(1200, 760));
};

}  // namespace tw_file_explorer

#endif  // TW_FILE_EXPLORER_HEADLESS_UI_H_
