/*
 * Exercises the state behind one explorer pane and the functions that turn sizes, dates, types and
 * icons into display values. Sorting, filter and selection tests build a model with With(), change
 * it through its methods or public fields and then compare the names, paths or summary that come
 * back. Several tests keep changing the same model, so their later expectations depend on the
 * order of the earlier calls.
 */
#include "tw_file_explorer/pane_model.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

namespace tw_file_explorer {
namespace {

// Puts the entry under "/d/", the folder that With() loads, so selection tests can spell paths
// such as "/d/f". An empty modified text stands for an entry without a date.
EntryRecord File(std::string name, int64_t size, std::string modified = "") {
  return {.name = name, .path = "/d/" + name, .size = size, .modified = modified};
}
EntryRecord Folder(std::string name) {
  return {.name = name, .path = "/d/" + name, .directory = true};
}

std::vector<std::string> Names(const std::vector<EntryRecord>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

// Goes through load() instead of assigning the entries, so the tests start from the state a folder
// change leaves behind.
PaneModel With(std::vector<EntryRecord> entries) {
  PaneModel model("local");
  model.load({.path = "/d", .parent = "/", .entries = entries});
  return model;
}

TEST(PaneModelTest, SortOrders) {
  using V = std::vector<std::string>;
  auto model =
      With({File("b.bin", 10), File("a.bin", 10), File("c.bin", 30), Folder("x"), Folder("y")});
  model.sortBy(ExplorerSort::size);
  // The first call selects the column ascending; repeating it on the same column flips the
  // direction.
  model.sortBy(ExplorerSort::size);  // descending
  EXPECT_FALSE(model.ascending);
  // Folders stay ahead of files even when descending, but their names run backwards. The two files
  // of size 10 tie and fall back to the name, also reversed: b.bin before a.bin.
  EXPECT_EQ(Names(model.visibleEntries()), (V{"y", "x", "c.bin", "b.bin", "a.bin"}));

  auto dated = With({File("n1", 1), File("old", 1, "2020-01-01T00:00:00Z"),
                     File("new", 1, "2024-05-01T10:00:00.5+02:00"), File("n2", 1, "garbage")});
  dated.sortBy(ExplorerSort::modified);
  // An empty and an unreadable date both count as no date and go behind the dated entries, ordered
  // by name among themselves.
  EXPECT_EQ(Names(dated.visibleEntries()), (V{"old", "new", "n1", "n2"}));
  dated.sortBy(ExplorerSort::modified);
  // Reversing swaps the dated pair and the undated pair separately; the undated ones still come
  // last.
  EXPECT_EQ(Names(dated.visibleEntries()), (V{"new", "old", "n2", "n1"}));

  auto names = With({File("b.txt", 1), File("B.txt", 1), File("a.txt", 1)});
  // Names compare without case first, which puts a.txt in front of both others. B.txt and b.txt
  // then tie, and the capital goes first although b.txt was loaded earlier.
  EXPECT_EQ(Names(names.visibleEntries()), (V{"a.txt", "B.txt", "b.txt"}));

  auto typed = With({File("z.pdf", 1), File("a.txt", 1), File("m", 1)});
  typed.sortBy(ExplorerSort::type);
  // The order follows the type and not the name: the file without an extension leads, then pdf,
  // then txt.
  EXPECT_EQ(Names(typed.visibleEntries()), (V{"m", "z.pdf", "a.txt"}));
}

// An entry is hidden by its flag or by a leading dot, and filters change what is visible but not
// the total. One of four entries shows at first, includeHidden adds ".profile" and "h" to make
// three, and includeSystem adds "s".
TEST(PaneModelTest, FiltersKeepTheTotal) {
  EntryRecord hidden = File("h", 1);
  hidden.hidden = true;
  EntryRecord system = File("s", 1);
  system.system = true;
  auto model = With({File(".profile", 1), hidden, system, File("v", 1)});
  EXPECT_EQ(Names(model.visibleEntries()), std::vector<std::string>{"v"});
  EXPECT_EQ(model.selectionSummary(), "0 von 4 Elementen ausgewählt");
  model.includeHidden = true;
  EXPECT_EQ(model.visibleEntries().size(), 3u);
  model.includeSystem = true;
  EXPECT_EQ(model.visibleEntries().size(), 4u);
}

// Links and volumes cannot be selected, and the state for all visible entries has three values:
// false for none, true for all selectable ones, nullopt for some.
TEST(PaneModelTest, Selection) {
  EntryRecord link = File("l", 1);
  link.link = true;
  EntryRecord hiddenFile = File(".h", 1);
  auto model = With({File("f", 1), link, hiddenFile});
  EXPECT_EQ(model.allVisibleSelected(), false);
  // Selects an entry that the filter currently hides, to see what the toggle does with it.
  model.selected.add("/d/.h");
  model.toggleAllVisible();
  // Selecting all visible entries replaces the selection, so the hidden file drops out and the
  // link is not taken in.
  EXPECT_EQ(model.selected.items(), std::vector<std::string>{"/d/f"});
  // The visible link remains unselected and does not count against "all selected".
  EXPECT_EQ(model.allVisibleSelected(), true);
  model.selected.add("/d/.h");
  model.toggleAllVisible();  // all selected: clears, the hidden one too
  EXPECT_TRUE(model.selected.empty());

  model.toggleSelected(link);
  EXPECT_TRUE(model.selected.empty());
  EXPECT_FALSE(model.fileMenuFor(link).has_value());

  auto four = With({File("a", 1), File("b", 1), File("c", 1), File("d", 1)});
  four.toggleSelected(four.entries[0]);
  four.toggleSelected(four.entries[1]);
  EXPECT_EQ(four.allVisibleSelected(), std::nullopt);
  four.toggleSelected(four.entries[2]);
  auto menu = four.fileMenuFor(four.entries[3]);
  ASSERT_TRUE(menu);
  // The menu was opened on an entry outside the selection of a, b and c, so it covers that entry
  // alone.
  EXPECT_EQ(menu->paths, std::vector<std::string>{"/d/d"});
  EXPECT_EQ(menu->label, "In den Papierkorb");
  // Opening the menu also made "d" the whole selection. This toggle therefore adds "a" instead of
  // removing it, and the next menu lists d and a in the order they were selected.
  four.toggleSelected(four.entries[0]);
  menu = four.fileMenuFor(four.entries[3]);
  EXPECT_EQ(menu->label, "2 Einträge in den Papierkorb");
  EXPECT_EQ(menu->paths, (std::vector<std::string>{"/d/d", "/d/a"}));

  EntryRecord volume = Folder("C:");
  volume.volume = true;
  EXPECT_FALSE(entrySelectable(volume));
  four.load({.path = "/e"});
  // Loading another folder drops the selection, since its paths belong to the folder before.
  EXPECT_TRUE(four.selected.empty());
  EXPECT_EQ(four.parent, "");
}

TEST(PaneModelTest, ColumnsAndWidths) {
  PaneModel model("remote");
  model.sortBy(ExplorerSort::size);
  model.toggleColumn(ExplorerSort::size);
  EXPECT_FALSE(model.columnVisible(ExplorerSort::size));
  // Hiding the column that is sorted by falls back to the name, ascending, so the order does not
  // depend on a column the user cannot see.
  EXPECT_EQ(model.sort, ExplorerSort::name);
  EXPECT_TRUE(model.ascending);
  model.toggleColumn(ExplorerSort::name);
  // The name column ignores the attempt to hide it.
  EXPECT_TRUE(model.columnVisible(ExplorerSort::name));
  model.toggleColumn(ExplorerSort::size);
  model.sortBy(ExplorerSort::name);
  // Name was already the sort column after the fallback, so this call flips it to descending.
  EXPECT_FALSE(model.ascending);

  // Without a stored width the name column takes what the others leave: 600 - 264 = 336. At 400
  // only 136 would remain, so it stops at 220 and the content grows to 484, wider than the pane.
  EXPECT_EQ(model.nameColumnWidth(600), 600 - 65 - 78 - 105 - 16);
  EXPECT_EQ(model.contentWidth(600), 600);
  EXPECT_EQ(model.nameColumnWidth(400), 220);
  EXPECT_EQ(model.contentWidth(400), 65 + 220 + 78 + 105 + 16);

  // Starting from 300, a drag by -500 would end at -200 and meets the column's own minimum; 5000
  // more meets the maximum of 1000. A dragged name column may shrink to 150, below the 220 of the
  // automatic width.
  struct Case {
    ExplorerSort column;
    double delta, width;
  } cases[] = {{ExplorerSort::size, -500, 58},    {ExplorerSort::modified, -500, 80},
               {ExplorerSort::created, -500, 80}, {ExplorerSort::type, -500, 70},
               {ExplorerSort::name, -500, 150},   {ExplorerSort::type, 5000, 1000}};
  for (const auto& c : cases) {
    PaneModel fresh("local");
    fresh.resizeColumn(c.column, 300, c.delta);
    EXPECT_EQ(fresh.widthFor(c.column), c.width) << columnTitle(c.column);
  }
  PaneModel named("local");
  named.resizeColumn(ExplorerSort::name, 336, 10);
  // 336 + 10 stored 346, so the 999 passed here is ignored and the result is 346 + 4 = 350.
  named.resizeColumn(ExplorerSort::name, 999, 4);  // the stored width counts from now on
  EXPECT_EQ(named.nameColumnWidth(600), 350);
  named.toggleColumn(ExplorerSort::type);
  named.resizeColumn(ExplorerSort::type, 110, 20);
  named.toggleColumn(ExplorerSort::type);
  // Toggling the column's visibility before and after the resize does not lose the stored width.
  EXPECT_EQ(named.widthFor(ExplorerSort::type), 130);

  PaneModel tree("local");
  EXPECT_EQ(tree.treeWidthFor(1000), 155);
  tree.dragTree(400, 500);
  // The drag would go far beyond the limit that applies here and stops at 150; the opposite drag
  // below stops at 110.
  EXPECT_EQ(tree.treeWidth, 150);
  tree.dragTree(1000, -500);
  EXPECT_EQ(tree.treeWidth, 110);
}

TEST(PaneModelTest, SearchAndOverview) {
  PaneModel model("local");
  model.query = "  \t";
  EXPECT_FALSE(model.searchActive());
  model.query = " a ";
  EXPECT_TRUE(model.searchActive());
  model.searchResults = {File("hit", 1)};
  model.entries = {File("x", 1), File("y", 1)};
  // An active search shows its results in place of the folder's entries, and the summary counts
  // the one hit, not the two files.
  EXPECT_EQ(Names(model.visibleEntries()), std::vector<std::string>{"hit"});
  EXPECT_EQ(model.selectionSummary(), "0 von 1 Elementen ausgewählt");
  model.path = "tw://windows-drives";
  EXPECT_TRUE(model.isVolumeOverview());
}

TEST(FormattingTest, Sizes) {
  // The unit is chosen before rounding: 1048575 is still below one MB, so it becomes 1024.0 KB.
  // Plain bytes have no decimal place.
  struct Case {
    double n;
    std::string text;
  } cases[] = {{0, "0 B"},          {512, "512 B"},         {1023, "1023 B"},
               {1024, "1.0 KB"},    {1536, "1.5 KB"},       {1048575, "1024.0 KB"},
               {1048576, "1.0 MB"}, {1073741824, "1.0 GB"}, {5.5 * 1073741824, "5.5 GB"}};
  for (const auto& c : cases) EXPECT_EQ(formatSize(c.n), c.text) << c.n;
}

TEST(FormattingTest, Dates) {
  // Dates are shown in local time, so the zone is fixed here; tzset() makes the C library take
  // over the changed variable.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(formatDate("2025-03-07T09:05:59Z"), "07.03.2025 09:05");
  // 09:05 at +01:00 is 08:05 in UTC, and the fraction is ignored.
  EXPECT_EQ(formatDate("2025-03-07T09:05:00.123456789+01:00"), "07.03.2025 08:05");
  EXPECT_EQ(formatDate("0999-12-31T23:59:00Z"), "31.12.999 23:59");
  // Values that are no time text, a number's and null's JSON text among them.
  for (const char* bad :
       {"2025-02-30T00:00:00Z", "2025-03-07 09:05", "", "12", "null", "2025-03-07T09:05:00"}) {
    // A date that does not exist, a missing "T" and a missing zone give an empty text, not a
    // guess.
    EXPECT_EQ(formatDate(bad), "") << bad;
  }
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  // Berlin is two hours ahead of UTC in July, which moves 22:30 past midnight into the next day.
  EXPECT_EQ(formatDate("2025-07-01T22:30:00Z"), "02.07.2025 00:30");
  // Later tests in this process should not run on Berlin time.
  unsetenv("TZ");
  tzset();
}

TEST(FormattingTest, TypesAndIcons) {
  // A leading dot or a trailing dot makes no extension, and of several extensions the last one
  // counts. Link and volume win over the directory flag.
  struct Case {
    EntryRecord entry;
    std::string type;
  } cases[] = {
      {File("Report.pdf", 1), "PDF-Datei"},
      {File("README", 1), "Datei"},
      {File(".gitignore", 1), "Datei"},
      {File("archive.", 1), "Datei"},
      {File("a.tar.gz", 1), "GZ-Datei"},
      {Folder("x"), "Ordner"},
      {{.name = "l", .directory = true, .link = true}, "Link"},
      {{.name = "C:", .directory = true, .volume = true}, "Laufwerk"},
  };
  for (const auto& c : cases) EXPECT_EQ(fileType(c.entry), c.type) << c.entry.name;

  // Extensions match in either case, and a folder keeps its folder icon even when its name ends in
  // ".png".
  struct IconCase {
    std::string name;
    bool folder;
    FileIcon icon;
  } icons[] = {{"a.PNG", false, FileIcon::image},   {"b.jpeg", false, FileIcon::image},
               {"c.webp", false, FileIcon::image},  {"d.pdf", false, FileIcon::pdf},
               {"notes.md", false, FileIcon::text}, {"log", false, FileIcon::text},
               {"x.zip", false, FileIcon::file},    {"photos.png", true, FileIcon::folder}};
  for (const auto& c : icons) EXPECT_EQ(fileIcon(c.name, c.folder), c.icon) << c.name;
}

}  // namespace
}  // namespace tw_file_explorer
