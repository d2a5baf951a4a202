/*
 * Keeps the state of one file pane and works out what its table shows: which rows pass the
 * filters, in what order, how wide the columns are and which paths are selected. visibleEntries()
 * derives the rows afresh on each call, from entries or, while a query is active, from
 * searchResults, and changes neither. The selection holds paths rather than rows, so sorting and
 * filtering leave it alone. The free functions at the end turn sizes, times and names into display
 * text; parseRfc3339() serves both formatDate() and the sorting by date.
 */
#include "tw_file_explorer/pane_model.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "tw_file_explorer/internal_text.h"

namespace tw_file_explorer {
namespace {

std::string Upper(std::string_view in) {
  std::string out(in);
  // The cast is needed because std::toupper is undefined for negative values, which a plain char
  // can hold for non-ASCII bytes.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

int Compare(std::string_view a, std::string_view b) { return a < b ? -1 : (b < a ? 1 : 0); }

std::optional<Rfc3339Time> TimeOf(const EntryRecord& entry, ExplorerSort column) {
  return parseRfc3339(column == ExplorerSort::modified ? entry.modified : entry.created);
}

// Negative when a sorts before b in ascending order.
int CompareEntries(const EntryRecord& a, const EntryRecord& b, ExplorerSort sort) {
  int result = 0;
  switch (sort) {
    case ExplorerSort::size:
      // Folder sizes are ignored: two folders stay equal here and are ordered by name below.
      if (!a.directory && !b.directory) {
        result = a.size < b.size ? -1 : (b.size < a.size ? 1 : 0);
      }
      break;
    case ExplorerSort::modified:
    case ExplorerSort::created: {
      auto ta = TimeOf(a, sort), tb = TimeOf(b, sort);
      if (ta && tb) {
        result = *ta < *tb ? -1 : (*tb < *ta ? 1 : 0);
      } else if (ta || tb) {
        // Undated entries go last whatever the direction; the caller must not reverse this.
        return 0;
      }
      break;
    }
    case ExplorerSort::type:
      result = Compare(fileType(a), fileType(b));
      break;
    case ExplorerSort::name:
      break;
  }
  if (result == 0) {
    const std::string& na = a.name;
    const std::string& nb = b.name;
    // Equal keys fall back to the name, first in lower case and then as written, so "a.txt" and
    // "A.txt" still get a definite order.
    result = Compare(detail::Lower(na), detail::Lower(nb));
    if (result == 0) result = Compare(na, nb);
  }
  return result;
}

}  // namespace

std::string_view columnTitle(ExplorerSort column) {
  switch (column) {
    case ExplorerSort::name:
      return "Name";
    case ExplorerSort::size:
      return "Größe";
    case ExplorerSort::modified:
      return "Geändert am";
    case ExplorerSort::created:
      return "Erstellt am";
    case ExplorerSort::type:
      return "Typ";
  }
  return "";
}

double _columnWidth(ExplorerSort column) {
  switch (column) {
    case ExplorerSort::name:
      return 0;
    case ExplorerSort::size:
      return 78;
    case ExplorerSort::modified:
    case ExplorerSort::created:
      return 105;
    case ExplorerSort::type:
      return 110;
  }
  return 0;
}

double minimumColumnWidth(ExplorerSort column) {
  switch (column) {
    case ExplorerSort::name:
      return 150;
    case ExplorerSort::size:
      return 58;
    case ExplorerSort::modified:
    case ExplorerSort::created:
      return 80;
    case ExplorerSort::type:
      return 70;
  }
  return 0;
}

void OrderedPathSet::add(const std::string& path) {
  // order_ and index_ must hold the same paths: the index rejects duplicates quickly, the vector
  // keeps the order of adding.
  if (index_.insert(path).second) order_.push_back(path);
}

void OrderedPathSet::remove(const std::string& path) {
  // Asking the index first means find() below meets the path; erasing end() would be undefined.
  if (index_.erase(path) == 0) return;
  order_.erase(std::find(order_.begin(), order_.end(), path));
}

void OrderedPathSet::clear() {
  order_.clear();
  index_.clear();
}

// Leaves query and searchResults alone, so while a search is active the visible rows remain those
// of the search.
void PaneModel::load(const fileapi::Listing& listing) {
  path = listing.path;
  parent = listing.parent;
  entries = listing.entries;
  selected.clear();
}

std::vector<EntryRecord> PaneModel::visibleEntries() const {
  const auto& source = searchActive() ? searchResults : entries;
  std::vector<EntryRecord> out;
  for (const auto& entry : source) {
    if (!includeHidden && (entry.hidden || entry.name.starts_with("."))) continue;
    if (!includeSystem && entry.system) continue;
    out.push_back(entry);
  }
  const ExplorerSort by = sort;
  const bool up = ascending;
  std::sort(out.begin(), out.end(), [by, up](const EntryRecord& a, const EntryRecord& b) {
    const bool da = a.directory, db = b.directory;
    // Folders before files, and below dated before undated entries, are settled before the
    // direction is applied, so a descending sort reverses neither.
    if (da != db) return da;
    if (by == ExplorerSort::modified || by == ExplorerSort::created) {
      const bool ta = TimeOf(a, by).has_value(), tb = TimeOf(b, by).has_value();
      if (ta != tb) return ta;
    }
    const int c = CompareEntries(a, b, by);
    // Both branches are strict, so equal entries give false in either direction, as std::sort
    // requires; !(c < 0) for descending would break that.
    return up ? c < 0 : c > 0;
  });
  return out;
}

std::optional<bool> PaneModel::allVisibleSelected() const {
  return allSelectedAmong(visibleEntries());
}

std::optional<bool> PaneModel::allSelectedAmong(const std::vector<EntryRecord>& visible) const {
  size_t selectable = 0, chosen = 0;
  for (const auto& entry : visible) {
    // Links and volumes enter neither count, so they cannot keep the answer from being true. Two
    // of three selectable rows chosen give no value; no selectable row at all gives false.
    if (!entrySelectable(entry)) continue;
    ++selectable;
    if (selected.contains(entry.path)) ++chosen;
  }
  if (selectable == 0 || chosen == 0) return false;
  if (chosen == selectable) return true;
  return std::nullopt;
}

// A partial selection becomes a full one, and only a full one is emptied. Either way the old
// selection is dropped first, including paths that the filters or the search currently hide.
void PaneModel::toggleAllVisible() {
  std::vector<std::string> paths;
  bool all = true;
  for (const auto& entry : visibleEntries()) {
    if (!entrySelectable(entry)) continue;
    paths.push_back(entry.path);
    if (!selected.contains(paths.back())) all = false;
  }
  all = all && !paths.empty();
  selected.clear();
  if (!all) {
    for (const auto& p : paths) selected.add(p);
  }
}

void PaneModel::toggleSelected(const EntryRecord& entry) {
  if (!entrySelectable(entry)) return;
  const std::string& p = entry.path;
  if (selected.contains(p)) {
    selected.remove(p);
  } else {
    selected.add(p);
  }
}

// Volumes get no menu either, as entrySelectable() refuses them. An entry that is already selected
// keeps the whole selection, so with three paths the label reads "3 Einträge in den Papierkorb",
// even if some of them are filtered out of view.
std::optional<FileMenu> PaneModel::fileMenuFor(const EntryRecord& entry) {
  if (entry.link || !entrySelectable(entry)) return std::nullopt;
  const std::string p = entry.path;
  if (!selected.contains(p)) {
    selected.clear();
    selected.add(p);
  }
  FileMenu menu{selected.items(), ""};
  menu.label = menu.paths.size() == 1
                   ? "In den Papierkorb"
                   : std::to_string(menu.paths.size()) + " Einträge in den Papierkorb";
  return menu;
}

// Asking for the current sort column flips the direction; a new column starts ascending.
void PaneModel::sortBy(ExplorerSort column) {
  if (sort == column) {
    ascending = !ascending;
  } else {
    sort = column;
    ascending = true;
  }
}

bool PaneModel::columnVisible(ExplorerSort column) const {
  return std::find(columns.begin(), columns.end(), column) != columns.end();
}

// Hiding the column sorted by falls back to name, ascending, and name itself cannot be hidden, so
// that fallback stays on screen. A column shown again goes to the end of columns.
void PaneModel::toggleColumn(ExplorerSort column) {
  if (column == ExplorerSort::name) return;
  auto it = std::find(columns.begin(), columns.end(), column);
  if (it == columns.end()) {
    columns.push_back(column);
    return;
  }
  columns.erase(it);
  if (sort == column) {
    sort = ExplorerSort::name;
    ascending = true;
  }
}

double PaneModel::widthFor(ExplorerSort column) const {
  auto it = columnWidths.find(column);
  return it != columnWidths.end() ? it->second : _columnWidth(column);
}

void PaneModel::resizeColumn(ExplorerSort column, double shownWidth, double delta) {
  auto it = columnWidths.find(column);
  // shownWidth counts only until a width is stored; later drags start from the stored one. A name
  // column shown at 536 and dragged by -400 comes to 136 and is raised to its minimum of 150.
  double width = (it != columnWidths.end() ? it->second : shownWidth) + delta;
  columnWidths[column] = std::clamp(width, minimumColumnWidth(column), kMaxColumnWidth);
}

double PaneModel::optionalColumnsWidth() const {
  double sum = 0;
  for (ExplorerSort column : columns) {
    // widthFor() gives 0 for a name column never dragged; its real width comes from
    // nameColumnWidth().
    if (column != ExplorerSort::name) sum += widthFor(column);
  }
  return sum;
}

double PaneModel::contentWidth(double available) const {
  auto stored = columnWidths.find(ExplorerSort::name);
  const double name = stored != columnWidths.end() ? stored->second : 220;
  // The default columns need 78 + 105 = 183, so the least width is 65 + 220 + 183 + 16 = 484. With
  // 800 available the content takes 800; with 400 it stays at 484 and is wider than its space.
  return std::max(available, 65 + name + optionalColumnsWidth() + 16);
}

double PaneModel::nameColumnWidth(double available) const {
  auto stored = columnWidths.find(ExplorerSort::name);
  if (stored != columnWidths.end()) return stored->second;
  // Name gets what the others leave: 800 - 65 - 183 - 16 = 536 with 800 available, and 220 with
  // 400. Once dragged, it keeps its stored width and no longer fills the space.
  return std::max(220.0, contentWidth(available) - 65 - optionalColumnsWidth() - 16);
}

double PaneModel::treeWidthFor(double bodyWidth) const {
  // Only the returned value is limited; treeWidth stays, so a wider body brings the old width
  // back. The inner max keeps the upper bound from dropping below 110, where std::clamp is
  // undefined: a body of 300 would otherwise give 50.
  return std::clamp(treeWidth, 110.0, std::max(110.0, bodyWidth - 250));
}

void PaneModel::dragTree(double bodyWidth, double delta) {
  treeWidth = std::clamp(treeWidth + delta, 110.0, std::max(110.0, bodyWidth - 250));
}

bool PaneModel::isVolumeOverview() const { return path == "tw://windows-drives"; }

bool PaneModel::searchActive() const {
  // A query of nothing but white space counts as no search.
  return query.find_first_not_of(" \t\r\n\f\v") != std::string::npos;
}

std::string PaneModel::selectionSummary() const {
  const size_t total = searchActive() ? searchResults.size() : entries.size();
  return std::to_string(selected.size()) + " von " + std::to_string(total) +
         " Elementen ausgewählt";
}

std::string formatSize(double n) {
  char buffer[64];
  // Units step by 1024, so 1536 gives "1.5 KB"; GB is the largest, and bigger values stay in it.
  if (n < 1024) {
    std::snprintf(buffer, sizeof buffer, "%.0f B", n);
  } else if (n < 1048576) {
    std::snprintf(buffer, sizeof buffer, "%.1f KB", n / 1024);
  } else if (n < 1073741824) {
    std::snprintf(buffer, sizeof buffer, "%.1f MB", n / 1048576);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.1f GB", n / 1073741824);
  }
  return buffer;
}

// Reads date and time at fixed positions, then an optional fraction, then a zone that must be
// there, and refuses text with anything left over.
std::optional<Rfc3339Time> parseRfc3339(std::string_view s) {
  auto digits = [&](size_t at, size_t count, int& out) {
    if (at + count > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + count; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second;
  // The length test must come before s[4], the first direct index; short text stops there.
  if (!digits(0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(5, 2, month) || s[7] != '-' ||
      !digits(8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(11, 2, hour) || s[13] != ':' || !digits(14, 2, minute) || s[16] != ':' ||
      !digits(17, 2, second)) {
    return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(year), std::chrono::month(month),
                            std::chrono::day(day)};
  // date.ok() checks the real calendar, so 2023-02-29 fails. Second 60 is let through for leap
  // seconds and counts as second 0 of the next minute.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  size_t at = 19;
  int64_t fraction = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    size_t count = 0;
    while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) {
      // Digits after the ninth are read but dropped. For ".5" the value 5 is then padded with
      // eight zeros to 500000000 nanoseconds.
      if (count < 9) fraction = fraction * 10 + (s[at] - '0');
      ++count;
      ++at;
    }
    if (count == 0) return std::nullopt;
    for (size_t i = count; i < 9; ++i) fraction *= 10;
  }
  int offset_minutes = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh, om;
    if (!digits(at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' ||
        !digits(at + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset_minutes = (oh * 60 + om) * (s[at] == '+' ? 1 : -1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  const int64_t days = sys_days(date).time_since_epoch().count();
  // Subtracting the offset gives UTC: 01:00:00+01:00 becomes 3600 - 60 * 60 = 0 seconds into the
  // day, equal to 00:00:00Z, so times from different zones compare correctly.
  return Rfc3339Time{days * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60,
                     static_cast<int32_t>(fraction)};
}

std::string formatDate(const std::string& value) {
  auto t = parseRfc3339(value);
  if (!t) return "";
  const time_t seconds = static_cast<time_t>(t->seconds);
  struct tm local {};
  if (localtime_r(&seconds, &local) == nullptr) return "";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%02d.%02d.%d %02d:%02d", local.tm_mday, local.tm_mon + 1,
                local.tm_year + 1900, local.tm_hour, local.tm_min);
  return buffer;
}

std::string fileType(const EntryRecord& entry) {
  // The order of these tests matters when several flags are set: an entry that is both link and
  // directory is a "Link".
  if (entry.volume) return "Laufwerk";
  if (entry.link) return "Link";
  if (entry.directory) return "Ordner";
  const std::string name = detail::Lower(entry.name);
  const size_t dot = name.rfind('.');
  // A leading or trailing dot makes no extension, so ".profile" and "notes." are plain "Datei",
  // while "a.tar.gz" gives "GZ-Datei".
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "Datei";
  return Upper(name.substr(dot + 1)) + "-Datei";
}

FileIcon fileIcon(std::string_view name, bool isFolder) {
  if (isFolder) return FileIcon::folder;
  const size_t dot = name.rfind('.');
  const std::string ext =
      detail::Lower(dot == std::string_view::npos ? name : name.substr(dot + 1));
  if (ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "gif" || ext == "webp") {
    return FileIcon::image;
  }
  if (ext == "pdf") return FileIcon::pdf;
  if (ext == "txt" || ext == "md" || ext == "log") return FileIcon::text;
  return FileIcon::file;
}

// The single rule for what may join the selection; the toggles, the counts and fileMenuFor() all
// go through it.
bool entrySelectable(const EntryRecord& entry) { return !entry.link && !entry.volume; }

}  // namespace tw_file_explorer
