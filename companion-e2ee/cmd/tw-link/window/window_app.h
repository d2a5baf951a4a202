#ifndef COMPANION_E2EE_CMD_TW_LINK_WINDOW_WINDOW_APP_H_
#define COMPANION_E2EE_CMD_TW_LINK_WINDOW_WINDOW_APP_H_

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/io.h"
#include "base/result.h"
#include "companion-e2ee/cmd/tw-link/entry.h"

struct GLFWwindow;

namespace twlink {

class desktopWindow;

inline constexpr std::string_view kGUIUnsupportedArguments =
    "native GUI received unsupported arguments";
inline constexpr std::string_view kGUIAlreadyRunning =
    "another Tarnwick Link GUI is already running";

// The command `gui`: the process becomes the owner of the user's connections and shows the
// desktop window until it is closed. `out` takes the option parser's messages.
base::Status nativeGUI(std::span<const std::string> args, base::Writer& out);

// The window of the command `gui`: a GLFW window of the desktop window's size with OpenGL 3 and an
// ImGui context, each frame drawing the desktop window's views (the test program draws a window
// over fakes through it too). Made, drawn and ended on one thread.
class guiWindowShell {
 public:
  guiWindowShell();
  ~guiWindowShell();
  guiWindowShell(const guiWindowShell&) = delete;
  guiWindowShell& operator=(const guiWindowShell&) = delete;

  // Needs a display; the window stays hidden until the desktop window asks to be shown.
  base::Status open();
  GLFWwindow* handle() const;
  // `openMCP` runs when the person picks "KI-Agenten / MCP …"; without one the pick does nothing.
  void frame(desktopWindow& window, const std::function<void()>& openMCP = {});

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// The program's command words: those of linkCommands and `gui`.
const CommandTable& programCommands();

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_WINDOW_WINDOW_APP_H_
