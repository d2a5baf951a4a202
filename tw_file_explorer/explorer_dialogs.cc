/*
 * Implements the explorer's dialogs and the German texts that stand for the service's words. ImGui
 * redraws everything each frame, so entered text, ticks and choices live in the dialog objects
 * between calls of drawFrame(). That method draws one frame and returns true in the frame in which
 * the dialog should close; dialogs that give an answer store it just before. Checks of the input
 * sit in methods apart from the drawing, such as acceptedWormholeCode() and confirm(), and both
 * the buttons and the results rely on them.
 */
#include "tw_file_explorer/explorer_dialogs.h"

#include <imgui_stdlib.h>

#include <algorithm>
#include <cctype>

#include "base/uilayer/ui_layer.h"
#include "tw_file_explorer/explorer_theme.h"
#include "tw_file_explorer/pane_model.h"

namespace tw_file_explorer {
namespace {

std::string Trim(std::string_view s) {
  // std::isspace is undefined for negative values, and the bytes of an umlaut in UTF-8 are
  // negative where char is signed; hence the cast.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string LowerAscii(std::string s) {
  for (char& c : s) {
    // Changes only A to Z, so the bytes of multi-byte UTF-8 characters pass through intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

// Kinds without a title of their own count as a failed transfer, matching the branch for unknown
// kinds in drawFrame().
std::string decisionTitle(std::string_view kind) {
  if (kind == "conflict") return "Datei existiert bereits";
  if (kind == "name") return "Dateiname anpassen";
  if (kind == "verifier") return "Wormhole-Sicherheitsprüfung";
  return "Datei konnte nicht übertragen werden";
}

std::string decisionErrorText(std::string_view reason) {
  if (reason == "locked") return "Die Datei wird gerade von einem anderen Programm gesperrt.";
  if (reason == "permission") {
    return "Für diese Datei oder diesen Zielordner fehlen die Zugriffsrechte.";
  }
  if (reason == "space") return "Auf dem Zieldatenträger ist nicht genügend Platz.";
  if (reason == "unsupported_target_filesystem") {
    return "Dieses Zieldateisystem kann eine geprüfte Datei nicht sicher veröffentlichen, ohne "
           "möglicherweise eine andere Datei zu überschreiben. Wähle einen anderen Zielordner "
           "oder Datenträger.";
  }
  // Serves every reason not matched above, so an unfamiliar word from the service still gives a
  // readable sentence.
  return "Beim Lesen oder Schreiben ist ein Fehler aufgetreten.";
}

std::string choiceLabel(std::string_view word) {
  if (word == "verify") return "Prüfcodes stimmen überein";
  if (word == "replace") return "Ersetzen";
  if (word == "keepBoth") return "Beide behalten";
  if (word == "cancel") return "Abbrechen";
  if (word == "rename") return "Namen übernehmen";
  if (word == "skip") return "Überspringen";
  if (word == "retry") return "Wiederholen";
  // An unfamiliar choice shows its own word, so its button still has a label and can be pressed.
  return std::string(word);
}

TransferDecisionDialog::TransferDecisionDialog(fileapi::Question question)
    : question_(std::move(question)) {}

std::string TransferDecisionDialog::title() const { return decisionTitle(question_.kind); }

// Fills the name with the suggestion on first use and returns a reference that the text field
// edits in place. An unset name therefore differs from one the user emptied: answer() sends the
// suggestion for the first and an empty string for the second.
std::string& TransferDecisionDialog::nameText() {
  if (!name) name = question_.suggested;
  return *name;
}

namespace {

// The decision as the dialog gives it. The service reads it as fileapi::Decision; the dialog
// writes every member, an empty name and a false "forAll" included, as it always has.
struct DecisionGiven {
  std::string action;
  std::string name;
  bool for_all = false;
  // Binds each field to its key in the JSON, for example for_all to "forAll"; renaming a field
  // leaves the key as it is.
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("action", &DecisionGiven::action),
      jsonrecord::Member("forAll", &DecisionGiven::for_all),
      jsonrecord::Member("name", &DecisionGiven::name),
  };
};

}  // namespace

// Builds the JSON for the pressed button. Its action is the service's own word, such as
// "keepBoth", not the German label.
jsonrecord::Raw TransferDecisionDialog::answer(const std::string& action) const {
  const bool verifier = question_.kind == "verifier";
  return jsonOf(DecisionGiven{.action = action,
                              .name = name ? *name : question_.suggested,
                              .for_all = verifier ? false : forAll});
}

bool TransferDecisionDialog::drawFrame() {
  const std::string& kind = question_.kind;
  uilayer::SelectableText("decision-name", question_.name);
  // For a verifier the reason is shown as it came; for kinds without a branch of their own it is a
  // keyword that decisionErrorText() turns into a sentence.
  if (kind == "verifier") uilayer::TextWrapped(question_.reason);
  if (kind == "name") {
    uilayer::Text("Name am Ziel");
    uilayer::InputText("decision-target-name", "Name am Ziel", &nameText(), {}, true, -1);
  }
  const bool known = kind == "conflict" || kind == "name" || kind == "verifier";
  if (!known) {
    uilayer::TextWrapped(decisionErrorText(question_.reason));
    // In this branch the suggestion is not a file name but extra detail about the error, and the
    // line is left out when there is none.
    if (!question_.suggested.empty()) {
      const std::string& detail = question_.suggested;
      uilayer::Text("Details: ");
      ImGui::SameLine(0, 0);
      uilayer::SelectableText("decision-details", detail);
      // The line is drawn as two widgets, but the log receives it as one text.
      uilayer::log().addText("Details: " + detail);
    }
    uilayer::TextWrapped(
        "Du kannst diesen Eintrag wiederholen oder überspringen; andere Einträge können "
        "weiterlaufen.");
  }
  if (kind != "verifier") {
    uilayer::Checkbox("decision-for-all",
                      "Für alle gleichartigen Fälle dieser Übertragung übernehmen", &forAll);
  }
  ImGui::Spacing();
  bool first = true;
  for (const std::string& word : question_.choices) {
    // SameLine continues the line of the previous item, so it is skipped before the first button,
    // which has to start a new row.
    if (!first) ImGui::SameLine();
    first = false;
    // The widget id and the answer use the service's word, and only the label is translated. The
    // question's own list decides which buttons exist and in what order.
    if (uilayer::Button("decision-" + word, choiceLabel(word))) {
      result_ = answer(word);
      return true;
    }
  }
  return false;
}

std::string wormholeTitle(std::string_view side, bool send) {
  return std::string("Wormhole ") + (send ? "senden" : "empfangen") + " · " +
         (side == "remote" ? "Remote" : "Lokal");
}

// Accepts a number followed by two to ten words of the letters a to z, each led by a hyphen, and
// returns it trimmed and in lower case. " 7-Guitarist-Revenge " becomes "7-guitarist-revenge": one
// digit is read, then two words. "7-guitarist" has too few words and is refused.
std::optional<std::string> acceptedWormholeCode(std::string_view input) {
  const std::string code = LowerAscii(Trim(input));
  size_t i = 0;
  while (i < code.size() && code[i] >= '0' && code[i] <= '9') ++i;
  if (i == 0) return std::nullopt;
  int words = 0;
  while (i < code.size()) {
    // After the number or a word only a hyphen may follow, so "7-ab3-c" stops at the 3 and is
    // refused.
    if (code[i] != '-') return std::nullopt;
    ++i;
    const size_t start = i;
    while (i < code.size() && code[i] >= 'a' && code[i] <= 'z') ++i;
    // Refuses an empty word, as in "7--revenge" or after a trailing hyphen.
    if (i == start) return std::nullopt;
    ++words;
  }
  if (words < 2 || words > 10) return std::nullopt;
  return code;
}

WormholeStartDialog::WormholeStartDialog(std::string side, std::string directory, bool send,
                                         size_t count)
    : side_(std::move(side)), directory_(std::move(directory)), send_(send), count_(count) {}

bool WormholeStartDialog::startEnabled() const {
  // Sending needs no code from the user; receiving waits until the typed text is a complete code.
  return send_ || acceptedWormholeCode(code).has_value();
}

fileapi::wormholeRequest WormholeStartDialog::startResult() const {
  fileapi::wormholeRequest out{.verify = verify};
  // Sets the code only when receiving. The fallback to an empty string is not reached through the
  // button, which is enabled only for an accepted code.
  if (!send_) out.code = acceptedWormholeCode(code).value_or("");
  return out;
}

bool WormholeStartDialog::drawFrame() {
  if (send_) {
    uilayer::TextWrapped(
        std::to_string(count_) +
        " ausgewählte Dateien/Ordner werden an die Person mit deinem Code übertragen. "
        "Bei Mehrfachauswahl entsteht der Ordner „Tarnwick-Auswahl“.");
  } else {
    uilayer::Text("Empfangsordner:");
    uilayer::SelectableText("wormhole-directory", directory_);
    ImGui::Dummy(ImVec2(0, 14));
    uilayer::Text("Wormhole-Code");
    // Focus is requested only in the first frame that draws the field; asking in every frame would
    // keep pulling it back from the other controls.
    if (focus_) {
      ImGui::SetKeyboardFocusHere();
      focus_ = false;
    }
    uilayer::InputText("wormhole-code", "Wormhole-Code", &code, "Nummer-Wort-Wort-Wort", true, -1);
  }
  ImGui::Dummy(ImVec2(0, 12));
  uilayer::Checkbox("wormhole-verify", "Sicherheitsprüfcode vor der Datenübertragung vergleichen",
                    &verify);
  // A checkbox is as wide as a frame is high, so this indent lines the hint up with the checkbox's
  // label. The Unindent below must use the same width, or the controls after it would shift.
  ImGui::Indent(ImGui::GetFrameHeight() + ImGui::GetStyle().ItemInnerSpacing.x);
  ImGui::PushStyleColor(ImGuiCol_Text, uilayer::Rgb(currentTheme().muted));
  uilayer::TextWrapped(
      "Für vertrauliche Daten empfohlen. Die Gegenstelle muss diese Prüfung ebenfalls "
      "aktivieren.");
  ImGui::PopStyleColor();
  ImGui::Unindent(ImGui::GetFrameHeight() + ImGui::GetStyle().ItemInnerSpacing.x);
  ImGui::Spacing();
  if (uilayer::Button("wormhole-cancel", "Abbrechen")) {
    // Leaves no result, which distinguishes cancelling from starting.
    result_.reset();
    return true;
  }
  ImGui::SameLine();
  if (uilayer::FilledButton("wormhole-start", send_ ? "Senden" : "Empfangen", startEnabled(),
                            uilayer::Rgb(currentTheme().primaryButton),
                            uilayer::Rgb(currentTheme().primaryContent))) {
    result_ = startResult();
    return true;
  }
  return false;
}

NativeMountDialog::NativeMountDialog(std::vector<fileapi::Share> shares, std::string name,
                                     WebDAVMountMode mode)
    : displayName(std::move(name)), shares_(std::move(shares)), mode_(mode) {
  // Preselects the first share, so a choice exists before the user touches the list; with no
  // shares shareId keeps its initial value.
  if (!shares_.empty()) shareId = shares_.front().id;
}

bool NativeMountDialog::confirmEnabled() const {
  // Read-only mounting needs no consent; write access needs the box ticked.
  return mode_ == WebDAVMountMode::readOnly || consent;
}

// Builds the request, or returns nothing when consent is lacking or the name is blank. The name is
// sent trimmed, so "  Docs " becomes "Docs".
std::optional<fileapi::MountArgs> NativeMountDialog::confirm() const {
  const std::string trimmed = Trim(displayName);
  if (!confirmEnabled() || trimmed.empty()) return std::nullopt;
  const bool rw = mode_ == WebDAVMountMode::readWrite;
  // In read-only mode confirmed is sent as false even if consent was set, since that mode never
  // shows the box.
  return fileapi::MountArgs{.share = shareId,
                            .name = trimmed,
                            .mode = rw ? "rw" : "ro",
                            .confirmed = rw ? consent : false};
}

bool NativeMountDialog::drawFrame() {
  const bool rw = mode_ == WebDAVMountMode::readWrite;
  uilayer::TextWrapped(
      rw ? "Finder, Linux-Dateimanager und andere Programme können Dateien auf dem Remote-Rechner "
           "anlegen, überschreiben, umbenennen und löschen. Diese Änderungen wirken auf die "
           "Originaldaten und können nicht einfach rückgängig gemacht werden. Es wird "
           "ausschließlich die bereits autorisierte Schreibfreigabe verwendet."
         : "Die ausgewählte, am Remote-Rechner autorisierte Freigabe wird schreibgeschützt im "
           "Finder beziehungsweise Linux-Dateimanager geöffnet. Es werden keine zusätzlichen "
           "Bereiche freigegeben.");
  ImGui::Spacing();
  const std::string caution =
      "Laborhinweis: Der native Mac-WebDAV-Client hat bei großen oder langsamen Lesevorgängen "
      "vereinzelt Fehler und fehlerhafte Kopien gezeigt – auch ohne Fehlermeldung. Verwende "
      "vorerst nur entbehrliche Testdateien und prüfe wichtige Kopien unabhängig.";
  ImGui::PushStyleColor(ImGuiCol_Text, uilayer::Rgb(currentTheme().error));
  ImGui::BeginGroup();
  uilayer::TextWrapped(caution);
  ImGui::EndGroup();
  ImGui::PopStyleColor();
  // Records the caution under an id of its own, apart from the widget that draws it.
  uilayer::Record("webdav-mac-read-caution", caution, true);
  if (rw) {
    uilayer::Checkbox("webdav-write-consent", "Ich möchte diese Freigabe schreibend einbinden.",
                      &consent);
  }
  ImGui::Spacing();
  // With exactly one share there is nothing to choose, so its name appears in a read-only field.
  // Zero shares also take the other branch, which then shows an empty list.
  if (shares_.size() == 1) {
    uilayer::Text("Freigegebener Bereich");
    // A copy, because InputText takes a pointer to a string it could modify.
    std::string shown = shares_.front().name;
    uilayer::InputText("webdav-single-share", "Freigegebener Bereich", &shown, {}, true, -1,
                       ImGuiInputTextFlags_ReadOnly);
  } else {
    // The list keeps the selected id, so the name to display is looked up in every frame; it stays
    // empty when no share matches.
    std::string current;
    for (const auto& s : shares_) {
      if (s.id == shareId) current = s.name;
    }
    ImGui::SetNextItemWidth(-1);
    if (ImGui::BeginCombo(uilayer::Key("", "webdav-share").c_str(), current.c_str())) {
      for (size_t i = 0; i < shares_.size(); ++i) {
        const std::string& id = shares_[i].id;
        const std::string& name = shares_[i].name;
        // The index keeps the widget ids of the entries apart, even when two shares have the same
        // name.
        ImGui::PushID(static_cast<int>(i));
        if (ImGui::Selectable(uilayer::Key(name, "webdav-share-" + std::to_string(i)).c_str(),
                              id == shareId)) {
          // A choice without a value is ignored.
          if (!id.empty()) shareId = id;
        }
        uilayer::Record("webdav-share-" + std::to_string(i), name, true, {}, id == shareId);
        ImGui::PopID();
      }
      // ImGui wants EndCombo only when BeginCombo returned true, so it belongs inside this branch.
      ImGui::EndCombo();
    }
    uilayer::Record("webdav-share", current, true);
  }
  uilayer::Text("Anzeigename");
  uilayer::InputText("webdav-name", "Anzeigename", &displayName, {}, true, -1);
  ImGui::Spacing();
  if (uilayer::Button("webdav-cancel-mount", "Abbrechen")) {
    result_.reset();
    return true;
  }
  ImGui::SameLine();
  if (uilayer::FilledButton("webdav-confirm-mount",
                            rw ? "Schreibend einbinden" : "Schreibgeschützt einbinden",
                            confirmEnabled(), uilayer::Rgb(currentTheme().primaryButton),
                            uilayer::Rgb(currentTheme().primaryContent))) {
    // The button does not look at the name, so a click with a blank one gets no request here and
    // the dialog stays open.
    if (auto answer = confirm()) {
      result_ = std::move(answer);
      return true;
    }
  }
  return false;
}

bool TrashDialog::drawFrame() {
  uilayer::TextWrapped(c_.line);
  for (const std::string& p : c_.paths) {
    // At most two lines per path.
    const float w = ImGui::GetContentRegionAvail().x;
    // Measures the path as it would wrap at the width available in this frame, so the outcome
    // follows a resized window.
    const ImVec2 size = ImGui::CalcTextSize(p.c_str(), nullptr, false, w);
    // Two lines measure about 2.0 line heights and three about 3.0; the limit of 2.5 tells them
    // apart without depending on rounding.
    if (size.y > 2.5f * ImGui::GetTextLineHeight()) {
      // A budget of twice the width stands for the two lines that a longer path may take.
      uilayer::TextEllipsis(p, 2 * w);
    } else {
      uilayer::TextWrapped(p);
    }
  }
  if (!c_.more.empty()) uilayer::Text(c_.more);
  ImGui::PushStyleColor(ImGuiCol_Text, uilayer::Rgb(currentTheme().muted));
  uilayer::TextWrapped(c_.notice);
  ImGui::PopStyleColor();
  ImGui::Spacing();
  if (uilayer::Button("trash-cancel", c_.cancel)) {
    // Written on both ways out, so the flag always reflects the button that closed the dialog.
    confirmed_ = false;
    return true;
  }
  ImGui::SameLine();
  if (uilayer::FilledButton("trash-confirm", c_.confirm, true,
                            uilayer::Rgb(currentTheme().primaryButton),
                            uilayer::Rgb(currentTheme().primaryContent))) {
    confirmed_ = true;
    return true;
  }
  return false;
}

std::string WormholeDetailsDialog::title() const {
  return std::string("Wormhole · ") + (job_.side == "remote" ? "Remote" : "Lokal");
}

// Shows the code and the verifier of a job and gives no answer of its own; the return value only
// says that it was closed.
bool WormholeDetailsDialog::drawFrame() {
  uilayer::TextColored(uilayer::Rgb(currentTheme().muted), "Übertragungscode");
  // A missing code and an empty one are treated alike, and both show the notice that none is
  // available yet.
  const std::string code = job_.code.value_or("");
  if (code.empty()) {
    uilayer::Text("Noch kein Sendecode verfügbar.");
  } else {
    // Uses the current font when no large one is loaded, so something is pushed in either case and
    // PopFont below stays balanced.
    ImGui::PushFont(uilayer::fonts().large != nullptr ? uilayer::fonts().large : ImGui::GetFont());
    uilayer::SelectableText("wormhole-details-code", code);
    ImGui::PopFont();
  }
  uilayer::TextColored(uilayer::Rgb(currentTheme().muted), "Sicherheitsprüfcode");
  // Handled separately from the code, because the code can exist while the verifier is still
  // absent.
  const std::string verifier = job_.verifier.value_or("");
  if (verifier.empty()) {
    uilayer::Text("Verfügbar, sobald die Gegenstelle verbunden ist.");
  } else {
    uilayer::SelectableText("wormhole-details-verifier", verifier);
  }
  ImGui::Spacing();
  uilayer::TextWrapped(
      "Ein Prüfcode schützt zusätzlich nur, wenn er vor der Datenübertragung über einen "
      "unabhängigen, vertrauenswürdigen Weg verglichen wird. Diese Prüfung beim Start "
      "aktivieren.");
  return uilayer::Button("wormhole-details-close", "Schließen");
}

}  // namespace tw_file_explorer
