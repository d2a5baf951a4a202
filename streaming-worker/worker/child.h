#ifndef STREAMING_WORKER_WORKER_CHILD_H_
#define STREAMING_WORKER_WORKER_CHILD_H_

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace worker {

// A pipe to or from the child could not be made; the failure wraps it.
inline const base::Error& ErrPipe = base::Sentinel("pipe");

// How a child is started: the executable, its arguments after the program name, and its whole
// environment ("NAME=value" each), or this program's own environment when none is given.
struct ChildSpec {
  enum class Output {
    kPipe,     // standard output is a pipe to read; standard error is this program's
    kDiscard,  // standard output and standard error go to /dev/null
    kPipeOnly  // standard output is a pipe to read; standard error goes to /dev/null
  };
  std::string path;
  std::vector<std::string> args;
  std::optional<std::vector<std::string>> env;
  Output output = Output::kPipe;
  // In a process group of its own whose ID is the child's, so that the whole group can be ended.
  bool own_group = false;
};

// The one process layer of the system: a child started with posix_spawn, its standard input a
// pipe, its pipes close-on-exec on this side so that no other child inherits them. Exactly one
// task calls Wait, which reaps the child.
//
// A process ID may be reused once its process has been reaped, so nothing signals a reaped
// child: Wait learns of the exit without reaping, ends the child's group (for a child in a group
// of its own) and only then reaps, all under the lock that Kill and KillGroup take.
class Child {
 public:
  static base::Result<std::unique_ptr<Child>> Start(const ChildSpec& spec);
  // Kills and reaps a child that nobody has waited for.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The write end of the child's standard input, and the read end of its output (invalid when
  // the output is discarded); callers take them over.
  base::UniqueFd& input() { return input_; }
  base::UniqueFd& output() { return output_; }

  // SIGKILL to the child while it has not exited.
  void Kill();
  // SIGKILL to the child's whole group while the child has not been reaped. Only for a child
  // in a group of its own.
  void KillGroup();
  // Blocks until the child has exited and reaps it; the wait status as waitpid gives it. With a
  // group of its own, the group is killed before the reaping, so that no descendant outlives
  // it. Ends early with the context's error (the child is then not reaped).
  base::Result<int> Wait(const base::Context& ctx);

 private:
  Child(pid_t pid, bool own_group, base::UniqueFd input, base::UniqueFd output);

  const pid_t pid_;
  const bool own_group_;
  base::UniqueFd input_;
  base::UniqueFd output_;
  std::mutex mu_;
  bool exited_ = false;  // a zombie or reaped: the pid itself is not signalled any more
  bool reaped_ = false;  // the pid may already belong to a stranger
};

// The text of a wait status: "exit status 1", "signal: killed".
std::string ExitText(int status);

}  // namespace worker

#endif  // STREAMING_WORKER_WORKER_CHILD_H_
