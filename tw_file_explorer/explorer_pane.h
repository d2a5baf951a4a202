#ifndef TW_FILE_EXPLORER_EXPLORER_PANE_H_
#define TW_FILE_EXPLORER_EXPLORER_PANE_H_

#include <imgui.h>

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tw_file_explorer/directory_tree.h"
#include "tw_file_explorer/explorer_icons.h"
#include "tw_file_explorer/explorer_screen.h"
#include "tw_file_explorer/pane_model.h"

namespace tw_file_explorer {

// What the screen hands to a pane at every build. An absent action leaves its control disabled
// (send, receive, mount, mount mode, "Freigaben") or its menu suppressed (trash).
struct ExplorerPaneInputs {
  PaneModel* model = nullptr;
  std::string title;
  std::string subtitle;
  Icon icon = Icon::folder;
  std::function<void(std::string)> onOpen;
  std::function<void()> onRefresh;
  std::function<void(std::string)> onSearchChanged;
  std::function<void()> onCancelSearch;
  std::function<void(EntryRecord)> onOpenSearchResult;
  std::function<void(std::vector<std::string>)> onTrash;
  std::function<void()> onWormholeSend;
  std::function<void()> onWormholeReceive;
  std::function<void()> onToggleMount;
  std::function<void()> onManageShares;
  bool showShares = false;
  std::function<void(WebDAVMountMode)> onMountModeSelected;
  WebDAVMountMode mountMode = WebDAVMountMode::readOnly;
  bool showMount = false;
  bool mounted = false;
  bool mountBusy = false;
  std::function<void()> onChanged;
  DirectoryTree::LoadFolders loadFolders;
};

// One side of the window, drawn from its PaneModel: heading and search, path bar, folder tree,
// file table and status line. It keeps nothing of the side itself; what it holds is the view's
// own: the search field's text (renewed with the model's search generation), the open menus and
// the "Ordner öffnen" dialog, and the folder tree while the body is wide enough for it.
class ExplorerPane {
 public:
  ExplorerPane(boost::asio::any_io_executor executor, std::function<void()> redraw);
  ~ExplorerPane();

  // Draws the pane into a region `size` large at the cursor.
  void draw(const ExplorerPaneInputs& in, ImVec2 size);

  // The tree, while shown.
  DirectoryTree* tree() const { return tree_.get(); }

 private:
  void heading(const ExplorerPaneInputs& in, float width);
  void pathBar(const ExplorerPaneInputs& in, float width);
  void body(const ExplorerPaneInputs& in, ImVec2 size);
  void treeView(const ExplorerPaneInputs& in, ImVec2 size);
  void table(const ExplorerPaneInputs& in, ImVec2 size);
  void statusLine(const ExplorerPaneInputs& in, float width);
  void openFolderDialog(const ExplorerPaneInputs& in);
  void menus(const ExplorerPaneInputs& in);

  boost::asio::any_io_executor executor_;
  std::function<void()> redraw_;
  std::shared_ptr<DirectoryTree> tree_;
  std::string searchText_;
  std::optional<int64_t> searchGeneration_;
  // The trash menu's list, copied when the menu opened.
  std::optional<FileMenu> fileMenu_;
  bool openFileMenu_ = false;
  bool openColumnMenu_ = false;
  bool openFolder_ = false;
  bool openFolderFocus_ = false;
  std::string openFolderText_;
  // A reveal of the tree's current folder: from, to, start time.
  struct Scroll {
    float from = 0;
    float to = 0;
    double start = 0;
    double duration = 0;
  };
  std::optional<Scroll> treeScroll_;
};

}  // namespace tw_file_explorer

#endif  // TW_FILE_EXPLORER_EXPLORER_PANE_H_
