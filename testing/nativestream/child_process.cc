/*
 * Runs a program with posix_spawn and captures its two output streams while the caller goes on.
 * Start wires the pipes and spawns the child, then two Collect threads append what they read to a
 * Capture under its mutex and signal its condition variable, on which WaitFor sleeps. Wait is the
 * one place that reaps the child and records its status; Terminate and the destructor go through
 * it. The end also holds helpers for environments and temporary directories.
 */
#include "testing/nativestream/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace nativestream {

base::Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const ChildOptions& options) {
  // A child that ended must show as a failed write to it, not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2] = {-1, -1}, out[2], err[2];
  // Close-on-exec keeps these descriptors out of the child; the dup2 actions below make copies
  // without that flag, so just the wanted numbers survive the exec.
  if ((options.pipeStdin && pipe2(in, O_CLOEXEC) != 0) || pipe2(out, O_CLOEXEC) != 0 ||
      pipe2(err, O_CLOEXEC) != 0) {
    return base::Fail("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.pipeStdin) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    // Without a pipe the child reads end of file at once instead of sharing the parent's input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  for (auto [from, to] : options.inherit) posix_spawn_file_actions_adddup2(&actions, from, to);

  std::vector<char*> argv;
  // The pointers refer into the strings of `options`, which must stay unchanged until posix_spawn
  // returns; the spawn interface wants char*, hence the casts.
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : options.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  // posix_spawn returns the error number itself rather than setting errno, and it takes argv[0] as
  // a path without searching PATH.
  int spawned = posix_spawn(&child->pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its copies of the child's ends: with a write end still open here, the
  // readers would never see end of file.
  if (options.pipeStdin) ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    if (options.pipeStdin) ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    // A pid of -1 keeps the destructor from signalling or waiting for a process that does not
    // exist.
    child->pid_ = -1;
    return base::Fail(std::string("spawn failed: ") + std::strerror(spawned));
  }
  child->stdin_ = options.pipeStdin ? in[1] : -1;
  // The threads hold references into the heap object, so it must outlive them; the destructor
  // joins both.
  child->out_reader_ = std::thread(&ChildProcess::Collect, out[0], std::ref(child->out_));
  child->err_reader_ = std::thread(&ChildProcess::Collect, err[0], std::ref(child->err_));
  return child;
}

ChildProcess::~ChildProcess() {
  CloseStdin();
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(30));
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void ChildProcess::Collect(int fd, Capture& capture) {
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The lock is taken after read returns, so a silent child never blocks Stdout() or a waiting
    // condition.
    std::lock_guard lock(capture.mu);
    capture.text.append(buffer, static_cast<size_t>(n));
    capture.cv.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(capture.mu);
  capture.ended = true;
  capture.cv.notify_all();
}

// A pipe may take just part of the data, so the loop goes on from `done`. With no pipe, or after
// CloseStdin, the result is false even for empty input.
bool ChildProcess::WriteStdin(base::ByteSpan bytes) {
  size_t done = 0;
  while (stdin_ >= 0 && done < bytes.size()) {
    ssize_t n = ::write(stdin_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return stdin_ >= 0;
}

void ChildProcess::CloseStdin() {
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = -1;
}

bool ChildProcess::WaitFor(Capture& capture, const std::function<bool(const std::string&)>& done,
                           std::chrono::milliseconds bound) {
  std::unique_lock lock(capture.mu);
  capture.cv.wait_for(lock, bound, [&] { return done(capture.text) || capture.ended; });
  // The condition is tested again under the same lock, so a last output that satisfies it counts
  // even if the stream has ended or the bound has passed.
  return done(capture.text);
}

bool ChildProcess::WaitForStdout(const std::function<bool(const std::string&)>& done,
                                 std::chrono::milliseconds bound) {
  return WaitFor(out_, done, bound);
}

bool ChildProcess::WaitForStderr(const std::function<bool(const std::string&)>& done,
                                 std::chrono::milliseconds bound) {
  return WaitFor(err_, done, bound);
}

// The first call reaps the child and stores the status; later calls return the stored value, since
// a pid can be reaped just once.
int ChildProcess::Wait(std::chrono::milliseconds bound) {
  if (status_) return *status_;
  int raw = 0;
  // A process descriptor becomes readable when the child ends, so the wait needs no polling.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    pollfd ready{pidfd, POLLIN, 0};
    while (::poll(&ready, 1, static_cast<int>(bound.count())) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
  }
  // WNOHANG returns 0 for a child still running after the bound; it is then killed and reaped with
  // a blocking wait.
  if (::waitpid(pid_, &raw, WNOHANG) != pid_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &raw, 0);
  }
  // An exit with code 3 gives 3, and a death by SIGKILL gives -9.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
  // Joining the readers here means that Stdout() and Stderr() hold the whole output once Wait
  // returns.
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  return *status_;
}

int ChildProcess::Terminate(std::chrono::milliseconds bound) {
  if (!status_ && pid_ > 0) ::kill(pid_, SIGTERM);
  return Wait(bound);
}

std::string ChildProcess::Stdout() {
  std::lock_guard lock(out_.mu);
  return out_.text;
}

std::string ChildProcess::Stderr() {
  std::lock_guard lock(err_.mu);
  return err_.text;
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& set,
                                         const std::vector<std::string>& unset) {
  std::vector<std::string> env;
  // An entry without '=' counts as a name as a whole, because find then returns npos.
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = nameOf(entry);
    bool replaced = false;
    // Inherited entries named in `set` are dropped first, so that with HOME=/a inherited and
    // HOME=/b set just HOME=/b remains.
    for (const auto& s : set) replaced = replaced || nameOf(s) == name;
    for (const auto& u : unset) replaced = replaced || u == name;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

namespace {

std::string TemporaryBase() {
  const char* base = std::getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

}  // namespace

TempDir::TempDir() : TempDir(TemporaryBase()) {}

std::string TempDir::MemoryBase() {
  constexpr char kShared[] = "/dev/shm";
  return ::access(kShared, W_OK | X_OK) == 0 ? kShared : TemporaryBase();
}

TempDir::TempDir(const std::string& base) {
  std::string pattern = base + "/tw-nativestream-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so it needs a writable, terminated
  // buffer. On failure path_ stays empty, which callers can test.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload reports failure without throwing, as a destructor must.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace nativestream
