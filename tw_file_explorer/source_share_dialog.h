#ifndef TW_FILE_EXPLORER_SOURCE_SHARE_DIALOG_H_
#define TW_FILE_EXPLORER_SOURCE_SHARE_DIALOG_H_

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "stream-tools/internal/fileapi/share.h"
#include "tw_file_explorer/explorer_dialogs.h"
#include "tw_file_explorer/file_api.h"

namespace tw_file_explorer {

// "Freigaben auf diesem Computer": publishes a local folder or a set of drives to the peer and
// ends existing shares, through the local side of the file service. A grant or revoke is sent
// only on a status that the last reload confirmed; an answer that does not confirm the change is
// a failure, and so is a status that cannot be reloaded after one.
class SourceShareDialog final : public DialogContent,
                                public std::enable_shared_from_this<SourceShareDialog> {
 public:
  static std::shared_ptr<SourceShareDialog> create(boost::asio::any_io_executor executor,
                                                   std::shared_ptr<HttpFileApi> api,
                                                   std::string initialPath,
                                                   std::function<void()> redraw);

  std::string title() const override { return "Freigaben auf diesem Computer"; }
  float width() const override { return 620; }
  bool drawFrame() override;
  void dismissed() override { gone = true; }
  bool closable() const override { return !busy; }

  // Opening: the status is loaded.
  void start();
  boost::asio::awaitable<void> refresh();
  boost::asio::awaitable<base::Status> load();
  boost::asio::awaitable<void> mutate(std::string method, jsonrecord::Raw args);
  bool canGrant() const;
  // The method and arguments of "Bereich freigeben" for the current choices.
  std::pair<std::string, jsonrecord::Raw> grantRequest() const;

  // Changes that clear the consent.
  void setPath(std::string text);
  void toggleDrive(const std::string& drive);
  void setAccessMode(WebDAVMountMode mode);
  void setDriveMode(bool on);

  // The window's height, for the content's height.
  float windowHeight = 760;

  std::string path;
  bool busy = true;
  bool statusConfirmed = false;
  bool consent = false;
  bool driveMode = false;
  WebDAVMountMode accessMode = WebDAVMountMode::readOnly;
  bool writesOffered = false;
  bool driveSelectionOffered = false;
  bool driveWritesOffered = false;
  std::vector<fileapi::Share> shares;
  std::vector<std::string> drives;
  std::set<std::string> selectedDrives;
  std::optional<std::string> errorText;
  std::optional<std::string> noticeText;
  bool gone = false;

 private:
  SourceShareDialog(boost::asio::any_io_executor executor, std::shared_ptr<HttpFileApi> api,
                    std::string initialPath, std::function<void()> redraw);
  void spawn(boost::asio::awaitable<void> work);
  bool writeChoosable() const;

  boost::asio::any_io_executor executor_;
  std::shared_ptr<HttpFileApi> api_;
  std::function<void()> redraw_;
};

}  // namespace tw_file_explorer

#endif  // TW_FILE_EXPLORER_SOURCE_SHARE_DIALOG_H_
