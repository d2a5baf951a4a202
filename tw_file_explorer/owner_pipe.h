#ifndef TW_FILE_EXPLORER_OWNER_PIPE_H_
#define TW_FILE_EXPLORER_OWNER_PIPE_H_

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace tw_file_explorer {

inline const base::Error& ErrOwnerPipeStarted = base::Sentinel("owner pipe already started");

// Lines longer than this before their newline end the pipe.
inline constexpr size_t kMaxOwnerLine = 65535;
// Show lines accepted and not yet answered by the runner; one more ends the pipe.
inline constexpr int kMaxPendingShows = 8;

// A byte stream the owner pipe listens to: the explorer's standard input in the program, a
// scripted stream in tests. Chunks, the end and a failure arrive on the UI task.
class OwnerInput {
 public:
  virtual ~OwnerInput() = default;
  // Starts delivering; `ended` is called once, at the end of the input or on a read failure.
  // The returned function cancels the subscription: nothing is delivered after it.
  virtual std::function<void()> subscribe(std::function<void(std::string_view)> chunk,
                                          std::function<void()> ended) = 0;
};

// True when `line` (without its newline) is exactly one JSON object whose only member is "type"
// with the value "show".
bool isShowLine(std::string_view line);

// The newline-delimited JSON pipe on standard input and output through which an owning program
// keeps the explorer alive, raises its window and learns that it reached its file service.
// Anything the owner writes other than show lines, and the end of its input, end the explorer.
class ExplorerOwnerPipe {
 public:
  // The runner's answer to one window raise.
  using ShowDone = std::function<void(base::Status)>;

  // `onEnd` ends the process (in the program it does not return); `write` writes to standard
  // output; `onShow` asks the runner to raise the window and calls its argument when done.
  ExplorerOwnerPipe(std::function<void()> onEnd, std::function<void(std::string_view)> write,
                    std::function<void(ShowDone)> onShow);
  ~ExplorerOwnerPipe();
  ExplorerOwnerPipe(const ExplorerOwnerPipe&) = delete;
  ExplorerOwnerPipe& operator=(const ExplorerOwnerPipe&) = delete;

  base::Status start(OwnerInput& input);
  // Writes {"type":"ready"} once in the pipe's life.
  void ready();
  // Stops reading without ending the process; for the screen's tear-down.
  void close();

  // One chunk of the input; what the subscription delivers.
  void receive(std::string_view chunk);

  bool ended() const { return ended_; }
  int pendingShows() const { return pendingShows_; }

 private:
  void _end();
  void runShows();

  std::function<void()> onEnd_;
  std::function<void(std::string_view)> write_;
  std::function<void(ShowDone)> onShow_;
  std::function<void()> subscription_;
  std::string buffer_;
  bool started_ = false;
  bool readySent_ = false;
  bool ended_ = false;
  int pendingShows_ = 0;
  // The show chain: steps waiting for their turn, and whether one is running.
  int queuedShows_ = 0;
  bool showRunning_ = false;
  // Tells answers that arrive after the pipe went away to do nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tw_file_explorer

#endif  // TW_FILE_EXPLORER_OWNER_PIPE_H_
