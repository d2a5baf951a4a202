#ifndef STREAM_TOOLS_CMD_CONTROL_FILE_EXPLORER_H_
#define STREAM_TOOLS_CMD_CONTROL_FILE_EXPLORER_H_

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "stream-tools/cmd/control/process.h"
#include "stream-tools/cmd/control/tasks.h"
#include "stream-tools/cmd/control/timers.h"

namespace control {

// Starts the file explorer for the current lab stream with the connection file of the file
// service that the receiver runs, brings it to the front on later requests and ends it with the
// window. The connection file lives in a private directory of this launcher; the receiver writes
// it there, the launcher only checks it, hashes it and passes its path.
class fileExplorerWindow {
 public:
  // Prepares the private directory below TMPDIR for the explorer at `path`.
  static base::Result<std::unique_ptr<fileExplorerWindow>> newFileExplorerWindow(
      const std::string& path, continuous::Clock* clock = nullptr);
  ~fileExplorerWindow();
  fileExplorerWindow(const fileExplorerWindow&) = delete;
  fileExplorerWindow& operator=(const fileExplorerWindow&) = delete;

  const std::string& directory() const { return directory_; }
  const std::string& config() const { return config_; }

  // Starts the explorer, or brings the running one to the front, for the current connection
  // file.
  base::Status show();
  // Ends the explorer (killed after 6 s) and removes the connection file and the directory.
  void close();

 private:
  fileExplorerWindow(std::string path, std::string directory, continuous::Clock& clock);

  continuous::Clock& clock_;
  std::mutex mu_;
  const std::string path_;
  const std::string directory_;
  const std::string config_;
  std::shared_ptr<Process> cmd_;
  std::shared_ptr<Signal> done_;
  std::array<uint8_t, 32> digest_{};
  bool closed_ = false;
  // Last: the exit watchers are joined before the fields they use go away.
  ThreadTasks tasks_;
};

}  // namespace control

#endif  // STREAM_TOOLS_CMD_CONTROL_FILE_EXPLORER_H_
