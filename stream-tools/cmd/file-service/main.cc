// TWFileService: one file service for as long as its starter wants it. It announces its
// connection file by one line on standard output and stops on SIGINT, SIGTERM or SIGHUP or, in
// parent-pipe mode, when standard input ends.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/stop_signals.h"
#include "stream-tools/internal/fileservice/local_api.h"
#include "stream-tools/internal/fileservice/service.h"
#include "stream-tools/internal/fileservice/wormhole_job.h"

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
  // `interrupt` lives until the process ends: main leaves through _Exit.
  std::thread([&interrupt, stop_run] {
    interrupt.Wait();
    stop_run();
  }).detach();
  if (argc > 1 && std::string_view(argv[1]) == "--parent-pipe") {
    std::thread([stop_run] {
      char buffer[4096];
      while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
      }
      stop_run();
    }).detach();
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
  auto [budget, end_budget] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  if (!service->WaitIdle(budget)) {
    WriteLine(STDERR_FILENO,
              "Dateidienst: Bereinigung konnte nicht rechtzeitig abgeschlossen werden");
  }
  // The first stop, here or on the API's watcher, removes the files and their directory; a second
  // call returns only once that has finished. The stop runs on its own thread so that a connection
  // that never ends cannot hold the program past the budget.
  auto stopped = std::make_shared<std::promise<void>>();
  std::future<void> cleaned = stopped->get_future();
  std::thread([stop = api->stop, stopped] {
    stop();
    stopped->set_value();
  }).detach();
  cleaned.wait_until(*budget.Deadline());
  end_budget();
  std::fflush(nullptr);
  std::_Exit(0);
}
