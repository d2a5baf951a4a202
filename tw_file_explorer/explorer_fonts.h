#ifndef TW_FILE_EXPLORER_EXPLORER_FONTS_H_
#define TW_FILE_EXPLORER_EXPLORER_FONTS_H_

#include <imgui.h>

#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/uilayer/ui_layer.h"

namespace tw_file_explorer {

inline constexpr const char* kRegularFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
inline constexpr const char* kBoldFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

// Latin-1 and every further character of the explorer's fixed texts ("–", "—", "…", "„“", "↔",
// the arrows and the check mark), as the zero-ended range list ImGui takes.
const std::vector<ImWchar>& explorerGlyphRanges();

// DejaVu Sans regular and bold in the sizes the views use, added to the atlas, which is built.
base::Result<uilayer::Fonts> loadExplorerFonts(ImFontAtlas& atlas, float scale = 1.0f);

// The characters of a UTF-8 text that the font has no glyph for.
std::vector<char32_t> missingGlyphs(const ImFont& font, std::string_view text);

}  // namespace tw_file_explorer

#endif  // TW_FILE_EXPLORER_EXPLORER_FONTS_H_
