#ifndef TW_FILE_EXPLORER_WINDOW_DIALOGS_H_
#define TW_FILE_EXPLORER_WINDOW_DIALOGS_H_

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <vector>

#include "tw_file_explorer/explorer_dialogs.h"
#include "tw_file_explorer/explorer_screen.h"

namespace tw_file_explorer {

// The dialogs of the screen's commands as the window shows them: each command's dialog is
// pushed here and awaited without blocking the UI task; draw() shows the newest one each frame
// (an older one waits behind it) and wakes its command when it closes.
class WindowDialogs final : public ExplorerDialogs {
 public:
  WindowDialogs(boost::asio::any_io_executor executor, std::function<void()> redraw);

  boost::asio::awaitable<std::optional<jsonrecord::Raw>> decision(AskedQuestion question) override;
  boost::asio::awaitable<bool> confirmTrash(TrashConfirmation confirmation) override;
  boost::asio::awaitable<std::optional<fileapi::wormholeRequest>> wormholeStart(
      std::string side, std::string folder, bool send, size_t selected) override;
  boost::asio::awaitable<void> sourceShares(std::shared_ptr<HttpFileApi> api,
                                            std::string path) override;
  boost::asio::awaitable<std::optional<fileapi::MountArgs>> nativeMount(
      std::vector<fileapi::Share> shares, std::string name, WebDAVMountMode mode) override;
  // A dialog that nothing waits for (a Wormhole job's details).
  void show(std::shared_ptr<DialogContent> content);

  // Draws the newest open dialog; call once per frame at the window's top level.
  void draw();
  bool anyOpen() const { return !stack_.empty(); }
  DialogContent* top() const;
  float windowHeight = 760;

 private:
  struct Entry;
  std::shared_ptr<Entry> push(std::shared_ptr<DialogContent> content);
  boost::asio::awaitable<void> waitFor(std::shared_ptr<Entry> entry);
  void finish(const std::shared_ptr<Entry>& entry);

  boost::asio::any_io_executor executor_;
  std::function<void()> redraw_;
  std::vector<std::shared_ptr<Entry>> stack_;
  int serial_ = 0;
};

}  // namespace tw_file_explorer

#endif  // TW_FILE_EXPLORER_WINDOW_DIALOGS_H_
