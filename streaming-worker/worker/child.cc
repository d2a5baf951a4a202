/*
 * Starts a child process with piped input and optionally piped output, and later kills, awaits and
 * reaps it. Start builds the pipes and spawns; Wait first learns of the exit without reaping, then
 * takes the mutex, kills what is left of the child's group and reaps. The exited and reaped flags,
 * guarded by that mutex, keep the kill methods from signalling a pid the kernel may have given to
 * another process.
 */
#include "streaming-worker/worker/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/fd_wait.h"
#include "base/io.h"

extern char** environ;

namespace worker {
namespace {

base::Error NoPipe(int err) {
  return base::Error(std::string("pipe: ") + std::strerror(err), ErrPipe);
}

// Learns of the exit without reaping. The process descriptor lets a context end the wait; a wait
// that nothing can end, or a kernel without process descriptors, takes the plain wait.
base::Status AwaitExit(const base::Context& ctx, pid_t pid) {
  if (ctx.CanEnd()) {
    base::Status waited = base::WaitChildExit(ctx, pid);
    // A failure while the context is still live falls through to the plain wait below; an ended
    // context returns here with the child unreaped, so Wait can be called again.
    if (waited.has_value() || ctx.Done()) return waited;
  }
  siginfo_t info{};
  // WNOWAIT leaves the zombie in place, which keeps the pid reserved until waitpid in Wait.
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return base::Fail(base::ErrnoError(errno));
  }
  return base::Ok();
}

}  // namespace

std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    // The signal's description gets a lower-case first letter: SIGKILL's "Killed" becomes "signal:
    // killed".
    std::string name = strsignal(WTERMSIG(status));
    if (!name.empty())
      name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return "exit status unknown";
}

Child::Child(pid_t pid, bool own_group, base::UniqueFd input, base::UniqueFd output)
    : pid_(pid), own_group_(own_group), input_(std::move(input)), output_(std::move(output)) {}

base::Result<std::unique_ptr<Child>> Child::Start(const ChildSpec& spec) {
  // c_str() would end at an embedded NUL, and a different, shorter path would be run.
  if (spec.path.find('\0') != std::string::npos) return base::Fail("start: path holds a NUL byte");
  const bool pipe_output = spec.output != ChildSpec::Output::kDiscard;
  int in[2], out[2] = {-1, -1};
  if (pipe2(in, O_CLOEXEC) != 0) return base::Fail(NoPipe(errno));
  base::UniqueFd in_read(in[0]), in_write(in[1]);
  if (pipe_output && pipe2(out, O_CLOEXEC) != 0) return base::Fail(NoPipe(errno));
  base::UniqueFd out_read(out[0]), out_write(out[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
  if (pipe_output) {
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  // With kPipe the child inherits this process's stderr; every other choice sends it to /dev/null.
  if (spec.output != ChildSpec::Output::kPipe) {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // A child gets its three standard streams and nothing else: sockets and files this process holds
  // without close-on-exec (the owner socket's connections among them) stay with this process.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (spec.own_group) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose ID is the child's own pid, which is why the kills can use
    // -pid_.
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  std::vector<char*> argv{const_cast<char*>(spec.path.c_str())};
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (spec.env) {
    for (const auto& e : *spec.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, spec.path.c_str(), &actions, &attributes, argv.data(),
                            spec.env ? envp.data() : environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself rather than setting errno.
  if (spawned != 0) return base::Fail("start " + spec.path + ": " + std::strerror(spawned));
  // The child's pipe ends stay behind in the locals and close on return; a write end kept open
  // here would stop readers of the output from ever seeing end of file.
  return std::unique_ptr<Child>(
      new Child(pid, spec.own_group, std::move(in_write), std::move(out_read)));
}

Child::~Child() {
  bool reaped;
  {
    std::lock_guard lock(mu_);
    reaped = reaped_;
  }
  if (!reaped) {
    Kill();
    (void)Wait(base::Context::Background());
  }
}

void Child::Kill() {
  std::lock_guard lock(mu_);
  if (!exited_) ::kill(pid_, SIGKILL);
}

void Child::KillGroup() {
  std::lock_guard lock(mu_);
  if (own_group_ && !reaped_) ::kill(-pid_, SIGKILL);
}

base::Result<int> Child::Wait(const base::Context& ctx) {
  // Waits without the mutex, so Kill and KillGroup can still run from another thread while the
  // child lives.
  TW_RETURN_IF_ERROR(AwaitExit(ctx, pid_));
  std::lock_guard lock(mu_);
  exited_ = true;
  // The zombie still holds the pid, so the group ID names this child's group only.
  if (own_group_) ::kill(-pid_, SIGKILL);
  int status = 0;
  pid_t got;
  // The child has already exited, so this does not block for long with the mutex held; only an
  // interrupted call is repeated.
  while ((got = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  if (got < 0) return base::Fail(base::ErrnoError(errno));
  return status;
}

}  // namespace worker
