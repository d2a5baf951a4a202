#ifndef STREAM_TOOLS_INTERNAL_FILESERVICE_PIPED_CHILD_H_
#define STREAM_TOOLS_INTERNAL_FILESERVICE_PIPED_CHILD_H_

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace fileservice {

// A program started with its standard input and output as pipes, for the programs that talk to
// their child in lines: the file service to a mount controller, the controller to its mount
// helper. Writing, closing the input, killing and waiting are safe from any thread; only one
// thread reads the output.
class PipedChild {
 public:
  struct Spec {
    std::string path;
    std::vector<std::string> args;
    // Standard error to the null device instead of this process's own.
    bool discard_stderr = false;
  };
  static base::Result<std::unique_ptr<PipedChild>> Start(const Spec& spec);
  // A child still running is killed and awaited.
  ~PipedChild();
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  // Writes `line` and a line feed; fails once the input is closed or the child stopped reading.
  base::Status WriteLine(std::string_view line);
  void CloseInput();
  // The read end of the child's standard output.
  int output() const { return out_.get(); }
  // Sends SIGKILL unless the child has already been awaited.
  void Kill();
  // Blocks until the child has exited: none for status 0, otherwise its end in words.
  base::Status Wait();
  // As Wait, but gives up with the context's error when `ctx` ends first; the child is then
  // neither reaped nor killed.
  base::Status Wait(const base::Context& ctx);

 private:
  PipedChild() = default;

  pid_t pid_ = -1;
  base::UniqueFd out_;
  std::mutex in_mu_;
  base::UniqueFd in_;
  std::mutex wait_mu_;
  std::mutex reap_mu_;
  std::optional<int> status_;
};

// Reads lines from a descriptor through one buffer of a fixed size, as the line protocols between
// the programs ask: a line longer than the buffer ends the reading.
class LineReader {
 public:
  LineReader(int fd, size_t limit) : fd_(fd), limit_(limit) {}
  // The next line without its line feed (and, with `drop_cr`, without a carriage return before
  // it); none at the end, on a read error or on a line that does not fit. A wait for more input
  // gives up when `ctx` ends, also with none, but the reading has not ended then.
  std::optional<std::string> Next(bool drop_cr, const base::Context& ctx = base::Context());
  // Whether a whole further line is already buffered, so that Next returns it without reading.
  bool HasBufferedLine() const { return buffered_.find('\n') != std::string::npos; }
  // Whether the input has ended, failed or overflowed, so that Next returns none for good.
  bool Ended() const { return ended_; }

 private:
  int fd_;
  size_t limit_;
  std::string buffered_;
  bool ended_ = false;
};

}  // namespace fileservice

#endif  // STREAM_TOOLS_INTERNAL_FILESERVICE_PIPED_CHILD_H_
