#ifndef BASE_UILAYER_UI_LAYER_H_
#define BASE_UILAYER_UI_LAYER_H_

#include <imgui.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace uilayer {

// The widgets of the programs' Dear ImGui windows (the file explorer, the link program's desktop
// window). Every control carries an identifier (the fixed ones of the screens, or one made from
// its label) and leaves a note of itself in the frame log: its place, label, tooltip and whether
// it took input. The log is how a window finds its controls again (and how tests drive them); the
// views draw only through these functions.
struct Item {
  std::string id;
  std::string label;
  std::string tooltip;
  ImVec2 min;
  ImVec2 max;
  bool enabled = true;
  // Check boxes and selectable rows: their shown state.
  std::optional<bool> checked;
  // Text fields: their text.
  std::string text;
};

class FrameLog {
 public:
  void clear();
  void add(Item item) { items_.push_back(std::move(item)); }
  void addText(std::string_view text) { texts_.emplace_back(text); }
  // Sets the text of the item added last.
  void lastText(std::string_view text) {
    if (!items_.empty()) items_.back().text = std::string(text);
  }
  const Item* find(std::string_view id) const;
  // The first item whose label is `label`.
  const Item* findLabel(std::string_view label) const;
  bool hasText(std::string_view text) const;
  // Texts drawn in this frame, in drawing order (labels and tooltips included).
  const std::vector<std::string>& texts() const { return texts_; }
  const std::vector<Item>& items() const { return items_; }

 private:
  std::vector<Item> items_;
  std::vector<std::string> texts_;
};

// The log of the frame being drawn; the window clears it at each new frame.
FrameLog& log();

// The fonts of the views; set up by the window that draws them. Absent fonts fall back to
// ImGui's current one.
struct Fonts {
  ImFont* regular = nullptr;
  ImFont* bold = nullptr;
  ImFont* large = nullptr;  // headings, bold
  ImFont* small = nullptr;
  ImFont* mono = nullptr;  // codes the person compares, bold
};
Fonts& fonts();

// ImGui's identity for a control: the label shown, the identifier kept.
std::string Key(std::string_view label, std::string_view id);

void Text(std::string_view text);
void TextColored(ImU32 color, std::string_view text);
// One line, cut with an ellipsis to `width`.
void TextEllipsis(std::string_view text, float width, std::optional<ImU32> color = std::nullopt);
void TextWrapped(std::string_view text);
void TextIn(ImFont* font, std::string_view text, std::optional<ImU32> color = std::nullopt);
// Selectable text: a read-only field that allows marking and copying.
void SelectableText(std::string_view id, std::string_view text, float width = 0);

// A button; false whenever it is disabled.
bool Button(std::string_view id, std::string_view label, bool enabled = true,
            std::string_view tooltip = {}, ImVec2 size = ImVec2(0, 0));
// A button drawn in `fill` with `textColor` content.
bool FilledButton(std::string_view id, std::string_view label, bool enabled, ImU32 fill,
                  ImU32 textColor, ImVec2 size = ImVec2(0, 0), std::string_view tooltip = {});
bool Checkbox(std::string_view id, std::string_view label, bool* value, bool enabled = true,
              std::string_view tooltip = {});
// Three states: no value shows as mixed. True when clicked.
bool TriStateCheckbox(std::string_view id, std::optional<bool> value, bool enabled,
                      std::string_view tooltip);
// A one-line text field; true when its text changed.
bool InputText(std::string_view id, std::string_view label, std::string* text,
               std::string_view hint = {}, bool enabled = true, float width = 0,
               ImGuiInputTextFlags flags = 0, size_t maxLength = 0);
// Records the last ImGui item under `id`.
void Record(std::string_view id, std::string_view label, bool enabled,
            std::string_view tooltip = {}, std::optional<bool> checked = std::nullopt);
// Records a region that is no ImGui item (a child window).
void RecordRect(std::string_view id, ImVec2 min, ImVec2 max);
// A tooltip on the last item, while hovered.
void Tooltip(std::string_view text);

inline ImU32 Rgb(unsigned rgb, unsigned alpha = 255) {
  return IM_COL32((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF, alpha);
}

}  // namespace uilayer

#endif  // BASE_UILAYER_UI_LAYER_H_
