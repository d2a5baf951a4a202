// tw-stream-webdav: mounts one share of the peer through the file service's gateway and the
// native mount helper, watches the mount and cleans up; or grants a folder or drives.
#include <signal.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/stop_signals.h"
#include "stream-tools/cmd/webdav/controller.h"
#include "streaming-worker/continuous/clock.h"

int main(int argc, char** argv) {
  // SIGINT and SIGTERM end the run, which then takes the drive down in order.
  base::StopSignals stop({SIGINT, SIGTERM});
  signal(SIGPIPE, SIG_IGN);
  auto [run, end] = base::Context::WithCancel(base::Context::Background());
  // `stop` lives until the process ends: main leaves through _Exit.
  std::thread waiter([&stop, end = end] {
    stop.Wait();
    end();
  });
  std::vector<std::string> args(argv + 1, argv + argc);
  const int status = webdav::Run(args, run, {.clock = continuous::SystemClock()}, {});
  // A run that ended by itself still has the waiter in its wait: hand it the signal it waits for.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  std::_Exit(status);
}
