// tw-file-pair: two file services in one process, joined by a file-transfer wire over a
// socketpair, each with its own local API and connection file. It prints A's and then B's
// connection-file path, one per line, once both serve, and stops in order when its standard input
// ends: both APIs, then both services (waiting at most 5 s for their jobs), then the wire.
//
// With --granted-shares side B runs in granted-shares mode: A reaches nothing of B but the
// shares granted on B, and B's connection file says so.

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "stream-tools/internal/fileservice/local_api.h"
#include "stream-tools/internal/fileservice/service.h"
#include "stream-tools/internal/filetransfer/socket_transport.h"
#include "stream-tools/internal/filetransfer/wire_service.h"

namespace {

void WriteLine(int fd, std::string line) {
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = write(fd, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

struct Side {
  std::shared_ptr<filetransfer::SocketTransport> transport;
  std::shared_ptr<filetransfer::Wire> wire;
  std::unique_ptr<fileservice::Service> service;
  fileservice::OwnedAPI api;
};

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  bool granted_b = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--granted-shares") {
      granted_b = true;
    } else {
      WriteLine(STDERR_FILENO, "usage: tw-file-pair [--granted-shares]");
      return 2;
    }
  }
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    WriteLine(STDERR_FILENO, "socketpair failed");
    return 1;
  }
  auto [run_ctx, stop_run] = base::Context::WithCancel(base::Context::Background());
  auto [api_ctx, stop_api] = base::Context::WithCancel(base::Context::Background());
  Side sides[2];
  for (int i = 0; i < 2; ++i) {
    Side& side = sides[i];
    side.transport = std::make_shared<filetransfer::SocketTransport>(base::UniqueFd(fds[i]));
    side.wire = std::make_shared<filetransfer::Wire>(base::Context::Background(), side.transport,
                                                     nullptr, filetransfer::Wire::Options{});
    side.service = fileservice::Service::NewServiceWithPrivateGuards(
        run_ctx, {}, fileservice::ServiceOptions{.granted_remote_only = granted_b && i == 1});
    filetransfer::AttachWire(*side.service, side.wire);
    auto wire = side.wire;
    side.transport->Start([wire](std::string_view m) { wire->Receive(m); },
                          [wire](base::ByteSpan m) { wire->ReceiveBinary(m); }, nullptr);
  }
  for (Side& side : sides) side.wire->SetEnabled(true);
  for (Side& side : sides) {
    auto api = fileservice::StartOwnedAPI(api_ctx, side.service.get());
    if (!api) {
      WriteLine(STDERR_FILENO, api.error().Message());
      for (Side& s : sides) {
        if (s.api.stop) s.api.stop();
      }
      return 1;
    }
    side.api = std::move(*api);
  }
  for (Side& side : sides) WriteLine(STDOUT_FILENO, side.api.connection_path);

  char buffer[4096];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  for (Side& side : sides) side.api.stop();
  stop_api();
  stop_run();
  auto [budget, end_budget] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  for (Side& side : sides) {
    side.service->Close();
    (void)side.service->WaitIdle(budget);
  }
  end_budget();
  for (Side& side : sides) side.wire->Close();
  for (Side& side : sides) side.transport->Close();
  std::fflush(nullptr);
  std::_Exit(0);
}
