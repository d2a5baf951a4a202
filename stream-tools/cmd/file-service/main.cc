// TWFileService: one file service for as long as its starter wants it. It announces its
// connection file by one line on standard output and stops on SIGINT, SIGTERM or SIGHUP or, in
// parent-pipe mode, when standard input ends.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/fd_wait.h"
#include "base/job_runner.h"
#include "base/stop_signals.h"
#include "stream-tools/internal/fileservice/local_api.h"
#include "stream-tools/internal/fileservice/service.h"
#include "stream-tools/internal/fileservice/wormhole_job.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace {

void WriteLine(int fd, std::string line) {
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = write(fd, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The stop signals are taken by one thread so the others never see them; each stops the
  // service with its whole clean-up, so the token's connection file never outlives the program.
  base::StopSignals interrupt({SIGINT, SIGTERM, SIGHUP});
  signal(SIGPIPE, SIG_IGN);

  auto [run_ctx, stop_run] = base::Context::WithCancel(base::Context::Background());
  // The watchers of the stop signals and of the parent pipe.
  base::JobRunner watchers{base::Context::Background()};
  base::Status watched =
      watchers.Start([&interrupt, stop_run = stop_run](const base::Context& ctx) {
        if (interrupt.Wait(ctx)) stop_run();
      });
  if (watched && argc > 1 && std::string_view(argv[1]) == "--parent-pipe") {
    watched = watchers.Start([stop_run = stop_run](const base::Context& ctx) {
      char buffer[4096];
      while (base::WaitReadable(ctx, STDIN_FILENO) &&
             read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
      }
      stop_run();
    });
  }
  if (!watched) {
    WriteLine(STDERR_FILENO, watched.error().Message());
    std::_Exit(1);
  }

  auto service = fileservice::Service::NewServiceWithPrivateGuards(run_ctx, {});
  fileservice::InstallWormhole(*service);
  auto api = fileservice::StartOwnedAPI(run_ctx, service.get());
  if (!api.has_value()) {
    WriteLine(STDERR_FILENO, api.error().Message());
    std::_Exit(1);
  }
  WriteLine(STDOUT_FILENO, api->connection_path);

  run_ctx.Wait();
  service->Close();
  auto [budget, end_budget] = continuous::WithTimeout(
      service->continuousClock(), base::Context::Background(), std::chrono::seconds(5));
  if (!service->WaitIdle(budget)) {
    WriteLine(STDERR_FILENO,
              "Dateidienst: Bereinigung konnte nicht rechtzeitig abgeschlossen werden");
  }
  // The first stop, here or on the API's watcher, removes the files and their directory; a second
  // call returns only once that has finished. The stop runs as a job of its own so that a
  // connection that never ends cannot hold the program past the budget: one still running then
  // ends with the process.
  base::JobRunner finishing{base::Context::Background()};
  auto [cleaned, mark_cleaned] = base::Context::WithCancel(budget);
  base::Status stopping =
      finishing.Start([stop = api->stop, mark_cleaned = mark_cleaned](const base::Context&) {
        stop();
        mark_cleaned();
      });
  if (stopping) cleaned.Wait();
  // They wait under their context, so they end at once.
  (void)watchers.Stop(base::JobRunner::kStopBound);
  end_budget();
  std::fflush(nullptr);
  std::_Exit(0);
}
