#ifndef TW_FILE_EXPLORER_DIRECTORY_TREE_H_
#define TW_FILE_EXPLORER_DIRECTORY_TREE_H_

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "tw_file_explorer/pane_model.h"

namespace tw_file_explorer {

enum class TreeIcon { computer, drive, folder };

// One drawn row of the folder tree.
struct TreeRow {
  std::string path;
  std::string label;
  int depth = 0;
  TreeIcon icon = TreeIcon::folder;
  bool expanded = false;
  bool current = false;  // the folder the pane shows: highlighted
};

// What the window knows of the tree's scroll view after a frame.
struct TreeScroll {
  double visibleHeight = 0;
  double maxOffset = 0;
};

// Where a reveal scrolls to, animated over `durationMs` with an ease-out curve.
struct TreeReveal {
  double offset = 0;
  int durationMs = 180;
};

inline constexpr double kTreeRowHeight = 32;

// The folder tree beside a pane's table: loaded folder by folder on demand and kept in step with
// the folder the pane shows. The pane sets its inputs at every build; the window draws rows()
// and reports each drawn frame. Runs on the UI task.
class DirectoryTree : public std::enable_shared_from_this<DirectoryTree> {
 public:
  using LoadFolders = std::function<boost::asio::awaitable<base::Result<std::vector<EntryRecord>>>(
      std::string folder)>;

  struct Inputs {
    std::string root;
    std::string home;
    std::string path;
    int64_t revision = 0;
    bool includeHidden = false;
    bool includeSystem = false;
    LoadFolders loadFolders;  // may be absent
    std::function<void(std::string)> onOpen;
  };

  // `redraw` asks the window for a new build.
  static std::shared_ptr<DirectoryTree> create(boost::asio::any_io_executor executor, Inputs inputs,
                                               std::function<void()> redraw);

  // The pane's inputs at a new build.
  void update(Inputs inputs);
  // A build: the rows from the root down, numbering them and noting the current one.
  std::vector<TreeRow> rows();
  // The text of the last failed listing, shown under the rows.
  const std::optional<std::string>& error() const { return error_; }

  void clickRow(const std::string& folder);
  void clickExpander(const std::string& folder);
  // A frame was drawn; with a scroll view attached, a pending reveal may scroll.
  std::optional<TreeReveal> frameDrawn(std::optional<TreeScroll> scroll);
  // The tree is gone: listings that finish later change nothing.
  void dispose();

  bool expanded(const std::string& folder) const { return expanded_.contains(folder); }
  bool loading(const std::string& folder) const { return loading_.contains(folder); }
  bool loaded(const std::string& folder) const { return children_.contains(folder); }
  bool revealPending() const { return revealPending_; }
  bool revealScheduled() const { return revealScheduled_; }

 private:
  DirectoryTree(boost::asio::any_io_executor executor, Inputs inputs, std::function<void()> redraw);
  void syncPath();
  void load(const std::string& folder);
  boost::asio::awaitable<void> runLoad(std::shared_ptr<DirectoryTree> self, std::string folder,
                                       int64_t generation);
  void scheduleReveal();
  void addRows(const std::string& folder, const std::string& label, int depth,
               const std::vector<std::string>& ancestors, std::vector<TreeRow>& out);

  boost::asio::any_io_executor executor_;
  Inputs inputs_;
  std::function<void()> redraw_;
  std::set<std::string> expanded_;
  std::map<std::string, std::vector<EntryRecord>> children_;
  std::set<std::string> loading_;
  int64_t generation_ = 0;
  bool revealPending_ = false;
  bool revealScheduled_ = false;
  int rowCounter_ = 0;
  std::optional<int> currentRow_;
  std::optional<std::string> error_;
  bool shown_ = true;
};

}  // namespace tw_file_explorer

#endif  // TW_FILE_EXPLORER_DIRECTORY_TREE_H_
