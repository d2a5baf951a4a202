#include "base/stop_signals.h"

#include <pthread.h>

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

}  // namespace base
