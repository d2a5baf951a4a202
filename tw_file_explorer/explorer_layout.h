#ifndef TW_FILE_EXPLORER_EXPLORER_LAYOUT_H_
#define TW_FILE_EXPLORER_EXPLORER_LAYOUT_H_

#include <imgui.h>

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tw_file_explorer/explorer_pane.h"
#include "tw_file_explorer/explorer_screen.h"
#include "tw_file_explorer/window_dialogs.h"

namespace tw_file_explorer {

// The transfer table's body height for a window `windowHeight` high.
double transferBodyHeight(double windowHeight, std::optional<double> transferHeight, bool hasJobs);
// The height after a drag of the resize handle by `dy` (upwards enlarges).
double draggedTransferHeight(double windowHeight, std::optional<double> transferHeight,
                             bool hasJobs, double dy);

struct Banner {
  std::string text;
  bool warning = false;
};
std::optional<Banner> bannerFor(const std::vector<std::string>& warnings,
                                const std::optional<std::string>& errorText);

// What the layout's enabling rules read of the screen state.
struct LayoutFacts {
  bool api = false;
  bool connected = false;
  bool remoteConnected = false;
  bool remoteTrashAvailable = false;
  bool localTrashAvailable = false;
  bool remoteWormholeAvailable = false;
  bool localWormholeAvailable = false;
  bool remoteDriveOverview = false;
  bool localDriveOverview = false;
  bool mountId = false;
  bool mountBusy = false;
  bool closing = false;
  bool closeConfirmed = false;
  bool shareDialogOpen = false;
  bool remoteSelection = false;
  bool localSelection = false;
  bool transferBusy = false;
};
LayoutFacts layoutFacts(ExplorerScreenState& screen);

// Which controls are offered (an action present) or enabled.
struct LayoutRules {
  bool remoteTrash = false;
  bool localTrash = false;
  bool remoteSend = false;
  bool remoteReceive = false;
  bool localSend = false;
  bool localReceive = false;
  bool toggleMount = false;
  bool manageShares = false;
  bool mountModeSelect = false;
  bool remoteLoadFolders = false;
  bool localLoadFolders = false;
  bool toLocal = false;
  bool toRemote = false;
  bool reconnectShown = false;
  bool reconnectEnabled = false;
  bool input = true;
};
LayoutRules layoutRules(const LayoutFacts& f, bool connecting);

// The explorer window's one screen: header with the status line, banner, the remote and the
// local pane with the transfer buttons between them, and the transfer area whose height the
// person drags. It draws from the screen state and hands every action to it.
class ExplorerWindowView {
 public:
  ExplorerWindowView(std::shared_ptr<ExplorerScreenState> screen, WindowDialogs& dialogs,
                     boost::asio::any_io_executor executor, std::function<void()> redraw);

  // Draws the screen into the window's whole area.
  void draw(ImVec2 window);
  // The header's "Lizenzen" button.
  std::function<void()> onOpenLicenses;
  void showWormholeDetails(TransferRow job);

  ExplorerPane& remotePane() { return remote_; }
  ExplorerPane& localPane() { return local_; }

 private:
  ExplorerPaneInputs inputsFor(bool remote, const LayoutRules& rules);
  void header(float width);
  void banner(const LayoutFacts& facts, const LayoutRules& rules);
  void transferArea(ImVec2 window, float width);

  std::shared_ptr<ExplorerScreenState> screen_;
  WindowDialogs& dialogs_;
  std::function<void()> redraw_;
  ExplorerPane remote_;
  ExplorerPane local_;
};

}  // namespace tw_file_explorer

#endif  // TW_FILE_EXPLORER_EXPLORER_LAYOUT_H_
