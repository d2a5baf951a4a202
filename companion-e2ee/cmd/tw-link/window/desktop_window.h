#ifndef COMPANION_E2EE_CMD_TW_LINK_WINDOW_DESKTOP_WINDOW_H_
#define COMPANION_E2EE_CMD_TW_LINK_WINDOW_DESKTOP_WINDOW_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cmd/tw-link/gui/gui_manager.h"
#include "companion-e2ee/cmd/tw-link/owner/agent_target_choice.h"
#include "companion-e2ee/cmd/tw-link/window/window_owner.h"
#include "companion-e2ee/cspupdatepolicy/check.h"
#include "streaming-worker/continuous/clock.h"

// The desktop window as a model of its controls: the start and connection form with its one
// attempt at a time, the update indicator, the session card, and the dialogs that connections and
// waiting agents raise. The views (window_view.h) only draw these controls and hand the person's
// actions back; everything else the window does happens here, so that it runs without a display.
namespace twlink {

struct rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const rgba&, const rgba&) = default;
};
inline constexpr rgba kWindowGreen{31, 166, 82, 255};
inline constexpr rgba kWindowGrey{120, 120, 120, 255};
inline constexpr rgba kWindowRed{196, 45, 45, 255};
inline constexpr rgba kWindowOrange{205, 120, 20, 255};

inline constexpr std::string_view kRouteRelay = "Relay";
inline constexpr std::string_view kRouteLAN = "LAN";
inline constexpr std::string_view kRoutePrepared = "Vorbereitete LAN-Verbindung";
inline constexpr std::string_view kTargetMobile = "Smartphone";
inline constexpr std::string_view kTargetCompanion = "Zielrechner";
inline constexpr std::string_view kDefaultLANPort = "47641";

inline const base::Error& ErrSecurityCodeClosed =
    base::Sentinel("TW Link closed during security-code display");
inline const base::Error& ErrRecoveryClosed =
    base::Sentinel("TW Link closed during enrollment recovery");
inline const base::Error& ErrTargetChooserClosed =
    base::Sentinel("TW Link wurde während der Zielzuordnung geschlossen");
inline const base::Error& ErrTargetNotChosen =
    base::Sentinel("Zielzuordnung abgebrochen oder keine Sitzung gewählt");

inline constexpr std::chrono::seconds kWormholeReceiveBound{90};
inline constexpr std::chrono::seconds kUpdateCheckBound{15};
inline constexpr std::chrono::seconds kMediaOpenBound{45};
inline constexpr std::chrono::seconds kHandoverBound{120};

// What other tasks hand to the UI thread; the frame loop drains it once per frame, so a task
// never touches a control itself and the loop never waits for a task.
class uiQueue {
 public:
  void post(std::function<void()> work);
  // Runs what was posted so far, and what that posts, on the calling thread; how many ran.
  size_t drain();
  // Blocks until something has been posted (tests of the blocking prompts).
  void waitPosted();
  // Called after every post, from the posting thread: wakes the frame loop.
  void setWake(std::function<void()> wake);
  // Wakes the frame loop without work, for a frame that must follow the one being drawn.
  void wake();

 private:
  std::mutex mu_;
  std::function<void()> wake_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> work_;
};

struct sessionButton {
  std::string id;  // "<action>:<local session ID>"
  std::string label;
  bool enabled = true;
  std::function<void()> press;
};

struct sessionRow {
  std::string text;
  std::string comparisonNote;
  std::string comparisonCode;
  std::string routeLine;
  std::vector<sessionButton> buttons;
};

struct recentRow {
  std::string text;
  rgba dot;
};

// One dialog over the window. The person answers it once; `answer` gets whether the confirm
// button was pressed and the selected choice (-1 for none).
struct windowDialog {
  uint64_t serial = 0;  // set when opened
  std::string id;       // "update", "security", "recovery" or "chooser"
  std::string title;
  std::string heading;  // bold line above the code
  std::string code;     // centred, bold monospace
  std::string text;
  std::vector<std::string> choices;
  std::string placeholder;
  int selected = -1;
  std::string confirm;  // empty for a dialog with only a dismiss button
  std::string dismiss;
  std::function<void(bool confirmed, int selected)> answer;
  // Set by the view once it has laid the dialog out; ImGui shows a new window only from its
  // second frame on.
  bool drawn = false;
};

// The controls' state, read and changed on the UI thread only.
struct windowControls {
  bool checkUpdates = false;
  bool checkUpdatesEnabled = true;
  std::string updateText;
  bool updateTextVisible = false;
  rgba updateColor;
  bool updateButtonVisible = false;

  std::string wormholeCode;
  std::string wormholeNote;

  bool manualOpen = false;
  bool advancedOpen = false;
  std::string target{kTargetMobile};
  std::string id;
  std::string password;
  std::vector<std::string> routes{std::string(kRouteRelay), std::string(kRouteLAN)};
  std::string route{kRouteRelay};
  std::string version;
  // The two route entries: the relay's host and port while hidden, the LAN's while shown.
  std::string routeHost;
  std::string routePort;
  bool lanVisible = false;
  std::string transportSummary;

  bool connectEnabled = true;
  bool cancelVisible = false;
  bool cancelEnabled = true;

  std::string status = "Nicht verbunden";
  std::vector<sessionRow> rows;
  std::vector<recentRow> recent;

  bool shown = false;
  bool focusRequested = false;
  std::vector<windowDialog> dialogs;
};

struct desktopWindowOptions {
  std::shared_ptr<windowOwner> owner;
  std::shared_ptr<invitationReceiver> invitations;
  std::string storeRoot;
  std::string prefillEndpointType;
  std::string prefillComputerID;
  std::string version;
  // The update check of the loaded update context; absent when it could not be loaded.
  std::function<cspupdatepolicy::CheckResult(const base::Context&)> updateCheck;
  // Runs a task off the UI thread; the program's runs it under the window's job runner.
  std::function<void(std::function<void()>)> runTask;
  // Hands an https URL to the system's browser.
  std::function<void(const std::string&)> openURL;
  std::shared_ptr<continuous::Clock> clock = continuous::SystemClock();
};

class desktopWindow {
 public:
  explicit desktopWindow(desktopWindowOptions options);
  ~desktopWindow();
  desktopWindow(const desktopWindow&) = delete;
  desktopWindow& operator=(const desktopWindow&) = delete;

  windowControls& controls() { return controls_; }
  uiQueue& queue() { return queue_; }

  // Builds the form from the saved settings and the prefill and renders the session card once;
  // runs the update check when the settings ask for it.
  void start();
  // The hooks the window installs on the manager.
  guiWindowHooks hooks();

  // The person's actions, on the UI thread.
  void chooseRoute(std::string_view route);
  void chooseTarget(std::string_view target);
  void pressConnect();
  void pressCancel();
  void pressUpdate();
  void setCheckUpdates(bool checked);
  void answerDialog(size_t index, bool confirmed, int selected);

  // The update result shown; on the UI thread.
  void showUpdateResult(cspupdatepolicy::CheckResult result);
  // The rendering step of the session card, on the UI thread.
  void render(const linkRuntimeSnapshot& snapshot, std::string_view message);

  // The registry watcher's body: until `ctx` or the shutdown ends, renders each change.
  void watchRegistry(const base::Context& ctx);
  // Raises the window shutdown signal: waiting prompts fail, a Wormhole receive ends.
  void raiseShutdown();
  base::Context shutdown() const { return shutdown_; }

  // The hooks' bodies.
  base::Status nativeActivate();
  void nativePrefillConnection(std::string_view relay, std::string_view endpoint_type,
                               std::string_view computer_id);
  companionPrompts nativeCompanionPrompts();
  base::Result<std::string> nativeChooseTarget(std::string_view agent_name,
                                               const std::vector<agentTargetChoice>& choices,
                                               std::string_view requested);

 private:
  struct attemptValues;
  void connectNow();
  void runAttempt(std::shared_ptr<attemptValues> values);
  base::Status attemptBody(attemptValues& values);
  void postMessage(std::string message);
  void postRender(std::string message);
  void runUpdateCheck();
  void setRoute(std::string_view route);
  void askUpdateConfirmation(std::string_view state);
  uint64_t openDialog(windowDialog dialog);
  void dismissDialog(uint64_t serial);
  void sessionAction(std::string_view action, const std::string& id);
  sessionRow buildRow(const guiSessionView& session, int number);

  const desktopWindowOptions options_;
  windowControls controls_;
  uiQueue queue_;

  base::Context shutdown_;
  base::CancelFunc raise_shutdown_;

  // Held by an attempt from the button until its task ends; taken only by a try.
  std::binary_semaphore attempt_lock_{1};
  // UI thread only.
  uint64_t attempt_generation_ = 0;
  bool attempt_running_ = false;
  base::CancelFunc attempt_cancel_;
  std::string last_status_;
  std::string relay_host_, relay_port_;
  std::string lan_host_, lan_port_{kDefaultLANPort};
  uint64_t next_dialog_ = 0;

  mutable std::mutex update_mu_;
  std::optional<cspupdatepolicy::CheckResult> update_result_;
};

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_WINDOW_DESKTOP_WINDOW_H_
