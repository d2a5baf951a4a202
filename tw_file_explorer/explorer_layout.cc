/*
 * Draws the explorer's window frame by frame and decides which actions it offers. Each frame, draw
 * reads the screen state into LayoutFacts, layoutRules turns these into permissions, and inputsFor
 * turns the permissions into callbacks, leaving a callback empty where its action is not offered.
 * Header and banner come first; the panes then get the height that remains after the transfer
 * area's share is set aside. The height, banner and rule functions depend on their arguments
 * alone, so they can be checked without a window.
 */
#include "tw_file_explorer/explorer_layout.h"

#include <algorithm>

#include "base/uilayer/ui_layer.h"
#include "tw_file_explorer/explorer_dialogs.h"
#include "tw_file_explorer/explorer_theme.h"
#include "tw_file_explorer/path_helpers.h"
#include "tw_file_explorer/transfer_table.h"

namespace tw_file_explorer {
namespace asio = boost::asio;
namespace {

// Used both for the handle itself and for the space draw reserves for it, so the two stay in step.
constexpr float kTransferHandle = 12;
constexpr float kButtonColumn = 112;

// Keeps 430 of the window for everything else. The result never falls below 55, so the callers'
// std::clamp always has a lower limit that does not exceed the upper one, as it requires. Heights
// of 760, 480 and 1800 give 330, 55 and 1000.
double UpperBound(double windowHeight) { return std::clamp(windowHeight - 430, 55.0, 1000.0); }

// A folder's listing for the tree, from whichever client the screen has when it is asked.
asio::awaitable<base::Result<std::vector<EntryRecord>>> ListFolders(
    std::weak_ptr<ExplorerScreenState> weak, std::string side, std::string path) {
  // The state may be gone by the time the coroutine runs, hence the weak pointer. The parameters
  // are taken by value because the coroutine frame must own them across the suspension.
  auto screen = weak.lock();
  if (!screen || !screen->api()) co_return base::Fail(std::string(kNotConnected));
  auto api = screen->api();
  // Dropped before the wait, so that a slow listing does not keep the screen state alive; the call
  // goes through the client fetched above.
  screen.reset();
  // Built before the co_await: GCC 12 rejects a braced list as an argument inside one.
  jsonrecord::Raw params = jsonOf(fileapi::ListArgs{.path = path});
  auto answer = co_await api->call(side, "list", std::move(params));
  if (!answer) co_return base::Fail(answer.error());
  co_return recordOf<fileapi::Listing>(*answer).entries;
}

}  // namespace

// A dragged height takes precedence over the default for an empty or filled table. It is clamped
// anew on each call rather than when stored, so a window that shrinks limits it and one that grows
// again gives it back. In a 500-high window the default of 126 becomes 70.
double transferBodyHeight(double windowHeight, std::optional<double> transferHeight, bool hasJobs) {
  const double upper = UpperBound(windowHeight);
  const double h = transferHeight ? *transferHeight : (hasJobs ? 126.0 : 55.0);
  return std::clamp(h, 55.0, upper);
}

// Starts from the height on display, not the stored one. With 5000 stored in a 760-high window,
// 330 is shown, and a pull down by 10 gives 320 at once instead of first using up the invisible
// excess.
double draggedTransferHeight(double windowHeight, std::optional<double> transferHeight,
                             bool hasJobs, double dy) {
  return std::clamp(transferBodyHeight(windowHeight, transferHeight, hasJobs) - dy, 55.0,
                    UpperBound(windowHeight));
}

// Warnings take precedence: the first one is shown with a count of those behind it, and the error
// text appears only when no warning is left. With neither, there is no banner.
std::optional<Banner> bannerFor(const std::vector<std::string>& warnings,
                                const std::optional<std::string>& errorText) {
  if (!warnings.empty()) {
    std::string text = warnings.front();
    if (warnings.size() == 2) text += "\n1 weitere Warnung wartet.";
    if (warnings.size() >= 3) {
      text += "\n" + std::to_string(warnings.size() - 1) + " weitere Warnungen warten.";
    }
    return Banner{text, true};
  }
  if (errorText) return Banner{*errorText, false};
  return std::nullopt;
}

// Gathers the state in one place so that all of a frame's rules rest on the same values. Of the
// mount id only its presence matters here.
LayoutFacts layoutFacts(ExplorerScreenState& s) {
  LayoutFacts f;
  f.api = s.api() != nullptr;
  f.connected = s.connected();
  f.remoteConnected = s.remoteConnected();
  f.remoteTrashAvailable = s.remoteModel().trashAvailable;
  f.localTrashAvailable = s.localModel().trashAvailable;
  f.remoteWormholeAvailable = s.remoteWormholeAvailable();
  f.localWormholeAvailable = s.localWormholeAvailable();
  f.remoteDriveOverview = s.remoteModel().path == kWindowsDrives;
  f.localDriveOverview = s.localModel().isVolumeOverview();
  f.mountId = s.mountId().has_value();
  f.mountBusy = s.mountBusy();
  f.closing = s.closing();
  f.closeConfirmed = s.closeConfirmed();
  f.shareDialogOpen = s.sourceShareDialogOpen();
  f.remoteSelection = !s.remoteModel().selected.empty();
  f.localSelection = !s.localModel().selected.empty();
  f.transferBusy = s.transferBusy();
  return f;
}

// Rules for one side never look at the other side's trash or Wormhole support. Most need the
// connection, and those touching remote files need the remote side as well, since the service can
// be connected without it.
LayoutRules layoutRules(const LayoutFacts& f, bool connecting) {
  LayoutRules r;
  const bool remoteWormhole = f.connected && f.remoteConnected && f.remoteWormholeAvailable;
  const bool localWormhole = f.connected && f.localWormholeAvailable;
  r.remoteTrash = f.connected && f.remoteTrashAvailable;
  r.localTrash = f.connected && f.localTrashAvailable;
  r.remoteSend = remoteWormhole;
  // Receiving needs a folder to write into, which a drive overview is not; sending has no such
  // condition.
  r.remoteReceive = remoteWormhole && !f.remoteDriveOverview;
  r.localSend = localWormhole;
  r.localReceive = localWormhole && !f.localDriveOverview;
  // An existing mount keeps the toggle available after the remote side has gone, so that it can
  // still be ended.
  r.toggleMount = f.connected && (f.remoteConnected || f.mountId);
  r.manageShares = f.connected && !f.shareDialogOpen;
  // The mode can be chosen only before mounting: an existing mount or one in progress withdraws
  // the choice.
  r.mountModeSelect = f.connected && f.remoteConnected && !f.mountId && !f.mountBusy &&
                      !f.closing && !f.closeConfirmed;
  r.remoteLoadFolders = f.connected && f.remoteConnected && f.api;
  r.localLoadFolders = f.connected && f.api;
  // The selection is tested on the source side and the drive overview on the destination side;
  // toRemote mirrors this.
  r.toLocal = f.connected && f.remoteConnected && f.remoteSelection && !f.localDriveOverview &&
              !f.transferBusy;
  r.toRemote = f.connected && f.remoteConnected && f.localSelection && !f.remoteDriveOverview &&
               !f.transferBusy;
  r.reconnectShown = !f.connected;
  // During an attempt the button stays visible but disabled, which prevents a second attempt
  // alongside the first.
  r.reconnectEnabled = !f.connected && !connecting;
  r.input = !f.closing && !f.closeConfirmed;
  return r;
}

// redraw is copied into redraw_, not moved, because both panes are initialised after it from the
// same parameter.
ExplorerWindowView::ExplorerWindowView(std::shared_ptr<ExplorerScreenState> screen,
                                       WindowDialogs& dialogs, asio::any_io_executor executor,
                                       std::function<void()> redraw)
    : screen_(std::move(screen)),
      dialogs_(dialogs),
      redraw_(redraw),
      remote_(executor, redraw),
      local_(executor, redraw) {}

void ExplorerWindowView::showWormholeDetails(TransferRow job) {
  dialogs_.show(std::make_shared<WormholeDetailsDialog>(std::move(job)));
}

// Called for each pane on each frame, so the callbacks follow the current rules. They hold s
// together with m, because m is a plain pointer to a model obtained from s.
ExplorerPaneInputs ExplorerWindowView::inputsFor(bool remote, const LayoutRules& r) {
  auto s = screen_;
  PaneModel& model = remote ? s->remoteModel() : s->localModel();
  PaneModel* m = &model;
  ExplorerPaneInputs in;
  in.model = m;
  in.title = remote ? "Remote" : "Lokal";
  in.subtitle = remote ? "Dateien auf dem entfernten Computer" : "Dateien auf diesem Computer";
  in.icon = remote ? Icon::networkHub : Icon::location;
  in.onOpen = [s, m](std::string path) { s->spawn(s->navigate(*m, std::move(path))); };
  in.onRefresh = [s, m] { s->spawn(s->refresh(*m)); };
  in.onSearchChanged = [s, m](std::string text) { s->changeSearch(*m, std::move(text)); };
  in.onCancelSearch = [s, m] { s->cancelSearch(*m); };
  in.onOpenSearchResult = [s, m](EntryRecord e) { s->spawn(s->revealResult(*m, std::move(e))); };
  if (remote ? r.remoteTrash : r.localTrash) {
    in.onTrash = [s, m](std::vector<std::string> paths) {
      s->spawn(s->trashSelection(*m, std::move(paths)));
    };
  }
  if (remote ? r.remoteSend : r.localSend) {
    in.onWormholeSend = [s, m] { s->spawn(s->wormhole(*m, true)); };
  }
  if (remote ? r.remoteReceive : r.localReceive) {
    in.onWormholeReceive = [s, m] { s->spawn(s->wormhole(*m, false)); };
  }
  if (remote && r.toggleMount) in.onToggleMount = [s] { s->toggleNativeMount(); };
  if (!remote && r.manageShares) in.onManageShares = [s] { s->spawn(s->manageSourceShares()); };
  in.showShares = !remote && s->sourceSharesSupported();
  if (remote && r.mountModeSelect) {
    // Copied to a local so that the callback does not depend on this view's lifetime.
    auto redraw = redraw_;
    in.onMountModeSelected = [s, redraw](WebDAVMountMode mode) {
      s->setMountMode(mode);
      if (redraw) redraw();
    };
  }
  in.mountMode = remote ? s->mountMode() : WebDAVMountMode::readOnly;
  in.showMount = remote && s->nativeMountAvailable();
  in.mounted = remote && s->mountId().has_value();
  // Closing is presented as a busy mount, so the remote pane shows both states alike.
  in.mountBusy = remote && (s->mountBusy() || s->closing());
  in.onChanged = redraw_;
  if (remote ? r.remoteLoadFolders : r.localLoadFolders) {
    // Held weakly, unlike in the callbacks above: a stored loader does not keep the screen state
    // alive, and ListFolders fails cleanly once it is gone.
    std::weak_ptr<ExplorerScreenState> weak = s;
    std::string side = remote ? "remote" : "local";
    in.loadFolders = [weak, side](std::string path) { return ListFolders(weak, side, path); };
  }
  return in;
}

void ExplorerWindowView::header(float width) {
  const ExplorerTheme& t = ExplorerColors::of().theme();
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 4);
  drawIcon(Icon::transfer, 22, uilayer::Rgb(t.accent));
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  uilayer::TextIn(uilayer::fonts().bold, "Tarnwick");
  ImGui::SameLine();
  const std::string licenses = "Lizenzen";
  // Width kept free at the right edge for both labels, with 40 extra for each to cover its icon
  // and spacing. The status text is shortened to what remains, but not below 40.
  const float right =
      ImGui::CalcTextSize("Dateiübertragung").x + 40 + ImGui::CalcTextSize(licenses.c_str()).x + 40;
  ImGui::AlignTextToFramePadding();
  uilayer::TextEllipsis(screen_->statusText(),
                        std::max(40.0f, width - ImGui::GetCursorPosX() - right),
                        uilayer::Rgb(t.muted));
  // Right-aligned unless the status text already reaches further; then the block follows it
  // instead of overlapping.
  ImGui::SameLine(std::max(ImGui::GetCursorPosX(), width - right + 8));
  drawIcon(Icon::transfer, 16, uilayer::Rgb(t.accent));
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  uilayer::Text("Dateiübertragung");
  ImGui::SameLine();
  ImGui::PushStyleColor(ImGuiCol_Text, uilayer::Rgb(t.accent));
  ImGui::PushStyleColor(ImGuiCol_Button, IM_COL32(0, 0, 0, 0));
  // Taken before the button, which moves the cursor. The horizontal padding of 24 leaves room for
  // the icon painted over it afterwards, which spans 5 to 19 from this point.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(24, ImGui::GetStyle().FramePadding.y));
  if (uilayer::Button("library-licenses", licenses)) {
    if (onOpenLicenses) onOpenLicenses();
  }
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(2);
  drawIconAt(ImGui::GetWindowDrawList(), Icon::info,
             ImVec2(at.x + 5, at.y + (ImGui::GetFrameHeight() - 14) / 2), 14,
             uilayer::Rgb(t.accent));
}

void ExplorerWindowView::banner(const LayoutFacts& facts, const LayoutRules& rules) {
  auto b = bannerFor(screen_->warnings(), screen_->errorText());
  if (!b) return;
  (void)facts;
  const ExplorerTheme& t = ExplorerColors::of().theme();
  ImGui::PushStyleColor(ImGuiCol_ChildBg, uilayer::Rgb(b->warning ? t.error : t.accent, 40));
  // Counts explicit line breaks: a warning with its "further warnings" line has one and gets two
  // lines. A single line still gets at least a frame's height, so that the buttons fit.
  const float lines = static_cast<float>(std::count(b->text.begin(), b->text.end(), '\n') + 1);
  ImGui::BeginChild(
      uilayer::Key("", "banner").c_str(),
      ImVec2(0,
             std::max(lines * ImGui::GetTextLineHeightWithSpacing(), ImGui::GetFrameHeight()) + 12),
      false);
  ImGui::SetCursorPos(ImVec2(8, 6));
  drawIcon(b->warning ? Icon::warning : Icon::info, 16,
           uilayer::Rgb(b->warning ? t.error : t.accent));
  ImGui::SameLine();
  const float buttons = 240;
  ImGui::PushTextWrapPos(ImGui::GetWindowWidth() - buttons);
  ImGui::BeginGroup();
  uilayer::Text(b->text);
  ImGui::EndGroup();
  ImGui::PopTextWrapPos();
  uilayer::Record("banner-text", b->text, true, {}, b->warning);
  ImGui::SameLine(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowWidth() - buttons + 8));
  // Closes what is on display, so an error waiting behind warnings survives their dismissal.
  if (uilayer::Button("banner-close", "Schließen")) {
    if (b->warning) {
      screen_->dismissWarning();
    } else {
      screen_->clearError();
    }
  }
  if (rules.reconnectShown) {
    ImGui::SameLine();
    if (uilayer::Button("banner-reconnect", "Erneut verbinden", rules.reconnectEnabled)) {
      screen_->spawn(screen_->connect());
    }
  }
  // ImGui requires EndChild after BeginChild whatever the latter returned, so its result is not
  // tested.
  ImGui::EndChild();
  ImGui::PopStyleColor();
}

void ExplorerWindowView::transferArea(ImVec2 window, float width) {
  auto s = screen_;
  auto jobs = s->transfers();
  // Fixed before the drag is handled. draw sized the panes from the same stored height, so this
  // frame stays consistent and the new height shows on the next one, which the redraw below asks
  // for.
  const double body = transferBodyHeight(window.y, s->transferHeight, !jobs.empty());
  // The resize handle.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::InvisibleButton(uilayer::Key("", "transfer-resize").c_str(),
                         ImVec2(width, kTransferHandle));
  uilayer::Record("transfer-resize", "", true);
  // The active test keeps the resize cursor while a drag has carried the pointer off the narrow
  // handle.
  if (ImGui::IsItemHovered() || ImGui::IsItemActive()) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS);
  }
  if (ImGui::IsItemActive() && ImGui::GetIO().MouseDelta.y != 0) {
    s->transferHeight = draggedTransferHeight(window.y, s->transferHeight, !jobs.empty(),
                                              ImGui::GetIO().MouseDelta.y);
    if (redraw_) redraw_();
  }
  const ExplorerTheme& t = ExplorerColors::of().theme();
  ImGui::GetWindowDrawList()->AddLine(ImVec2(at.x + width / 2 - 20, at.y + kTransferHandle / 2),
                                      ImVec2(at.x + width / 2 + 20, at.y + kTransferHandle / 2),
                                      uilayer::Rgb(t.outline), 3);
  TransferTableInputs in;
  // Moved only here, after the last jobs.empty() above.
  in.jobs = std::move(jobs);
  in.bodyHeight = body;
  in.onCancel = [s](TransferRow job) { s->spawn(s->cancelJob(std::move(job))); };
  in.onClearFinished = [s] { s->clearFinished(); };
  in.onShowWormholeDetails = [this](TransferRow job) { showWormholeDetails(std::move(job)); };
  drawTransferTable(in);
}

void ExplorerWindowView::draw(ImVec2 window) {
  auto s = screen_;
  const LayoutFacts facts = layoutFacts(*s);
  const LayoutRules rules = layoutRules(facts, s->connecting());
  dialogs_.windowHeight = window.y;
  // Disables the whole screen while closing. Nothing between here and EndDisabled may return
  // early, or ImGui's disabled stack is left unbalanced.
  ImGui::BeginDisabled(!rules.input);
  const float width = ImGui::GetContentRegionAvail().x;
  header(width);
  banner(facts, rules);
  const auto jobs = s->transfers();
  const float body =
      static_cast<float>(transferBodyHeight(window.y, s->transferHeight, !jobs.empty()));
  // Has to match what transferArea draws: the handle, a heading row, the body and the gaps between
  // them. A term missing here would push the table past the window's lower edge.
  const float transfer = kTransferHandle + ImGui::GetFrameHeightWithSpacing() + 8 + body +
                         ImGui::GetStyle().ItemSpacing.y * 2;
  const float panesHeight = std::max(120.0f, ImGui::GetContentRegionAvail().y - transfer);
  // For a content width of 1200 this gives 536 for each pane; narrow windows stop at 200.
  const float paneWidth = std::max(200.0f, (width - kButtonColumn) / 2 - 8);

  remote_.draw(inputsFor(true, rules), ImVec2(paneWidth, panesHeight));
  ImGui::SameLine();
  ImGui::BeginGroup();
  const float buttonHeight = 90;
  // Pushes the two buttons to the middle: at a pane height of 400 the spacer is 104, which is half
  // the height less one button and a small gap.
  ImGui::Dummy(ImVec2(kButtonColumn - 16, std::max(0.0f, panesHeight / 2 - buttonHeight - 6)));
  PaneModel* remoteModel = &s->remoteModel();
  PaneModel* localModel = &s->localModel();
  // The remote pane is on the left, so the arrow to the right copies to the local side. The rules
  // date from the start of the frame; a selection made in a pane just now enables the buttons on
  // the next frame.
  drawTransferButton(
      {"transfer-to-local", "Nach Lokal", Icon::arrowRight, true, rules.toLocal,
       [s, remoteModel, localModel] { s->spawn(s->transfer(*remoteModel, *localModel)); }},
      ImVec2(kButtonColumn - 16, buttonHeight));
  drawTransferButton(
      {"transfer-to-remote", "Nach Remote", Icon::arrowLeft, false, rules.toRemote,
       [s, remoteModel, localModel] { s->spawn(s->transfer(*localModel, *remoteModel)); }},
      ImVec2(kButtonColumn - 16, buttonHeight));
  ImGui::EndGroup();
  ImGui::SameLine();
  local_.draw(inputsFor(false, rules), ImVec2(paneWidth, panesHeight));
  transferArea(window, width);
  ImGui::EndDisabled();
}

}  // namespace tw_file_explorer
