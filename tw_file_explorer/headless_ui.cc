/*
 * Prepares headless frames in the explorer's look by handing the base class a setup callback that
 * loads the fonts and applies the light theme.
 */
#include "tw_file_explorer/headless_ui.h"

#include <stdexcept>

#include "tw_file_explorer/explorer_fonts.h"
#include "tw_file_explorer/explorer_theme.h"

namespace tw_file_explorer {

HeadlessUi::HeadlessUi(std::function<void()> draw, ImVec2 display)
    : uilayer::HeadlessUi(std::move(draw), display, [](ImGuiIO& io) {
        auto loaded = loadExplorerFonts(*io.Fonts);
        // Fonts must load, because the lines below dereference the result.
        if (!loaded) throw std::runtime_error(loaded.error().Message());
        uilayer::fonts() = *loaded;
        io.FontDefault = loaded->regular;
        applyExplorerTheme(explorerTheme(Brightness::light), ImGui::GetStyle());
        ExplorerColors::set(Brightness::light);
      }) {}

}  // namespace tw_file_explorer
