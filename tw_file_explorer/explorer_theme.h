#ifndef TW_FILE_EXPLORER_EXPLORER_THEME_H_
#define TW_FILE_EXPLORER_EXPLORER_THEME_H_

#include <imgui.h>

#include <optional>
#include <string_view>

namespace tw_file_explorer {

enum class Brightness { light, dark };

// The explorer's theme for one brightness: the few colours with a meaning in its views, as
// opaque RGB, and the page's text and background.
struct ExplorerTheme {
  Brightness brightness = Brightness::light;
  unsigned seed = 0x147E87;
  float bodyTextSize = 13;
  unsigned bodyText = 0;
  unsigned pageBackground = 0;
  unsigned surface = 0;
  unsigned accent = 0;
  unsigned selectedRow = 0;
  unsigned treeCurrent = 0;
  unsigned folderIcon = 0xEEB237;
  unsigned fileIcon = 0;
  unsigned primaryButton = 0x14828C;
  unsigned primaryContent = 0xFFFFFF;
  unsigned neutralButton = 0;
  unsigned error = 0;
  unsigned muted = 0;
  unsigned outline = 0;
};

ExplorerTheme explorerTheme(Brightness brightness);

// Which theme every view picks its colours from; the window sets it once per frame.
struct ExplorerColors {
  bool dark = false;
  static ExplorerColors of();
  static void set(Brightness brightness);
  const ExplorerTheme& theme() const;
};

// The theme of the frame being drawn.
inline const ExplorerTheme& currentTheme() { return ExplorerColors::of().theme(); }

// Puts the theme's colours into ImGui's style.
void applyExplorerTheme(const ExplorerTheme& theme, ImGuiStyle& style);

// The desktop's colour-scheme setting as gsettings prints it ("'prefer-dark'", "'default'", …)
// and the GTK_THEME variable (a theme name, ":dark" selecting its dark variant): dark only when
// one of them asks for it.
Brightness brightnessFromDesktop(std::optional<std::string_view> colorScheme,
                                 std::optional<std::string_view> gtkTheme);
// Reads the desktop's setting on this machine.
Brightness desktopBrightness();

}  // namespace tw_file_explorer

#endif  // TW_FILE_EXPLORER_EXPLORER_THEME_H_
