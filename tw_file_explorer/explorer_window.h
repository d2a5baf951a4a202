#ifndef TW_FILE_EXPLORER_EXPLORER_WINDOW_H_
#define TW_FILE_EXPLORER_EXPLORER_WINDOW_H_

#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "tw_file_explorer/explorer_screen.h"
#include "tw_file_explorer/file_api.h"
#include "tw_file_explorer/owner_pipe.h"

struct GLFWwindow;

namespace tw_file_explorer {

// The explorer's window: a GLFW window with OpenGL in which Dear ImGui draws the screen, its
// dialogs and the licences pages; it stands in for the native application runner (it raises
// itself on "show", asks the screen before it closes, and requests attention on a warning).
// Everything runs on the UI task of `io`; each frame() takes the window's events and draws.
class ExplorerWindow {
 public:
  static constexpr const char* kTitle = "Tarnwick – Dateien";

  static base::Result<std::unique_ptr<ExplorerWindow>> open(boost::asio::io_context& io,
                                                            int width = 1200, int height = 760);
  ~ExplorerWindow();
  ExplorerWindow(const ExplorerWindow&) = delete;
  ExplorerWindow& operator=(const ExplorerWindow&) = delete;

  // Builds the screen over the connection file (or a service of its own) and starts it.
  void start(std::optional<std::string> configPath, ExplorerOwnerPipe* pipe,
             FileApiOptions fileApi = {});
  // One turn: the window's events, the close handshake and a drawn frame. False once the
  // window has closed and the screen is torn down.
  bool frame();
  void show();
  ExplorerScreenState& screen();
  GLFWwindow* window() const;

 private:
  struct Impl;
  explicit ExplorerWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw_file_explorer

#endif  // TW_FILE_EXPLORER_EXPLORER_WINDOW_H_
