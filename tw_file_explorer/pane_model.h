#ifndef TW_FILE_EXPLORER_PANE_MODEL_H_
#define TW_FILE_EXPLORER_PANE_MODEL_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "stream-tools/internal/fileapi/entry.h"

namespace tw_file_explorer {

// A directory entry as the file service sends it.
using EntryRecord = fileapi::Entry;

// The table's columns, which are also its sort keys, in table order.
enum class ExplorerSort { name, size, modified, created, type };

inline constexpr ExplorerSort kAllColumns[] = {ExplorerSort::name, ExplorerSort::size,
                                               ExplorerSort::modified, ExplorerSort::created,
                                               ExplorerSort::type};

// The column's title ("Name", "Größe", ...).
std::string_view columnTitle(ExplorerSort column);
// The default width; 0 for `name`, which fills the free width.
double _columnWidth(ExplorerSort column);
// The least width a drag can give the column.
double minimumColumnWidth(ExplorerSort column);
inline constexpr double kMaxColumnWidth = 1000;

// Paths in the order they were added, each once.
class OrderedPathSet {
 public:
  bool contains(const std::string& path) const { return index_.contains(path); }
  bool empty() const { return order_.empty(); }
  size_t size() const { return order_.size(); }
  void add(const std::string& path);
  void remove(const std::string& path);
  void clear();
  const std::vector<std::string>& items() const { return order_; }

 private:
  std::vector<std::string> order_;
  std::unordered_set<std::string> index_;
};

// The row menu of a selectable entry: the paths it trashes and its one item's label.
struct FileMenu {
  std::vector<std::string> paths;
  std::string label;
};

// Everything the window knows about one side: the folder shown, its listing, the running
// search, the selection, sort, columns, widths and filters. The screen fills the side's fields
// from the file service's answers; the pane changes the rest through these operations. Nothing
// of it is saved between runs.
class PaneModel {
 public:
  explicit PaneModel(std::string side) : side(std::move(side)) {}

  std::string side;
  std::string os;
  std::string home;
  std::string path;
  std::string parent;
  std::string query;
  std::optional<std::string> browserRoot;
  std::vector<EntryRecord> entries;
  std::vector<EntryRecord> searchResults;
  std::string searchStatus;
  std::optional<std::string> searchJob;
  int64_t searchOffset = 0;
  int64_t searchGeneration = 0;
  int64_t treeRevision = 0;
  OrderedPathSet selected;
  ExplorerSort sort = ExplorerSort::name;
  bool ascending = true;
  bool includeHidden = false;
  bool includeSystem = false;
  bool trashAvailable = false;
  double treeWidth = 155;
  std::map<ExplorerSort, double> columnWidths;
  std::vector<ExplorerSort> columns{ExplorerSort::name, ExplorerSort::size, ExplorerSort::modified};

  // Takes a "list" answer: path, parent and a copy of the entries; empties the selection.
  void load(const fileapi::Listing& listing);

  std::vector<EntryRecord> visibleEntries() const;
  // True, false, or no value when some but not all selectable visible entries are selected.
  std::optional<bool> allVisibleSelected() const;
  // The same for `visible` as visibleEntries() gave it, for a caller that already holds it.
  std::optional<bool> allSelectedAmong(const std::vector<EntryRecord>& visible) const;
  void toggleAllVisible();
  // A click on a row (or its tick box): a selectable entry joins or leaves the selection.
  void toggleSelected(const EntryRecord& entry);
  // A secondary click on a row; no menu for links. An unselected entry replaces the selection.
  std::optional<FileMenu> fileMenuFor(const EntryRecord& entry);

  void sortBy(ExplorerSort column);
  void toggleColumn(ExplorerSort column);
  bool columnVisible(ExplorerSort column) const;
  void resizeColumn(ExplorerSort column, double shownWidth, double delta);
  double widthFor(ExplorerSort column) const;
  // The table's content width and its name column's width for `available` pixels.
  double contentWidth(double available) const;
  double nameColumnWidth(double available) const;
  // The tree's width beside a body `bodyWidth` wide; a drag moves it by `delta`.
  double treeWidthFor(double bodyWidth) const;
  void dragTree(double bodyWidth, double delta);

  bool isVolumeOverview() const;
  bool searchActive() const;
  // "2 von 10 Elementen ausgewählt": counted before any filtering.
  std::string selectionSummary() const;

 private:
  double optionalColumnsWidth() const;
};

// Formatting shared by the panes and the transfer table.
std::string formatSize(double bytes);
// Day.month.year hour:minute in the local time zone; empty when the value is no RFC 3339 time.
std::string formatDate(const std::string& value);
std::string fileType(const EntryRecord& entry);

enum class FileIcon { folder, image, pdf, text, file };
FileIcon fileIcon(std::string_view name, bool isFolder);

bool entrySelectable(const EntryRecord& entry);

// An instant as seconds since the Unix epoch and nanoseconds within the second; years from 0
// to 9999 fit, which nanoseconds alone would not.
struct Rfc3339Time {
  int64_t seconds = 0;
  int32_t nanos = 0;
  auto operator<=>(const Rfc3339Time&) const = default;
};
// An RFC 3339 time, or nothing.
std::optional<Rfc3339Time> parseRfc3339(std::string_view text);

}  // namespace tw_file_explorer

#endif  // TW_FILE_EXPLORER_PANE_MODEL_H_
