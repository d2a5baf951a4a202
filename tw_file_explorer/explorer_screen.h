#ifndef TW_FILE_EXPLORER_EXPLORER_SCREEN_H_
#define TW_FILE_EXPLORER_EXPLORER_SCREEN_H_

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "stream-tools/internal/fileapi/events.h"
#include "stream-tools/internal/fileapi/mounts.h"
#include "stream-tools/internal/fileapi/share.h"
#include "stream-tools/internal/fileapi/transfer.h"
#include "tw_file_explorer/file_api.h"
#include "tw_file_explorer/owner_pipe.h"
#include "tw_file_explorer/pane_model.h"
#include "tw_file_explorer/transfer_row.h"
#include "tw_file_explorer/ui_timers.h"

namespace tw_file_explorer {

enum class WebDAVMountMode { readOnly, readWrite };

inline constexpr std::string_view kConnecting = "Verbindung zum Dateidienst wird hergestellt …";
inline constexpr std::string_view kNotConnected = "Dateidienst nicht verbunden";
inline constexpr std::string_view kConnectionLost =
    "Verbindung unterbrochen; neuer Verbindungsaufbau läuft …";
inline constexpr std::string_view kJobConnectionLost = "Dateidienst-Verbindung unterbrochen";

// What the screen asks of the application runner and its window: a redraw, and the level of the
// warning-attention channel ("warning" when true, "clear" when false). The runner's "prepareClose"
// reaches the screen through ExplorerScreenState::prepareClose while the screen is started.
class ExplorerHost {
 public:
  virtual ~ExplorerHost() = default;
  virtual void redraw() = 0;
  virtual void setWarningAttention(bool warning) = 0;
  // The lifecycle channel's handler is installed at start and removed at the tear-down.
  virtual void setLifecycleHandlerInstalled(bool installed) = 0;
};

// The trash confirmation's content, as the dialog shows it.
struct TrashConfirmation {
  std::string title;
  std::string line;
  std::vector<std::string> paths;  // at most six
  std::string more;                // "… und N weitere", or empty
  std::string notice;
  std::string cancel;
  std::string confirm;
};

// A question of a job, and the side and job that asked it.
struct AskedQuestion {
  std::string side;
  std::string job;
  fileapi::Question question;
};

// The dialogs that commands open. They wait without blocking the UI task; tests answer them.
class ExplorerDialogs {
 public:
  virtual ~ExplorerDialogs() = default;
  // The transfer decision for a question, as the text of the decision record the service reads;
  // nothing when closed without a button.
  virtual boost::asio::awaitable<std::optional<jsonrecord::Raw>> decision(
      AskedQuestion question) = 0;
  virtual boost::asio::awaitable<bool> confirmTrash(TrashConfirmation confirmation) = 0;
  // The Wormhole start dialog's result, or nothing when cancelled.
  virtual boost::asio::awaitable<std::optional<fileapi::wormholeRequest>> wormholeStart(
      std::string side, std::string folder, bool send, size_t selected) = 0;
  // The share dialog, until it closes.
  virtual boost::asio::awaitable<void> sourceShares(std::shared_ptr<HttpFileApi> api,
                                                    std::string path) = 0;
  // The native mount dialog: the mount call's arguments, or nothing when cancelled.
  virtual boost::asio::awaitable<std::optional<fileapi::MountArgs>> nativeMount(
      std::vector<fileapi::Share> shares, std::string name, WebDAVMountMode mode) = 0;
};

// The explorer screen's live state: it connects to the file service and keeps the connection,
// follows the service's events, collects jobs, warnings and questions, shows questions one at a
// time, carries out the user's commands and takes part in the close handshake. It runs on the
// one UI task; every awaited answer is checked against what changed meanwhile and dropped when
// it came too late.
class ExplorerScreenState : public std::enable_shared_from_this<ExplorerScreenState> {
 public:
  struct Dependencies {
    boost::asio::any_io_executor executor;
    Timers* timers = nullptr;
    ExplorerHost* host = nullptr;
    ExplorerDialogs* dialogs = nullptr;
    ExplorerOwnerPipe* ownerPipe = nullptr;  // none when not attached
    FileApiOptions fileApi;
  };

  static std::shared_ptr<ExplorerScreenState> create(std::optional<std::string> configPath,
                                                     Dependencies deps);
  ~ExplorerScreenState();

  // The screen is first shown: installs the lifecycle handler and starts connecting.
  void start();
  // The screen goes away.
  void tearDown();

  boost::asio::awaitable<void> connect();
  boost::asio::awaitable<void> poll();
  boost::asio::awaitable<bool> prepareClose();

  // Commands.
  boost::asio::awaitable<void> navigate(PaneModel& model, std::string path);
  boost::asio::awaitable<void> refresh(PaneModel& model);
  void changeSearch(PaneModel& model, std::string text);
  void cancelSearch(PaneModel& model);
  void resetSearch(PaneModel& model);
  boost::asio::awaitable<void> revealResult(PaneModel& model, EntryRecord entry);
  boost::asio::awaitable<void> transfer(PaneModel& source, PaneModel& target);
  boost::asio::awaitable<void> trashSelection(PaneModel& model, std::vector<std::string> paths);
  boost::asio::awaitable<void> wormhole(PaneModel& model, bool send);
  boost::asio::awaitable<void> manageSourceShares();
  void toggleNativeMount();
  // The user dismissed the oldest warning in the banner.
  void dismissWarning();
  // The banner's "Schließen" without warnings.
  void clearError();
  // The transfer table's actions: cancel one job; drop the completed and failed ones.
  boost::asio::awaitable<void> cancelJob(TransferRow job);
  void clearFinished();
  // The height of the transfer table's body as the user dragged it.
  std::optional<double> transferHeight;

  // Runs a command on the UI task without waiting for it.
  void spawn(boost::asio::awaitable<void> work);

  // What the window shows.
  const std::string& statusText() const { return statusText_; }
  const std::optional<std::string>& errorText() const { return errorText_; }
  const std::vector<std::string>& warnings() const { return warnings_; }
  PaneModel& remoteModel() { return remoteModel_; }
  PaneModel& localModel() { return localModel_; }
  // The job records in order of first appearance.
  std::vector<TransferRow> transfers() const;
  const std::vector<AskedQuestion>& questions() const { return questions_; }
  bool connected() const { return connected_; }
  bool connecting() const { return connecting_; }
  bool sourceShareDialogOpen() const { return sourceShareDialogOpen_; }
  bool remoteConnected() const { return remoteConnected_; }
  bool transferBusy() const { return transferBusy_; }
  bool mountBusy() const { return mountBusy_; }
  bool closing() const { return closing_; }
  bool closeConfirmed() const { return closeConfirmed_; }
  bool questionOpen() const { return questionOpen_; }
  bool shown() const { return shown_; }
  bool localWormholeAvailable() const { return localWormholeAvailable_; }
  bool remoteWormholeAvailable() const { return remoteWormholeAvailable_; }
  bool nativeMountAvailable() const { return nativeMountAvailable_; }
  bool sourceSharesSupported() const { return sourceSharesSupported_; }
  const std::optional<std::string>& mountId() const { return mountId_; }
  WebDAVMountMode mountMode() const { return mountMode_; }
  void setMountMode(WebDAVMountMode mode) { mountMode_ = mode; }
  int64_t eventCursor() const { return eventCursor_; }
  int64_t warningCursor() const { return warningCursor_; }
  const std::shared_ptr<HttpFileApi>& api() const { return api_; }

 private:
  ExplorerScreenState(std::optional<std::string> configPath, Dependencies deps);

  static boost::asio::awaitable<void> guarded(std::shared_ptr<ExplorerScreenState> self,
                                              boost::asio::awaitable<void> work);
  boost::asio::awaitable<base::Status> initialize(PaneModel& model);
  boost::asio::awaitable<void> reconnectRemote();
  boost::asio::awaitable<base::Status> pollPass();
  void serviceLost();
  boost::asio::awaitable<void> showNextQuestion();
  boost::asio::awaitable<void> startSearch(PaneModel& model, int64_t run);
  boost::asio::awaitable<void> pollSearch(PaneModel& model);
  void cancelServiceSearch(const std::string& side, const std::optional<std::string>& job);
  boost::asio::awaitable<void> changeNativeMount();
  boost::asio::awaitable<void> mountEnds(std::shared_ptr<HttpFileApi> api);

  void armPoll();
  void scheduleConnect();
  void scheduleRemoteReconnect();
  void redraw();
  void toBanner(const base::Error& err);
  // The row of `job`, added at the end when it is new.
  TransferRow& row(const std::string& job);
  int64_t bumpRun(const std::string& side);
  std::string connectedStatus() const;

  const std::optional<std::string> configPath_;
  Dependencies deps_;

  std::shared_ptr<HttpFileApi> api_;
  std::string statusText_{kConnecting};
  std::optional<std::string> errorText_;
  std::vector<std::string> warnings_;
  PaneModel remoteModel_{"remote"};
  PaneModel localModel_{"local"};
  std::vector<std::string> transferOrder_;
  std::map<std::string, TransferRow> transfers_;
  std::vector<AskedQuestion> questions_;
  std::set<std::string> seenQuestions_;
  std::shared_ptr<Timer> pollTimer_;
  std::shared_ptr<Timer> reconnectTimer_;
  std::shared_ptr<Timer> remoteReconnectTimer_;
  std::map<std::string, std::shared_ptr<Timer>> searchTimers_;
  std::map<std::string, int64_t> searchRuns_;
  int64_t eventCursor_ = 0;
  int64_t warningCursor_ = 0;
  bool cursorInitialised_ = false;
  bool polling_ = false;
  bool questionOpen_ = false;
  bool transferBusy_ = false;
  bool connecting_ = false;
  bool connected_ = false;
  bool remoteConnected_ = false;
  bool remoteAvailable_ = true;
  bool localWormholeAvailable_ = false;
  bool remoteWormholeAvailable_ = false;
  bool nativeMountAvailable_ = false;
  bool mountBusy_ = false;
  std::optional<std::string> mountId_;
  WebDAVMountMode mountMode_ = WebDAVMountMode::readOnly;
  // The latest mount change; the tear-down waits for it.
  struct MountOperation;
  std::shared_ptr<MountOperation> mountOperation_;
  bool closing_ = false;
  bool closeConfirmed_ = false;
  bool sourceSharesSupported_ = false;
  bool sourceShareDialogOpen_ = false;
  bool shown_ = false;
};

// How long one event poll may take before the service counts as lost, and the eject before a
// close.
inline constexpr std::chrono::seconds kPollLimit{30};
inline constexpr std::chrono::seconds kCloseEjectLimit{30};

}  // namespace tw_file_explorer

#endif  // TW_FILE_EXPLORER_EXPLORER_SCREEN_H_
