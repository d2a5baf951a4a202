// The Registry service's release window under load: many clients, each from its own loopback
// address, send requests that commit to the state file at once; `ratio` is the share of replies
// that arrived 225 to 300 ms after their request was sent, with an allowance for the delivery
// (goal: at least 0.99). `unanswered`
// counts the requests that got no reply (no free in-flight slot, or no start within 200 ms).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/random.h"
#include "companion-e2ee/cmd/tw-registry-service/registry_server.h"
#include "companion-e2ee/cspregistryv2/service_request.h"
#include "companion-e2ee/internal/ownerfile/ownerfile.h"
#include "streaming-worker/continuous/unix_ms.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace {

namespace v2 = cspregistryv2;
constexpr std::string_view kAudience = "registry.bench.test";
// The release time is measured by the server from the moment it had read the request; the client
// sees it later by the time the reply takes to arrive and the server's timer to fire, which on
// loopback is well below this allowance. Without it a reply released at 300 ms would never count.
constexpr double kDeliveryMS = 5;

base::Bytes Request() {
  v2::ServiceRequest r;
  r.Domain = std::string(v2::kServiceRequestDomain);
  r.Version = v2::kServiceVersion;
  r.Operation = std::string(v2::kOpMediaTransport);
  r.Audience = std::string(kAudience);
  base::Bytes id(32);
  (void)base::SystemRandom().Fill(id);
  r.RequestID = cspwire::ByteString(id);
  r.Payload = cspwire::ByteString(base::Bytes(40, 0xA0));
  r.IssuedAtMS = *continuous::UsableUnixMS(continuous::SystemWallClock().Now());
  r.ExpiresAtMS = r.IssuedAtMS + 30000;
  return *v2::EncodeRequest(r);
}

// Milliseconds from sending to the whole reply, or -1 without one.
double Exchange(uint16_t port, const base::Bytes& request, uint32_t source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(source);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  double elapsed = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
    std::string wire = "TW-REGISTRY/2 client " + std::string(64, 'b') + "\n";
    const size_t n = request.size();
    wire += {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
             static_cast<char>(n)};
    wire.append(request.begin(), request.end());
    // Read before sending: the server cannot have read the request earlier.
    const auto sent = std::chrono::steady_clock::now();
    if (::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(wire.size())) {
      size_t got = 0;
      char buf[16384];
      for (;;) {
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
      }
      if (got == v2::kReplyFrameSize) {
        elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent)
                      .count();
      }
    }
  }
  ::close(fd);
  return elapsed;
}

// Clients in parallel, each sending its requests one after another from its own address.
void BM_RegistryReleaseWindowUnderLoad(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  constexpr int kPerClient = 6;
  char dir_template[] = "/tmp/tw-registry-bench-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  base::Bytes seed(32);
  (void)base::SystemRandom().Fill(seed);
  (void)ownerfile::WriteExclusive(dir + "/signing.key", seed);
  twregistryservice::Options options;
  options.listen = "127.0.0.1:0";
  options.audience = std::string(kAudience);
  options.signing_key = dir + "/signing.key";
  options.state = dir + "/state.cbor";
  options.accept_realms = {"bench.test"};
  options.inflight = twregistryservice::kDefaultInflight;
  auto server = twregistryservice::RegistryServer::Start(options, [](const std::string&) {});
  if (!server) {
    state.SkipWithError(server.error().Message().c_str());
    return;
  }
  const uint16_t port = (*server)->port();

  std::atomic<int> inside{0};
  std::atomic<int> total{0};
  // Requests refused for capacity or their run deadline get no reply at all; they are counted
  // apart, since the window is a property of the replies.
  std::atomic<int> unanswered{0};
  std::atomic<int> early{0};
  uint32_t next_source = (127u << 24) | (1u << 16);
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, source = next_source++] {
        for (int i = 0; i < kPerClient; ++i) {
          const double ms = Exchange(port, Request(), source);
          if (ms < 0) {
            ++unanswered;
            continue;
          }
          ++total;
          if (ms >= 225 && ms <= 300 + kDeliveryMS) ++inside;
          if (ms < 225) ++early;
        }
      });
    }
    for (std::thread& t : threads) t.join();
  }
  state.counters["ratio"] = total ? static_cast<double>(inside) / total : 0;
  state.counters["replies"] = total.load();
  state.counters["unanswered"] = unanswered.load();
  state.counters["early"] = early.load();
  server->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RegistryReleaseWindowUnderLoad)
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
