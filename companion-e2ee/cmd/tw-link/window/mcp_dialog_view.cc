/*
 * Draws one frame of the MCP dialog from its controls and passes what was clicked back to the
 * dialog. Nothing is kept here between frames apart from ImGui's own popup state. Clicks are noted
 * in local variables while the widgets are drawn and acted on afterwards, because select, press,
 * refresh and the answer may change the controls being read. The confirmation comes last, so a
 * press that asks for one can show it in the same frame.
 */
#include "companion-e2ee/cmd/tw-link/window/mcp_dialog_view.h"

#include <imgui.h>

#include <string>

#include "base/uilayer/ui_layer.h"

namespace twlink {

namespace {

// ImGui takes a popup's identity from "###" onward, so the title put before it can change without
// making it another popup.
constexpr char kConfirmPopup[] = "###mcp-confirm";

// An index below zero or past the labels shows the placeholder instead of reading out of range.
void choiceList(mcpDialog& dialog, mcpDialogControls& c) {
  const std::string shown = c.selected >= 0 && static_cast<size_t>(c.selected) < c.labels.size()
                                ? c.labels[static_cast<size_t>(c.selected)]
                                : std::string(kMCPPlaceholder);
  // A copy of the label, applied after the loop: selecting inside it could change `labels` while
  // they are being walked. Empty means nothing was chosen.
  std::string chosen;
  ImGui::BeginDisabled(!c.choiceEnabled);
  ImGui::SetNextItemWidth(-1);
  if (ImGui::BeginCombo(uilayer::Key("", "mcp:client").c_str(), shown.c_str())) {
    for (size_t i = 0; i < c.labels.size(); ++i) {
      const std::string key = "mcp:client:" + std::to_string(i + 1);
      const bool selected = static_cast<int>(i) == c.selected;
      if (ImGui::Selectable(uilayer::Key(c.labels[i], key).c_str(), selected)) chosen = c.labels[i];
      uilayer::Record(key, c.labels[i], true, {}, selected);
    }
    // Belongs to a `BeginCombo` that returned true, so it stays inside the branch.
    ImGui::EndCombo();
  }
  ImGui::EndDisabled();
  uilayer::Record("mcp:client", shown, c.choiceEnabled);
  if (!chosen.empty()) dialog.select(chosen);
}

void confirmation(mcpDialog& dialog, mcpDialogControls& c) {
  if (!c.confirmation) return;
  const std::string key = std::string(kMCPConfirmTitle) + kConfirmPopup;
  // The popup follows `c.confirmation`: as long as that is set, a popup that is not open is opened
  // again.
  if (!ImGui::IsPopupOpen(key.c_str())) ImGui::OpenPopup(key.c_str());
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(display.x / 2, display.y / 2), ImGuiCond_Always,
                          ImVec2(0.5f, 0.5f));
  // Height 0 lets ImGui fit the text. On a display 680 wide the popup is 578 wide, centred by the
  // 0.5 pivot above.
  ImGui::SetNextWindowSize(ImVec2(display.x * 0.85f, 0), ImGuiCond_Always);
  if (!ImGui::BeginPopupModal(key.c_str(), nullptr,
                              ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove)) {
    return;
  }
  uilayer::Record("mcp:confirm-dialog", kMCPConfirmTitle, true);
  uilayer::log().addText(kMCPConfirmTitle);
  uilayer::TextWrapped(c.confirmation->summary);
  std::optional<bool> answer;
  if (uilayer::Button("mcp:confirm", c.confirmation->confirm)) answer = true;
  ImGui::SameLine();
  if (uilayer::Button("mcp:dismiss", c.confirmation->dismiss)) answer = false;
  // Has to come before `EndPopup`, as it closes the popup being drawn. The answer itself waits
  // until after it, since answering may clear the confirmation whose texts are drawn here.
  if (answer) ImGui::CloseCurrentPopup();
  ImGui::EndPopup();
  if (answer) dialog.answerConfirmation(*answer);
}

}  // namespace

void drawMCPDialog(mcpDialog& dialog) {
  mcpDialogControls& c = dialog.controls();
  uilayer::TextWrapped(kMCPDialogIntro);
  ImGui::Spacing();
  choiceList(dialog, c);
  uilayer::TextWrapped(c.status);
  uilayer::Record("mcp:status", c.status, true);
  ImGui::Spacing();
  // A press acts after the row is drawn, so the row reads one state throughout.
  std::string pressed;
  if (uilayer::Button("mcp:register", kMCPRegister, c.registerEnabled)) pressed = "register";
  ImGui::SameLine();
  if (uilayer::Button("mcp:remove", kMCPRemove, c.removeEnabled)) pressed = "remove";
  ImGui::SameLine();
  const bool refresh = uilayer::Button("mcp:refresh", kMCPRefresh);
  ImGui::Spacing();
  uilayer::TextWrapped(c.result);
  uilayer::Record("mcp:result", c.result, true);
  ImGui::Separator();
  uilayer::TextWrapped(kMCPDialogNote);
  // A press runs before a refresh noted in the same frame.
  if (!pressed.empty()) dialog.press(pressed);
  if (refresh) dialog.refresh();
  confirmation(dialog, c);
}

}  // namespace twlink
