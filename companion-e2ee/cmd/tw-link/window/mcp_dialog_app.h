#ifndef COMPANION_E2EE_CMD_TW_LINK_WINDOW_MCP_DIALOG_APP_H_
#define COMPANION_E2EE_CMD_TW_LINK_WINDOW_MCP_DIALOG_APP_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace twlink {

class mcpDialogWindow;

// The open MCP dialogs of the desktop window, each a GLFW window of its own with its own ImGui
// context, drawn by the desktop window's frame loop on the main thread.
class mcpDialogWindows {
 public:
  // `runTask` runs the write off the UI thread; `post` hands its outcome back to it.
  mcpDialogWindows(std::function<void(std::function<void()>)> runTask,
                   std::function<void(std::function<void()>)> post);
  ~mcpDialogWindows();
  mcpDialogWindows(const mcpDialogWindows&) = delete;
  mcpDialogWindows& operator=(const mcpDialogWindows&) = delete;

  // Builds and shows a new dialog window; each call opens another one.
  base::Status showNativeMCPConfiguration();
  // Draws every open dialog, and closes those whose window was closed.
  void frame();

 private:
  std::function<void(std::function<void()>)> runTask_;
  std::function<void(std::function<void()>)> post_;
  std::vector<std::unique_ptr<mcpDialogWindow>> windows_;
};

// The running program's absolute path, for the entry the dialog registers.
base::Result<std::string> runningExecutable();

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_WINDOW_MCP_DIALOG_APP_H_
