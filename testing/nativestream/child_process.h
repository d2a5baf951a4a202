#ifndef TESTING_NATIVESTREAM_CHILD_PROCESS_H_
#define TESTING_NATIVESTREAM_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace nativestream {

struct ChildOptions {
  std::vector<std::string> argv;
  // The child's whole environment, "NAME=value" each.
  std::vector<std::string> env;
  // Descriptors handed down: the parent's descriptor and the number it gets in the child.
  std::vector<std::pair<int, int>> inherit;
  bool pipeStdin = true;
};

// A program run by a test, with its standard input as a pipe and its standard output and error
// collected by two threads. The destructor kills a child that is still running.
class ChildProcess {
 public:
  static base::Result<std::unique_ptr<ChildProcess>> Start(const ChildOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Writes to the child's standard input; false once the child stopped reading.
  bool WriteStdin(base::ByteSpan bytes);
  void CloseStdin();

  // Waits until the collected standard output (or error) satisfies the condition; false when the
  // bound passes or the stream ends first without satisfying it.
  bool WaitForStdout(const std::function<bool(const std::string&)>& done,
                     std::chrono::milliseconds bound);
  bool WaitForStderr(const std::function<bool(const std::string&)>& done,
                     std::chrono::milliseconds bound);

  // Asks the child to end (SIGTERM) and waits; kills it after the bound.
  int Terminate(std::chrono::milliseconds bound);

  // The exit status once the child has ended (killing it after the bound), or -signal.
  int Wait(std::chrono::milliseconds bound);

  std::string Stdout();
  std::string Stderr();
  pid_t pid() const { return pid_; }

 private:
  struct Capture {
    std::mutex mu;
    std::condition_variable cv;
    std::string text;
    bool ended = false;
  };
  ChildProcess() = default;
  static void Collect(int fd, Capture& capture);
  static bool WaitFor(Capture& capture, const std::function<bool(const std::string&)>& done,
                      std::chrono::milliseconds bound);

  pid_t pid_ = -1;
  int stdin_ = -1;
  std::optional<int> status_;
  Capture out_;
  Capture err_;
  std::thread out_reader_;
  std::thread err_reader_;
};

// The current environment with some variables replaced or added ("NAME=value") and some removed.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& set,
                                         const std::vector<std::string>& unset = {});

// A fresh private directory below TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  // Below `base` instead.
  explicit TempDir(const std::string& base);
  // A folder in memory where the machine has one (/dev/shm), else TMPDIR's: for the files of a
  // server that syncs them at every change, such as the Registry's whole state. On a disk that a
  // loaded machine's builds share, one such sync took up to 900 ms, longer than the Registry's
  // run window for the request that made it.
  static std::string MemoryBase();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace nativestream

#endif  // TESTING_NATIVESTREAM_CHILD_PROCESS_H_
