/*
 * Builds a light and a dark palette, turns the chosen one into ImGui style colours, and works out
 * which of the two the desktop asks for. A file-wide brightness links the parts:
 * ExplorerColors::set stores it, and of() captures it in a small value whose theme() picks the
 * matching palette. applyExplorerTheme doesn't read that state but takes its palette as an
 * argument, so a switch of brightness needs both calls.
 */
#include "tw_file_explorer/explorer_theme.h"

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "base/uilayer/ui_layer.h"

namespace tw_file_explorer {
namespace {

Brightness current = Brightness::light;

// Splits 0xRRGGBB into ImGui's 0 to 1 channels: 0x176D79 gives 23/255, 109/255 and 121/255, about
// 0.09, 0.43 and 0.47.
ImVec4 Color(unsigned rgb, float alpha = 1.0f) {
  return ImVec4(((rgb >> 16) & 0xFF) / 255.0f, ((rgb >> 8) & 0xFF) / 255.0f, (rgb & 0xFF) / 255.0f,
                alpha);
}

}  // namespace

ExplorerTheme explorerTheme(Brightness brightness) {
  // Fields not assigned in either branch, such as folderIcon and primaryButton, keep their header
  // defaults and so are the same in both themes.
  ExplorerTheme t;
  t.brightness = brightness;
  if (brightness == Brightness::light) {
    t.bodyText = 0x23334B;
    t.pageBackground = 0xF7FAFB;
    t.surface = 0xFFFFFF;
    t.accent = 0x176D79;
    t.selectedRow = 0xEAF5F6;
    t.treeCurrent = 0xE3F1F2;
    t.fileIcon = 0x5F7D8C;
    t.neutralButton = 0xDCE6E8;
    // The error colour of a scheme generated from the seed.
    t.error = 0xBA1A1A;
    t.muted = 0x5A6B78;
    t.outline = 0xC4D0D3;
  } else {
    t.bodyText = 0xDCE8F2;
    t.pageBackground = 0x101B23;
    t.surface = 0x16252E;
    t.accent = 0x80D6DE;
    t.selectedRow = 0x254950;
    t.treeCurrent = 0x254950;
    t.fileIcon = 0x9DB4C0;
    t.neutralButton = 0x2A3B45;
    t.error = 0xFFB4AB;
    t.muted = 0x9AACB8;
    t.outline = 0x3C4E57;
  }
  return t;
}

// The result is a snapshot: a later set() doesn't change an object already obtained.
ExplorerColors ExplorerColors::of() { return ExplorerColors{current == Brightness::dark}; }

void ExplorerColors::set(Brightness brightness) { current = brightness; }

const ExplorerTheme& ExplorerColors::theme() const {
  // Each palette is built once, on the first call, and lives until exit, so the returned reference
  // outlasts this object, even a temporary one as in currentTheme().
  static const ExplorerTheme light = explorerTheme(Brightness::light);
  static const ExplorerTheme dark = explorerTheme(Brightness::dark);
  return this->dark ? dark : light;
}

void applyExplorerTheme(const ExplorerTheme& t, ImGuiStyle& style) {
  // The stock colours must come first, since they overwrite the whole table; entries not set below
  // keep them.
  if (t.brightness == Brightness::dark) {
    ImGui::StyleColorsDark(&style);
  } else {
    ImGui::StyleColorsLight(&style);
  }
  ImVec4* c = style.Colors;
  c[ImGuiCol_Text] = Color(t.bodyText);
  c[ImGuiCol_TextDisabled] = Color(t.muted, 0.7f);
  c[ImGuiCol_WindowBg] = Color(t.pageBackground);
  c[ImGuiCol_ChildBg] = Color(t.surface);
  c[ImGuiCol_PopupBg] = Color(t.surface);
  c[ImGuiCol_Border] = Color(t.outline);
  c[ImGuiCol_FrameBg] = Color(t.surface);
  c[ImGuiCol_FrameBgHovered] = Color(t.selectedRow);
  c[ImGuiCol_FrameBgActive] = Color(t.selectedRow);
  c[ImGuiCol_Button] = Color(t.neutralButton);
  c[ImGuiCol_ButtonHovered] = Color(t.selectedRow);
  c[ImGuiCol_ButtonActive] = Color(t.treeCurrent);
  c[ImGuiCol_Header] = Color(t.selectedRow);
  c[ImGuiCol_HeaderHovered] = Color(t.treeCurrent, 0.8f);
  c[ImGuiCol_HeaderActive] = Color(t.treeCurrent);
  c[ImGuiCol_CheckMark] = Color(t.accent);
  c[ImGuiCol_PlotHistogram] = Color(t.primaryButton);
  c[ImGuiCol_TableHeaderBg] = Color(t.surface);
  c[ImGuiCol_TableRowBg] = Color(t.surface);
  c[ImGuiCol_TableRowBgAlt] = Color(t.surface);
  c[ImGuiCol_Separator] = Color(t.outline);
  c[ImGuiCol_ModalWindowDimBg] = Color(0x000000, 0.35f);
  style.FrameRounding = 6;
  style.GrabRounding = 6;
  style.WindowRounding = 8;
  style.PopupRounding = 6;
  style.ChildRounding = 8;
  style.FrameBorderSize = 1;
}

Brightness brightnessFromDesktop(std::optional<std::string_view> colorScheme,
                                 std::optional<std::string_view> gtkTheme) {
  // Searches for a substring because the gsettings output carries quotes and a newline, which
  // would defeat an equality test.
  if (colorScheme && colorScheme->find("prefer-dark") != std::string_view::npos) {
    return Brightness::dark;
  }
  // Reached even when the scheme is set but not dark, so "Adwaita:dark" still gives dark;
  // "Adwaita-dark" doesn't match.
  if (gtkTheme && gtkTheme->ends_with(":dark")) return Brightness::dark;
  return Brightness::light;
}

Brightness desktopBrightness() {
  std::optional<std::string> scheme;
  // The GNOME setting that desktops and portals share; absent tools or schemas leave it unset.
  if (FILE* p = popen("gsettings get org.gnome.desktop.interface color-scheme 2>/dev/null", "r")) {
    char buffer[128];
    std::string out;
    while (fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
    // Output counts only if the command exits with 0; otherwise scheme stays empty and GTK_THEME
    // decides alone.
    if (pclose(p) == 0) scheme = out;
  }
  const char* gtk = getenv("GTK_THEME");
  // The views point into scheme and the environment, both of which outlive this call.
  return brightnessFromDesktop(
      scheme, gtk != nullptr ? std::optional<std::string_view>(gtk) : std::nullopt);
}

}  // namespace tw_file_explorer
