/*
 * Redraws the whole window in every frame from one windowControls, going from the update row
 * through the connection form and the sessions to the dialogs. Text fields, the sections' open
 * states and a dialog's selection are written straight into that struct, while other actions go to
 * a desktopWindow method or to the press function stored with a session button. Controls are
 * recorded under fixed keys, by which the headless tests find them. uilayer::fonts() must already
 * hold the set from loadWindowFonts when a frame is drawn, as the test fixture arranges.
 */
#include "companion-e2ee/cmd/tw-link/window/window_view.h"

#include <string>

namespace twlink {

namespace {

constexpr const char* kRegularFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* kBoldFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
constexpr const char* kMonoBoldFont = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf";
constexpr std::string_view kDot = "●";

ImU32 colorOf(const rgba& c) { return IM_COL32(c.r, c.g, c.b, c.a); }

// A choice of texts as radio buttons, each noted as "<id>:<option>" with whether it is chosen.
template <typename Choose>
void choice(std::string_view id, std::string_view label, const std::vector<std::string>& options,
            const std::string& chosen, Choose choose) {
  uilayer::Text(label);
  for (const std::string& option : options) {
    ImGui::SameLine();
    const std::string key = std::string(id) + ":" + option;
    // Read before the button is drawn, so an option pressed in this frame is still recorded as not
    // chosen. Pressing the chosen option again does not call `choose`.
    const bool selected = option == chosen;
    if (ImGui::RadioButton(uilayer::Key(option, key).c_str(), selected) && !selected) {
      choose(option);
    }
    uilayer::Record(key, option, true, {}, selected);
  }
}

// A collapsible section whose open state the window keeps.
bool section(std::string_view id, std::string_view label, bool* open) {
  // Imposing the flag in every frame makes the window's value win over the state ImGui remembers,
  // so code that sets the flag opens or closes the section. A click flips the header, and the
  // returned state is written back.
  ImGui::SetNextItemOpen(*open, ImGuiCond_Always);
  *open = ImGui::CollapsingHeader(uilayer::Key(label, id).c_str());
  uilayer::Record(id, label, true, {}, *open);
  return *open;
}

// The width is measured with the same font that draws the text. With 600 available and a text 100
// wide the cursor moves right by 250; a text wider than the space starts at the left edge.
void centred(ImFont* font, const std::string& text) {
  if (font != nullptr) ImGui::PushFont(font);
  const float width = ImGui::CalcTextSize(text.c_str()).x;
  if (font != nullptr) ImGui::PopFont();
  const float avail = ImGui::GetContentRegionAvail().x;
  if (avail > width) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail - width) / 2);
  uilayer::TextIn(font, text);
}

void dot(const rgba& color) {
  uilayer::TextIn(uilayer::fonts().large, kDot, colorOf(color));
  ImGui::SameLine();
}

void updateRow(desktopWindow& window, windowControls& c) {
  // The checkbox edits a copy, so the window's own value changes only through setCheckUpdates.
  bool check = c.checkUpdates;
  if (uilayer::Checkbox("check-updates", "Nach Updates suchen", &check, c.checkUpdatesEnabled)) {
    window.setCheckUpdates(check);
  }
  if (c.updateTextVisible) {
    ImGui::SameLine();
    uilayer::TextIn(uilayer::fonts().small, c.updateText, colorOf(c.updateColor));
    uilayer::Record("update-status", c.updateText, true);
  }
  if (c.updateButtonVisible) {
    ImGui::SameLine();
    if (uilayer::Button("update", "Update")) window.pressUpdate();
  }
}

void connectionForm(desktopWindow& window, windowControls& c) {
  uilayer::TextIn(uilayer::fonts().bold, "Mit Wormhole-Code verbinden");
  // With EnterReturnsTrue the field reports true on Enter and not on each typed character, so
  // typing does not start a connection.
  if (uilayer::InputText("wormhole-code", "", &c.wormholeCode,
                         "Wormhole-Code von Mobile oder Companion", true, -1,
                         ImGuiInputTextFlags_EnterReturnsTrue)) {
    window.pressConnect();
  }
  if (!c.wormholeNote.empty()) uilayer::TextWrapped(c.wormholeNote);
  ImGui::Spacing();
  if (section("manual", "Manuelle Verbindungsdaten", &c.manualOpen)) {
    choice("target", "Ziel", {std::string(kTargetMobile), std::string(kTargetCompanion)}, c.target,
           [&](const std::string& t) { window.chooseTarget(t); });
    uilayer::Text("ID");
    ImGui::SameLine();
    uilayer::InputText("id", "ID", &c.id, "Computer-ID", true, -1);
    uilayer::Text("Passwort");
    ImGui::SameLine();
    if (uilayer::InputText("password", "Passwort", &c.password, "Passwort", true, -1,
                           ImGuiInputTextFlags_Password | ImGuiInputTextFlags_EnterReturnsTrue)) {
      window.pressConnect();
    }
    ImGui::Indent();
    // Drawn only inside the open manual section, but its flag is kept while that one is closed, so
    // it comes back as it was left.
    if (section("advanced", "Erweiterte Verbindungseinstellungen", &c.advancedOpen)) {
      choice("route", "Weg", c.routes, c.route,
             [&](const std::string& r) { window.chooseRoute(r); });
      uilayer::Text("Version");
      ImGui::SameLine();
      uilayer::Text(c.version);
      if (c.lanVisible) {
        uilayer::Text("LAN-Adresse");
        ImGui::SameLine();
        uilayer::InputText("lan-address", "LAN-Adresse", &c.routeHost, "", true, 260);
        ImGui::SameLine();
        uilayer::Text("Port");
        ImGui::SameLine();
        uilayer::InputText("lan-port", "Port", &c.routePort, "", true, -1);
      }
      if (!c.transportSummary.empty()) uilayer::TextWrapped(c.transportSummary);
    }
    // Stands outside the inner section's block so that it matches Indent whether that section is
    // open or closed.
    ImGui::Unindent();
  }
  ImGui::Spacing();
  if (uilayer::Button("connect", "Verbinden", c.connectEnabled)) window.pressConnect();
  if (c.cancelVisible) {
    if (uilayer::Button("cancel", "Verbindungsaufbau abbrechen", c.cancelEnabled)) {
      window.pressCancel();
    }
  }
}

void sessionCard(windowControls& c) {
  ImGui::Separator();
  uilayer::TextIn(uilayer::fonts().bold, "Sitzungen");
  uilayer::TextWrapped(c.status);
  uilayer::Record("status", c.status, true);
  // Carried across both loops: a line separates neighbouring entries, including the last session
  // from the first recent one, and none precedes the first.
  bool above = false;
  // A press rebuilds nothing until the next rendering, so the rows stay valid while drawn.
  std::function<void()> pressed;
  for (const sessionRow& row : c.rows) {
    if (above) ImGui::Separator();
    above = true;
    dot(kWindowGreen);
    uilayer::TextWrapped(row.text);
    if (!row.comparisonNote.empty()) {
      uilayer::TextWrapped(row.comparisonNote);
      centred(uilayer::fonts().mono, row.comparisonCode);
    }
    if (!row.routeLine.empty()) uilayer::TextWrapped(row.routeLine);
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const float count = static_cast<float>(row.buttons.size());
    // Shares the row equally after taking off the gaps: 604 available, a spacing of 8 and two
    // buttons give (604 - 8) / 2 = 298 each. A row without buttons never uses the value.
    const float width = (ImGui::GetContentRegionAvail().x - spacing * (count - 1)) / count;
    for (size_t i = 0; i < row.buttons.size(); ++i) {
      if (i > 0) ImGui::SameLine();
      const sessionButton& button = row.buttons[i];
      if (uilayer::Button(button.id, button.label, button.enabled, {}, ImVec2(width, 0))) {
        pressed = button.press;
      }
    }
  }
  for (const recentRow& recent : c.recent) {
    if (above) ImGui::Separator();
    above = true;
    dot(recent.dot);
    uilayer::TextWrapped(recent.text);
  }
  // Called after both loops, and on a copy of the function, so the press may replace the rows
  // without pulling them from under the drawing.
  if (pressed) pressed();
}

// A dialog that appears or goes changes what the next frame shows, and the frame loop draws only
// for an event: a dialog raised by another task, with no pointer moving, would stay unseen.
void dialogs(desktopWindow& window, windowControls& c) {
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  bool again = false;
  for (size_t i = 0; i < c.dialogs.size(); ++i) {
    windowDialog& dialog = c.dialogs[i];
    // True for a dialog drawn for the first time, which asks for one more frame through the wake
    // at the end; later frames do not keep the loop running.
    again = again || !dialog.drawn;
    dialog.drawn = true;
    const std::string prefix = "dialog:" + dialog.id;
    ImGui::SetNextWindowPos(ImVec2(display.x / 2, display.y / 2), ImGuiCond_Always,
                            ImVec2(0.5f, 0.5f));
    // Takes 85% of the display's width, 527 of 620; a height of 0 lets ImGui fit the content.
    ImGui::SetNextWindowSize(ImVec2(display.x * 0.85f, 0), ImGuiCond_Always);
    // Only the newest stays in front: focusing each in turn would drop a press under way.
    if (i + 1 == c.dialogs.size()) ImGui::SetNextWindowFocus();
    // ImGui derives the window's identity from the part starting at "###". Two dialogs titled
    // "Sicherheitscode" thus remain separate windows, as "###dialog1" and "###dialog2".
    const std::string title = dialog.title + "###dialog" + std::to_string(dialog.serial);
    ImGui::Begin(
        title.c_str(), nullptr,
        ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove);
    uilayer::Record(prefix, dialog.title, true);
    if (!dialog.heading.empty()) uilayer::TextIn(uilayer::fonts().bold, dialog.heading);
    if (!dialog.code.empty()) centred(uilayer::fonts().mono, dialog.code);
    uilayer::TextWrapped(dialog.text);
    if (!dialog.choices.empty()) {
      // A selection that is not negative must be a valid index into choices, since only the sign
      // is checked here.
      const char* shown = dialog.selected >= 0
                              ? dialog.choices[static_cast<size_t>(dialog.selected)].c_str()
                              : dialog.placeholder.c_str();
      uilayer::Text(shown);
      for (size_t k = 0; k < dialog.choices.size(); ++k) {
        // Keys count from 1 and selected from 0, so "choice:2" stores 1. A click only moves the
        // selection; the caller hears of it on confirm.
        const std::string key = prefix + ":choice:" + std::to_string(k + 1);
        const bool selected = static_cast<int>(k) == dialog.selected;
        if (ImGui::Selectable(uilayer::Key(dialog.choices[k], key).c_str(), selected)) {
          dialog.selected = static_cast<int>(k);
        }
        uilayer::Record(key, dialog.choices[k], true, {}, selected);
      }
    }
    std::optional<bool> answer;
    if (!dialog.confirm.empty()) {
      if (uilayer::Button(prefix + ":confirm", dialog.confirm)) answer = true;
      ImGui::SameLine();
    }
    if (uilayer::Button(prefix + ":dismiss", dialog.dismiss)) answer = false;
    // Ends the ImGui window before any answer is handled, so Begin and End stay paired when the
    // loop is left early.
    ImGui::End();
    if (answer) {
      // This erases the entry that `dialog` refers to and may change the list further, hence the
      // break. Dialogs after it are skipped in this frame, and the wake brings the next one.
      window.answerDialog(i, *answer, dialog.selected);
      again = true;
      break;
    }
  }
  if (again) window.queue().wake();
}

}  // namespace

const std::vector<ImWchar>& windowGlyphRanges() {
  // Static because the atlas keeps the pointer to the ranges until it is built. Entries are pairs
  // of first and last glyph, ended by a single 0; a fixed text with a character outside them needs
  // a new pair.
  static const std::vector<ImWchar> ranges = {
      0x0020, 0x00FF,  // Latin-1: umlauts, "ß", "·"
      0x2013, 0x2014,  // "–", "—"
      0x201C, 0x201E,  // "“", "”", "„"
      0x2026, 0x2026,  // "…"
      0x25CF, 0x25CF,  // "●"
      0,
  };
  return ranges;
}

base::Result<uilayer::Fonts> loadWindowFonts(ImFontAtlas& atlas, float scale) {
  const ImWchar* ranges = windowGlyphRanges().data();
  uilayer::Fonts f;
  f.regular = atlas.AddFontFromFileTTF(kRegularFont, 15.0f * scale, nullptr, ranges);
  f.bold = atlas.AddFontFromFileTTF(kBoldFont, 15.0f * scale, nullptr, ranges);
  f.large = atlas.AddFontFromFileTTF(kRegularFont, 18.0f * scale, nullptr, ranges);
  f.small = atlas.AddFontFromFileTTF(kRegularFont, 14.0f * scale, nullptr, ranges);
  f.mono = atlas.AddFontFromFileTTF(kMonoBoldFont, 17.0f * scale, nullptr, ranges);
  // Build runs only if all five fonts were added, and its failure gives the same error, so a
  // returned set is ready to draw with.
  if (f.regular == nullptr || f.bold == nullptr || f.large == nullptr || f.small == nullptr ||
      f.mono == nullptr || !atlas.Build()) {
    return base::Fail("the window's fonts could not be loaded");
  }
  return f;
}

void drawDesktopWindow(desktopWindow& window) {
  // A reference to the live controls, so what a press changes in one part is already seen by the
  // parts drawn after it.
  windowControls& c = window.controls();
  updateRow(window, c);
  ImGui::Separator();
  connectionForm(window, c);
  sessionCard(c);
  dialogs(window, c);
}

}  // namespace twlink
