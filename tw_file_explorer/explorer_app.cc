#include "tw_file_explorer/explorer_app.h"

#include <signal.h>
#include <unistd.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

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

#include "tw_file_explorer/explorer_screen.h"
#include "tw_file_explorer/launch_settings.h"
#include "tw_file_explorer/owner_pipe.h"

namespace tw_file_explorer {
namespace asio = boost::asio;
namespace {

constexpr auto kFrame = std::chrono::milliseconds(16);

// Standard input as the owner pipe's stream, read on the UI task.
class StdinInput final : public OwnerInput {
 public:
  explicit StdinInput(asio::io_context& io) : stream_(io, dup(STDIN_FILENO)) {}

  std::function<void()> subscribe(std::function<void(std::string_view)> chunk,
                                  std::function<void()> ended) override {
    auto live = std::make_shared<bool>(true);
    asio::co_spawn(stream_.get_executor(), read(live, std::move(chunk), std::move(ended)),
                   asio::detached);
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
      if (!*live) co_return;
      if (ec) {
        ended();
        co_return;
      }
      chunk(std::string_view(buffer.data(), n));
    }
  }

  asio::posix::stream_descriptor stream_;
};

// The window stands in for the native application runner: it raises itself on "show", asks
// the screen before it closes, and requests attention on "warning".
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

// The dialogs are drawn by the window; until it draws them every command dialog closes
// unanswered, which each command treats as the user's cancel. A transfer's question is left open
// instead: the service keeps the job waiting rather than the explorer deciding for the user.
class ClosedDialogs final : public ExplorerDialogs {
 public:
  asio::awaitable<std::optional<Json>> decision(Json) override {
    asio::steady_timer never(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return std::nullopt;
  }
  asio::awaitable<bool> confirmTrash(TrashConfirmation) override { co_return false; }
  asio::awaitable<std::optional<Json>> wormholeStart(std::string, std::string, bool,
                                                     size_t) override {
    co_return std::nullopt;
  }
  asio::awaitable<void> sourceShares(std::shared_ptr<HttpFileApi>, std::string) override {
    co_return;
  }
  asio::awaitable<std::optional<Json>> nativeMount(std::vector<Json>, std::string,
                                                   WebDAVMountMode) override {
    co_return std::nullopt;
  }
};

void WriteAll(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(STDOUT_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

int runFileExplorer(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto settings = readLaunchSettings(args, std::getenv("TW_FILE_API_CONFIG"));
  if (!settings) return 2;

  if (glfwInit() != GLFW_TRUE) {
    std::fputs("TWFileExplorer: no display for the explorer's window\n", stderr);
    return 1;
  }
  glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_TRUE);
  GLFWwindow* window = glfwCreateWindow(1200, 760, "Tarnwick – Dateien", nullptr, nullptr);
  if (window == nullptr) {
    std::fputs("TWFileExplorer: the explorer's window could not be made\n", stderr);
    glfwTerminate();
    return 1;
  }

  asio::io_context io;
  AsioTimers timers(io.get_executor());
  WindowHost host(window);
  ClosedDialogs dialogs;

  std::unique_ptr<StdinInput> input;
  std::unique_ptr<ExplorerOwnerPipe> pipe;
  if (settings->attached) {
    pipe = std::make_unique<ExplorerOwnerPipe>(
        [] {
          // The owner is gone or spoke out of turn: the explorer ends at once, without a word.
          std::_Exit(0);
        },
        WriteAll,
        [&host](ExplorerOwnerPipe::ShowDone done) {
          host.show();
          done(base::Ok());
        });
    input = std::make_unique<StdinInput>(io);
    if (auto started = pipe->start(*input); !started) return 0;
  }

  ExplorerScreenState::Dependencies deps;
  deps.executor = io.get_executor();
  deps.timers = &timers;
  deps.host = &host;
  deps.dialogs = &dialogs;
  deps.ownerPipe = pipe.get();
  auto screen = ExplorerScreenState::create(settings->configPath, deps);
  screen->start();

  // The window's events are taken once per frame on the UI task.
  bool closeAsked = false;
  bool done = false;
  asio::steady_timer frame(io);
  std::function<void()> tick = [&] {
    glfwPollEvents();
    if (glfwWindowShouldClose(window) && !closeAsked) {
      glfwSetWindowShouldClose(window, GLFW_FALSE);
      closeAsked = true;
      asio::co_spawn(
          io,
          [](std::shared_ptr<ExplorerScreenState> screen, bool& closeAsked,
             bool& done) -> asio::awaitable<void> {
            const bool yes = co_await screen->prepareClose();
            closeAsked = false;
            if (yes) done = true;
          }(screen, closeAsked, done),
          asio::detached);
    }
    if (done) {
      screen->tearDown();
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
  glfwDestroyWindow(window);
  glfwTerminate();
  return 0;
}

}  // namespace tw_file_explorer
