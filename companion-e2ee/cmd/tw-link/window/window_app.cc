/*
 * Runs the `gui` command: it becomes the single owner of the user's connections, then shows the
 * desktop window until it is closed. nativeGUI() parses options, creates the manager, binds its
 * agent socket, opens the GLFW window and connects manager and window through hooks. ImGui and
 * GLFW calls stay on the calling thread; background work goes to a JobRunner and comes back as
 * closures on the window's queue, which the loop drains before it draws. Closing takes the same
 * path: a job shuts the manager down and posts the end of the loop.
 */
#include "companion-e2ee/cmd/tw-link/window/window_app.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "base/job_runner.h"
#include "base/option_set.h"
#include "base/uilayer/glfw_window.h"
#include "base/uilayer/ui_layer.h"
#include "companion-e2ee/cmd/tw-link/commands/agent_commands.h"
#include "companion-e2ee/cmd/tw-link/commands/link_commands.h"
#include "companion-e2ee/cmd/tw-link/engine/connection_engine.h"
#include "companion-e2ee/cmd/tw-link/files/link_diagnostics.h"
#include "companion-e2ee/cmd/tw-link/files/link_settings.h"
#include "companion-e2ee/cmd/tw-link/gui/gui_launch_failure.h"
#include "companion-e2ee/cmd/tw-link/gui/gui_manager.h"
#include "companion-e2ee/cmd/tw-link/gui/mobile_lan_route.h"
#include "companion-e2ee/cmd/tw-link/update/update_context.h"
#include "companion-e2ee/cmd/tw-link/version.h"
#include "companion-e2ee/cmd/tw-link/window/desktop_window.h"
#include "companion-e2ee/cmd/tw-link/window/mcp_dialog_app.h"
#include "companion-e2ee/cmd/tw-link/window/window_owner.h"
#include "companion-e2ee/cmd/tw-link/window/window_view.h"
#include "streaming-worker/continuous/io_deadline.h"
#include "streaming-worker/continuous/wall_clock.h"

// POSIX leaves this declaration to the program. Passing it on gives the child this process's
// environment, such as DISPLAY.
extern char** environ;

namespace twlink {

namespace {

constexpr char kTitle[] = "Tarnwick Link";
// The application identifier: the window's class on X11.
constexpr char kApplicationID[] = "eu.tarnwick.link";
// Limits the manager's Close both after a failed window open and on a normal close, so that a
// connection that hangs cannot keep the process alive.
constexpr std::chrono::seconds kGUICloseBound{3};

struct guiOptions {
  std::string store;
  std::string relay;
  std::string endpointType;
  std::string computerID;
  std::string diagnosticsExport;
};

// The system's browser for an https URL, as one argument; nothing waits for it.
void openInBrowser(const std::string& url) {
  // No shell is involved, so characters such as & or ? in the URL reach xdg-open unchanged.
  char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  // A failed spawn is dropped silently. After a successful one, waitpid collects the child so that
  // it does not remain a zombie.
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) == 0) {
    // xdg-open returns once it has handed the URL over.
    (void)waitpid(pid, nullptr, 0);
  }
}

// The GLFW window, its ImGui context and the frame loop.
class glfwWindow {
 public:
  // Members are destroyed after this body, which would be after glfwTerminate(); the explicit
  // reset ends the window and its context while GLFW is still up.
  ~glfwWindow() {
    window_.reset();
    glfwTerminate();
  }

  base::Status open() {
    if (glfwInit() != GLFW_TRUE) return base::Fail("no display for the desktop window");
    uilayer::GlfwWindow::Options options;
    options.width = static_cast<int>(kWindowWidth);
    options.height = static_cast<int>(kWindowHeight);
    options.title = kTitle;
    options.x11Class = kApplicationID;
    // Kept hidden so that it can be centred first; frame() shows it when the controls ask.
    options.hidden = true;
    options.notMade = "the desktop window could not be made";
    // Loads the fonts into the new context's atlas and makes the regular one the default. A font
    // that fails to load makes the open fail.
    const auto setup = [](ImGuiIO& io) -> base::Status {
      TW_ASSIGN_OR_RETURN(uilayer::fonts(), loadWindowFonts(*io.Fonts));
      io.FontDefault = uilayer::fonts().regular;
      ImGui::StyleColorsLight();
      return base::Ok();
    };
    TW_ASSIGN_OR_RETURN(window_, uilayer::GlfwWindow::Open(options, setup));
    // Centres the window: with a mode 1920 wide and a window 1000 wide, x is (1920 - 1000) / 2 =
    // 460. Without a monitor or mode the position is left as it is.
    if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) {
      if (const GLFWvidmode* mode = glfwGetVideoMode(monitor)) {
        glfwSetWindowPos(handle(), (mode->width - static_cast<int>(kWindowWidth)) / 2,
                         (mode->height - static_cast<int>(kWindowHeight)) / 2);
      }
    }
    return base::Ok();
  }

  // Null until open() has succeeded.
  GLFWwindow* handle() const { return window_ ? window_->handle() : nullptr; }

  // `openMCP` runs when the person picks "KI-Agenten / MCP …".
  void frame(desktopWindow& window, const std::function<void()>& openMCP) {
    windowControls& c = window.controls();
    // One-shot requests: acted on here and cleared, so a later frame does not repeat them. Showing
    // comes before focusing because GLFW expects a visible window for the focus.
    if (c.shown) {
      glfwShowWindow(handle());
      c.shown = false;
    }
    if (c.focusRequested) {
      glfwFocusWindow(handle());
      c.focusRequested = false;
    }
    // BeginMenuBar() returns false unless the window was begun with this flag.
    window_->beginFrame("desktop", ImGuiWindowFlags_MenuBar);
    if (ImGui::BeginMenuBar()) {
      if (ImGui::BeginMenu("Agenten")) {
        // The dialog's window opens after this frame, outside this window's ImGui frame.
        if (ImGui::MenuItem("KI-Agenten / MCP …") && openMCP) window.queue().post(openMCP);
        ImGui::EndMenu();
      }
      ImGui::EndMenuBar();
    }
    drawDesktopWindow(window);
    window_->presentFrame();
  }

 private:
  std::unique_ptr<uilayer::GlfwWindow> window_;
};

// The window's owner starts Mobile connections with the connection engine in-process and stages
// prepared LAN routes, as the command line would.
guiManagerOptions windowOwnerOptions() {
  guiManagerOptions options;
  options.launcher.connect = connectionEngineRoutine();
  options.launcher.lanStaging = std::make_shared<preparedMobileLANStaging>();
  return options;
}

}  // namespace

// Defined here so that the header needs no GLFW or ImGui includes.
struct guiWindowShell::impl {
  glfwWindow window;
};

guiWindowShell::guiWindowShell() : impl_(std::make_unique<impl>()) {}
// Defaulted here, not in the header, because unique_ptr can delete impl only where the type is
// complete.
guiWindowShell::~guiWindowShell() = default;
base::Status guiWindowShell::open() { return impl_->window.open(); }
GLFWwindow* guiWindowShell::handle() const { return impl_->window.handle(); }
void guiWindowShell::frame(desktopWindow& window, const std::function<void()>& openMCP) {
  impl_->window.frame(window, openMCP);
}

base::Status nativeGUI(std::span<const std::string> args, base::Writer& out) {
  guiOptions o;
  base::OptionSet flags("gui", out);
  flags.String("store", &o.store, defaultStoreRoot(), "encrypted saved-session directory");
  flags.String("relay", &o.relay, "", "not accepted for ID login; route comes from Registry");
  flags.String("endpoint-type", &o.endpointType, "", "prefill mobile or companion endpoint");
  flags.String("computer-id", &o.computerID, "", "prefill short Computer ID");
  flags.String("diagnostics-export", &o.diagnosticsExport, "",
               "explicit new owner-only bounded diagnostic JSONL file");
  TW_RETURN_IF_ERROR(flags.Parse(args));
  if (!flags.Args().empty()) return base::Fail(std::string(kGUIUnsupportedArguments));

  // A plain `gui` first asks a running owner to show its window. An error ends the command, true
  // means that window is now shown and nothing is left to do, and false means there is no such
  // owner and this process goes on. With any argument the step is skipped, and a running owner is
  // noticed when the agent's start fails below.
  if (args.empty()) {
    base::Result<bool> shown = activateExistingAgentGUI(agentCommandSeams{});
    if (!shown) {
      return base::Fail(base::Wrap("another Tarnwick Link GUI is active but could not be shown: %w",
                                   shown.error()));
    }
    if (*shown) return base::Ok();
  }
  guiPrefill prefill{.EndpointType = "mobile"};
  // Asks whether the option was given, not whether it has a value, so an explicitly empty one is
  // validated too. With none given the form starts on mobile without an ID.
  if (flags.WasSet("relay") || flags.WasSet("endpoint-type") || flags.WasSet("computer-id")) {
    TW_ASSIGN_OR_RETURN(prefill, validateGUIPrefill(o.relay, o.endpointType, o.computerID));
  }
  TW_ASSIGN_OR_RETURN(std::unique_ptr<guiManager> manager,
                      newGUIManager(o.store, {}, windowOwnerOptions()));

  base::FdWriter err(STDERR_FILENO);
  std::unique_ptr<boundedLinkDiagnosticExport> exported;
  std::unique_ptr<linkDiagnosticTee> tee;
  // The export is opened before the socket is bound, so a bad path ends the command before any
  // agent can connect. With it, events go through the tee; without it, to stderr alone.
  if (!o.diagnosticsExport.empty()) {
    auto created = newLinkDiagnosticExport(o.diagnosticsExport, kLinkDiagnosticExportLimit);
    if (!created)
      return base::Fail(base::Wrap("create GUI diagnostic export: %w", created.error()));
    exported = std::move(*created);
    tee = std::make_unique<linkDiagnosticTee>(err, *exported);
  }
  auto diagnostics =
      std::make_shared<linkDiagnostics>(1, tee ? static_cast<base::Writer*>(tee.get()) : &err);
  manager->setDiagnostics(diagnostics);
  manager->setPrefill(prefill.EndpointType, prefill.ComputerID);
  // Whoever finds the socket may ask for the window at once: it waits for the window below.
  manager->expectWindow();
  if (!manager->agent().start()) return base::Fail(std::string(kGUIAlreadyRunning));
  // Only now: a client that acts on the line finds the socket bound, not a second owner to start.
  diagnostics->Event("gui.started", {{"state", "started"}});
  // Bound: no other owner of the user runs, so what one left staged is nobody's.
  removeStaleMobileLANStaging(o.store);

  guiWindowShell shell;
  // The agent already serves at this point, so the manager is closed within the bound before
  // leaving. The caller gets the window's error, not the result of Close.
  if (base::Status opened = shell.open(); !opened) {
    auto [bound, release] = continuous::WithTimeout(*continuous::SystemClock(),
                                                    base::Context::Background(), kGUICloseBound);
    (void)manager->Close(bound);
    release();
    return opened;
  }

  base::JobRunner runner(base::Context::Background());
  // A failure here does not stop the program: the window then simply gets no update check.
  base::Result<linkUpdateContext> update =
      loadLinkUpdateContext(o.store, continuous::SystemWallClock().Now());
  desktopWindowOptions options;
  options.owner = guiManagerWindowOwner(*manager, manager->media());
  options.invitations = wormholeInvitations();
  options.storeRoot = o.store;
  options.prefillEndpointType = prefill.EndpointType;
  options.prefillComputerID = prefill.ComputerID;
  options.version = productVersionDisplay();
  if (update) {
    // Holds `update` by reference, which is why it is closed after the runner has stopped.
    options.updateCheck = [&update](const base::Context& ctx) { return update->check(ctx); };
  }
  const auto runTask = [&runner](std::function<void()> task) {
    (void)runner.Start([task = std::move(task)](const base::Context&) { task(); });
  };
  options.runTask = runTask;
  options.openURL = openInBrowser;
  desktopWindow window(std::move(options));
  // The loop sleeps in glfwWaitEvents(). Work posted from another thread would lie there until the
  // next input without this; glfwPostEmptyEvent() may be called from any thread.
  window.queue().setWake([] { glfwPostEmptyEvent(); });
  mcpDialogWindows mcpDialogs(
      runTask, [&window](std::function<void()> work) { window.queue().post(std::move(work)); });
  // Runs from the queue, between frames. A dialog that cannot open is reported as an event and the
  // main window carries on.
  const auto openMCP = [&] {
    if (base::Status shown = mcpDialogs.showNativeMCPConfiguration(); !shown) {
      diagnostics->Event("gui.mcp_dialog_failed", {{"state", "failed"}});
    }
  };

  // The hooks go in before the window starts and before the manager is told that it is visible.
  manager->installWindowHooks(window.hooks());
  window.start();
  manager->markGUIVisible();

  // The registry watch has its own cancel, which the close job calls before it closes the manager.
  auto [watching, stop_watching] = base::Context::WithCancel(base::Context::Background());
  (void)runner.Start(
      [&window, watching = watching](const base::Context&) { window.watchRegistry(watching); });
  std::atomic<bool> quit = false;
  // Read and written on the loop's thread alone, so unlike `quit` it is a plain bool.
  bool closing = false;
  window.controls().shown = true;
  while (!quit) {
    glfwWaitEvents();
    if (glfwWindowShouldClose(shell.handle()) && !closing) {
      // The close runs once, off the frame loop, which goes on drawing until it is done.
      closing = true;
      // Clears GLFW's flag because `quit` ends the loop, not the flag. A second click on close
      // finds `closing` set and starts nothing.
      glfwSetWindowShouldClose(shell.handle(), GLFW_FALSE);
      (void)runner.Start([&, stop = stop_watching](const base::Context&) {
        diagnostics->Event("gui.close_requested", {{"state", "closing"}});
        window.raiseShutdown();
        stop();
        auto [bound, release] = continuous::WithTimeout(
            *continuous::SystemClock(), base::Context::Background(), kGUICloseBound);
        (void)manager->Close(bound);
        release();
        // Posted last, once Close has returned or hit its bound. The post wakes the loop, and the
        // drain there sets `quit`.
        window.queue().post([&quit] { quit = true; });
      });
    }
    window.queue().drain();
    // The drain may just have set `quit`; then no further frame is drawn.
    if (!quit) {
      shell.frame(window, openMCP);
      // The dialogs have windows of their own and are drawn once the main window's ImGui frame is
      // finished.
      mcpDialogs.frame();
    }
  }
  (void)runner.Stop(base::JobRunner::kStopBound);
  // The manager was declared before the window and outlives it, so hooks that lead into the window
  // are removed before it is destroyed.
  manager->installWindowHooks({});
  diagnostics->Event("gui.stopped", {{"state", "stopped"}});
  if (update) update->close();
  // Comes after the "gui.stopped" event so that the export still receives it.
  if (exported) (void)exported->Close();
  return base::Ok();
}

const CommandTable& programCommands() {
  // Built once, on first use, from a copy of linkCommands() plus `gui`. It is never deleted, so
  // the returned reference stays valid until the process ends, even during static destruction.
  static const auto* commands = [] {
    auto* table = new CommandTable(linkCommands());
    table->emplace("gui", [](const CommandIO& io) { return nativeGUI(io.args, io.out); });
    return table;
  }();
  return *commands;
}

}  // namespace twlink
