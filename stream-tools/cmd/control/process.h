#ifndef STREAM_TOOLS_CMD_CONTROL_PROCESS_H_
#define STREAM_TOOLS_CMD_CONTROL_PROCESS_H_

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "stream-tools/cmd/control/attached_control.h"
#include "stream-tools/cmd/control/message.h"
#include "streaming-worker/worker/child.h"

namespace control {

// A pipe to or from the child could not be made; the failure wraps it.
inline const base::Error& ErrPipe = worker::ErrPipe;

// What to start: the executable, its arguments after the program name, and its whole environment
// ("NAME=value" each), or this program's own environment when none is given.
struct ProcessSpec {
  std::string path;
  std::vector<std::string> args;
  std::optional<std::vector<std::string>> env;
};

// The write end of a pipe to a child's standard input. Writes after Close fail.
class PipeWriter final : public ControlLineWriter {
 public:
  explicit PipeWriter(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::IoResult Write(base::ByteSpan data) override;
  base::Status Close() override;

 private:
  std::mutex mu_;
  base::UniqueFd fd_;
};

// A started child process with its standard input as a pipe. Its standard output is a pipe to
// read (`pipe_output`) or, like its standard error, discarded; otherwise standard error is this
// program's. Exactly one task calls Wait, which reaps the child; Kill never reaches a process
// that has been reaped.
class Process {
 public:
  static base::Result<std::shared_ptr<Process>> Start(const ProcessSpec& spec, bool pipe_output);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Unique for the program's whole run, unlike the system's process ID.
  ProcessId id() const { return id_; }
  pid_t pid() const { return pid_; }
  PipeWriter& input() { return input_; }
  // The child's standard output; reading ends with ErrEOF when the child and everything that
  // inherited the pipe have closed it.
  base::Reader& output() { return output_reader_; }

  void Kill();
  // Blocks until the child has exited. A failure carries the exit's text ("exit status 1",
  // "signal: killed").
  base::Status Wait();

 private:
  explicit Process(std::unique_ptr<worker::Child> child);

  const ProcessId id_;
  std::unique_ptr<worker::Child> child_;
  const pid_t pid_;
  PipeWriter input_;
  base::UniqueFd output_;
  base::FdReader output_reader_;
};

}  // namespace control

#endif  // STREAM_TOOLS_CMD_CONTROL_PROCESS_H_
