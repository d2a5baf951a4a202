/*
 * Runs the service as a child process and learns its port from the first line it prints. Start
 * hands back a ServiceProcess only once that line has parsed to a nonzero port, so a holder can
 * connect to port() at once. Kill and Stop then end the same child, one without warning and one by
 * request.
 */
#include "companion-e2ee/cmd/tw-registry-service/service_process.h"

#include <signal.h>

#include <charconv>
#include <string_view>

namespace twregistryservice::testing {

base::Result<std::unique_ptr<ServiceProcess>> ServiceProcess::Start(
    const std::string& executable, std::vector<std::string> args, std::vector<std::string> env,
    std::chrono::milliseconds bound) {
  nativestream::ChildOptions options;
  options.argv.push_back(executable);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = std::move(env);
  options.pipeStdin = false;
  TW_ASSIGN_OR_RETURN(auto child, nativestream::ChildProcess::Start(options));
  std::unique_ptr<ServiceProcess> process(new ServiceProcess(std::move(child)));
  const auto ended_line = [](const std::string& out) {
    return out.find('\n') != std::string::npos;
  };
  if (!process->child_->WaitForStdout(ended_line, bound)) {
    return base::Fail("tw-registry-service did not listen: " + process->child_->Stderr());
  }
  // "listening on HOST:PORT": the port follows the last colon, for an IPv6 host too.
  const std::string out = process->child_->Stdout();
  constexpr std::string_view kListening = "listening on ";
  const std::string_view line = std::string_view(out).substr(0, out.find('\n'));
  const size_t colon = line.rfind(':');
  uint16_t port = 0;
  if (!line.starts_with(kListening) || colon == std::string_view::npos ||
      std::from_chars(line.data() + colon + 1, line.data() + line.size(), port).ec != std::errc() ||
      port == 0) {
    return base::Fail("tw-registry-service said " + std::string(line));
  }
  process->port_ = port;
  return process;
}

// The wait after the signal makes sure a caller that goes on to test the other front ends is not
// racing a process still on its way out; it is bounded at 30 s.
void ServiceProcess::Kill() {
  ::kill(child_->pid(), SIGKILL);
  (void)child_->Wait(std::chrono::seconds(30));
}

int ServiceProcess::Stop(std::chrono::milliseconds bound) { return child_->Terminate(bound); }

}  // namespace twregistryservice::testing
