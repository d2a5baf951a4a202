/*
 * Runs the explorer's window and all its asynchronous work on one io_context. A timer drives
 * frame(), which polls GLFW, handles a close request and draws; between frames the same loop
 * resumes coroutines such as the reader of standard input and the question asked before closing.
 * ExplorerWindow::open() builds the window and its helpers, and start() must follow before frames
 * are drawn, since it creates the screen that the close handling uses. Once the screen agrees to
 * close, a later frame tears it down and stops the loop.
 */
#include "tw_file_explorer/explorer_app.h"

#include <signal.h>
#include <unistd.h>

#include "tw_file_explorer/explorer_window.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <imgui.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/uilayer/glfw_window.h"
#include "base/uilayer/ui_layer.h"
#include "streaming-worker/continuous/clock.h"
#include "tw_file_explorer/explorer_fonts.h"
#include "tw_file_explorer/explorer_layout.h"
#include "tw_file_explorer/explorer_screen.h"
#include "tw_file_explorer/explorer_theme.h"
#include "tw_file_explorer/launch_settings.h"
#include "tw_file_explorer/library_licenses.h"
#include "tw_file_explorer/owner_pipe.h"
#include "tw_file_explorer/window_dialogs.h"

namespace tw_file_explorer {
namespace asio = boost::asio;
namespace {

// The pause is armed after a frame has finished, so the real interval is 16 ms plus the time the
// frame took.
constexpr auto kFrame = std::chrono::milliseconds(16);

// Standard input as the owner pipe's stream, read on the UI task.
class StdinInput final : public OwnerInput {
 public:
  // The descriptor object closes what it holds; the duplicate leaves the process's own standard
  // input open.
  explicit StdinInput(asio::io_context& io) : stream_(io, dup(STDIN_FILENO)) {}

  std::function<void()> subscribe(std::function<void(std::string_view)> chunk,
                                  std::function<void()> ended) override {
    // Shared by the reader and the returned function, so that unsubscribing can be noticed by a
    // read that is already suspended.
    auto live = std::make_shared<bool>(true);
    asio::co_spawn(stream_.get_executor(), read(live, std::move(chunk), std::move(ended)),
                   asio::detached);
    // The returned function uses this object, so it must be called while the object still exists.
    return [this, live] {
      *live = false;
      boost::system::error_code ignored;
      stream_.cancel(ignored);
    };
  }

 private:
  asio::awaitable<void> read(std::shared_ptr<bool> live,
                             std::function<void(std::string_view)> chunk,
                             std::function<void()> ended) {
    std::array<char, 4096> buffer;
    while (*live) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buffer),
                                                      asio::as_tuple(asio::use_awaitable));
      // Tested before the error: unsubscribing cancels the pending read, and that cancellation
      // must not be reported as the end of the input.
      if (!*live) co_return;
      // End of file arrives as an error code as well, so a closed pipe and a failed read both call
      // ended().
      if (ec) {
        ended();
        co_return;
      }
      // The view points into the reused buffer and is valid only during this call; a receiver that
      // needs the bytes later must copy them.
      chunk(std::string_view(buffer.data(), n));
    }
  }

  asio::posix::stream_descriptor stream_;
};

// The window stands in for the native application runner: it raises itself on "show", asks
// the screen before it closes, and requests attention on "warning".
void WriteAll(std::string_view text) {
  while (!text.empty()) {
    // write() may take only part of the text: if it accepts 4 of 10 bytes, the next pass sends the
    // other 6.
    const ssize_t n = write(STDOUT_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

class WindowHost final : public ExplorerHost {
 public:
  explicit WindowHost(GLFWwindow* window) : window_(window) {}
  void redraw() override { glfwPostEmptyEvent(); }
  void setWarningAttention(bool warning) override {
    if (warning) glfwRequestWindowAttention(window_);
  }
  void setLifecycleHandlerInstalled(bool installed) override { installed_ = installed; }
  bool lifecycleHandlerInstalled() const { return installed_; }
  void show() {
    glfwShowWindow(window_);
    glfwFocusWindow(window_);
  }

 private:
  GLFWwindow* window_;
  bool installed_ = false;
};

// Holds everything the window owns. The screen receives plain pointers to timers, host and
// dialogs, so these must outlive its use of them. closeAsked means a close question is under way,
// done that it was answered with yes, and torn that the screen has been torn down.
struct ExplorerWindow::Impl {
  explicit Impl(asio::io_context& io)
      : io(io), timers(io.get_executor(), *continuous::SystemClock()) {}
  asio::io_context& io;
  std::unique_ptr<uilayer::GlfwWindow> gui;
  GLFWwindow* window = nullptr;
  Timers timers;
  std::unique_ptr<WindowHost> host;
  std::unique_ptr<WindowDialogs> dialogs;
  std::shared_ptr<ExplorerScreenState> screen;
  std::unique_ptr<ExplorerWindowView> view;
  std::shared_ptr<LibraryLicensesPages> licenses;
  bool closeAsked = false;
  bool done = false;
  bool torn = false;

  void draw() {
    gui->beginFrame("explorer", ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    if (licenses->isOpen()) {
      licenses->draw(ImGui::GetContentRegionAvail());
    } else if (view) {
      view->draw(ImGui::GetMainViewport()->WorkSize);
    }
    // Drawn after the licence pages or the main view, whichever is showing, so dialogs work with
    // both.
    dialogs->draw();
    gui->presentFrame();
  }
};

ExplorerWindow::ExplorerWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<ExplorerWindow>> ExplorerWindow::open(asio::io_context& io, int width,
                                                                   int height) {
  static bool glfw = false;
  if (!glfw) {
    if (glfwInit() != GLFW_TRUE) return base::Fail("no display for the explorer's window");
    glfw = true;
  }
  uilayer::GlfwWindow::Options options;
  options.width = width;
  options.height = height;
  options.title = kTitle;
  // Presenting a frame must not wait for the display, because the same thread also serves the
  // io_context; the frame timer sets the pace.
  options.swapInterval = 0;
  options.notMade = "the explorer's window could not be made";
  // The parameter hides the outer io: inside this function the name means ImGui's settings, not
  // the io_context.
  const auto setup = [](ImGuiIO& io) -> base::Status {
    TW_ASSIGN_OR_RETURN(uilayer::fonts(), loadExplorerFonts(*io.Fonts));
    io.FontDefault = uilayer::fonts().regular;
    const Brightness brightness = desktopBrightness();
    ExplorerColors::set(brightness);
    applyExplorerTheme(explorerTheme(brightness), ImGui::GetStyle());
    return base::Ok();
  };
  auto impl = std::make_unique<Impl>(io);
  TW_ASSIGN_OR_RETURN(impl->gui, uilayer::GlfwWindow::Open(options, setup));
  impl->window = impl->gui->handle();
  impl->host = std::make_unique<WindowHost>(impl->window);
  auto wake = [] { glfwPostEmptyEvent(); };
  impl->dialogs = std::make_unique<WindowDialogs>(io.get_executor(), wake);
  registerNativeLibraryLicenses();
  impl->licenses = LibraryLicensesPages::create(io.get_executor(), impl->timers, assetRoot(),
                                                systemProgramStarter(), wake);
  return std::unique_ptr<ExplorerWindow>(new ExplorerWindow(std::move(impl)));
}

ExplorerWindow::~ExplorerWindow() {
  // frame() tears the screen down on a normal close; this covers a window destroyed without one,
  // and torn prevents a second teardown.
  if (!impl_->torn && impl_->screen) impl_->screen->tearDown();
  impl_->view.reset();
  impl_->gui.reset();
  // The record is shared beyond this window, so its pointers are cleared once the window they were
  // loaded for is gone.
  uilayer::fonts() = uilayer::Fonts{};
}

// Call once the window is open and before the first frame. The pipe may be null and stays the
// caller's; the view is set up before the screen starts.
void ExplorerWindow::start(std::optional<std::string> configPath, ExplorerOwnerPipe* pipe,
                           FileApiOptions fileApi) {
  ExplorerScreenState::Dependencies deps;
  deps.executor = impl_->io.get_executor();
  deps.timers = &impl_->timers;
  deps.host = impl_->host.get();
  deps.dialogs = impl_->dialogs.get();
  deps.ownerPipe = pipe;
  deps.fileApi = std::move(fileApi);
  impl_->screen = ExplorerScreenState::create(std::move(configPath), deps);
  impl_->view = std::make_unique<ExplorerWindowView>(
      impl_->screen, *impl_->dialogs, impl_->io.get_executor(), [] { glfwPostEmptyEvent(); });
  impl_->view->onOpenLicenses = [licenses = impl_->licenses] { licenses->open(); };
  impl_->screen->start();
}

void ExplorerWindow::show() { impl_->host->show(); }

// Valid only after start(), which creates the screen.
ExplorerScreenState& ExplorerWindow::screen() { return *impl_->screen; }

GLFWwindow* ExplorerWindow::window() const { return impl_->window; }

bool ExplorerWindow::frame() {
  Impl& w = *impl_;
  if (w.torn) return false;
  glfwPollEvents();
  if (glfwWindowShouldClose(w.window) && !w.closeAsked) {
    // Clears GLFW's flag so the request is consumed here; whether the window really closes is
    // decided by the screen's answer.
    glfwSetWindowShouldClose(w.window, GLFW_FALSE);
    w.closeAsked = true;
    // Screen and state are passed as parameters, which the coroutine frame keeps. Captures would
    // die with the temporary lambda at the first suspension.
    asio::co_spawn(
        w.io,
        [](std::shared_ptr<ExplorerScreenState> screen, Impl& w) -> asio::awaitable<void> {
          const bool yes = co_await screen->prepareClose();
          // Reset after a refusal too, so a later click on close can ask again.
          w.closeAsked = false;
          if (yes) w.done = true;
        }(w.screen, w),
        asio::detached);
  }
  if (w.done) {
    w.screen->tearDown();
    w.torn = true;
    return false;
  }
  w.draw();
  return true;
}

// Returns 2 when the launch settings are not usable, 1 when the window cannot be opened and 0
// otherwise, including when the owner pipe fails to start.
int runFileExplorer(int argc, char** argv) {
  // Writing to a pipe whose reader has gone would otherwise kill the process; now write() reports
  // an error.
  signal(SIGPIPE, SIG_IGN);
  // Skips the program name, and yields an empty list when argc is 0.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto settings = readLaunchSettings(args, std::getenv("TW_FILE_API_CONFIG"));
  if (!settings) return 2;

  asio::io_context io;
  auto opened = ExplorerWindow::open(io);
  if (!opened) {
    std::fprintf(stderr, "TWFileExplorer: %s\n", opened.error().Message().c_str());
    return 1;
  }
  ExplorerWindow& window = **opened;

  // Locals are destroyed in reverse order, so the pipe goes before the input it was started on.
  std::unique_ptr<StdinInput> input;
  std::unique_ptr<ExplorerOwnerPipe> pipe;
  if (settings->attached) {
    pipe = std::make_unique<ExplorerOwnerPipe>(
        [] {
          // The owner is gone or spoke out of turn: the explorer ends at once, without a word.
          std::_Exit(0);
        },
        WriteAll,
        [&window](ExplorerOwnerPipe::ShowDone done) {
          window.show();
          done(base::Ok());
        });
    input = std::make_unique<StdinInput>(io);
    if (auto started = pipe->start(*input); !started) return 0;
  }
  window.start(settings->configPath, pipe.get());

  // The window's events are taken once per frame on the UI task.
  asio::steady_timer frame(io);
  std::function<void()> tick = [&] {
    if (!window.frame()) {
      // Makes run() return even while other work, such as a read of standard input, is still
      // pending.
      io.stop();
      return;
    }
    frame.expires_after(kFrame);
    frame.async_wait([&](const boost::system::error_code& ec) {
      if (!ec) tick();
    });
  };
  tick();
  io.run();
  // The window must go while both the io_context it refers to and GLFW still exist.
  opened->reset();
  glfwTerminate();
  return 0;
}

}  // namespace tw_file_explorer
