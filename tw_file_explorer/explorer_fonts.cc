/*
 * Loads four fonts into one ImGui atlas with a fixed glyph selection, and finds the characters of
 * a text that a loaded font cannot draw. Only the listed ranges are requested, so a character
 * outside them counts as missing even when the TTF file contains it.
 */
#include "tw_file_explorer/explorer_fonts.h"

namespace tw_file_explorer {
namespace {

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
    // The shift leaves the lead byte's payload bits: "…" is E2 80 A6, so n = 3, the mask is 0x0F,
    // and c goes 0x2, 0x80, 0x2026.
    char32_t c = n == 1 ? b : b & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(c);
    i += n;
  }
  return out;
}

}  // namespace

const std::vector<ImWchar>& explorerGlyphRanges() {
  // Static because ImGui keeps the pointer to the ranges until the atlas is built.
  static const std::vector<ImWchar> ranges = {
      0x0020, 0x00FF,  // Latin-1: umlauts, "ß", "·"
      0x2013, 0x2014,  // "–", "—"
      0x201C, 0x201C,  // "“"
      0x201E, 0x201E,  // "„"
      0x2026, 0x2026,  // "…"
      0x2190, 0x2194,  // "←", "↑", "→", "↓", "↔"
      0x21BB, 0x21BB,  // refresh arrow
      0x2713, 0x2713,  // check mark of menus
      0x2715, 0x2715,  // close cross
      0x25BE, 0x25BE,  // drop-down arrow
      0,
  };
  return ranges;
}

base::Result<uilayer::Fonts> loadExplorerFonts(ImFontAtlas& atlas, float scale) {
  const ImWchar* ranges = explorerGlyphRanges().data();
  uilayer::Fonts f;
  f.regular = atlas.AddFontFromFileTTF(kRegularFontPath, 15.0f * scale, nullptr, ranges);
  f.bold = atlas.AddFontFromFileTTF(kBoldFontPath, 15.0f * scale, nullptr, ranges);
  f.large = atlas.AddFontFromFileTTF(kBoldFontPath, 20.0f * scale, nullptr, ranges);
  f.small = atlas.AddFontFromFileTTF(kRegularFontPath, 12.0f * scale, nullptr, ranges);
  if (f.regular == nullptr || f.bold == nullptr || f.large == nullptr || f.small == nullptr ||
      !atlas.Build()) {
    return base::Fail("the explorer's fonts could not be loaded");
  }
  return f;
}

std::vector<char32_t> missingGlyphs(const ImFont& font, std::string_view text) {
  std::vector<char32_t> missing;
  for (char32_t c : CodePoints(text)) {
    if (c == '\n' || c == '\t') continue;
    // Tested before the cast, since a 16-bit ImWchar would turn U+1F600 into 0xF600 and look up
    // another character.
    if (c > 0xFFFF || font.FindGlyphNoFallback(static_cast<ImWchar>(c)) == nullptr) {
      missing.push_back(c);
    }
  }
  return missing;
}

}  // namespace tw_file_explorer
