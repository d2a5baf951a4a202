#include "base/stop_signals.h"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "base/fd_wait.h"
#include "base/unique_fd.h"

namespace base {

StopSignals::StopSignals(std::initializer_list<int> signals) {
  sigemptyset(&signals_);
  for (int sig : signals) sigaddset(&signals_, sig);
  pthread_sigmask(SIG_BLOCK, &signals_, &previous_);
}

StopSignals::~StopSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

int StopSignals::Wait() const {
  int received = 0;
  // sigwait fails only for a set that holds no valid signal, which the constructor never makes.
  while (sigwait(&signals_, &received) != 0) {
  }
  return received;
}

std::optional<int> StopSignals::Wait(const Context& ctx) const {
  if (!ctx.CanEnd()) return Wait();
  // The signals stay blocked, so they stay pending until the descriptor takes one.
  UniqueFd taken(signalfd(-1, &signals_, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!taken.valid()) return std::nullopt;
  for (;;) {
    if (!WaitReadable(ctx, taken.get())) return std::nullopt;
    signalfd_siginfo info;
    if (read(taken.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      return static_cast<int>(info.ssi_signo);
    }
  }
}

}  // namespace base
