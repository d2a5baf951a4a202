/*
 * Draws one side of a file explorer with Dear ImGui, rebuilt on each frame by draw: heading with
 * search field, path bar, folder tree beside a file table, status line, then popups. Selection,
 * sorting, column widths and path live in the PaneModel that the inputs point to, while the pane
 * itself keeps widget state such as typed text, the tree, its scroll animation and popups waiting
 * to open. A user action either changes the model and reports it through onChanged, or leaves
 * through one of the other callbacks. The table merely sets flags for its menus, so the body has
 * to run before the menu step for a menu to appear in the same frame. Widget ids and recorded
 * names carry the model's side, which keeps two panes apart.
 */
#include "tw_file_explorer/explorer_pane.h"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>

#include "base/uilayer/ui_layer.h"
#include "tw_file_explorer/explorer_theme.h"
#include "tw_file_explorer/path_helpers.h"

namespace tw_file_explorer {
namespace {

constexpr float kSearchBlock = 225;
constexpr float kHeaderHeight = 36;
// Space before the name cell in header and rows alike. It holds the tick box at 4 and the icon
// from 34 to 56, so moving either past 65 would run into the name.
constexpr float kFirstCell = 65;
// Drag zone at a column's right end. It is part of the column's width, so a column 120 wide has a
// sort area of 104 and a handle of 16.
constexpr float kColumnHandle = 16;
constexpr float kSplitter = 8;

// Gives the fixed word used in widget ids and recorded names; the titles on screen come from
// columnTitle. Changing a word changes those ids. The empty string after the switch is reached by
// a value outside the enum.
std::string ColumnName(ExplorerSort c) {
  switch (c) {
    case ExplorerSort::name:
      return "name";
    case ExplorerSort::size:
      return "size";
    case ExplorerSort::modified:
      return "modified";
    case ExplorerSort::created:
      return "created";
    case ExplorerSort::type:
      return "type";
  }
  return "";
}

// The visible optional columns in their fixed order, whatever order the model holds them in.
std::vector<ExplorerSort> OptionalColumns(const PaneModel& m) {
  std::vector<ExplorerSort> out;
  for (ExplorerSort c : kAllColumns) {
    // The name column is left out because the table places it first itself and takes its width
    // from a different model call.
    if (c != ExplorerSort::name && m.columnVisible(c)) out.push_back(c);
  }
  return out;
}

std::string ModeName(WebDAVMountMode mode) {
  return mode == WebDAVMountMode::readOnly ? "Nur lesen" : "Lesen und schreiben";
}

// Reports a change to the model. The check matters because calling an empty std::function throws.
void Changed(const ExplorerPaneInputs& in) {
  if (in.onChanged) in.onChanged();
}

// Gives the text of one table cell. Directories show a dash in place of a size, and volumes a dash
// in place of either date; these cases are decided before any formatting is done.
std::string CellText(const EntryRecord& e, ExplorerSort c) {
  switch (c) {
    case ExplorerSort::size: {
      if (e.directory) return "—";
      return formatSize(static_cast<double>(e.size));
    }
    case ExplorerSort::modified:
    case ExplorerSort::created: {
      if (e.volume) return "—";
      return formatDate(c == ExplorerSort::modified ? e.modified : e.created);
    }
    case ExplorerSort::type:
      return fileType(e);
    case ExplorerSort::name:
      return e.name;
  }
  return "";
}

}  // namespace

// Creates no tree yet. The executor and the redraw callback are kept for body, which creates the
// tree once the pane is wide enough.
ExplorerPane::ExplorerPane(boost::asio::any_io_executor executor, std::function<void()> redraw)
    : executor_(std::move(executor)), redraw_(std::move(redraw)) {}

// The tree is told to stop before its pointer is dropped. There may be none, since a narrow pane
// has no tree.
ExplorerPane::~ExplorerPane() {
  if (tree_) tree_->dispose();
}

// Draws the whole pane into a child window of the given size. in.model must not be null, as it is
// dereferenced at once here and in the methods called below.
void ExplorerPane::draw(const ExplorerPaneInputs& in, ImVec2 size) {
  PaneModel& m = *in.model;
  // Both panes use popup names such as \"row-menu\"; the side on the id stack keeps those ids
  // distinct.
  ImGui::PushID(m.side.c_str());
  ImGui::BeginChild(uilayer::Key("", "pane-" + m.side).c_str(), size, true,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  const float width = ImGui::GetContentRegionAvail().x;
  heading(in, width);
  pathBar(in, width);
  // The status line's height is set aside first and the body takes the rest. With 400 left and a
  // status height of 30 the body gets 370; in a very low pane it still gets 60 and the status line
  // may be cut off.
  const float statusHeight = ImGui::GetFrameHeightWithSpacing() + 4;
  ImVec2 bodySize(width, std::max(60.0f, ImGui::GetContentRegionAvail().y - statusHeight));
  body(in, bodySize);
  statusLine(in, width);
  // Popup ids depend on the window and id stack in force. The menus are therefore opened and drawn
  // here at pane level, not inside the nested child windows where the clicks happen.
  menus(in);
  openFolderDialog(in);
  ImGui::EndChild();
  ImGui::PopID();
}

void ExplorerPane::heading(const ExplorerPaneInputs& in, float width) {
  PaneModel& m = *in.model;
  const ExplorerTheme& t = currentTheme();
  const ImVec2 start = ImGui::GetCursorPos();
  ImGui::BeginGroup();
  drawIcon(in.icon, 26, uilayer::Rgb(t.accent));
  ImGui::SameLine();
  ImGui::BeginGroup();
  uilayer::TextIn(uilayer::fonts().large, in.title);
  // The subtitle must end before the search block. At a width of 600 it gets 600 - 225 - 50 = 325,
  // and it never drops below 40.
  uilayer::TextEllipsis(in.subtitle, std::max(40.0f, width - kSearchBlock - 50),
                        uilayer::Rgb(t.muted));
  ImGui::EndGroup();
  ImGui::EndGroup();
  // The left block's lower edge is noted before the cursor jumps back up for the search block, and
  // is needed again at the end of the method.
  const float leftBottom = ImGui::GetCursorPosY();

  // The search block at the right.
  ImGui::SetCursorPos(ImVec2(start.x + std::max(0.0f, width - kSearchBlock), start.y));
  ImGui::BeginGroup();
  // The model's query is copied into the field when the generation changes, and on the first
  // frame, when no generation is stored. Copying it on each frame would overwrite what the user is
  // typing.
  if (!searchGeneration_ || *searchGeneration_ != m.searchGeneration) {
    searchGeneration_ = m.searchGeneration;
    searchText_ = m.query;
  }
  // The generation is part of the id because an active ImGui text field edits its own buffer. A
  // new id makes a new widget, so old text cannot linger after a reset.
  const std::string id = "search-" + m.side + "-" + std::to_string(m.searchGeneration);
  const ImVec2 fieldAt = ImGui::GetCursorScreenPos();
  const float fieldHeight = ImGui::GetFrameHeight();
  // The left padding of 26 keeps the text clear of the search icon, which covers 6 to 20 inside
  // the field.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(26, ImGui::GetStyle().FramePadding.y));
  if (uilayer::InputText(id, "", &searchText_, "Hier + Unterordner", !m.isVolumeOverview(),
                         kSearchBlock)) {
    if (in.onSearchChanged) in.onSearchChanged(searchText_);
  }
  // The close button lies inside the field and takes the clicks there.
  ImGui::SetItemAllowOverlap();
  ImGui::PopStyleVar();
  drawIconAt(ImGui::GetWindowDrawList(), Icon::search,
             ImVec2(fieldAt.x + 6, fieldAt.y + (fieldHeight - 14) / 2), 14, uilayer::Rgb(t.muted));
  // The cursor is saved because the cancel button is placed back inside the field; without
  // restoring it, the status text would start at the button.
  const ImVec2 after = ImGui::GetCursorScreenPos();
  if (m.searchJob) {
    // A square with a margin of 3 on each side. For a field 20 high, s is 14 and the button runs
    // from 208 to 222 in the 225 wide field.
    const float s = fieldHeight - 6;
    ImGui::SetCursorScreenPos(ImVec2(fieldAt.x + kSearchBlock - s - 3, fieldAt.y + 3));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
    if (uilayer::Button("cancel-search-" + m.side, "✕", true, "Suche abbrechen", ImVec2(s, s))) {
      if (in.onCancelSearch) in.onCancelSearch();
    }
    ImGui::PopStyleVar();
    ImGui::SetCursorScreenPos(after);
  }
  if (m.searchActive()) {
    // Falls back to the current font if no small one is loaded, so that the push and the pop stay
    // paired.
    ImGui::PushFont(uilayer::fonts().small != nullptr ? uilayer::fonts().small : ImGui::GetFont());
    uilayer::TextEllipsis(m.searchStatus, kSearchBlock, uilayer::Rgb(t.muted));
    ImGui::PopFont();
  }
  ImGui::EndGroup();
  // The next part starts below the taller of the two blocks; the search block grows by a line
  // while a search is active.
  ImGui::SetCursorPosY(std::max(leftBottom, ImGui::GetCursorPosY()) + 2);
}

// Draws the parent button, the path box and the refresh button in one row. Clicking the box opens
// the dialog that openFolderDialog draws later in the frame.
void ExplorerPane::pathBar(const ExplorerPaneInputs& in, float width) {
  PaneModel& m = *in.model;
  const float h = ImGui::GetFrameHeight();
  if (uilayer::Button("parent-" + m.side, "↑", !m.parent.empty(), "Übergeordneter Ordner",
                      ImVec2(h, h))) {
    if (in.onOpen) in.onOpen(m.parent);
  }
  ImGui::SameLine();
  // The volume overview is tested first, so it is not shown as unconnected even when its path is
  // empty.
  const std::string shown = m.isVolumeOverview() ? "Dieser PC"
                            : m.path.empty()     ? "Noch nicht verbunden"
                                                 : m.path;
  // What two square buttons and two gaps leave over: 400 wide with a height of 20 and spacing of 8
  // gives 400 - 40 - 16 = 344.
  const float boxWidth = std::max(60.0f, width - 2 * h - 2 * ImGui::GetStyle().ItemSpacing.x);
  const ImVec2 boxAt = ImGui::GetCursorScreenPos();
  ImGui::BeginDisabled(m.path.empty());
  // The button has no visible label; icon and shortened path are painted over it afterwards. The
  // click is kept in a variable because it is acted on after those have been drawn.
  const bool clicked =
      ImGui::Button(uilayer::Key("", "path-" + m.side).c_str(), ImVec2(boxWidth, h));
  ImGui::EndDisabled();
  uilayer::Record("path-" + m.side, shown, !m.path.empty());
  drawIconAt(ImGui::GetWindowDrawList(), Icon::folder, ImVec2(boxAt.x + 6, boxAt.y + (h - 14) / 2),
             14, uilayer::Rgb(currentTheme().folderIcon));
  ImGui::SetCursorScreenPos(ImVec2(boxAt.x + 26, boxAt.y + ImGui::GetStyle().FramePadding.y));
  uilayer::TextEllipsis(shown, boxWidth - 32);
  // Painting over the button moved the cursor, so it is set by hand to the spot after the box for
  // the refresh button.
  ImGui::SetCursorScreenPos(ImVec2(boxAt.x + boxWidth + ImGui::GetStyle().ItemSpacing.x, boxAt.y));
  if (clicked && !m.path.empty()) {
    openFolder_ = true;
    openFolderFocus_ = true;
    // The dialog starts from the current path, ready for editing. OpenPopup runs at the same id
    // level as the matching BeginPopupModal; elsewhere the dialog would not be found.
    openFolderText_ = m.path;
    ImGui::OpenPopup("Ordner öffnen");
  }
  if (uilayer::Button("refresh-" + m.side, "↻", !m.path.empty(), "Aktualisieren", ImVec2(h, h))) {
    if (in.onRefresh) in.onRefresh();
  }
}

// Splits the area between tree and table. At a width of 470 or less the tree is disposed of and
// the table gets everything; widening the pane later creates a new tree.
void ExplorerPane::body(const ExplorerPaneInputs& in, ImVec2 size) {
  PaneModel& m = *in.model;
  ImGui::BeginChild(uilayer::Key("", "body-" + m.side).c_str(), size, false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  if (size.x > 470) {
    const float treeWidth = static_cast<float>(m.treeWidthFor(size.x));
    // The inputs are gathered anew on each frame, so path, flags and revision reach an existing
    // tree through update without further notification.
    DirectoryTree::Inputs ti;
    // With no path yet, the root is derived from the home folder.
    ti.root = treeRootFor(m.path.empty() ? m.home : m.path, m.os, m.browserRoot);
    ti.home = m.home;
    ti.path = m.path;
    ti.revision = m.treeRevision;
    ti.includeHidden = m.includeHidden;
    ti.includeSystem = m.includeSystem;
    ti.loadFolders = in.loadFolders;
    ti.onOpen = in.onOpen;
    if (!tree_) {
      tree_ = DirectoryTree::create(executor_, std::move(ti), redraw_);
    } else {
      tree_->update(std::move(ti));
    }
    treeView(in, ImVec2(treeWidth, size.y));
    // No gap is allowed here or after the splitter, because the three widths must add up to
    // size.x: 800 with a tree of 240 leaves 800 - 240 - 8 = 552 for the table.
    ImGui::SameLine(0, 0);
    // The splitter between tree and table.
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::InvisibleButton(uilayer::Key("", "tree-resize-" + m.side).c_str(),
                           ImVec2(kSplitter, size.y));
    uilayer::Record("tree-resize-" + m.side, "", true);
    if (ImGui::IsItemHovered() || ImGui::IsItemActive()) {
      ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
    }
    // dragTree receives this frame's mouse movement, not the total since the press. treeWidth was
    // read earlier, so the new width shows on the next frame.
    if (ImGui::IsItemActive() && ImGui::GetIO().MouseDelta.x != 0) {
      m.dragTree(size.x, ImGui::GetIO().MouseDelta.x);
      Changed(in);
    }
    ImGui::GetWindowDrawList()->AddLine(ImVec2(at.x + kSplitter / 2, at.y + 4),
                                        ImVec2(at.x + kSplitter / 2, at.y + size.y - 4),
                                        uilayer::Rgb(currentTheme().outline));
    ImGui::SameLine(0, 0);
    table(in, ImVec2(size.x - treeWidth - kSplitter, size.y));
  } else {
    if (tree_) {
      tree_->dispose();
      tree_.reset();
    }
    table(in, size);
  }
  ImGui::EndChild();
}

// Draws the tree's rows, passes clicks to the tree and moves the scroll position while a reveal
// animation runs. body must have created tree_ first, as it is used without a check.
void ExplorerPane::treeView(const ExplorerPaneInputs& in, ImVec2 size) {
  PaneModel& m = *in.model;
  const ExplorerTheme& t = currentTheme();
  ImGui::BeginChild(uilayer::Key("", "tree-" + m.side).c_str(), size, false);
  uilayer::RecordRect("tree-" + m.side, ImGui::GetWindowPos(),
                      ImVec2(ImGui::GetWindowPos().x + size.x, ImGui::GetWindowPos().y + size.y));
  if (treeScroll_) {
    // A duration of zero or less counts as finished, which also avoids dividing by zero. The clamp
    // keeps a late frame from overshooting the target.
    const double progress =
        treeScroll_->duration <= 0
            ? 1.0
            : std::clamp((ImGui::GetTime() - treeScroll_->start) / treeScroll_->duration, 0.0, 1.0);
    // Ease-out: fast at first, settling at the target.
    const double eased = 1 - std::pow(1 - progress, 3);
    ImGui::SetScrollY(
        static_cast<float>(treeScroll_->from + (treeScroll_->to - treeScroll_->from) * eased));
    // While the animation is stored it sets the scroll position on each frame; dropping it at the
    // end gives scrolling back to the user.
    if (progress >= 1) treeScroll_.reset();
  }
  const auto rows = tree_->rows();
  for (const TreeRow& row : rows) {
    ImGui::PushID(row.path.c_str());
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float w = ImGui::GetContentRegionAvail().x;
    if (row.current) {
      ImGui::GetWindowDrawList()->AddRectFilled(at, ImVec2(at.x + w, at.y + kTreeRowHeight),
                                                uilayer::Rgb(t.treeCurrent), 6);
    }
    ImGui::InvisibleButton("row", ImVec2(w, kTreeRowHeight));
    ImGui::SetItemAllowOverlap();
    // Read right after the row's button, because the query refers to the last item and the arrow
    // becomes that next.
    const bool rowClicked = ImGui::IsItemClicked(0);
    uilayer::Record("tree-row-" + m.side + ":" + row.path, row.label, true, {}, row.current);
    const float indent = row.depth * 10.0f;
    ImGui::SetCursorScreenPos(ImVec2(at.x + indent, at.y + 2));
    ImGui::PushStyleColor(ImGuiCol_Button, IM_COL32(0, 0, 0, 0));
    const bool expander =
        ImGui::ArrowButton("expand", row.expanded ? ImGuiDir_Down : ImGuiDir_Right);
    ImGui::PopStyleColor();
    uilayer::Record("tree-expand-" + m.side + ":" + row.path, "", true, {}, row.expanded);
    // At depth 2 the indent is 20, so the icon starts at 47 and the label at 71 from the row's
    // left edge.
    const float iconX = at.x + indent + 27;
    drawIconAt(
        ImGui::GetWindowDrawList(),
        row.icon == TreeIcon::computer ? Icon::computer
        : row.icon == TreeIcon::drive  ? Icon::drive
                                       : Icon::folder,
        ImVec2(iconX, at.y + (kTreeRowHeight - 18) / 2), 18,
        row.icon == TreeIcon::folder ? uilayer::Rgb(t.folderIcon) : uilayer::Rgb(t.fileIcon));
    ImGui::SetCursorScreenPos(
        ImVec2(iconX + 24, at.y + (kTreeRowHeight - ImGui::GetTextLineHeight()) / 2));
    uilayer::TextEllipsis(row.label, std::max(10.0f, w - (iconX + 24 - at.x) - 4));
    // The arrow and label moved the cursor, so it is set to the row's lower edge. This also keeps
    // the rows exactly kTreeRowHeight apart, without item spacing.
    ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + kTreeRowHeight));
    ImGui::PopID();
    // The arrow has precedence, so one frame passes at most one of the two clicks to the tree for
    // a row.
    if (expander) {
      tree_->clickExpander(row.path);
    } else if (rowClicked) {
      tree_->clickRow(row.path);
    }
  }
  if (tree_->error()) {
    ImGui::PushTextWrapPos(0);
    uilayer::TextColored(uilayer::Rgb(t.error), *tree_->error());
    ImGui::PopTextWrapPos();
  }
  // These values belong to the tree's child window and must be read before EndChild makes the
  // parent current again.
  const float visible = ImGui::GetWindowHeight();
  const float maxOffset = ImGui::GetScrollMaxY();
  const float scrolled = ImGui::GetScrollY();
  ImGui::EndChild();
  // The tree learns the visible height and scroll range after drawing and may answer with a
  // position to reveal. That starts an animation from the present position, replacing a running
  // one; milliseconds become seconds to match ImGui::GetTime.
  if (auto reveal = tree_->frameDrawn(TreeScroll{visible, maxOffset})) {
    treeScroll_ = Scroll{scrolled, static_cast<float>(reveal->offset), ImGui::GetTime(),
                         reveal->durationMs / 1000.0};
  }
}

// Draws the header and rows in two nested child windows. The outer one scrolls sideways and
// carries both, so titles stay above their cells; the inner one scrolls the rows vertically while
// the header stays put.
void ExplorerPane::table(const ExplorerPaneInputs& in, ImVec2 size) {
  PaneModel& m = *in.model;
  const ExplorerTheme& t = currentTheme();
  const auto optional = OptionalColumns(m);
  const double available = size.x;
  const float content = static_cast<float>(m.contentWidth(available));
  const float nameWidth = static_cast<float>(m.nameColumnWidth(available));
  const auto entries = m.visibleEntries();
  const bool searching = m.searchActive();

  // The columns can be wider than the pane; this tells the outer window how far it can scroll
  // sideways.
  ImGui::SetNextWindowContentSize(ImVec2(content, 0));
  ImGui::BeginChild(uilayer::Key("", "file-horizontal-" + m.side).c_str(), size, false,
                    ImGuiWindowFlags_HorizontalScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  uilayer::RecordRect("file-horizontal-" + m.side, ImGui::GetWindowPos(),
                      ImVec2(ImGui::GetWindowPos().x + size.x, ImGui::GetWindowPos().y + size.y));
  ImDrawList* d = ImGui::GetWindowDrawList();
  const ImVec2 origin = ImGui::GetCursorScreenPos();

  // Header row.
  const ImVec2 headerMin = origin;
  const ImVec2 headerMax(origin.x + content, origin.y + kHeaderHeight);
  d->AddLine(ImVec2(headerMin.x, headerMax.y - 1), ImVec2(headerMax.x, headerMax.y - 1),
             uilayer::Rgb(t.outline));
  // With nothing selectable in the list, the select-all box is disabled.
  bool anySelectable = false;
  for (const auto& e : entries) anySelectable = anySelectable || entrySelectable(e);
  ImGui::SetCursorScreenPos(
      ImVec2(origin.x + 6, origin.y + (kHeaderHeight - ImGui::GetFrameHeight()) / 2));
  if (uilayer::TriStateCheckbox("select-all-" + m.side, m.allSelectedAmong(entries), anySelectable,
                                "Alle sichtbaren Elemente auswählen oder Auswahl aufheben")) {
    m.toggleAllVisible();
    Changed(in);
  }
  // Header and rows both start at kFirstCell and walk the name column, then the optional ones,
  // with the same widths. A change to order or width in one loop must be made in the other.
  float x = origin.x + kFirstCell;
  std::vector<ExplorerSort> shownColumns{ExplorerSort::name};
  shownColumns.insert(shownColumns.end(), optional.begin(), optional.end());
  for (ExplorerSort c : shownColumns) {
    const float w = c == ExplorerSort::name ? nameWidth : static_cast<float>(m.widthFor(c));
    const std::string title(columnTitle(c));
    std::string label = title;
    if (m.sort == c) label += m.ascending ? " ↑" : " ↓";
    ImGui::SetCursorScreenPos(ImVec2(x, origin.y));
    ImGui::PushID(ColumnName(c).c_str());
    // The minimum of 1 is needed because ImGui asserts that an invisible button has a nonzero
    // size.
    ImGui::InvisibleButton("sort", ImVec2(std::max(1.0f, w - kColumnHandle), kHeaderHeight));
    // Stored now and acted on after the column is drawn, since the drag handle becomes the last
    // item in between.
    const bool sortClicked = ImGui::IsItemClicked(0);
    uilayer::Record("sort-" + m.side + "-" + ColumnName(c), label, true,
                    "Nach " + title + " sortieren");
    uilayer::Tooltip("Nach " + title + " sortieren");
    ImGui::SetCursorScreenPos(
        ImVec2(x + 4, origin.y + (kHeaderHeight - ImGui::GetTextLineHeight()) / 2));
    ImGui::PushFont(uilayer::fonts().bold != nullptr ? uilayer::fonts().bold : ImGui::GetFont());
    uilayer::TextEllipsis(label, w - kColumnHandle - 4);
    ImGui::PopFont();
    // The drag handle at the title's right end.
    ImGui::SetCursorScreenPos(ImVec2(x + w - kColumnHandle, origin.y));
    ImGui::InvisibleButton("resize", ImVec2(kColumnHandle, kHeaderHeight));
    const std::string handleTip = "Hier ziehen: Breite der Spalte " + title + " ändern";
    uilayer::Record("column-resize-" + m.side + "-" + ColumnName(c), "", true, handleTip);
    uilayer::Tooltip(handleTip);
    if (ImGui::IsItemHovered() || ImGui::IsItemActive()) {
      ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
    }
    d->AddLine(ImVec2(x + w - kColumnHandle / 2, origin.y + 10),
               ImVec2(x + w - kColumnHandle / 2, origin.y + kHeaderHeight - 10),
               uilayer::Rgb(t.outline));
    if (ImGui::IsItemActive() && ImGui::GetIO().MouseDelta.x != 0) {
      // The drag starts from the width just drawn, w, plus this frame's movement.
      m.resizeColumn(c, w, ImGui::GetIO().MouseDelta.x);
      Changed(in);
    }
    ImGui::PopID();
    if (sortClicked) {
      m.sortBy(c);
      Changed(in);
    }
    x += w;
  }
  // The rectangle test alone would also react beneath a popup; the window test rules that out. The
  // flag is picked up by menus, where the popup's id is valid.
  if (ImGui::IsMouseHoveringRect(headerMin, headerMax) && ImGui::IsWindowHovered() &&
      ImGui::IsMouseClicked(1)) {
    openColumnMenu_ = true;
  }

  // Rows, scrolling vertically under the header.
  ImGui::SetCursorScreenPos(ImVec2(origin.x, origin.y + kHeaderHeight));
  // Search results need the taller row for a second line with the folder.
  const float rowHeight = searching ? 48 : 36;
  // Leaves room for the header and the horizontal scrollbar: 400 - 36 - 14 = 350.
  ImGui::BeginChild(
      uilayer::Key("", "rows-" + m.side).c_str(),
      ImVec2(content, std::max(10.0f, size.y - kHeaderHeight - ImGui::GetStyle().ScrollbarSize)),
      false);
  ImDrawList* rd = ImGui::GetWindowDrawList();
  ImGuiListClipper clipper;
  // The clipper works with a fixed height, so each row must advance the cursor by exactly
  // rowHeight; the end of the row's drawing sees to that. The forced range has to be set before
  // the first Step.
  clipper.Begin(static_cast<int>(entries.size()), rowHeight);
  // Every row is drawn: the frame log then knows each row, and the listing is bounded by the
  // service's pages.
  clipper.ForceDisplayRangeByIndices(0, static_cast<int>(entries.size()));
  while (clipper.Step()) {
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
      const EntryRecord& e = entries[static_cast<size_t>(i)];
      const std::string& path = e.path;
      const std::string& name = e.name;
      const bool selectable = entrySelectable(e);
      const bool selected = m.selected.contains(path);
      const bool isLink = e.link;
      ImGui::PushID(i);
      const ImVec2 at = ImGui::GetCursorScreenPos();
      if (selected) {
        rd->AddRectFilled(at, ImVec2(at.x + content, at.y + rowHeight),
                          uilayer::Rgb(t.selectedRow));
      }
      ImGui::InvisibleButton("row", ImVec2(content, rowHeight),
                             ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight |
                                 ImGuiButtonFlags_PressedOnClick);
      ImGui::SetItemAllowOverlap();
      // The tick box has clicks of its own.
      const bool overTick = ImGui::GetIO().MousePos.x < at.x + 31;
      const bool hovered = ImGui::IsItemHovered() && !overTick;
      const bool leftClick = hovered && ImGui::IsMouseClicked(0);
      const bool doubleClick = hovered && ImGui::IsMouseDoubleClicked(0);
      const bool rightClick = hovered && ImGui::IsMouseClicked(1);
      uilayer::Record("row-" + m.side + ":" + path, name, selectable, {}, selected);
      // Tick box.
      ImGui::SetCursorScreenPos(ImVec2(at.x + 4, at.y + (rowHeight - ImGui::GetFrameHeight()) / 2));
      // The checkbox flips this local copy. The model is changed further down, once the row has
      // been drawn.
      bool tick = selected;
      ImGui::BeginDisabled(!selectable);
      const bool ticked = ImGui::Checkbox("##tick", &tick);
      ImGui::EndDisabled();
      uilayer::Record("tick-" + m.side + ":" + path, "", selectable, {}, selected);
      // Icon.
      const Icon icon = isLink     ? Icon::link
                        : e.volume ? Icon::drive
                                   : iconFor(fileIcon(name, e.directory));
      drawIconAt(rd, icon, ImVec2(at.x + 34, at.y + (rowHeight - 22) / 2), 22,
                 icon == Icon::folder ? uilayer::Rgb(t.folderIcon) : uilayer::Rgb(t.fileIcon));
      // Name cell.
      float cx = at.x + kFirstCell;
      const float lineH = ImGui::GetTextLineHeight();
      if (searching) {
        // Results can come from subfolders, so the second line tells where each was found. The
        // tooltip repeats the folder in full because the line may be shortened.
        const std::string folder = parentOfPath(path, m.os);
        ImGui::SetCursorScreenPos(ImVec2(cx + 4, at.y + 6));
        uilayer::TextEllipsis(name, nameWidth - 8);
        ImGui::SetCursorScreenPos(ImVec2(cx + 4, at.y + 8 + lineH));
        ImGui::PushFont(uilayer::fonts().small != nullptr ? uilayer::fonts().small
                                                          : ImGui::GetFont());
        uilayer::TextEllipsis(folder, nameWidth - 8, uilayer::Rgb(t.muted));
        ImGui::PopFont();
        if (ImGui::IsMouseHoveringRect(ImVec2(cx, at.y),
                                       ImVec2(cx + nameWidth, at.y + rowHeight))) {
          uilayer::Tooltip(folder);
        }
      } else {
        ImGui::SetCursorScreenPos(ImVec2(cx + 4, at.y + (rowHeight - lineH) / 2));
        uilayer::TextEllipsis(name, nameWidth - 8,
                              isLink ? std::optional<ImU32>(uilayer::Rgb(t.muted)) : std::nullopt);
      }
      cx += nameWidth;
      for (ExplorerSort c : optional) {
        const float w = static_cast<float>(m.widthFor(c));
        ImGui::SetCursorScreenPos(ImVec2(cx + 4, at.y + (rowHeight - lineH) / 2));
        uilayer::TextEllipsis(CellText(e, c), w - 8, uilayer::Rgb(t.muted));
        cx += w;
      }
      ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + rowHeight));
      ImGui::PopID();

      // One branch at most runs per row and frame, and the order matters. The second press of a
      // double click is also a plain left click; testing the double click first keeps it from
      // toggling back the selection made by the first press.
      if (ticked && selectable) {
        if (tick != selected) m.toggleSelected(e);
        Changed(in);
      } else if (doubleClick) {
        // A double click on a link does nothing. During a search, files and folders alike go to
        // onOpenSearchResult; otherwise just directories open.
        if (!isLink) {
          if (searching) {
            if (in.onOpenSearchResult) in.onOpenSearchResult(e);
          } else if (e.directory) {
            if (in.onOpen) in.onOpen(path);
          }
        }
      } else if (leftClick && selectable) {
        m.toggleSelected(e);
        Changed(in);
      } else if (rightClick && selectable && in.onTrash) {
        // fileMenuFor may alter the selection, so the old one is kept for comparison and a change
        // is reported only if they differ.
        const auto before = m.selected.items();
        if (auto menu = m.fileMenuFor(e)) {
          if (m.selected.items() != before) Changed(in);
          fileMenu_ = std::move(menu);
          openFileMenu_ = true;
        }
      }
    }
  }
  ImGui::EndChild();
  ImGui::EndChild();
}

// Draws the selection summary and, to its right, the share, mount and Wormhole controls. Actions
// go out through callbacks; the model is only read.
void ExplorerPane::statusLine(const ExplorerPaneInputs& in, float width) {
  PaneModel& m = *in.model;
  const ExplorerTheme& t = currentTheme();
  // The summary takes what the controls after it leave over.
  const ImGuiStyle& style = ImGui::GetStyle();
  auto buttonWidth = [&](const char* label) {
    return ImGui::CalcTextSize(label).x + 2 * style.FramePadding.x + style.ItemSpacing.x;
  };
  // This sum mirrors the controls drawn below, so a label changed there needs the same change
  // here, or the row no longer fits.
  float reserve = ImGui::CalcTextSize("Wormhole").x + style.ItemSpacing.x + 2 * buttonWidth("↑");
  if (in.showShares) reserve += buttonWidth("Freigaben");
  if (in.showMount) {
    // The 18 covers the icon of 14 and its gap of 4. The busy prefix and the longer mode name are
    // always counted, so the summary does not change width when the mount becomes busy or the mode
    // switches.
    reserve += 18 + buttonWidth(in.mounted ? "… Auswerfen" : "… Einbinden") +
               buttonWidth(width >= 580 ? "Lesen und schreiben ▾" : "▾");
  }
  ImGui::AlignTextToFramePadding();
  uilayer::TextEllipsis(m.selectionSummary(),
                        std::max(60.0f, width - reserve - style.ItemSpacing.x),
                        uilayer::Rgb(t.muted));
  ImGui::SameLine();
  if (in.showShares) {
    // The callback is called without a further check, relying on the button not reporting a click
    // while it is disabled for lack of a handler. The mount and Wormhole buttons work the same
    // way.
    if (uilayer::Button("webdav-owner-" + m.side, "Freigaben",
                        static_cast<bool>(in.onManageShares))) {
      in.onManageShares();
    }
    ImGui::SameLine();
  }
  if (in.showMount) {
    const std::string mode = ModeName(in.mountMode);
    const bool wide = width >= 580;
    const std::string label = (wide ? mode + " " : std::string()) + "▾";
    const std::string tip =
        in.mounted ? mode + " · Zum Wechseln zuerst auswerfen" : "Einbindungsmodus: " + mode;
    // The mode is locked during a mount operation and while mounted; the tooltip then asks for
    // ejecting first.
    const bool modeEnabled = !in.mountBusy && !in.mounted && in.onMountModeSelected;
    drawIcon(in.mountMode == WebDAVMountMode::readOnly ? Icon::lock : Icon::pencil, 14,
             uilayer::Rgb(t.accent));
    ImGui::SameLine(0, 4);
    if (uilayer::Button("webdav-mode-" + m.side, label, modeEnabled, tip)) {
      ImGui::OpenPopup("mount-mode");
    }
    if (ImGui::BeginPopup("mount-mode")) {
      for (WebDAVMountMode choice : {WebDAVMountMode::readOnly, WebDAVMountMode::readWrite}) {
        const std::string word = choice == WebDAVMountMode::readOnly ? "ro" : "rw";
        const bool picked = ImGui::MenuItem(
            uilayer::Key(ModeName(choice), "webdav-mode-choice-" + m.side + "-" + word).c_str(),
            nullptr, choice == in.mountMode);
        uilayer::Record("webdav-mode-choice-" + m.side + "-" + word, ModeName(choice), true, {},
                        choice == in.mountMode);
        if (picked && in.onMountModeSelected) in.onMountModeSelected(choice);
      }
      ImGui::EndPopup();
    }
    ImGui::SameLine();
    const std::string mountLabel =
        std::string(in.mountBusy ? "… " : "") + (in.mounted ? "Auswerfen" : "Einbinden");
    if (uilayer::Button("webdav-mount-" + m.side, mountLabel,
                        !in.mountBusy && static_cast<bool>(in.onToggleMount))) {
      in.onToggleMount();
    }
    ImGui::SameLine();
  }
  ImGui::AlignTextToFramePadding();
  uilayer::Text("Wormhole");
  ImGui::SameLine();
  // Any side other than \"local\" is worded as remote.
  const std::string sideWord = m.side == "local" ? "Lokal" : "Remote";
  const std::string folderWord = m.side == "local" ? "lokalen" : "entfernten";
  // Sending needs a selection as well as a handler, whereas receiving below needs just the
  // handler.
  if (uilayer::Button("wormhole-send-" + m.side, "↑",
                      !m.selected.empty() && static_cast<bool>(in.onWormholeSend),
                      "Auswahl von " + sideWord + " per Wormhole senden")) {
    in.onWormholeSend();
  }
  ImGui::SameLine();
  if (uilayer::Button("wormhole-receive-" + m.side, "↓", static_cast<bool>(in.onWormholeReceive),
                      "Per Wormhole im aktuellen " + folderWord + " Ordner empfangen")) {
    in.onWormholeReceive();
  }
}

// Opens the popups requested by the table and draws them. Each flag is cleared once used, as
// opening the popup again on each frame would keep it from closing.
void ExplorerPane::menus(const ExplorerPaneInputs& in) {
  PaneModel& m = *in.model;
  if (openFileMenu_) {
    ImGui::OpenPopup("row-menu");
    openFileMenu_ = false;
  }
  if (openColumnMenu_) {
    ImGui::OpenPopup("column-menu");
    openColumnMenu_ = false;
  }
  if (ImGui::BeginPopup("row-menu")) {
    if (fileMenu_) {
      drawIcon(Icon::trash, 14, uilayer::Rgb(currentTheme().accent));
      ImGui::SameLine();
      const bool chosen =
          ImGui::MenuItem(uilayer::Key(fileMenu_->label, "trash-" + m.side).c_str());
      uilayer::Record("trash-" + m.side, fileMenu_->label, true);
      if (chosen) {
        // The paths are copied out before the reset, which destroys the menu holding them. The
        // menu is thus already gone when the callback runs.
        auto paths = fileMenu_->paths;
        fileMenu_.reset();
        if (in.onTrash) in.onTrash(std::move(paths));
      }
    }
    ImGui::EndPopup();
  } else {
    // Reached when the popup is closed, which drops the stored paths. A menu set in this frame
    // survives, because OpenPopup above makes BeginPopup succeed at once.
    fileMenu_.reset();
  }
  if (ImGui::BeginPopup("column-menu")) {
    for (ExplorerSort c : kAllColumns) {
      const std::string title(columnTitle(c));
      const bool shown = m.columnVisible(c);
      // The name column is listed but disabled, so it cannot be hidden here.
      const bool chosen =
          ImGui::MenuItem(uilayer::Key(title, "column-" + m.side + "-" + ColumnName(c)).c_str(),
                          nullptr, shown, c != ExplorerSort::name);
      uilayer::Record("column-" + m.side + "-" + ColumnName(c), title, c != ExplorerSort::name, {},
                      shown);
      if (chosen) {
        m.toggleColumn(c);
        Changed(in);
      }
    }
    ImGui::Separator();
    const bool hidden = ImGui::MenuItem(
        uilayer::Key("Versteckte Dateien anzeigen", "show-hidden-" + m.side).c_str(), nullptr,
        m.includeHidden);
    uilayer::Record("show-hidden-" + m.side, "Versteckte Dateien anzeigen", true, {},
                    m.includeHidden);
    const bool system =
        ImGui::MenuItem(uilayer::Key("Systemdateien anzeigen", "show-system-" + m.side).c_str(),
                        nullptr, m.includeSystem);
    uilayer::Record("show-system-" + m.side, "Systemdateien anzeigen", true, {}, m.includeSystem);
    if (hidden || system) {
      // The flags are flipped before the search callback, so a restarted search finds the new
      // values in the model. The tree gets them on the next frame, as body has already run.
      if (hidden) m.includeHidden = !m.includeHidden;
      if (system) m.includeSystem = !m.includeSystem;
      // The search restarts with the new flags.
      if (m.searchActive() && in.onSearchChanged) in.onSearchChanged(m.query);
      Changed(in);
    }
    ImGui::EndPopup();
  }
}

// Draws the path dialog while openFolder_ is set. A confirmed text goes to onOpen exactly as
// typed, without any check here.
void ExplorerPane::openFolderDialog(const ExplorerPaneInputs& in) {
  PaneModel& m = *in.model;
  if (!openFolder_) return;
  ImGui::SetNextWindowSize(ImVec2(460, 0));
  if (ImGui::BeginPopupModal(
          "Ordner öffnen", nullptr,
          ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings)) {
    uilayer::log().addText("Ordner öffnen");
    // Focus is requested once after opening; doing so on each frame would pull it back from the
    // buttons.
    if (openFolderFocus_) {
      ImGui::SetKeyboardFocusHere();
      openFolderFocus_ = false;
    }
    bool enter = false;
    ImGui::SetNextItemWidth(-1);
    // With this flag the field returns true on Enter, not on each edit, so Enter acts like the
    // confirm button.
    enter = ImGui::InputText(uilayer::Key("", "open-folder-" + m.side).c_str(), &openFolderText_,
                             ImGuiInputTextFlags_EnterReturnsTrue);
    uilayer::Record("open-folder-" + m.side, "", true);
    uilayer::log().lastText(openFolderText_);
    bool done = false;
    // Stays empty on cancel, which distinguishes it from confirming an empty text: that one is
    // still passed to onOpen.
    std::optional<std::string> result;
    if (uilayer::Button("open-folder-cancel-" + m.side, "Abbrechen")) done = true;
    ImGui::SameLine();
    if (uilayer::Button("open-folder-confirm-" + m.side, "Öffnen") || enter) {
      done = true;
      result = openFolderText_;
    }
    if (done) {
      ImGui::CloseCurrentPopup();
      openFolder_ = false;
      if (result && in.onOpen) in.onOpen(*result);
    }
    ImGui::EndPopup();
  } else {
    // If the popup was closed in some other way, the request is dropped and no folder is opened.
    openFolder_ = false;
  }
}

}  // namespace tw_file_explorer
