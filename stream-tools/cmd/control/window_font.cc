#include "stream-tools/cmd/control/window_font.h"

#include <imgui.h>

namespace control {

const std::vector<unsigned short>& WindowGlyphRanges() {
  static const std::vector<unsigned short> ranges = {
      0x0020, 0x00FF,  // Latin-1
      0x2013, 0x2013,  // en dash
      0x2026, 0x2026,  // ellipsis
      0x2192, 0x2192,  // right arrow
      0x2212, 0x2212,  // minus sign
      0,
  };
  return ranges;
}

base::Result<ImFont*> LoadWindowFont(ImFontAtlas& atlas, float size) {
  static_assert(sizeof(ImWchar) == sizeof(unsigned short));
  ImFont* font =
      atlas.AddFontFromFileTTF(kWindowFontPath, size, nullptr, WindowGlyphRanges().data());
  if (font == nullptr || !atlas.Build()) return base::Fail("window font could not be loaded");
  return font;
}

std::vector<char32_t> CodePoints(std::string_view text) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > text.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    char32_t c = n == 1 ? b : b & (0x7F >> n);
    bool ok = true;
    for (size_t k = 1; k < n; ++k) {
      auto cont = static_cast<unsigned char>(text[i + k]);
      ok = ok && (cont >> 6) == 2;
      c = (c << 6) | (cont & 0x3F);
    }
    out.push_back(ok ? c : 0xFFFD);
    i += ok ? n : 1;
  }
  return out;
}

}  // namespace control
