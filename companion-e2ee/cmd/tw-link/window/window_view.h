#ifndef COMPANION_E2EE_CMD_TW_LINK_WINDOW_WINDOW_VIEW_H_
#define COMPANION_E2EE_CMD_TW_LINK_WINDOW_WINDOW_VIEW_H_

#include <imgui.h>

#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/uilayer/ui_layer.h"
#include "companion-e2ee/cmd/tw-link/window/desktop_window.h"

// The desktop window's views over Dear ImGui: they draw the window's controls and hand the
// person's actions to it, noting each control under its identifier through the widget layer.
namespace twlink {

inline constexpr float kWindowWidth = 620;
inline constexpr float kWindowHeight = 510;

// DejaVu Sans (regular, bold, small) and DejaVu Sans Mono bold with every glyph of the window's
// fixed texts, added to the atlas, which is built.
base::Result<uilayer::Fonts> loadWindowFonts(ImFontAtlas& atlas, float scale = 1.0f);
// The glyphs of the fixed texts as the zero-ended range list ImGui takes.
const std::vector<ImWchar>& windowGlyphRanges();

// Draws the window's content into the current ImGui window, then its dialogs as windows of
// their own over it.
void drawDesktopWindow(desktopWindow& window);

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_WINDOW_WINDOW_VIEW_H_
