// The Registry service's release window under load: many clients, each from its own loopback
// address, send requests that commit to the state file at once; `ratio` is the share of replies
// that arrived 225 to 300 ms after their request was sent, with an allowance for the delivery
// (goal: at least 0.99). `unanswered`
// counts the requests that got no reply (no free in-flight slot, or no start within 200 ms).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/registry_bench_dir.h"
#include "companion-e2ee/cmd/tw-registry-service/registry_server.h"
#include "companion-e2ee/cmd/tw-registry-service/test_support.h"
#include "companion-e2ee/cspregistryv2/service_request.h"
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
  return twregistryservice::testing::EncodedRequest(
      kAudience, v2::kOpMediaTransport, base::Bytes(40, 0xA0),
      *continuous::UsableUnixMS(continuous::SystemWallClock().Now()));
}

// Milliseconds from sending to the whole reply, or -1 without one.
double Exchange(uint16_t port, const base::Bytes& request, uint32_t source) {
  std::chrono::steady_clock::time_point sent;
  const base::Bytes reply = twregistryservice::testing::Exchange(port, request, source, &sent);
  if (reply.size() != v2::kReplyFrameSize) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
}

// Clients in parallel, each sending its requests one after another from its own address.
void BM_RegistryReleaseWindowUnderLoad(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  constexpr int kPerClient = 6;
  twbench::RegistryBenchDir dir(kAudience);
  dir.options.state = dir.path() + "/state.cbor";
  dir.options.accept_realms = {"bench.test"};
  dir.options.inflight = twregistryservice::kDefaultInflight;
  auto server = twregistryservice::RegistryServer::Start(dir.options, [](const std::string&) {});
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
}
BENCHMARK(BM_RegistryReleaseWindowUnderLoad)
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
