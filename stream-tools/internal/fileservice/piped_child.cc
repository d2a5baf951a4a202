/*
 * Starts a program with pipes on its standard input and output, writes lines to it, ends it and
 * collects its exit status. Start hands back the parent's pipe ends, and LineReader splits what
 * arrives on a descriptor into lines. Three locks divide the work: in_mu_ covers the input,
 * wait_mu_ admits one waiter at a time, and reap_mu_ ties the process id to status_. A waiter
 * takes wait_mu_ before reap_mu_, and never blocks for the child's exit while holding reap_mu_, so
 * Kill can get through.
 */
#include "stream-tools/internal/fileservice/piped_child.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "base/bytes.h"
#include "base/fd_wait.h"

extern char** environ;

namespace fileservice {

base::Result<std::unique_ptr<PipedChild>> PipedChild::Start(const Spec& spec) {
  if (spec.path.find('\0') != std::string::npos) return base::Fail("invalid program path");
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return base::Fail(std::string(std::strerror(errno)));
  if (pipe2(out, O_CLOEXEC) != 0) {
    // Saved first because close may change errno.
    const int code = errno;
    close(in[0]);
    close(in[1]);
    return base::Fail(std::string(std::strerror(code)));
  }
  // From here every return closes what is still owned. The child's two ends close with Start, so
  // that the parent's copy of the write end cannot keep the output from ending.
  base::UniqueFd in_read(in[0]), in_write(in[1]), out_read(out[0]), out_write(out[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates on 0 and 1 stay open across exec, while the originals are close-on-exec and
  // vanish from the child.
  posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  if (spec.discard_stderr) {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // The child gets default signal handling, whatever this process blocks or ignores.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv{const_cast<char*>(spec.path.c_str())};
  for (const std::string& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, spec.path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself rather than through errno.
  if (rc != 0) return base::Fail(std::string(std::strerror(rc)));
  auto child = std::unique_ptr<PipedChild>(new PipedChild());
  child->pid_ = pid;
  child->in_ = std::move(in_write);
  child->out_ = std::move(out_read);
  return child;
}

PipedChild::~PipedChild() {
  bool ended;
  {
    std::lock_guard lock(reap_mu_);
    ended = status_.has_value();
  }
  if (!ended) {
    Kill();
    (void)Wait();
  }
}

base::Status PipedChild::WriteLine(std::string_view line) {
  // A line may carry a secret (the mount helper's input): its one copy is wiped on every way out.
  std::string bytes;
  // Room for the line and its feed is reserved up front, since a reallocation would leave an
  // earlier copy in memory that is not wiped.
  bytes.reserve(line.size() + 1);
  bytes.append(line);
  bytes += '\n';
  struct WipeOnExit {
    std::string& text;
    ~WipeOnExit() { base::Wipe(text); }
  } wipe{bytes};
  // Held for the whole loop, so that lines from several threads do not mix when a write takes only
  // part of the bytes.
  std::lock_guard lock(in_mu_);
  if (!in_.valid()) return base::Fail("child input closed");
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = write(in_.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail(std::string(std::strerror(errno)));
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

void PipedChild::CloseInput() {
  std::lock_guard lock(in_mu_);
  in_.Reset();
}

void PipedChild::Kill() {
  // Until it is reaped the process id cannot be reused, so the signal reaches this child only.
  std::lock_guard lock(reap_mu_);
  if (!status_.has_value()) kill(pid_, SIGKILL);
}

base::Status PipedChild::Wait() { return Wait(base::Context()); }

base::Status PipedChild::Wait(const base::Context& ctx) {
  // Only a waiter reaps, one at a time, so the process id names this child while it is held.
  std::lock_guard waiting(wait_mu_);
  bool reaped;
  {
    std::lock_guard lock(reap_mu_);
    reaped = status_.has_value();
  }
  if (!reaped) {
    if (ctx.CanEnd()) {
      base::Status exited = base::WaitChildExit(ctx, pid_);
      // Only an ended context leaves early; after another failure the blocking wait below still
      // decides.
      if (!exited && ctx.Done()) return exited;
    }
    // Waits without reaping, so that a concurrent kill never meets a reused process id.
    siginfo_t info;
    // WNOWAIT leaves the exited child unreaped, and reap_mu_ is free meanwhile, so Kill can end
    // the very child being awaited here.
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
  }
  std::lock_guard lock(reap_mu_);
  if (!status_.has_value()) {
    int status = 0;
    // The child has already exited, so this returns promptly although reap_mu_ is held.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Kept for good: later calls report the same end, and Kill no longer sends a signal.
    status_ = status;
  }
  const int status = *status_;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return base::Ok();
  if (WIFEXITED(status)) return base::Fail("exit status " + std::to_string(WEXITSTATUS(status)));
  if (WIFSIGNALED(status)) return base::Fail(std::string("signal: ") + strsignal(WTERMSIG(status)));
  return base::Fail("child ended abnormally");
}

std::optional<std::string> LineReader::Next(bool drop_cr, const base::Context& ctx) {
  for (;;) {
    const size_t end = buffered_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      if (drop_cr && !line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // The line feed counts towards the limit: with a limit of 4, "abc\n" is a line, but "abcd"
    // fills the buffer without a feed and ends the reading.
    if (ended_ || buffered_.size() >= limit_) {
      ended_ = true;
      return std::nullopt;
    }
    // ended_ stays false and the buffered bytes stay, so a later call can complete the line.
    if (ctx.CanEnd() && !base::WaitReadable(ctx, fd_)) return std::nullopt;
    char chunk[4096];
    // Never 0, as a full buffer was turned away above; a read of 0 therefore means the end of
    // input.
    const size_t room = std::min(sizeof chunk, limit_ - buffered_.size());
    const ssize_t n = read(fd_, chunk, room);
    if (n < 0 && errno == EINTR) continue;
    // Bytes left over without a line feed are not handed out as a last line.
    if (n <= 0) {
      ended_ = true;
      return std::nullopt;
    }
    buffered_.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace fileservice
