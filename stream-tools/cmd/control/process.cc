#include "stream-tools/cmd/control/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace control {
namespace {

std::atomic<ProcessId> next_id{1};

std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return "exit status unknown";
}

}  // namespace

base::IoResult PipeWriter::Write(base::ByteSpan data) {
  std::lock_guard lock(mu_);
  if (!fd_.valid()) return {0, base::Error("write to standard input: file already closed")};
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return {static_cast<int64_t>(done),
              base::Error(std::string("write to standard input: ") + std::strerror(errno))};
    }
    done += static_cast<size_t>(n);
  }
  return {static_cast<int64_t>(done), std::nullopt};
}

base::Status PipeWriter::Close() {
  std::lock_guard lock(mu_);
  if (!fd_.valid()) return base::Ok();
  if (fd_.Close() != 0) return base::Fail(base::ErrnoError(errno));
  return base::Ok();
}

Process::Process(pid_t pid, base::UniqueFd input, base::UniqueFd output)
    : id_(next_id.fetch_add(1)),
      pid_(pid),
      input_(std::move(input)),
      output_(std::move(output)),
      output_reader_(output_.get()) {}

base::Result<std::shared_ptr<Process>> Process::Start(const ProcessSpec& spec, bool pipe_output) {
  auto failed = [&](int err) {
    return base::Fail("start " + spec.path + ": " + std::strerror(err));
  };
  // Close-on-exec on both ends, so that no other child inherits them and holds a pipe open.
  auto no_pipe = [](int err) {
    return base::Fail(base::Error(std::string("pipe: ") + std::strerror(err), ErrPipe));
  };
  int in[2], out[2] = {-1, -1};
  if (pipe2(in, O_CLOEXEC) != 0) return no_pipe(errno);
  base::UniqueFd in_read(in[0]), in_write(in[1]);
  if (pipe_output && pipe2(out, O_CLOEXEC) != 0) return no_pipe(errno);
  base::UniqueFd out_read(out[0]), out_write(out[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
  if (pipe_output) {
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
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
  int spawned = posix_spawn(&pid, spec.path.c_str(), &actions, nullptr, argv.data(),
                            spec.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return failed(spawned);
  return std::shared_ptr<Process>(new Process(pid, std::move(in_write), std::move(out_read)));
}

Process::~Process() {
  bool reaped;
  {
    std::lock_guard lock(mu_);
    reaped = reaped_;
  }
  if (!reaped) {
    Kill();
    (void)Wait();
  }
}

void Process::Kill() {
  std::lock_guard lock(mu_);
  if (!exited_) ::kill(pid_, SIGKILL);
}

base::Status Process::Wait() {
  // Wait for the exit without reaping first: until the zombie is reaped its pid cannot be
  // reused, so a Kill racing with the exit never hits another process.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(mu_);
    exited_ = true;
  }
  int status = 0;
  pid_t got;
  while ((got = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(mu_);
    reaped_ = true;
  }
  if (got < 0) return base::Fail(base::ErrnoError(errno));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return base::Ok();
  return base::Fail(ExitText(status));
}

}  // namespace control
