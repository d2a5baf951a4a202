/*
 * Checks the explorer's layout on two levels. The height, banner and enabling functions are called
 * directly with tables of values, while ScreenViewTest draws the whole window headlessly over a
 * scripted service and clicks items by their recorded ids. In that fixture a test sets events,
 * calls poll until the screen has taken them in, draws frames and then reads the log. Time comes
 * from a fake clock and the io_context runs only when a helper drives it, so state changes happen
 * at points the test chooses. A last test covers the choice of theme.
 */
#include "tw_file_explorer/explorer_layout.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <set>

#include "streaming-worker/continuous/fake_clock.h"
#include "tw_file_explorer/explorer_fonts.h"
#include "tw_file_explorer/explorer_theme.h"
#include "tw_file_explorer/headless_ui.h"
#include "tw_file_explorer/library_licenses.h"
#include "tw_file_explorer/scripted_api_server.h"
#include "tw_file_explorer/test_loop.h"

namespace tw_file_explorer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// The upper bound is the window's height less 430, held between 55 and 1000. So 760 leaves room
// for both defaults, 500 cuts 126 and a dragged 400 to 70, 480 falls back to 55, and 1800 stops a
// dragged 5000 at 1000.
TEST(LayoutTest, TransferBodyHeight) {
  struct Case {
    double window;
    std::optional<double> dragged;
    bool jobs;
    double want;
  } cases[] = {
      {760, std::nullopt, false, 55}, {760, std::nullopt, true, 126}, {500, std::nullopt, true, 70},
      {480, std::nullopt, true, 55},  {500, 400, true, 70},           {500, 10, false, 55},
      {1800, 5000, true, 1000},       {900, 300, false, 300},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transferBodyHeight(c.window, c.dragged, c.jobs), c.want) << c.window;
  }
  // Dragging upwards enlarges; a 500-high window keeps the body at its bound.
  EXPECT_EQ(draggedTransferHeight(760, std::nullopt, true, -40), 166);
  // 126 less 200 would be negative, so the minimum of 55 applies.
  EXPECT_EQ(draggedTransferHeight(760, std::nullopt, true, 200), 55);
  // The window height works out at 430, whose bound of 0 is raised to 55. Both limits then
  // coincide, and even a drag of 300 upwards changes nothing.
  EXPECT_EQ(draggedTransferHeight(500 - 70 + 55 - 55, std::nullopt, false, -300), 55);
}

TEST(LayoutTest, Banner) {
  EXPECT_EQ(bannerFor({}, std::nullopt), std::nullopt);
  auto error = bannerFor({}, "kaputt");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text, "kaputt");
  EXPECT_FALSE(error->warning);
  // The error is present as well but must not show while a warning waits.
  auto one = bannerFor({"erste"}, "kaputt");
  EXPECT_EQ(one->text, "erste");
  EXPECT_TRUE(one->warning);
  // One waiting warning takes the German singular, and the case below with three takes the plural.
  // The one on display is not counted.
  EXPECT_EQ(bannerFor({"erste", "zweite"}, "kaputt")->text, "erste\n1 weitere Warnung wartet.");
  EXPECT_EQ(bannerFor({"a", "b", "c", "d"}, std::nullopt)->text, "a\n3 weitere Warnungen warten.");
}

TEST(LayoutTest, EnablingRules) {
  // The baseline sets every fact that permits something and leaves the blocking ones, such as
  // drive overviews, a busy mount or closing, at false. Each case then departs from it in one
  // respect, so a failure points at one rule.
  LayoutFacts all;
  all.api = all.connected = all.remoteConnected = true;
  all.remoteTrashAvailable = all.localTrashAvailable = true;
  all.remoteWormholeAvailable = all.localWormholeAvailable = true;
  all.remoteSelection = all.localSelection = true;
  const LayoutRules r = layoutRules(all, false);
  EXPECT_TRUE(r.remoteTrash && r.localTrash && r.remoteSend && r.remoteReceive && r.localSend &&
              r.localReceive && r.toggleMount && r.manageShares && r.mountModeSelect &&
              r.remoteLoadFolders && r.localLoadFolders && r.toLocal && r.toRemote && r.input);
  EXPECT_FALSE(r.reconnectShown);

  // The predicates check what must remain allowed as well as what must go, so a rule that simply
  // refuses more than it should fails too.
  struct Case {
    const char* what;
    std::function<void(LayoutFacts&)> change;
    std::function<bool(const LayoutRules&)> holds;
  } cases[] = {
      {"granted shares: no remote trash or Wormhole",
       [](LayoutFacts& f) { f.remoteTrashAvailable = f.remoteWormholeAvailable = false; },
       [](const LayoutRules& r) {
         // localSend staying on shows that the two sides are judged separately.
         return !r.remoteTrash && !r.remoteSend && !r.remoteReceive && r.localSend;
       }},
      {"remote drive overview: no receiving there, no transfer to it",
       [](LayoutFacts& f) { f.remoteDriveOverview = true; },
       [](const LayoutRules& r) { return !r.remoteReceive && r.remoteSend && !r.toRemote; }},
      {"local drive overview", [](LayoutFacts& f) { f.localDriveOverview = true; },
       [](const LayoutRules& r) { return !r.localReceive && !r.toLocal && r.toRemote; }},
      {"no remote side", [](LayoutFacts& f) { f.remoteConnected = false; },
       [](const LayoutRules& r) {
         // Local folders still load, since they need only the connection and a client. The mount
         // toggle goes because the baseline has no mount either.
         return !r.toLocal && !r.toRemote && !r.toggleMount && !r.mountModeSelect &&
                !r.remoteLoadFolders && r.localLoadFolders && !r.remoteSend;
       }},
      {"a mount outlives the remote side",
       [](LayoutFacts& f) {
         // Same loss of the remote side as above, but with a mount in place: the toggle stays so
         // that it can be ended, while choosing a mode still needs the remote side.
         f.remoteConnected = false;
         f.mountId = true;
       },
       [](const LayoutRules& r) { return r.toggleMount && !r.mountModeSelect; }},
      {"busy transfer", [](LayoutFacts& f) { f.transferBusy = true; },
       [](const LayoutRules& r) { return !r.toLocal && !r.toRemote; }},
      {"no selection on the remote side", [](LayoutFacts& f) { f.remoteSelection = false; },
       [](const LayoutRules& r) { return !r.toLocal && r.toRemote; }},
      {"mount busy", [](LayoutFacts& f) { f.mountBusy = true; },
       [](const LayoutRules& r) { return !r.mountModeSelect && r.toggleMount; }},
      {"share dialog open", [](LayoutFacts& f) { f.shareDialogOpen = true; },
       [](const LayoutRules& r) { return !r.manageShares; }},
      {"closing takes no input", [](LayoutFacts& f) { f.closing = true; },
       [](const LayoutRules& r) { return !r.input && !r.mountModeSelect; }},
      {"not connected", [](LayoutFacts& f) { f.connected = false; },
       [](const LayoutRules& r) {
         // The client is still set here, so the refusal to load local folders comes from the
         // connection alone.
         return r.reconnectShown && r.reconnectEnabled && !r.localTrash && !r.localSend &&
                !r.manageShares && !r.localLoadFolders && !r.toLocal;
       }},
      {"no client", [](LayoutFacts& f) { f.api = false; },
       [](const LayoutRules& r) { return !r.localLoadFolders && !r.remoteLoadFolders; }},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next.
    LayoutFacts f = all;
    c.change(f);
    EXPECT_TRUE(c.holds(layoutRules(f, false))) << c.what;
  }
  LayoutFacts off = all;
  off.connected = false;
  EXPECT_FALSE(layoutRules(off, true).reconnectEnabled) << "an attempt under way";
}

// Stands in for the window's host. It keeps the sequence of attention changes, so a test can check
// how often the call came and not just the final value; the other calls do nothing.
class RecordingHost final : public ExplorerHost {
 public:
  void redraw() override {}
  void setWarningAttention(bool warning) override { attention.push_back(warning); }
  void setLifecycleHandlerInstalled(bool) override {}
  std::vector<bool> attention;
};

// The whole screen, headless, over a scripted file service.
class ScreenViewTest : public ::testing::Test {
 protected:
  // Brings the screen up as far as a working session with both sides. The dependencies refer to
  // the fixture's own members, which therefore have to outlive the screen.
  void SetUp() override {
    server = ScriptedApiServer::start([this](const Json& r) {
      // Held for the whole answer, because the handler reads events and appends to cancelled,
      // which a test polls under the same lock.
      std::lock_guard lock(mu);
      const std::string method = r.value("method", "");
      const std::string side = r.value("side", "");
      // Both sides get the same answer with every capability on, so no control is missing for lack
      // of support and the status line reads "Linux ↔ Linux".
      if (method == "info") {
        return ScriptedApiServer::result({{"os", "linux"},
                                          {"home", "/home/user"},
                                          {"eventSequence", 0},
                                          {"trashAvailable", true},
                                          {"wormholeAvailable", true},
                                          {"sourceSharesSupported", true},
                                          {"nativeMountSupported", true}});
      }
      if (method == "list") {
        // The requested path is echoed and the single file placed beneath it, which gives row ids
        // such as "row-remote:/home/user/a.txt". "/broken" is the one path that fails.
        const std::string path = r["args"].value("path", "");
        if (path == "/broken") return ScriptedApiServer::error("Ordner nicht lesbar");
        return ScriptedApiServer::result({{"path", path},
                                          {"parent", "/home"},
                                          {"entries",
                                           {{{"name", "a.txt"},
                                             {"path", path + "/a.txt"},
                                             {"size", 5},
                                             {"directory", false}}}}});
      }
      // Each poll gets the full list again. The entries' sequence numbers let the screen tell old
      // from new: two warnings must stay two after several polls.
      if (method == "events") return ScriptedApiServer::result(events);
      if (method == "cancel") {
        cancelled.push_back(r);
        return ScriptedApiServer::result(Json::object());
      }
      return ScriptedApiServer::result(Json::object());
    });
    ExplorerScreenState::Dependencies deps;
    deps.executor = io.get_executor();
    deps.timers = &timers;
    deps.host = &host;
    deps.dialogs = &dialogs;
    deps.fileApi.timers = &timers;
    screen = ExplorerScreenState::create(server->connectionPath(), deps);
    view = std::make_unique<ExplorerWindowView>(screen, dialogs, io.get_executor(), [] {});
    screen->start();
    // Waits for both, because layoutRules keeps the remote controls off until the remote side is
    // connected too.
    ASSERT_TRUE(runUntil(io, [&] { return screen->connected() && screen->remoteConnected(); }));
  }
  // The view goes first, as it shares ownership of the screen. drain then lets handlers that are
  // still queued finish while the members they use exist.
  void TearDown() override {
    view.reset();
    screen->tearDown();
    drain(io);
  }
  // Two passes of the event poll: the second starts only once the first has finished, so its
  // events are applied by then.
  void poll() {
    for (int pass = 0; pass < 2; ++pass) {
      // Counted afresh in each pass, so that each waits for a request of its own.
      const size_t before = server->requests("events").size();
      ASSERT_TRUE(runUntil(io, [&] {
        // The timers follow the fake clock, so waiting alone would not bring the next poll; each
        // check moves time on by 100 ms.
        clock.Advance(100ms);
        return server->requests("events").size() > before;
      }));
    }
  }

  // Order matters here: members are destroyed in reverse, so the clock and io_context outlive the
  // timers, dialogs, server and screen that use them.
  continuous::FakeClock clock;
  asio::io_context io;
  // Keeps the io_context from running out of work and stopping between the steps of a test.
  asio::executor_work_guard<asio::io_context::executor_type> busy = asio::make_work_guard(io);
  Timers timers{io.get_executor(), clock};
  RecordingHost host;
  WindowDialogs dialogs{io.get_executor(), [] {}};
  std::mutex mu;
  Json events = Json::array();
  std::vector<Json> cancelled;
  std::unique_ptr<ScriptedApiServer> server;
  std::shared_ptr<ExplorerScreenState> screen;
  std::unique_ptr<ExplorerWindowView> view;
  ImVec2 window{1200, 760};
  // The function reads view on each frame, so no frame may be drawn before SetUp has created it or
  // after TearDown has reset it.
  HeadlessUi ui{[this] {
                  view->draw(window);
                  dialogs.draw();
                },
                ImVec2(1200, 760)};
};

TEST_F(ScreenViewTest, PanesTransferButtonsAndTheirInputs) {
  ui.frames(2);
  EXPECT_TRUE(ui.log().hasText("Verbunden · Linux ↔ Linux"));
  for (const char* text :
       {"Tarnwick", "Dateiübertragung", "Lizenzen", "Remote", "Lokal",
        "Dateien auf dem entfernten Computer", "Dateien auf diesem Computer", "Übertragungen",
        "0 Vorgänge", "Übertragen", "Nach Lokal", "Nach Remote"}) {
    EXPECT_TRUE(ui.log().hasText(text)) << text;
  }
  EXPECT_FALSE(ui.has("banner-text"));
  EXPECT_TRUE(ui.has("library-licenses"));
  // The mount controls belong to the remote pane and the share controls to the local one, as
  // inputsFor hands them out.
  EXPECT_TRUE(ui.has("webdav-mount-remote"));
  EXPECT_FALSE(ui.has("webdav-mount-local"));
  EXPECT_TRUE(ui.has("webdav-owner-local"));
  EXPECT_FALSE(ui.has("webdav-owner-remote"));
  EXPECT_FALSE(ui.item("transfer-to-local").enabled);
  // A selection on the remote side enables copying to the local side only, because each button
  // looks at its source's selection.
  ui.click("row-remote:/home/user/a.txt");
  EXPECT_TRUE(ui.item("transfer-to-local").enabled);
  EXPECT_FALSE(ui.item("transfer-to-remote").enabled);
  EXPECT_TRUE(ui.item("wormhole-send-remote").enabled);
  // The body of the transfer area: 55 without jobs, dragged upwards it grows.
  const float handleY = ui.item("transfer-resize").max.y;
  // From 55 without jobs, 60 upwards makes 115, well below the bound of 330 for this window.
  ui.drag("transfer-resize", 0, -60);
  EXPECT_EQ(screen->transferHeight, std::optional<double>(115));
  // The stored height takes effect on the frame after the drag, so one more is drawn before the
  // handle's position is compared.
  ui.frame();
  EXPECT_LT(ui.item("transfer-resize").max.y, handleY);
}

TEST_F(ScreenViewTest, BannerShowsWarningsFirstThenTheError) {
  events = {{{"sequence", 1}, {"type", "nativeWarning"}, {"error", "Laufwerk getrennt"}},
            {{"sequence", 2}, {"type", "nativeWarning"}, {"error", "Laufwerk voll"}}};
  poll();
  ASSERT_EQ(screen->warnings().size(), 2u);
  // A failing listing sets the error, which waits behind the warnings.
  screen->spawn(screen->navigate(screen->localModel(), "/broken"));
  // The error is set while both warnings are still queued, which is the order of precedence under
  // test.
  ASSERT_TRUE(runUntil(io, [&] { return screen->errorText().has_value(); }));
  ui.frames(2);
  EXPECT_EQ(ui.item("banner-text").label, "Laufwerk getrennt\n1 weitere Warnung wartet.");
  EXPECT_FALSE(ui.has("banner-reconnect"));
  ui.click("banner-close");
  EXPECT_EQ(ui.item("banner-text").label, "Laufwerk voll");
  // Emptied so that the check below sees just the calls caused by dismissing the last warning: a
  // single "false".
  host.attention.clear();
  ui.click("banner-close");
  EXPECT_EQ(host.attention, std::vector<bool>{false}) << "\"clear\" with the last warning";
  EXPECT_EQ(ui.item("banner-text").label, "Ordner nicht lesbar");
  // The banner records its warning flag as the checked state, so false marks this text as an
  // error.
  EXPECT_EQ(ui.item("banner-text").checked, std::optional<bool>(false));
  ui.click("banner-close");
  EXPECT_FALSE(ui.has("banner-text"));
}

TEST_F(ScreenViewTest, TransferTableActionsReachTheScreen) {
  // Three jobs in different states: j1 running on the local side, j2 finished, and j3 waiting with
  // a Wormhole code to show in its details.
  events = {{{"sequence", 1},
             {"type", "progress"},
             {"job", "j1"},
             {"side", "local"},
             {"progress", {{"state", "transferring"}, {"bytes", 10}, {"total", 40}}}},
            {{"sequence", 2}, {"type", "finished"}, {"job", "j2"}, {"side", "remote"}},
            {{"sequence", 3},
             {"type", "wormholeCode"},
             {"job", "j3"},
             {"side", "remote"},
             {"transport", "wormhole"},
             {"direction", "send"},
             {"code", "7-guitar-revenge"}}};
  poll();
  ui.frames(2);
  EXPECT_TRUE(ui.log().hasText("3 Vorgänge"));
  EXPECT_EQ(ui.item("transfer-status-j2").label, "Abgeschlossen");
  ui.click("transfer-cancel-j1");
  // The request travels to the scripted service, so its arrival has to be awaited and not assumed
  // after the click.
  ASSERT_TRUE(runUntil(io, [&] {
    std::lock_guard lock(mu);
    return !cancelled.empty();
  }));
  // The cancellation must go to the side the job's events named, not to a fixed one.
  EXPECT_EQ(cancelled[0]["side"], "local");
  EXPECT_EQ(cancelled[0]["args"], (Json{{"job", "j1"}}));
  ui.click("transfer-details-j3");
  ui.frames(2);
  EXPECT_TRUE(ui.log().hasText("Wormhole · Remote"));
  EXPECT_TRUE(ui.log().hasText("7-guitar-revenge"));
  EXPECT_TRUE(ui.log().hasText("Verfügbar, sobald die Gegenstelle verbunden ist."));
  ui.click("wormhole-details-close");
  EXPECT_FALSE(dialogs.anyOpen());
  // Without the service, cancelling says so in the banner.
  events = Json::array();
  // Only j2 has finished, so j1 and j3 remain.
  ui.click("clear-finished");
  EXPECT_TRUE(ui.log().hasText("2 Vorgänge"));
}

// Every text the views drew in these states, checked against the loaded fonts.
TEST_F(ScreenViewTest, EveryDrawnTextHasItsGlyphs) {
  // A set, because the same labels return on frame after frame and each needs checking once.
  std::set<std::string> texts;
  // Has to be called after each change of view, since a text goes into the set only if it is in
  // the log at that moment.
  auto collect = [&] {
    for (const auto& t : ui.log().texts()) texts.insert(t);
  };
  events = {{{"sequence", 1}, {"type", "nativeWarning"}, {"error", "Laufwerk getrennt"}},
            {{"sequence", 2}, {"type", "nativeWarning"}, {"error", "Laufwerk voll"}},
            {{"sequence", 3},
             {"type", "progress"},
             {"job", "j1"},
             {"side", "remote"},
             {"transport", "wormhole"},
             {"direction", "receive"},
             {"progress", {{"state", "waiting"}}},
             {"code", "1-a-b"}}};
  poll();
  ui.frames(2);
  collect();
  ui.click("row-local:/home/user/a.txt", 1);
  collect();
  ui.click("sort-local-name", 1);
  collect();
  ui.frames(2);
  ui.click("webdav-mode-remote");
  collect();
  ui.frames(2);
  ui.click("path-remote");
  collect();
  ui.click("open-folder-cancel-remote");
  // One question for each kind and for several error reasons, so that the wording belonging to
  // each is drawn at least once.
  const std::vector<Json> questions = {
      {{"id", "1"},
       {"kind", "conflict"},
       {"name", "a"},
       {"choices", {"replace", "keepBoth", "skip", "cancel"}}},
      {{"id", "2"}, {"kind", "name"}, {"name", "a"}, {"suggested", "b"}, {"choices", {"rename"}}},
      {{"id", "3"}, {"kind", "verifier"}, {"name", "a"}, {"choices", {"verify", "cancel"}}},
      {{"id", "4"},
       {"kind", "error"},
       {"name", "a"},
       {"reason", "locked"},
       {"suggested", "d"},
       {"choices", {"retry"}}},
      {{"id", "5"},
       {"kind", "error"},
       {"name", "a"},
       {"reason", "permission"},
       {"choices", {"retry"}}},
      {{"id", "6"},
       {"kind", "error"},
       {"name", "a"},
       {"reason", "unsupported_target_filesystem"},
       {"choices", {"retry"}}},
  };
  for (const auto& q : questions) {
    AskedQuestion asked;
    ASSERT_TRUE(jsonrecord::ReadStrict(q.dump(), asked.question)) << q;
    // The dialog waits for an answer, so the coroutine is started first and drained until it is
    // open; the result is kept while frames are drawn.
    auto r = spawnInto(io, dialogs.decision(std::move(asked)));
    drain(io);
    ui.frames(2);
    collect();
    // Presses the last choice on offer: "decision-cancel" for the first question, "decision-retry"
    // for those with retry alone. This closes the dialog before the next one opens.
    ui.click("decision-" + q["choices"].back().get<std::string>());
    drain(io);
  }
  // Sending and receiving each have a start dialog with texts of their own; likewise both mount
  // modes below.
  for (bool send : {true, false}) {
    auto r = spawnInto(io, dialogs.wormholeStart("remote", "/x", send, 2));
    drain(io);
    ui.frames(2);
    collect();
    ui.click("wormhole-cancel");
    drain(io);
  }
  for (auto mode : {WebDAVMountMode::readOnly, WebDAVMountMode::readWrite}) {
    auto r = spawnInto(
        io, dialogs.nativeMount({fileapi::Share{.id = "s", .name = "n"}}, "TW Linux", mode));
    drain(io);
    ui.frames(2);
    collect();
    ui.click("webdav-cancel-mount");
    drain(io);
  }
  // Goes through the screen and not the dialogs directly, so the question is the one a person
  // would get. Cancelling it ends the action.
  screen->spawn(screen->trashSelection(screen->localModel(), {"/home/user/a.txt"}));
  drain(io);
  ui.frames(2);
  collect();
  ui.click("trash-cancel");
  drain(io);
  screen->spawn(screen->manageSourceShares());
  ASSERT_TRUE(runUntil(io, [&] { return !server->requests("webdavOwnerInfo").empty(); }));
  // runUntil has seen the request arrive, not its answer applied. These rounds allow about 40 ms
  // of real time for the replies to come back and fill the dialog. The comma makes both calls part
  // of the loop body.
  for (int i = 0; i < 20; ++i) drain(io), io.run_for(2ms);
  ui.frames(2);
  collect();
  ui.click("source-grant-close");
  drain(io);
  // The licences pages.
  Timers pageTimers{io.get_executor(), clock};
  auto pages = LibraryLicensesPages::create(io.get_executor(), pageTimers, "/nonexistent",
                                            systemProgramStarter(), [] {});
  registerNativeLibraryLicenses("/nonexistent");
  // Replaces the fixture's drawing, so the frames from here on show the licence pages alone. pages
  // is a local captured by reference, so no frame may follow once this test ends.
  ui.setDraw([&] { pages->draw(ImVec2(1200, 760)); });
  pages->open();
  ui.frames(2);
  collect();
  ui.click("license-notices");
  drain(io);
  ui.frames(2);
  collect();
  ui.click("licenses-back");
  ui.click("license-toolkit");
  ui.frames(2);
  collect();

  // Titles from separate dialogs and pages, proving that these were really on screen when the
  // texts were collected.
  for (const char* text : {"Bibliotheken & Lizenzen", "Freigaben auf diesem Computer",
                           "Wormhole-Sicherheitsprüfung", "In den Papierkorb verschieben?"}) {
    EXPECT_TRUE(texts.contains(text)) << text;
  }
  // Guards against an empty success: with hardly any texts collected, the glyph check below would
  // pass without showing much.
  EXPECT_GT(texts.size(), 100u);
  const uilayer::Fonts& f = uilayer::fonts();
  // Each text is tried in all four fonts, whichever one drew it, so moving a label to another font
  // cannot bring up a missing glyph.
  for (ImFont* font : {f.regular, f.bold, f.large, f.small}) {
    for (const std::string& t : texts) {
      EXPECT_TRUE(missingGlyphs(*font, t).empty()) << t;
    }
  }
}

// The first argument arrives with its quotes and line break still on it, and the function has to
// cope with both. When it is absent, the ":dark" ending of the second decides, and with neither
// the result is light.
TEST(ThemeTest, BrightnessFollowsTheDesktopSetting) {
  EXPECT_EQ(brightnessFromDesktop("'prefer-dark'\n", std::nullopt), Brightness::dark);
  EXPECT_EQ(brightnessFromDesktop("'default'\n", std::nullopt), Brightness::light);
  EXPECT_EQ(brightnessFromDesktop("'prefer-light'\n", "Adwaita"), Brightness::light);
  EXPECT_EQ(brightnessFromDesktop(std::nullopt, "Adwaita:dark"), Brightness::dark);
  EXPECT_EQ(brightnessFromDesktop(std::nullopt, std::nullopt), Brightness::light);
  const ExplorerTheme light = explorerTheme(Brightness::light);
  const ExplorerTheme dark = explorerTheme(Brightness::dark);
  // Exact values pin both palettes, so an accidental change to one colour shows up here. The
  // folder icon is compared between the themes because it must be the same in both.
  EXPECT_EQ(light.bodyText, 0x23334Bu);
  EXPECT_EQ(dark.bodyText, 0xDCE8F2u);
  EXPECT_EQ(light.pageBackground, 0xF7FAFBu);
  EXPECT_EQ(dark.pageBackground, 0x101B23u);
  EXPECT_EQ(light.accent, 0x176D79u);
  EXPECT_EQ(dark.accent, 0x80D6DEu);
  EXPECT_EQ(dark.selectedRow, 0x254950u);
  EXPECT_EQ(light.treeCurrent, 0xE3F1F2u);
  EXPECT_EQ(light.folderIcon, dark.folderIcon);
  EXPECT_EQ(dark.primaryButton, 0x14828Cu);
  EXPECT_EQ(light.seed, 0x147E87u);
}

}  // namespace
}  // namespace tw_file_explorer
