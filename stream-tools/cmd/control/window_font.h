#ifndef STREAM_TOOLS_CMD_CONTROL_WINDOW_FONT_H_
#define STREAM_TOOLS_CMD_CONTROL_WINDOW_FONT_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

struct ImFont;
struct ImFontAtlas;

namespace control {

// DejaVu Sans as Debian installs it; ImGui's built-in font lacks several glyphs of the texts.
inline constexpr const char* kWindowFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Latin-1 and the four further characters the window texts use ("–", "…", "→", "−"), as the
// zero-ended range list ImGui takes.
const std::vector<unsigned short>& WindowGlyphRanges();

// Adds the window font to the atlas and builds it.
base::Result<ImFont*> LoadWindowFont(ImFontAtlas& atlas, float size);

// The code points of a UTF-8 text; invalid bytes come out as U+FFFD.
std::vector<char32_t> CodePoints(std::string_view text);

}  // namespace control

#endif  // STREAM_TOOLS_CMD_CONTROL_WINDOW_FONT_H_
