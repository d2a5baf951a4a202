#include "companion-e2ee/cmd/tw-link/files/hidden_prompt.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/io.h"

namespace twlink {
namespace {

// Signals whose default action ends the process: each would leave the terminal without echo.
constexpr std::array<int, 5> kEndingSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

// What the handler needs, set before it is installed and cleared after it is removed. A signal
// handler can read nothing else safely.
struct termios saved_terminal;
std::atomic<int> saved_fd{-1};
std::array<struct sigaction, kEndingSignals.size()> previous_actions;
std::atomic<bool> signalled{false};

void RestoreOnSignal(int sig) {
  const int fd = saved_fd.load();
  if (fd >= 0) ::tcsetattr(fd, TCSANOW, &saved_terminal);
  signalled.store(true);
  for (size_t i = 0; i < kEndingSignals.size(); ++i) {
    if (kEndingSignals[i] == sig) ::sigaction(sig, &previous_actions[i], nullptr);
  }
  // Delivered to the previous action once this handler returns.
  ::raise(sig);
}

// Echo off for the lifetime of the guard; the terminal as it was afterwards.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {}
  ~EchoOff() { Restore(); }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  bool Start() {
    if (::tcgetattr(fd_, &saved_terminal) != 0) return false;
    struct termios quiet = saved_terminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ICANON | ISIG;
    quiet.c_iflag |= ICRNL;
    signalled.store(false);
    saved_fd.store(fd_);
    struct sigaction action {};
    action.sa_handler = RestoreOnSignal;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < kEndingSignals.size(); ++i) {
      // A signal the process ignores ends nothing, and must not end the prompt either.
      ::sigaction(kEndingSignals[i], nullptr, &previous_actions[i]);
      handled_[i] = !Ignored(previous_actions[i]);
      if (handled_[i]) ::sigaction(kEndingSignals[i], &action, nullptr);
    }
    installed_ = true;
    return ::tcsetattr(fd_, TCSANOW, &quiet) == 0;
  }

 private:
  void Restore() {
    if (!installed_) return;
    installed_ = false;
    ::tcsetattr(fd_, TCSANOW, &saved_terminal);
    // A handler that ran has put its own signal's action back already; doing so again is
    // harmless, and the others still need it.
    for (size_t i = 0; i < kEndingSignals.size(); ++i) {
      if (handled_[i]) ::sigaction(kEndingSignals[i], &previous_actions[i], nullptr);
    }
    saved_fd.store(-1);
  }

  static bool Ignored(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
  }

  int fd_;
  bool installed_ = false;
  std::array<bool, kEndingSignals.size()> handled_{};
};

base::Result<base::SecureBytes> ReadLine(int fd) {
  base::SecureBytes line;
  line.reserve(kMaxHiddenLine + 1);
  while (true) {
    uint8_t byte = 0;
    const ssize_t n = ::read(fd, &byte, 1);
    if (n < 0 && errno == EINTR && !signalled.load()) continue;
    if (n < 0) return base::Fail(base::ErrnoError(errno));
    if (n == 0) {
      if (line.empty()) return base::Fail(base::ErrEOF);
      return line;
    }
    if (byte == '\n') return line;
    if (line.size() == kMaxHiddenLine) return base::Fail(base::Error("hidden line too long"));
    line.push_back(byte);
  }
}

}  // namespace

base::Result<base::SecureBytes> readHiddenLine(int terminal, int output, std::string_view prompt) {
  // One prompt at a time owns the saved terminal settings and the signal actions.
  static std::mutex mu;
  std::lock_guard lock(mu);
  base::FdWriter out(output);
  base::Result<base::SecureBytes> line = [&]() -> base::Result<base::SecureBytes> {
    // Echo goes off before the prompt shows, so that nothing typed after it is ever echoed.
    EchoOff echo_off(terminal);
    const bool quiet = echo_off.Start();
    const int code = errno;
    out.Write(base::AsBytes(prompt));
    if (!quiet) return base::Fail(base::ErrnoError(code));
    return ReadLine(terminal);
  }();
  out.Write(base::AsBytes("\n"));
  return line;
}

}  // namespace twlink
