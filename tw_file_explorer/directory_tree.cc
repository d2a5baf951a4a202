/*
 * Builds the rows of a folder tree from listings that arrive asynchronously, and works out where
 * to scroll so that the current folder comes into view. New inputs pass through update(), which
 * may drop loaded state and then has syncPath() expand the path and request the listings it lacks;
 * a successful listing fills children_ and asks for a redraw. rows() must run before frameDrawn(),
 * because the reveal offset is computed from the row number that rows() notes. generation_ ties a
 * listing to the state it was started for.
 */
#include "tw_file_explorer/directory_tree.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tw_file_explorer/pane_model.h"
#include "tw_file_explorer/path_helpers.h"

namespace tw_file_explorer {
namespace asio = boost::asio;

namespace {

bool IsDriveRoot(const std::string& folder) {
  return folder.size() == 3 && beginsWithDrive(folder);
}

}  // namespace

std::shared_ptr<DirectoryTree> DirectoryTree::create(asio::any_io_executor executor, Inputs inputs,
                                                     std::function<void()> redraw) {
  auto tree = std::shared_ptr<DirectoryTree>(
      new DirectoryTree(std::move(executor), std::move(inputs), std::move(redraw)));
  // Runs here and not in the constructor, because load() calls shared_from_this(), which throws
  // until a shared_ptr owns the tree.
  tree->syncPath();
  return tree;
}

DirectoryTree::DirectoryTree(asio::any_io_executor executor, Inputs inputs,
                             std::function<void()> redraw)
    : executor_(std::move(executor)), inputs_(std::move(inputs)), redraw_(std::move(redraw)) {}

void DirectoryTree::update(Inputs next) {
  const bool rootChanged = next.root != inputs_.root;
  const bool revisionChanged = next.revision != inputs_.revision;
  const bool hadLoader = static_cast<bool>(inputs_.loadFolders);
  const bool hasLoader = static_cast<bool>(next.loadFolders);
  const bool pathChanged = next.path != inputs_.path;
  inputs_ = std::move(next);
  // A change of path alone keeps all listings. Raising generation_ while clearing loading_ lets a
  // folder be listed anew while its old listing still runs: the old one then neither stores its
  // result nor removes the new loading entry.
  if (rootChanged || revisionChanged || hadLoader != hasLoader) {
    ++generation_;
    if (rootChanged) expanded_.clear();
    children_.clear();
    loading_.clear();
    error_.reset();
  }
  if (rootChanged || pathChanged || revisionChanged || (!hadLoader && hasLoader)) syncPath();
}

void DirectoryTree::syncPath() {
  revealPending_ = true;
  for (const auto& folder : treeAncestors(inputs_.root, inputs_.path)) {
    expanded_.insert(folder);
    if (!children_.contains(folder) && !loading_.contains(folder)) load(folder);
  }
  scheduleReveal();
}

void DirectoryTree::load(const std::string& folder) {
  if (!inputs_.loadFolders || loading_.contains(folder)) return;
  loading_.insert(folder);
  // The listing holds the tree from the start: the pane may let go of it before the listing
  // first runs.
  asio::co_spawn(executor_, runLoad(shared_from_this(), folder, generation_), asio::detached);
}

asio::awaitable<void> DirectoryTree::runLoad(std::shared_ptr<DirectoryTree> self,
                                             std::string folder, int64_t generation) {
  // Copied into the coroutine frame, since update() can replace inputs_.loadFolders while the
  // listing is suspended.
  auto loader = inputs_.loadFolders;
  auto listed = co_await loader(folder);
  if (shown_ && generation == generation_) {
    if (listed) {
      std::vector<EntryRecord> folders;
      for (const auto& entry : *listed) {
        if (entry.directory && !entry.link) folders.push_back(entry);
      }
      children_[folder] = std::move(folders);
      if (redraw_) redraw_();
      scheduleReveal();
    } else {
      error_ = listed.error().Message();
      if (redraw_) redraw_();
    }
  }
  if (generation == generation_) loading_.erase(folder);
}

void DirectoryTree::scheduleReveal() {
  if (!revealPending_ || revealScheduled_) return;
  revealScheduled_ = true;
}

std::optional<TreeReveal> DirectoryTree::frameDrawn(std::optional<TreeScroll> scroll) {
  if (!revealScheduled_) return std::nullopt;
  // The schedule is spent even when no scroll is possible; revealPending_ then stays set, and the
  // next successful listing schedules another try.
  revealScheduled_ = false;
  if (!shown_ || !revealPending_ || !currentRow_ || !scroll) return std::nullopt;
  revealPending_ = false;
  // Places the row a quarter of the view below its top edge: row 2 in a view 100 high gives 2 * 32
  // - 25 = 39. The inner max below keeps the upper bound from dropping under the lower one, which
  // std::clamp requires.
  const double target = *currentRow_ * kTreeRowHeight - 0.25 * scroll->visibleHeight;
  return TreeReveal{std::clamp(target, 0.0, std::max(0.0, scroll->maxOffset)), 180};
}

std::vector<TreeRow> DirectoryTree::rows() {
  rowCounter_ = 0;
  currentRow_.reset();
  std::vector<TreeRow> out;
  if (inputs_.root.empty()) return out;
  const std::string label = inputs_.root == "/"              ? "Dateisystem"
                            : inputs_.root == kWindowsDrives ? "Dieser PC"
                                                             : inputs_.root;
  const auto ancestors = treeAncestors(inputs_.root, inputs_.path);
  addRows(inputs_.root, label, 0, ancestors, out);
  return out;
}

void DirectoryTree::addRows(const std::string& folder, const std::string& label, int depth,
                            const std::vector<std::string>& ancestors, std::vector<TreeRow>& out) {
  TreeRow row;
  row.path = folder;
  row.label = label;
  row.depth = depth;
  row.icon = folder == kWindowsDrives ? TreeIcon::computer
             : IsDriveRoot(folder)    ? TreeIcon::drive
                                      : TreeIcon::folder;
  row.expanded = expanded_.contains(folder);
  row.current = folder == inputs_.path;
  // Rows are numbered in drawing order across all depths, so number times row height is the row's
  // offset.
  if (row.current) currentRow_ = rowCounter_;
  ++rowCounter_;
  out.push_back(row);
  if (!row.expanded) return;
  auto it = children_.find(folder);
  if (it == children_.end()) return;
  for (const auto& child : it->second) {
    const std::string& path = child.path;
    const std::string& name = child.name;
    // Folders leading to the current path skip both filters; otherwise a path such as /.config/x
    // would lose the rows to highlight and reveal.
    const bool onPath = std::find(ancestors.begin(), ancestors.end(), path) != ancestors.end();
    if (!onPath) {
      if (!inputs_.includeHidden && (child.hidden || name.starts_with("."))) continue;
      if (!inputs_.includeSystem && child.system) continue;
    }
    addRows(path, path == inputs_.home ? "Benutzerordner" : name, depth + 1, ancestors, out);
  }
}

void DirectoryTree::clickRow(const std::string& folder) {
  if (inputs_.onOpen) inputs_.onOpen(folder);
}

void DirectoryTree::clickExpander(const std::string& folder) {
  // erase() returns 0 when the folder was collapsed. Collapsing leaves children_ alone, so
  // reopening a loaded folder needs no listing, while one whose listing failed is requested again.
  if (expanded_.erase(folder) == 0) {
    expanded_.insert(folder);
    if (!children_.contains(folder)) load(folder);
  }
  if (redraw_) redraw_();
}

void DirectoryTree::dispose() { shown_ = false; }

}  // namespace tw_file_explorer
