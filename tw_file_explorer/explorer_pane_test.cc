/*
 * Drives one ExplorerPane through a headless ImGui and checks what it draws, which callbacks it
 * calls and what it changes in its PaneModel. The fixture plays the screen's part: it owns the
 * model and the inputs, and its callbacks just record what they were given. A test changes the
 * model, the inputs or the size, draws frames through the HeadlessUi, then finds controls by id in
 * the log of drawn items. Since the log reflects frames already drawn, a change made directly to
 * that state needs another frame before it can be checked. Folder loading for the tree runs on the
 * fixture's io_context, which has to be drained between two frames.
 */
#include "tw_file_explorer/explorer_pane.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "tw_file_explorer/file_api.h"
#include "tw_file_explorer/headless_ui.h"
#include "tw_file_explorer/scripted_api_server.h"
#include "tw_file_explorer/test_loop.h"

namespace tw_file_explorer {
namespace {

using Json = nlohmann::json;

EntryRecord Entry(std::string name, bool dir = false, Json extra = Json::object()) {
  // The table test expects these defaults in displayed form: 2048 bytes as "2.0 KB" and the
  // timestamp as "07.03.2025 09:05". Changing either here means changing the expected texts there.
  Json e = {{"name", name},     {"path", "/home/user/" + name},
            {"directory", dir}, {"link", false},
            {"size", 2048},     {"modified", "2025-03-07T09:05:00Z"}};
  // Keys in extra replace the defaults, so {{"path", "/home"}} moves an entry out of /home/user
  // while its name stays as given.
  for (auto& [k, v] : extra.items()) e[k] = v;
  return recordOf<EntryRecord>(rawOf(e));
}

// Member order matters: the pane takes its executor from io, and the callback in ui draws with
// pane, in and size, so these are declared ahead of their users and destroyed after them.
class PaneTest : public ::testing::Test {
 protected:
  PaneTest() : pane(io.get_executor(), [] {}) {
    model.os = "linux";
    model.home = "/home/user";
    // The entries are deliberately unsorted and include a link and a dot file. All five count in
    // the status line ("0 von 5"), although the table lists four rows.
    model.load({.path = "/home/user",
                .parent = "/home",
                .entries = {Entry("Documents", true), Entry("b.txt"), Entry("a.pdf"),
                            Entry("lnk", false, {{"link", true}}), Entry(".profile")}});
    // The pane reads the model through this pointer, so edits a test makes to the model show up
    // with the next frame.
    in.model = &model;
    in.title = "Lokal";
    in.subtitle = "Dateien auf diesem Computer";
    in.onOpen = [this](std::string p) { opened.push_back(p); };
    in.onRefresh = [this] { ++refreshes; };
    in.onSearchChanged = [this](std::string t) { searches.push_back(t); };
    in.onCancelSearch = [this] { ++cancels; };
    // The record is turned back into JSON so that a test can compare single fields by name.
    in.onOpenSearchResult = [this](EntryRecord e) { results.push_back(treeOf(jsonOf(e))); };
    in.onChanged = [this] { ++changes; };
    // Fills the log before the test body starts, which lets tests look up and click items without
    // drawing first.
    ui.frames(2);
  }

  void draw() { pane.draw(in, size); }

  boost::asio::io_context io;
  PaneModel model{"local"};
  ExplorerPane pane;
  ExplorerPaneInputs in;
  ImVec2 size{900, 600};
  HeadlessUi ui{[this] { draw(); }};
  std::vector<std::string> opened;
  std::vector<std::string> searches;
  std::vector<Json> results;
  std::vector<std::vector<std::string>> trashed;
  int refreshes = 0, cancels = 0, changes = 0;
};

TEST_F(PaneTest, ShowsTheModelInTableOrderWithItsFixedTexts) {
  // Folders first, then files by name; the link is listed, the hidden file is not.
  std::vector<std::string> rows;
  // The log keeps items in drawing order, so the collected labels also prove the sort order.
  for (const auto& item : ui.log().items()) {
    if (item.id.starts_with("row-local:")) rows.push_back(item.label);
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"Documents", "a.pdf", "b.txt", "lnk"}));
  for (const char* text :
       {"Lokal", "Dateien auf diesem Computer", "Hier + Unterordner", "/home/user",
        "0 von 5 Elementen ausgewählt", "Name ↑", "Größe", "Geändert am", "—", "2.0 KB",
        "07.03.2025 09:05", "Wormhole", "Auswahl von Lokal per Wormhole senden",
        "Per Wormhole im aktuellen lokalen Ordner empfangen", "Übergeordneter Ordner",
        "Aktualisieren", "Alle sichtbaren Elemente auswählen oder Auswahl aufheben",
        "Hier ziehen: Breite der Spalte Größe ändern", "Nach Größe sortieren"}) {
    EXPECT_TRUE(ui.log().hasText(text)) << text;
  }
  EXPECT_FALSE(ui.has("sort-local-type"));
  for (const char* id :
       {"search-local-0", "select-all-local", "tree-local", "tree-resize-local",
        "file-horizontal-local", "column-resize-local-name", "column-resize-local-size",
        "column-resize-local-modified", "wormhole-send-local", "wormhole-receive-local"}) {
    EXPECT_TRUE(ui.has(id)) << id;
  }
  // Absent actions leave their buttons disabled; an empty selection disables sending too.
  EXPECT_FALSE(ui.item("wormhole-send-local").enabled);
  EXPECT_FALSE(ui.item("wormhole-receive-local").enabled);
  EXPECT_FALSE(ui.item("row-local:/home/user/lnk").enabled);
  // showShares and showMount are false by default, and then the controls are not drawn at all.
  // That differs from an absent action, which leaves a control visible but disabled.
  EXPECT_FALSE(ui.has("webdav-owner-local"));
  EXPECT_FALSE(ui.has("webdav-mount-local"));
}

TEST_F(PaneTest, NameColumnFillsTheTableAndTheTreeNeedsAWideBody) {
  auto nameWidth = [&] {
    // Measures from the table's left edge to the right edge of the name column's handle, less 65.
    // The expected width below subtracts the same 65.
    return ui.item("column-resize-local-name").max.x - ui.item("file-horizontal-local").min.x - 65;
  };
  auto tableWidth = [&] {
    const auto& t = ui.item("file-horizontal-local");
    return t.max.x - t.min.x;
  };
  // Wide: the tree stands beside the table, whose name column takes the free width.
  ASSERT_TRUE(ui.has("tree-local"));
  const auto& tree = ui.item("tree-local");
  EXPECT_NEAR(tree.max.x - tree.min.x, 155, 0.5);
  // The name column gets what the other widths leave: in a table 700 wide that would be 700 - 78 -
  // 105 - 16 - 65 = 436.
  EXPECT_NEAR(nameWidth(), tableWidth() - 78 - 105 - 16 - 65, 0.5);
  EXPECT_NEAR(ui.item("column-resize-local-size").max.x - ui.item("column-resize-local-name").max.x,
              78, 0.5);
  // Narrow: no tree, and the name column keeps 220 while the table scrolls sideways.
  size = ImVec2(420, 400);
  ui.frames(2);
  EXPECT_FALSE(ui.has("tree-local"));
  // The tree object itself is gone, not merely undrawn, so a caller of tree() has to expect null
  // after a resize.
  EXPECT_EQ(pane.tree(), nullptr);
  EXPECT_NEAR(nameWidth(), 220, 0.5);
  // Once dragged, the name column keeps its width.
  ui.drag("column-resize-local-name", 30, 0);
  // The drag starts from the 220 the column was drawn with, not from a stored width: 220 + 30 =
  // 250.
  EXPECT_EQ(model.columnWidths.at(ExplorerSort::name), 250);
}

TEST_F(PaneTest, ClicksSelectOpenAndSort) {
  ASSERT_TRUE(ui.click("row-local:/home/user/b.txt"));
  EXPECT_TRUE(model.selected.contains("/home/user/b.txt"));
  EXPECT_GE(changes, 1);
  EXPECT_TRUE(ui.log().hasText("1 von 5 Elementen ausgewählt"));
  // checked is an optional in which an empty value means mixed, so value_or(false) makes a mixed
  // box fail here too.
  EXPECT_TRUE(ui.item("row-local:/home/user/b.txt").checked.value_or(false));
  // A second click takes it out again; the tick box does the same.
  ui.click("row-local:/home/user/b.txt");
  EXPECT_FALSE(model.selected.contains("/home/user/b.txt"));
  ui.click("tick-local:/home/user/a.pdf");
  EXPECT_TRUE(model.selected.contains("/home/user/a.pdf"));
  // Links take no selection and open nothing.
  ui.doubleClick("row-local:/home/user/lnk");
  EXPECT_FALSE(model.selected.contains("/home/user/lnk"));
  EXPECT_TRUE(opened.empty());
  // Double-clicking a folder opens it; a file opens nothing.
  ui.doubleClick("row-local:/home/user/b.txt");
  EXPECT_TRUE(opened.empty());
  ui.doubleClick("row-local:/home/user/Documents");
  EXPECT_EQ(opened, std::vector<std::string>{"/home/user/Documents"});
  // A title sorts; the same title again flips the direction.
  ui.click("sort-local-size");
  EXPECT_EQ(model.sort, ExplorerSort::size);
  EXPECT_TRUE(ui.log().hasText("Größe ↑"));
  ui.click("sort-local-size");
  EXPECT_FALSE(model.ascending);
  EXPECT_TRUE(ui.log().hasText("Größe ↓"));
  // The parent button and the refresh button.
  ui.click("parent-local");
  EXPECT_EQ(opened.back(), "/home");
  ui.click("refresh-local");
  EXPECT_EQ(refreshes, 1);
}

TEST_F(PaneTest, SelectAllSkipsLinksAndDragsStopAtTheMinimum) {
  EXPECT_EQ(ui.item("select-all-local").checked, std::optional<bool>(false));
  ui.click("row-local:/home/user/a.pdf");
  EXPECT_EQ(ui.item("select-all-local").checked, std::nullopt) << "mixed";
  ui.click("select-all-local");
  // The hidden .profile is left out along with the link, so three of the five entries are
  // selected, and the box still counts as fully checked.
  EXPECT_EQ(
      model.selected.items(),
      (std::vector<std::string>{"/home/user/Documents", "/home/user/a.pdf", "/home/user/b.txt"}));
  EXPECT_EQ(ui.item("select-all-local").checked, std::optional<bool>(true));
  ui.click("select-all-local");
  EXPECT_TRUE(model.selected.empty());
  // 78 - 200 would be negative; the width stops at 58.
  ui.drag("column-resize-local-size", -200, 0);
  EXPECT_EQ(model.widthFor(ExplorerSort::size), 58);
}

TEST_F(PaneTest, RowMenuReplacesTheSelectionAndTrashesTheCopiedList) {
  in.onTrash = [this](std::vector<std::string> p) { trashed.push_back(p); };
  ui.click("row-local:/home/user/a.pdf");
  ui.click("row-local:/home/user/b.txt");
  // Button 1 is the right one. b.txt already belongs to the selection, so both files stay selected
  // and the menu counts two.
  ui.click("row-local:/home/user/b.txt", 1);
  EXPECT_TRUE(ui.log().hasText("2 Einträge in den Papierkorb"));
  // Dismissed: nothing happens.
  ui.moveTo(ImVec2(5, 5));
  // Press and release need separate frames, because ImGui derives a click from the button's change
  // between frames.
  ImGui::GetIO().MouseDown[0] = true;
  ui.frame();
  ImGui::GetIO().MouseDown[0] = false;
  ui.frames(2);
  EXPECT_FALSE(ui.has("trash-local"));
  // On an unselected file the selection becomes that file alone.
  ui.click("row-local:/home/user/Documents", 1);
  EXPECT_EQ(model.selected.items(), std::vector<std::string>{"/home/user/Documents"});
  ASSERT_TRUE(ui.has("trash-local"));
  // A single entry gets the label without a number, unlike the two entries above.
  EXPECT_EQ(ui.item("trash-local").label, "In den Papierkorb");
  ui.click("trash-local");
  EXPECT_EQ(trashed, (std::vector<std::vector<std::string>>{{"/home/user/Documents"}}));
  // Without a trash there is no menu.
  in.onTrash = nullptr;
  ui.click("row-local:/home/user/b.txt", 1);
  EXPECT_FALSE(ui.has("trash-local"));
}

TEST_F(PaneTest, ColumnMenuHidesColumnsAndRestartsTheSearchOnAFilterChange) {
  // Sorting by size first makes hiding that column a real case: the sort has to fall back to the
  // name, which is the column that cannot be hidden.
  ui.click("sort-local-size");
  ui.click("sort-local-name", 1);
  ASSERT_TRUE(ui.has("column-local-size"));
  EXPECT_FALSE(ui.item("column-local-name").enabled);
  EXPECT_EQ(ui.item("column-local-size").checked, std::optional<bool>(true));
  ui.click("column-local-size");
  EXPECT_FALSE(model.columnVisible(ExplorerSort::size));
  EXPECT_EQ(model.sort, ExplorerSort::name);
  EXPECT_FALSE(ui.has("sort-local-size"));
  // The filter items: with an active search the unchanged query runs again.
  model.query = "rep";
  ui.click("sort-local-name", 1);
  ui.click("show-hidden-local");
  EXPECT_TRUE(model.includeHidden);
  EXPECT_EQ(searches, std::vector<std::string>{"rep"});
}

TEST_F(PaneTest, OpenFolderDialogPassesTheTypedTextOnEnter) {
  ui.click("path-local");
  ASSERT_TRUE(ui.has("open-folder-local"));
  EXPECT_TRUE(ui.log().hasText("Ordner öffnen"));
  // The field starts with the path and has the focus.
  ui.pressKey(ImGuiKey_End);
  for (int i = 0; i < 5; ++i) ui.pressKey(ImGuiKey_Backspace);
  ui.typeText("/tmp");
  ui.pressKey(ImGuiKey_Enter);
  EXPECT_EQ(opened, std::vector<std::string>{"/home/tmp"});
  EXPECT_FALSE(ui.has("open-folder-local"));
  // "Abbrechen" gives nothing.
  ui.click("path-local");
  ui.click("open-folder-cancel-local");
  EXPECT_EQ(opened.size(), 1u);
  // An empty path: the box reads "Noch nicht verbunden" and opens nothing.
  model.path.clear();
  model.parent.clear();
  ui.frame();
  EXPECT_TRUE(ui.log().hasText("Noch nicht verbunden"));
  EXPECT_FALSE(ui.item("path-local").enabled);
  EXPECT_FALSE(ui.item("parent-local").enabled);
  EXPECT_FALSE(ui.item("refresh-local").enabled);
}

TEST_F(PaneTest, SearchFieldReportsEveryChangeAndIsRenewedWithTheGeneration) {
  ui.click("search-local-0");
  ui.typeText("ab");
  // Both characters arrive as one change, so there is one report and not one for each letter.
  EXPECT_EQ(searches, std::vector<std::string>{"ab"});
  // The pane reports the text but leaves the model alone, so the test now sets what a running
  // search would have put there.
  model.query = "ab";
  model.searchJob = "job1";
  model.searchStatus = "3 Treffer · 10 geprüft · Suche läuft";
  // The explicit path puts the hit in a subfolder. The results take the place of the folder's
  // entries, so the status line counts one element.
  model.searchResults = {Entry("hit.txt", false, {{"path", "/home/user/sub/hit.txt"}})};
  ui.frame();
  EXPECT_TRUE(ui.log().hasText("3 Treffer · 10 geprüft · Suche läuft"));
  EXPECT_TRUE(ui.log().hasText("0 von 1 Elementen ausgewählt"));
  EXPECT_TRUE(ui.log().hasText("/home/user/sub")) << "the hit's folder under its name";
  ASSERT_TRUE(ui.has("cancel-search-local"));
  EXPECT_EQ(ui.item("cancel-search-local").tooltip, "Suche abbrechen");
  // The callback here just counts, so the results stay in the model and the hit can still be
  // double-clicked below.
  ui.click("cancel-search-local");
  EXPECT_EQ(cancels, 1);
  ui.doubleClick("row-local:/home/user/sub/hit.txt");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["name"], "hit.txt");
  // A reset renews the field under a new identity, empty.
  model.query.clear();
  model.searchJob.reset();
  // The generation is part of the field's id, so raising it from 0 to 1 turns search-local-0 into
  // search-local-1.
  ++model.searchGeneration;
  ui.frame();
  EXPECT_FALSE(ui.has("search-local-0"));
  EXPECT_TRUE(ui.has("search-local-1"));
  EXPECT_FALSE(ui.has("cancel-search-local"));
}

TEST_F(PaneTest, DriveOverviewDisablesSearchAndSelection) {
  model.os = "windows";
  model.browserRoot = "tw://windows-drives";
  model.load({.path = "tw://windows-drives",
              .entries = {{.name = "C:", .path = "C:\\", .directory = true, .volume = true}}});
  ui.frames(2);
  EXPECT_TRUE(ui.log().hasText("Dieser PC"));
  EXPECT_FALSE(ui.item("search-local-0").enabled);
  EXPECT_FALSE(ui.item("row-local:C:\\").enabled);
  // A disabled row refuses selection, not necessarily opening: the drive opens on a double click,
  // while a link's row, also disabled, opens nothing.
  ui.doubleClick("row-local:C:\\");
  EXPECT_EQ(opened, std::vector<std::string>{"C:\\"});
  EXPECT_TRUE(model.selected.empty());
}

TEST_F(PaneTest, MountAndShareControlsFollowTheirInputs) {
  int toggles = 0, shares = 0;
  std::vector<WebDAVMountMode> modes;
  in.showMount = true;
  in.showShares = true;
  in.onToggleMount = [&] { ++toggles; };
  in.onManageShares = [&] { ++shares; };
  in.onMountModeSelected = [&](WebDAVMountMode m) { modes.push_back(m); };
  ui.frame();
  EXPECT_EQ(ui.item("webdav-owner-local").label, "Freigaben");
  EXPECT_EQ(ui.item("webdav-mount-local").label, "Einbinden");
  EXPECT_EQ(ui.item("webdav-mode-local").tooltip, "Einbindungsmodus: Nur lesen");
  EXPECT_EQ(ui.item("webdav-mode-local").label, "Nur lesen ▾") << "900 wide shows the name";
  ui.click("webdav-owner-local");
  EXPECT_EQ(shares, 1);
  ui.click("webdav-mode-local");
  ASSERT_TRUE(ui.has("webdav-mode-choice-local-rw"));
  EXPECT_EQ(ui.item("webdav-mode-choice-local-ro").checked, std::optional<bool>(true));
  // Choosing a mode is merely reported. The displayed mode comes from in.mountMode, which the test
  // sets itself further down.
  ui.click("webdav-mode-choice-local-rw");
  EXPECT_EQ(modes, std::vector<WebDAVMountMode>{WebDAVMountMode::readWrite});
  ui.click("webdav-mount-local");
  EXPECT_EQ(toggles, 1);
  // Mounted: eject, and the mode waits for it.
  in.mounted = true;
  in.mountMode = WebDAVMountMode::readWrite;
  ui.frame();
  EXPECT_EQ(ui.item("webdav-mount-local").label, "Auswerfen");
  EXPECT_FALSE(ui.item("webdav-mode-local").enabled);
  EXPECT_EQ(ui.item("webdav-mode-local").tooltip,
            "Lesen und schreiben · Zum Wechseln zuerst auswerfen");
  // Busy: neither control takes input; a narrow status line drops the mode's name.
  in.mountBusy = true;
  size = ImVec2(560, 600);
  ui.frame();
  EXPECT_FALSE(ui.item("webdav-mount-local").enabled);
  EXPECT_EQ(ui.item("webdav-mode-local").label, "▾");
}

TEST_F(PaneTest, TreeListsTheWayToTheCurrentFolder) {
  std::vector<std::string> listed;
  // folder is taken by value, so the coroutine frame holds its own copy for as long as the listing
  // runs.
  in.loadFolders =
      [&](std::string folder) -> boost::asio::awaitable<base::Result<std::vector<EntryRecord>>> {
    listed.push_back(folder);
    if (folder == "/") co_return std::vector<EntryRecord>{Entry("home", true, {{"path", "/home"}})};
    if (folder == "/home")
      co_return std::vector<EntryRecord>{Entry("user", true, {{"path", "/home/user"}})};
    co_return std::vector<EntryRecord>{};
  };
  // The first frame starts the loading, drain runs the coroutines on io, and the frames after it
  // draw the loaded folders.
  ui.frame();
  drain(io);
  ui.frames(2);
  // Each level is listed once from the root down, ending with the current folder itself.
  EXPECT_EQ(listed, (std::vector<std::string>{"/", "/home", "/home/user"}));
  EXPECT_TRUE(ui.log().hasText("Dateisystem"));
  EXPECT_TRUE(ui.log().hasText("Benutzerordner"));
  EXPECT_EQ(ui.item("tree-row-local:/home/user").checked, std::optional<bool>(true));
  // One click is enough in the tree, whereas a table row needs two.
  ui.click("tree-row-local:/home");
  EXPECT_EQ(opened, std::vector<std::string>{"/home"});
  // The splitter moves the tree within its bounds.
  ui.drag("tree-resize-local", 40, 0);
  // The tree starts at 155, so dragging by 40 gives 195.
  EXPECT_EQ(model.treeWidth, 195);
}

}  // namespace
}  // namespace tw_file_explorer
