/*
 * Wraps ImGui widgets so that each one drawn also leaves its text or an item in one shared log. A
 * control is drawn under a key made from its label and id, then Record reads the rectangle of
 * ImGui's last item, and only then may a tooltip follow. That order matters, because another
 * widget in between would give the item the wrong place. Disabled controls are drawn and logged
 * too, but report no press or change.
 */
#include "base/uilayer/ui_layer.h"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>

namespace uilayer {
namespace {

// The length of the longest prefix of whole UTF-8 characters that fits `width` together with
// the ellipsis.
std::string Fit(std::string_view text, float width) {
  if (ImGui::CalcTextSize(text.data(), text.data() + text.size()).x <= width) {
    return std::string(text);
  }
  const float ellipsis = ImGui::CalcTextSize("…").x;
  size_t keep = 0;
  for (size_t i = 0; i < text.size();) {
    // Steps over continuation bytes (10xxxxxx) so that a character is kept whole: for "é", bytes
    // C3 A9, `next` goes from 1 to 2.
    size_t next = i + 1;
    while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    // The ellipsis counts towards the width. If not even the first character fits beside it,
    // `keep` stays 0 and the ellipsis is returned alone.
    if (ImGui::CalcTextSize(text.data(), text.data() + next).x + ellipsis > width) break;
    keep = next;
    i = next;
  }
  return std::string(text.substr(0, keep)) + "…";
}

}  // namespace

void FrameLog::clear() {
  items_.clear();
  texts_.clear();
}

// With duplicate ids the one drawn first wins. The pointer leads into the vector, so adding an
// item or clearing the log can invalidate it.
const Item* FrameLog::find(std::string_view id) const {
  for (const Item& item : items_) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

const Item* FrameLog::findLabel(std::string_view label) const {
  for (const Item& item : items_) {
    if (item.label == label) return &item;
  }
  return nullptr;
}

// Matches a whole logged text, not a part of one.
bool FrameLog::hasText(std::string_view text) const {
  return std::find(texts_.begin(), texts_.end(), text) != texts_.end();
}

FrameLog& log() {
  static FrameLog frame;
  return frame;
}

Fonts& fonts() {
  static Fonts set;
  return set;
}

// ImGui takes its identity from "###" onwards, so a label can change without the control losing
// its state. "Save" with id "s" gives "Save###s"; with an empty id it gives "Save###Save".
std::string Key(std::string_view label, std::string_view id) {
  std::string key(label);
  key += "###";
  key += id.empty() ? label : id;
  return key;
}

// Call it straight after the widget, since the rectangle is that of ImGui's last item. The tooltip
// is logged as text whether or not the pointer is over the item.
void Record(std::string_view id, std::string_view label, bool enabled, std::string_view tooltip,
            std::optional<bool> checked) {
  Item item;
  item.id = std::string(id);
  item.label = std::string(label);
  item.tooltip = std::string(tooltip);
  item.min = ImGui::GetItemRectMin();
  item.max = ImGui::GetItemRectMax();
  item.enabled = enabled;
  item.checked = checked;
  log().add(std::move(item));
  if (!label.empty()) log().addText(label);
  if (!tooltip.empty()) log().addText(tooltip);
}

void RecordRect(std::string_view id, ImVec2 min, ImVec2 max) {
  Item item;
  item.id = std::string(id);
  item.min = min;
  item.max = max;
  log().add(std::move(item));
}

void Tooltip(std::string_view text) {
  if (text.empty()) return;
  // Without this flag a disabled control would show no tooltip, as ImGui does not count it as
  // hovered.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    ImGui::BeginTooltip();
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::EndTooltip();
  }
}

void Text(std::string_view text) {
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  log().addText(text);
}

void TextColored(ImU32 color, std::string_view text) {
  ImGui::PushStyleColor(ImGuiCol_Text, color);
  Text(text);
  ImGui::PopStyleColor();
}

// The log gets the full text, so a search finds it even when the screen shows it cut. A negative
// width counts as 0.
void TextEllipsis(std::string_view text, float width, std::optional<ImU32> color) {
  log().addText(text);
  const std::string shown = Fit(text, std::max(0.0f, width));
  if (color) ImGui::PushStyleColor(ImGuiCol_Text, *color);
  ImGui::TextUnformatted(shown.c_str());
  if (color) ImGui::PopStyleColor();
}

void TextWrapped(std::string_view text) {
  // Position 0 makes ImGui wrap at the right edge of the window's content.
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  log().addText(text);
}

void TextIn(ImFont* font, std::string_view text, std::optional<ImU32> color) {
  if (font != nullptr) ImGui::PushFont(font);
  if (color) ImGui::PushStyleColor(ImGuiCol_Text, *color);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  if (color) ImGui::PopStyleColor();
  if (font != nullptr) ImGui::PopFont();
  log().addText(text);
}

void SelectableText(std::string_view id, std::string_view text, float width) {
  // A read-only field lets the person mark and copy the text; its buffer is a copy each frame.
  std::string copy(text);
  // A width of 0 or less takes all the space left on the line.
  const float w = width > 0 ? width : ImGui::GetContentRegionAvail().x;
  ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
  ImGui::SetNextItemWidth(w);
  ImGui::InputText(Key("", id).c_str(), &copy, ImGuiInputTextFlags_ReadOnly);
  ImGui::PopStyleColor();
  Record(id, "", true);
  log().addText(text);
}

bool Button(std::string_view id, std::string_view label, bool enabled, std::string_view tooltip,
            ImVec2 size) {
  ImGui::BeginDisabled(!enabled);
  const bool pressed = ImGui::Button(Key(label, id).c_str(), size);
  ImGui::EndDisabled();
  // Falls back to the label just as Key does, so the logged id agrees with ImGui's.
  Record(id.empty() ? label : id, label, enabled, tooltip);
  Tooltip(tooltip);
  return pressed && enabled;
}

bool FilledButton(std::string_view id, std::string_view label, bool enabled, ImU32 fill,
                  ImU32 textColor, ImVec2 size, std::string_view tooltip) {
  // One colour for all three states keeps the fill from changing under the pointer. The pop below
  // must match these four pushes.
  ImGui::PushStyleColor(ImGuiCol_Button, fill);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, fill);
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, fill);
  ImGui::PushStyleColor(ImGuiCol_Text, textColor);
  const bool pressed = Button(id, label, enabled, tooltip, size);
  ImGui::PopStyleColor(4);
  return pressed;
}

bool Checkbox(std::string_view id, std::string_view label, bool* value, bool enabled,
              std::string_view tooltip) {
  ImGui::BeginDisabled(!enabled);
  const bool changed = ImGui::Checkbox(Key(label, id).c_str(), value);
  ImGui::EndDisabled();
  // ImGui has already flipped `*value` on a click, so the log holds the new state in the same
  // frame.
  Record(id.empty() ? label : id, label, enabled, tooltip, *value);
  Tooltip(tooltip);
  return changed && enabled;
}

// ImGui flips only the local copy, so the caller chooses the next state after a click. The log
// keeps the value passed in, with none standing for mixed.
bool TriStateCheckbox(std::string_view id, std::optional<bool> value, bool enabled,
                      std::string_view tooltip) {
  bool shown = value.value_or(false);
  ImGui::BeginDisabled(!enabled);
  if (!value) ImGui::PushItemFlag(ImGuiItemFlags_MixedValue, true);
  const bool changed = ImGui::Checkbox(Key("", id).c_str(), &shown);
  // Popped before EndDisabled because both use ImGui's item flag stack and must nest.
  if (!value) ImGui::PopItemFlag();
  ImGui::EndDisabled();
  Record(id, "", enabled, tooltip, value);
  Tooltip(tooltip);
  return changed && enabled;
}

// The label is only logged, not drawn, and the hint goes in as the item's tooltip. `maxLength`
// counts bytes, and 0 means no limit.
bool InputText(std::string_view id, std::string_view label, std::string* text,
               std::string_view hint, bool enabled, float width, ImGuiInputTextFlags flags,
               size_t maxLength) {
  ImGui::BeginDisabled(!enabled);
  if (width > 0) ImGui::SetNextItemWidth(width);
  const std::string key = Key("", id);
  const std::string hintText(hint);
  bool changed = hint.empty()
                     ? ImGui::InputText(key.c_str(), text, flags)
                     : ImGui::InputTextWithHint(key.c_str(), hintText.c_str(), text, flags);
  ImGui::EndDisabled();
  if (maxLength > 0 && text->size() > maxLength) {
    // Cut at a character boundary.
    size_t cut = maxLength;
    while (cut > 0 && (static_cast<unsigned char>((*text)[cut]) & 0xC0) == 0x80) --cut;
    // With a limit of 4, "abcé" has 5 bytes and byte 4 is the second half of "é", so the cut moves
    // back to 3 and leaves "abc".
    text->resize(cut);
  }
  Record(id, label, enabled, hint);
  // Follows Record directly, as it writes to the item added last, and comes after the cut so that
  // the log has the final text.
  log().lastText(*text);
  if (!hint.empty()) log().addText(hint);
  return changed && enabled;
}

}  // namespace uilayer
